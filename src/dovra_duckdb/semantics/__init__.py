"""The package's public surface under a second import path, with the reasoners, the standard library and a
read-only overview of a model's schema."""
from dovra_duckdb import *  # noqa: F401,F403
from dovra_duckdb import __all__ as _core_all

from . import inspect  # noqa: E402
from . import reasoners  # noqa: E402
from . import std  # noqa: E402

__all__ = list(_core_all) + ["inspect", "reasoners", "std"]
