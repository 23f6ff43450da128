"""One aggregate written out twice is one aggregate: the navigation variables of the later copies take the names
of the first's.

Each time a program writes a navigation (`e.dept.title`, `e.likes`) the library makes a fresh variable for it, so an
aggregate built twice (once as a group key inside `.per(...)`, once shown) reads variables of other names, and the
extension would take the two for different values. Two copies equal up to those names (`same_expression` pairing
them) whose navigation variables nothing outside the copy reads are made the very same expression, as if the program
had built the aggregate once and used it twice.

The pass runs on each read road's private copy of the query (see `ast_clone`).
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
    firsts, pairs = [], []
    for agg, refs in aggregates:
        for first in firsts:
            renamed = ({}, {})
            if not same_expression(agg, first, renamed):
                continue
            forward = {a: b for a, b in renamed[0].items() if a != b}
            if forward:
                pairs.append((agg, refs, first, forward))
            break
        else:
            firsts.append(agg)
    outside = {}

    def read_outside(node):
        if id(node) not in outside:
            outside[id(node)] = _aliases_outside(query, node)
        return outside[id(node)]

    # Variables read beyond either copy tie it to other values: such copies are left as they are. The names are
    # all read before any is changed, and a copy within another (a key within a count per it) pairs the same
    # variables as the one holding it: each set of paired variables takes one name.
    parent = {}

    def root(alias):
        while parent.get(alias, alias) != alias:
            alias = parent[alias]
        return alias

    held = []
    for copy, refs, first, forward in pairs:
        if set(forward) & read_outside(copy) or set(forward.values()) & read_outside(first):
            continue
        held.append(refs)
        for alias, target in forward.items():
            a, b = root(alias), root(target)
            if a != b:
                parent[a] = b
    for refs in held:
        for alias, holders in refs.items():
            target = root(alias)
            if target != alias:
                for ref in holders:
                    ref.alias = CallableString(target, ref)


share_repeated_aggregate_variables = _each_member(_share_repeated_aggregate_variables)
