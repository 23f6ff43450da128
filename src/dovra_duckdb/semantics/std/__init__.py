import importlib as _importlib
import pkgutil as _pkgutil
import sys as _sys

import dovra_duckdb.std as _std
from dovra_duckdb.std import *  # noqa: F401,F403
from dovra_duckdb.std import __all__ as _std_all

# Every std submodule, `re` included, is importable under this path too, as the very same module object.
for _info in _pkgutil.iter_modules(_std.__path__):
    _mod = _importlib.import_module(_std.__name__ + "." + _info.name)
    _sys.modules[__name__ + "." + _info.name] = _mod
    globals().setdefault(_info.name, _mod)

# A new list; the name `list` is std's list module by now.
__all__ = [*_std_all]
