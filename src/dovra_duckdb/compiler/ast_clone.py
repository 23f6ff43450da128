"""Deep copies of query trees, so that the compile roads can rewrite a private copy and never the user's objects.

The copy is deep for the node classes that the prepasses rewrite and shares everything else: schema objects
(concepts, properties, relationships, the model), typed value variables, literals and nodes of any other class.
Nodes are recognised by their exact class name and rebuilt through their own class, so this module imports nothing
when it loads. Attributes are only ever read from a node by the names its own kind defines: looking up any other
name on a concept, a concept reference or a property reference can declare a property or navigate.
"""


def _copy_list(items, memo):
    return [clone_expression(item, memo) for item in (items or [])]


def _own_dict(node):
    # The instance dictionary, read without the attribute hooks of concept and property references.
    return object.__getattribute__(node, "__dict__")


def _copy_reference_state(source, copy, memo, skip):
    """Carry over every attribute set on a reference after construction (optional flag, navigation state)."""
    target = _own_dict(copy)
    for name, value in list(_own_dict(source).items()):
        if name in skip:
            continue
        if type(value).__name__ in ("PropertyReference", "ConceptReference"):
            value = clone_expression(value, memo)
        target[name] = value


def _expression(node, memo):
    copy = type(node)(None, node.op, None)
    memo[id(node)] = copy
    copy.left = clone_expression(node.left, memo)
    copy.right = clone_expression(node.right, memo)
    return copy


def _aliased(node, memo):
    copy = type(node)(None, node.alias_name)
    memo[id(node)] = copy
    copy.expr = clone_expression(node.expr, memo)
    return copy


def _presence(node, memo):
    copy = type(node)(None)
    memo[id(node)] = copy
    copy.expr = clone_expression(node.expr, memo)
    return copy


def _distinct(node, memo):
    copy = type(node)([])
    memo[id(node)] = copy
    copy.exprs = _copy_list(node.exprs, memo)
    return copy


def _negated(node, memo):
    # The strict flag is what separates not_sql(...) from not_(...); losing it changes which rows a filter keeps.
    copy = type(node)(None, strict_sql=_own_dict(node).get("strict_sql", False))
    memo[id(node)] = copy
    copy.expr = clone_expression(node.expr, memo)
    return copy


def _function_call(node, memo):
    copy = type(node)(node.func_name, [])
    memo[id(node)] = copy
    args = []
    for item in node.args or []:
        if isinstance(item, list):
            args.append([clone_expression(inner, memo) for inner in item])
        else:
            args.append(clone_expression(item, memo))
    copy.args = args
    return copy


def _property_reference_call(node, memo):
    copy = type(node)(None, None)
    memo[id(node)] = copy
    copy.prop_ref = clone_expression(node.prop_ref, memo)
    copy.target = clone_expression(node.target, memo)
    return copy


def _relationship_call(node, memo):
    copy = type(node)(node.rel, [])
    memo[id(node)] = copy
    copy.args = _copy_list(node.args, memo)
    copy.is_optional = _own_dict(node).get("is_optional", False)
    return copy


def _aggregate(node, memo):
    copy = type(node)(node.func, None)
    memo[id(node)] = copy
    state = _own_dict(node)
    copy.arg = clone_expression(node.arg, memo)
    copy._per = _copy_list(state.get("_per"), memo)
    copy._filters = _copy_list(state.get("_filters"), memo)
    if "_over" in state:
        # The leading arguments of a multi-argument call: the serialiser refuses most of them, which a copy
        # without them would silently get past.
        over = state["_over"]
        copy._over = _copy_list(over, memo) if over is not None else None
    if "_sep" in state:
        copy._sep = state["_sep"]
    return copy


def _property_reference(node, memo):
    state = _own_dict(node)
    copy = type(node)(None, state.get("name"), state.get("prop_obj"))
    memo[id(node)] = copy
    _own_dict(copy)["concept_ref"] = clone_expression(state.get("concept_ref"), memo)
    _copy_reference_state(node, copy, memo, ("concept_ref", "name", "prop_obj"))
    return copy


def _concept_reference(node, memo):
    state = _own_dict(node)
    copy = type(node)(state["concept"], str(state["alias"]))
    memo[id(node)] = copy
    _copy_reference_state(node, copy, memo, ("concept", "alias"))
    return copy


def _parameter(node, memo):
    copy = type(node)(node.name)
    memo[id(node)] = copy
    return copy


def _sort_key(node, memo):
    copy = type(node)(None, node.direction)
    memo[id(node)] = copy
    copy.expr = clone_expression(node.expr, memo)
    return copy


def _ordered_window(node, copy, memo):
    copy.sort_keys = _copy_list(node.sort_keys, memo)
    copy.grouping = _copy_list(node.grouping, memo)
    return copy


def _rank(node, memo):
    copy = type(node)([], node.func)
    memo[id(node)] = copy
    return _ordered_window(node, copy, memo)


def _top(node, memo):
    copy = type(node)(node.limit, [], node.kind)
    memo[id(node)] = copy
    return _ordered_window(node, copy, memo)


def _cumsum(node, memo):
    copy = type(node)(None, [])
    memo[id(node)] = copy
    copy.arg = clone_expression(node.arg, memo)
    return _ordered_window(node, copy, memo)


def _cumulative(node, memo):
    copy = type(node)(node.func, None, [])
    memo[id(node)] = copy
    copy.arg = clone_expression(node.arg, memo)
    return _ordered_window(node, copy, memo)


def _window_agg(node, memo):
    copy = type(node)(node.func, None)
    memo[id(node)] = copy
    copy.arg = clone_expression(node.arg, memo)
    copy.grouping = _copy_list(node.grouping, memo)
    return copy


def _lag_lead(node, memo):
    copy = type(node)(node.func, None, [], node.offset, None)
    memo[id(node)] = copy
    copy.arg = clone_expression(node.arg, memo)
    # The default may read the row like the argument: a shared one would be rewritten in the user's own tree.
    copy.default = clone_expression(node.default, memo)
    return _ordered_window(node, copy, memo)


def _value_window(node, memo):
    copy = type(node)(node.func, None, [], None)
    memo[id(node)] = copy
    copy.arg = clone_expression(node.arg, memo)
    copy.index = clone_expression(node.index, memo)
    return _ordered_window(node, copy, memo)


def _exists(node, memo):
    copy = type(node)(None, node.op == "==")
    memo[id(node)] = copy
    agg = clone_expression(_own_dict(node).get("_agg"), memo)
    copy.left = agg
    copy._agg = agg
    return copy


def _case_chain(node, memo):
    copy = type(node)([])
    memo[id(node)] = copy
    copy.arms = _copy_list(node.arms, memo)
    return copy


def _query_column(node, memo):
    copy = type(node)(clone_query(node.query, memo), node.idx)
    memo[id(node)] = copy
    return copy


def _union_column(node, memo):
    copy = type(node)(clone_query(node.union_query, memo), node.idx)
    memo[id(node)] = copy
    return copy


def _query(node, memo):
    return clone_query(node, memo)


_COPIERS = {
    "Expression": _expression,
    "AliasedExpression": _aliased,
    "PresenceExpression": _presence,
    "DistinctExpression": _distinct,
    "NegatedExpression": _negated,
    "FunctionCallExpression": _function_call,
    "PropertyReferenceCall": _property_reference_call,
    "RelationshipCall": _relationship_call,
    "AggregateExpression": _aggregate,
    "PropertyReference": _property_reference,
    "ConceptReference": _concept_reference,
    "Parameter": _parameter,
    "SortKey": _sort_key,
    "RankExpression": _rank,
    "TopExpression": _top,
    "CumsumExpression": _cumsum,
    "CumulativeExpression": _cumulative,
    "WindowAggExpression": _window_agg,
    "LagLeadExpression": _lag_lead,
    "ValueWindowExpression": _value_window,
    "ExistsExpression": _exists,
    "_CaseChain": _case_chain,
    "QueryColumnReference": _query_column,
    "UnionColumnReference": _union_column,
    "Query": _query,
    "UnionQuery": _query,
}


def clone_expression(expr, memo=None):
    """A copy of one expression node; nodes of unlisted kinds, schema objects and literals are shared."""
    if expr is None:
        return None
    if memo is None:
        memo = {}
    found = memo.get(id(expr))
    if found is not None or id(expr) in memo:
        return found
    copier = _COPIERS.get(type(expr).__name__)
    if copier is None:
        memo[id(expr)] = expr
        return expr
    return copier(expr, memo)


def clone_query(query, memo=None):
    """A copy of a `Query` or `UnionQuery` that a prepass may rewrite; any other object is returned as it is.

    Every `Query` copied draws a fresh alias from its model.
    """
    from ..query import Query
    from ..union_query import UnionQuery

    if memo is None:
        memo = {}
    if id(query) in memo:
        return memo[id(query)]
    if isinstance(query, UnionQuery):
        cls = type(query)
        copy = cls.__new__(cls)
        _own_dict(copy).update(_own_dict(query))
        memo[id(query)] = copy
        copy.queries = [clone_query(member, memo) for member in query.queries]
        copy.projections = [clone_expression(p, memo) for p in query.projections]
        return copy
    if isinstance(query, Query):
        copy = Query(query.model)
        memo[id(query)] = copy
        copy.filters = [clone_expression(f, memo) for f in query.filters]
        copy.projections = [clone_expression(p, memo) for p in query.projections]
        state = _own_dict(query)
        if "_graph_ctes" in state:
            copy._graph_ctes = dict(state["_graph_ctes"] or {})
        grouping = state.get("grouping")
        if grouping:
            copy.grouping = [clone_expression(g, memo) for g in grouping]
        if state.get("_is_rollup"):
            copy._is_rollup = True
        if state.get("_allow_cross_join"):
            copy._allow_cross_join = True
        return copy
    return query
