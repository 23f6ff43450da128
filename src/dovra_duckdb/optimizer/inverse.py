"""Inverse-relationship collapse: X.rel(Y) followed by Y.inverse(Z) through a functional inverse means Z is X.

The second traversal is dropped and Z is replaced by X in every filter and projection, so the compiled query
holds one join less. Nodes are never changed in place: they may be shared with the user's queries.
"""
import copy

from ..aggregate_expression import AggregateExpression
from ..compiler.ast_serializer import _own
from ..compiler.ast_serializer_query import _OrderedVarSet
from ..compiler.utils import extract_variables, get_alias
from ..concept import ConceptReference
from ..expression import (
    AliasedExpression, DistinctExpression, ExistsExpression, Expression, FunctionCallExpression, NegatedExpression,
    PresenceExpression, PropertyReference, PropertyReferenceCall, RelationshipCall,
)


def _is_traversal(node):
    return isinstance(node, PropertyReferenceCall) and isinstance(_own(node, "prop_ref"), PropertyReference)


def _traversal_parts(call):
    prop_ref = _own(call, "prop_ref")
    return _own(prop_ref, "prop_obj"), _own(prop_ref, "concept_ref"), _own(call, "target")


def _is_linking(rel):
    return bool(rel) and bool(getattr(rel, "is_concept_to_concept", False))


def _names_as_inverse(rel, other):
    # `inverse` is compared with member names; any other object stored there names nothing (and comparing a DSL
    # node with `==` would build an expression instead of answering).
    inverse = getattr(rel, "inverse", None)
    return isinstance(inverse, str) and inverse == other.name


def _is_inverse_pair(rel1, rel2):
    return _names_as_inverse(rel1, rel2) or _names_as_inverse(rel2, rel1)


def _is_functional(rel):
    return type(rel).__name__ == "Property" or getattr(rel, "_max_cardinality", None) == 1


def optimize_inverse_relationships(filters, projections):
    """The filters and projections with every Z of a matched X.rel(Y), Y.inverse(Z) pair replaced by X.

    Returns the given objects themselves when nothing matches.
    """
    if not filters:
        return filters, projections
    traversals = []

    def walk(node):
        if isinstance(node, PropertyReferenceCall):
            if _is_traversal(node):
                traversals.append(node)
            return
        if isinstance(node, Expression):
            walk(node.left)
            walk(node.right)

    for f in filters:
        walk(f)

    collapsed_vars = {}
    removed_filters = []
    for call1 in traversals:
        rel1, x, y = _traversal_parts(call1)
        if not _is_linking(rel1):
            continue
        for call2 in traversals:
            if call2 is call1:
                continue
            rel2, y2, z = _traversal_parts(call2)
            if not _is_linking(rel2):
                continue
            if get_alias(y) != get_alias(y2):
                continue
            if not _is_inverse_pair(rel1, rel2) or not _is_functional(rel2):
                continue
            collapsed_vars[get_alias(z)] = (z, x)
            removed_filters.append(call2)
    if not collapsed_vars:
        return filters, projections

    new_filters = [f for f in filters if not any(f is r for r in removed_filters)]
    new_projections = list(projections)
    for old_var, new_var in collapsed_vars.values():
        new_filters = [replace_variable(f, old_var, new_var) for f in new_filters]
        new_projections = [replace_variable(p, old_var, new_var) for p in new_projections]

    # A node kind that the replacement cannot rebuild would keep a collapsed variable whose binding traversal was
    # just dropped: a Cartesian refusal or a wrong join. The query is then left as it was.
    if _still_references(new_filters + new_projections, collapsed_vars.values()):
        return filters, projections
    return new_filters, new_projections


def _still_references(nodes, pairs):
    gone = {get_alias(z) for z, x in pairs if get_alias(z) != get_alias(x)}
    if not gone:
        return False
    found = _OrderedVarSet()
    for node in nodes:
        extract_variables(node, found)
    return any(get_alias(v) in gone for v in found)


def replace_variable(expr, old_var, new_var):
    """A copy of `expr` in which references to `old_var` name `new_var`; `expr` itself is never changed."""
    if expr is old_var:
        return new_var
    if isinstance(expr, ConceptReference):
        return new_var if get_alias(expr) == get_alias(old_var) else expr
    if isinstance(expr, PropertyReference):
        if get_alias(_own(expr, "concept_ref")) == get_alias(old_var):
            return PropertyReference(new_var, _own(expr, "name"), _own(expr, "prop_obj"))
        return expr

    def rep(node):
        return replace_variable(node, old_var, new_var)

    if isinstance(expr, PropertyReferenceCall):
        return PropertyReferenceCall(rep(_own(expr, "prop_ref")), rep(_own(expr, "target")))
    if isinstance(expr, RelationshipCall):
        call = RelationshipCall(_own(expr, "rel"), [rep(a) for a in _own(expr, "args")])
        call.is_optional = _own(expr, "is_optional", False)
        return call
    if isinstance(expr, Expression):
        left = rep(expr.left)
        right = rep(expr.right)
        if type(expr) is Expression or isinstance(expr, ExistsExpression):
            # An exists test comes back as the plain comparison of its count with 0, which is written the same.
            return Expression(left, expr.op, right)
        # Other subclasses (a solution-value read) carry fields of their own that a plain node would lose.
        dup = copy.copy(expr)
        dup.left, dup.right = left, right
        return dup
    if type(expr) is AggregateExpression:
        new_agg = type(expr)(expr.func, rep(expr.arg))
        new_agg._per = [rep(g) for g in _own(expr, "_per") or []]
        new_agg._filters = [rep(f) for f in _own(expr, "_filters") or []]
        if "_over" in vars(expr):
            new_agg._over = [rep(o) for o in expr._over]
        if "_sep" in vars(expr):
            new_agg._sep = expr._sep
        return new_agg
    if isinstance(expr, AliasedExpression):
        return AliasedExpression(rep(expr.expr), expr.alias_name)
    if isinstance(expr, NegatedExpression):
        return NegatedExpression(rep(expr.expr), strict_sql=expr.strict_sql)
    if isinstance(expr, DistinctExpression):
        return DistinctExpression([rep(e) for e in expr.exprs])
    if isinstance(expr, PresenceExpression):
        return PresenceExpression(rep(expr.expr))
    if isinstance(expr, FunctionCallExpression):
        args = [[rep(a) for a in arg] if isinstance(arg, list) else rep(arg) for arg in expr.args]
        return FunctionCallExpression(expr.func_name, args)
    return _replace_in_ordering_node(expr, rep)


# The ordering and window nodes and case chains: a copy of one gets its child fields replaced.
_ORDERING_KINDS = frozenset((
    "SortKey", "RankExpression", "TopExpression", "CumsumExpression", "CumulativeExpression", "WindowAggExpression",
    "LagLeadExpression", "ValueWindowExpression", "_CaseChain",
))


def _replace_in_ordering_node(expr, rep):
    if type(expr).__name__ not in _ORDERING_KINDS:
        return expr
    fields = type(expr)._child_fields
    dup = copy.copy(expr)
    for field in fields:
        value = getattr(expr, field, None)
        if isinstance(value, (list, tuple)):
            setattr(dup, field, type(value)(rep(v) for v in value))
        elif value is not None:
            setattr(dup, field, rep(value))
    return dup
