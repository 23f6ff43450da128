"""The standard library of Dovra functions."""
from . import aggregates  # noqa: F401
from . import strings  # noqa: F401,E402
from . import regex  # noqa: F401,E402
from . import struct as struct_module  # noqa: F401,E402
from . import union as union_module  # noqa: F401,E402
from . import system as system_module  # noqa: F401,E402


def __getattr__(name):
    # `paths` loads the path module, whose import rebinds the package root's name `path`: it is loaded on first
    # use, after the root has bound its own names.
    if name == "paths":
        from . import paths

        return paths
    raise AttributeError("module " + repr(__name__) + " has no attribute " + repr(name))
