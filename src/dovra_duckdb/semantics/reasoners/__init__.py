from . import graph  # noqa: F401
from . import prescriptive  # noqa: F401
from . import predictive  # noqa: F401
