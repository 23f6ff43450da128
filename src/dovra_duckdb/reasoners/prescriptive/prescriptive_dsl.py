"""Constraint forms beyond plain comparisons: implication, all-different and special ordered sets."""
from ...expression import Expression, FunctionCallExpression


def implies(left, right):
    return Expression(left, "implies", right)


def all_different(*args):
    from ...aggregate_expression import AggregateExpression

    node = AggregateExpression("ALL_DIFFERENT", args[-1] if args else None)
    if len(args) > 1:
        node._over = list(args[:-1])
    return node


def special_ordered_set_type_1(var_ref):
    """Declares an SOS1 constraint: at most one instance of the given (multi-instance, keyed) decision variable may be
    non-zero.

    ``var_ref`` is the property reference that was passed to ``Problem.solve_for`` to declare the variable. The set
    is the variable's own instance set, the rows its ``where`` filters select.
    """
    return FunctionCallExpression("sos1", [var_ref])


def special_ordered_set_type_2(var_ref):
    """Declares an SOS2 constraint: at most two instances of the given (multi-instance, keyed) decision variable may
    be non-zero, and if two are, they must be consecutive when the instances are ordered by the primary key of the
    variable's base concept.

    ``var_ref`` is the property reference that was passed to ``Problem.solve_for`` to declare the variable. The set
    is the variable's own instance set, the rows its ``where`` filters select.
    """
    return FunctionCallExpression("sos2", [var_ref])
