"""Regular-expression functions. Each builds one function-call node under the extension's node name."""
from ..relationship import FunctionCallExpression


def match(expr, pattern):
    """Whether the start of `expr` matches `pattern`."""
    return FunctionCallExpression("regex_match_anchored", [expr, pattern])


def search(expr, pattern):
    """Whether `expr` contains a match of `pattern` anywhere."""
    return FunctionCallExpression("regex_search", [expr, pattern])


def fullmatch(expr, pattern):
    """Whether the whole of `expr` matches `pattern`."""
    return FunctionCallExpression("regex_fullmatch", [expr, pattern])


def findall(expr, pattern):
    """The list of all non-overlapping matches of `pattern` in `expr`."""
    return FunctionCallExpression("regex_findall", [expr, pattern])


def sub(expr, pattern, replacement):
    """`expr` with every match of `pattern` replaced by `replacement`."""
    return FunctionCallExpression("regex_sub", [expr, pattern, replacement])


def regexp_extract(expr, pattern, group=0):
    """The capturing group number `group` of a match of `pattern` in `expr`."""
    return FunctionCallExpression("regexp_extract", [expr, pattern, group])


def regexp_escape(expr):
    """`expr` with the regular-expression special characters escaped."""
    return FunctionCallExpression("regexp_escape", [expr])


def regexp_split_to_array(expr, pattern):
    """The parts of `expr` split at the matches of `pattern`."""
    return FunctionCallExpression("regexp_split_to_array", [expr, pattern])
