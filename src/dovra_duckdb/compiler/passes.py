"""Placeholder module of the compiler package; it defines nothing."""
