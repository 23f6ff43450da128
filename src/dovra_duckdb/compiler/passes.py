# Reserved module of the compiler package; it defines nothing and no module imports it.
