"""The standard library of Dovra functions."""
from . import aggregates  # noqa: F401
from . import strings  # noqa: F401,E402
from . import regex  # noqa: F401,E402
from . import paths  # noqa: F401,E402
from . import struct as struct_module  # noqa: F401,E402
from . import union as union_module  # noqa: F401,E402
from . import system as system_module  # noqa: F401,E402
