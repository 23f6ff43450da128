"""Union functions: a tagged value with one active member, its member and its tag."""
from ..relationship import FunctionCallExpression


def union_value(**kwargs):
    """A tagged union whose active member is the one keyword given (member=value)."""
    if len(kwargs) != 1:
        raise ValueError("union_value() takes exactly one keyword argument (member=value), got " + str(len(kwargs)))
    args = []
    for name, value in kwargs.items():
        args.append(name)
        args.append(value)
    return FunctionCallExpression("union_value", args)


def union_extract(union_expr, member):
    """The value of the member `member` of the union."""
    return FunctionCallExpression("union_extract", [union_expr, member])


def union_tag(union_expr):
    """The name (tag) of the union's active member."""
    return FunctionCallExpression("union_tag", [union_expr])
