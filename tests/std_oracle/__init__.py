"""A random differential tester of the standard library's scalar functions (see run.py)."""
