"""Constraint forms beyond plain comparisons: implication, all-different and special ordered sets."""
from ...expression import Expression, FunctionCallExpression


def implies(left, right):
    return Expression(left, "implies", right)


def all_different(*args):
    """The instances of the last argument take pairwise different values; leading member reads group them, as
    ``all_different(J.mach, J.slot)`` is ``all_different(J.slot).per(J.mach)``."""
    from ...aggregate_expression import AggregateExpression
    from ...concept import Concept
    from ...concept_helpers import ConceptReference

    node = AggregateExpression("ALL_DIFFERENT", args[-1] if args else None)
    over = [a for a in args[:-1] if isinstance(a, (Concept, ConceptReference))]
    keys = [a for a in args[:-1] if not isinstance(a, (Concept, ConceptReference))]
    if over:
        node._over = over
    if keys:
        node.per(*keys)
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
