"""The reasoners: graph algorithms, optimisation and prediction over a model's own data."""
