"""Struct functions: pack named fields into a struct and read one back."""
from ..relationship import FunctionCallExpression


def struct_pack(**kwargs):
    """A struct holding the given fields (name=value, in call order)."""
    args = []
    for name, value in kwargs.items():
        args.append(name)
        args.append(value)
    return FunctionCallExpression("struct_pack", args)


def struct_extract(struct_expr, key):
    """The value of the field `key` of the struct."""
    return FunctionCallExpression("struct_extract", [struct_expr, key])
