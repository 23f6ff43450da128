# Builders of this std module are filled in with the rest of the standard library; the package imports it.
