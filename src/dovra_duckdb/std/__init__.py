from . import strings
from . import math
from . import datetime
from . import aggregates
from . import alglib
from . import regex
from . import numbers
from . import constraints
from . import list as list_module
from . import struct as struct_module
from . import json as json_module
from . import blob as blob_module
from . import bitstring as bitstring_module
from . import map as map_module
from . import union as union_module
from . import geometry as geometry_module
from . import enum_module
from . import system as system_module

__all__ = [
    "paths", "strings", "math", "datetime", "aggregates", "alglib", "regex", "numbers", "constraints",
    "list_module", "struct_module", "json_module", "blob_module", "bitstring_module", "map_module", "union_module",
    "geometry_module", "enum_module", "system_module",
]


def __getattr__(name):
    # `paths` only re-exports the path module's classes, which nothing in the standard library needs while it
    # loads: it is loaded on first use.
    if name == "paths":
        import importlib

        # import_module, not "from . import paths": that form asks this very hook for the attribute first.
        return importlib.import_module(__name__ + ".paths")
    raise AttributeError("module " + repr(__name__) + " has no attribute " + repr(name))
