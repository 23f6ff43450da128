"""The standard library of Dovra functions."""
from . import aggregates  # noqa: F401
