"""One aggregate written out twice is one aggregate: the navigation variables of the later copies take the names
of the first's.

Each time a program writes a navigation (`e.dept.title`, `e.likes`) the library makes a fresh variable for it, so an
aggregate built twice (once as a group key inside `.per(...)`, once shown) reads variables of other names, and the
extension would take the two for different values. Two copies equal up to those names (`same_expression` pairing them) whose
navigation variables nothing outside the copy reads are made the very same expression, as if the program had built
the aggregate once and used it twice.

The pass runs on the compile road's private copy of the query (see `ast_clone`).
"""
from ..concept_helpers import CallableString
from ..expression import walk
from .alias_canon import _walk
from .ast_serializer_query import _fresh_navigation, same_expression
from .query_prepasses import _each_member


def _aggregates(query):
    nodes = [n for section in ("projections", "filters", "grouping")
             for n in walk(vars(query).get(section) or [])]
    return [n for n in nodes if type(n).__name__ == "AggregateExpression" and vars(n).get("func")]


def _fresh_refs(node):
    """The navigation variables made afresh that `node` reads, by alias."""
    refs = []
    _walk(node, set(), refs, [])
    out = {}
    for ref in refs:
        if _fresh_navigation(ref):
            out.setdefault(str.__str__(ref.alias), []).append(ref)
    return out


def _aliases_outside(query, inside):
    """The aliases of the variables the query reads outside the node `inside`."""
    refs = []
    _walk(query, {id(inside)}, refs, [])
    return {str.__str__(r.alias) for r in refs if isinstance(vars(r).get("alias"), str)}


def _share_repeated_aggregate_variables(query):
    # Only an aggregate that reads navigation variables of its own can differ from another by their names alone.
    aggregates = [(agg, refs) for agg in _aggregates(query) for refs in [_fresh_refs(agg)] if refs]
    if len(aggregates) < 2:
        return
    firsts = []
    for agg, refs in aggregates:
        for first in firsts:
            renamed = ({}, {})
            if first is agg or not same_expression(agg, first, renamed):
                continue
            forward = {a: b for a, b in renamed[0].items() if a != b}
            if forward:
                _rename(query, agg, refs, first, forward)
            break
        else:
            firsts.append(agg)


def _rename(query, copy, own, first, forward):
    # Variables read beyond either copy tie it to other values: such copies are left as they are.
    if (set(forward) & _aliases_outside(query, copy)) or (set(forward.values()) & _aliases_outside(query, first)):
        return
    for alias, target in forward.items():
        for ref in own.get(alias, ()):
            ref.alias = CallableString(target, ref)


share_repeated_aggregate_variables = _each_member(_share_repeated_aggregate_variables)
