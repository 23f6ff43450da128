"""Unification of typed value variables: every bound variable of a query stands for one canonical node.

A filter binds a variable by an equality (`x == p.age`, either side) or by a traversal call (`p.age(x)`). Every
occurrence of the variable is then replaced by a fresh copy of its canonical node, and its other bindings become
equality join filters against that node, so that the serialiser finds a column or a value wherever the user wrote
the variable. Only bindings that must hold on every row count: one under a negation or a disjunction holds on some
rows only, and joining on it would change the answer.

The pass runs on the compile road's private copy of the query (see `ast_clone`).
"""
from dovra_duckdb.expression import AliasedExpression, Expression, PresenceExpression, PropertyReference

from .ast_clone import _own_dict
from .query_prepasses import _each_member, _kind

# Expression kinds that the compile road's copier rebuilds; an instance of any other subclass is shared with the
# user's tree and must not be rewritten in place.
_COPIED_EXPRESSION_KINDS = ("Expression", "ExistsExpression")

_EQUALITY_OPS = ("=", "==")

_COLUMN_KINDS = ("PropertyReference", "UnionColumnReference", "QueryColumnReference")

# Bound nodes that read a stored value, which may be missing on a row.
_READ_KINDS = _COLUMN_KINDS + ("DataColumnReference",)


def _copy_list(items):
    return [clone_node(item) for item in (items or [])]


def clone_node(node):
    """A copy of an expression node for one place in the rewritten query; unlisted kinds come back as they are."""
    if node is None:
        return None
    kind = _kind(node)
    cls = type(node)
    if kind == "PrimitiveReference":
        return cls(node.type_obj, node.var_name)
    if kind == "PropertyReference":
        state = _own_dict(node)
        copy = cls(state.get("concept_ref"), state.get("name"), state.get("prop_obj"))
        # Navigation state (the relationship path of a bridge read, among others) decides how the reference
        # compiles; a copy without it would read another column.
        target = _own_dict(copy)
        for name, value in state.items():
            if name not in ("concept_ref", "name", "prop_obj"):
                target[name] = value
        return copy
    if kind == "PropertyReferenceCall":
        return cls(clone_node(node.prop_ref), clone_node(node.target))
    if kind == "UnionColumnReference":
        return cls(node.union_query, node.idx)
    if kind == "QueryColumnReference":
        return cls(node.query, node.idx)
    if kind == "Expression":
        return cls(clone_node(node.left), node.op, clone_node(node.right))
    if kind == "AggregateExpression":
        return _clone_aggregate(node)
    if kind == "NegatedExpression":
        # The strict flag is what separates not_sql(...) from not_(...).
        return cls(clone_node(node.expr), strict_sql=_own_dict(node).get("strict_sql", False))
    if kind == "PresenceExpression":
        return cls(clone_node(node.expr))
    if kind == "AliasedExpression":
        return cls(clone_node(node.expr), node.alias_name)
    if kind == "FunctionCallExpression":
        args = []
        for item in node.args or []:
            args.append(_copy_list(item) if isinstance(item, list) else clone_node(item))
        return cls(node.func_name, args)
    return node


def _clone_aggregate(node):
    state = _own_dict(node)
    # Built empty and then filled: a case-arm carrier holds a value that the aggregate's argument check would refuse,
    # and the source's argument has been normalised already.
    copy = type(node)(node.func, None)
    copy.arg = clone_node(node.arg)
    copy._filters = _copy_list(state.get("_filters"))
    copy._per = _copy_list(state.get("_per"))
    copy._over = _copy_list(state.get("_over"))
    if "_sep" in state:
        copy._sep = state["_sep"]
    return copy


def _replace_list(items, prim_map):
    return [_replace_node(item, prim_map) for item in (items or [])]


def _replace_node(node, prim_map):
    """What stands in the place of `node`: a fresh copy of the canonical node for a bound variable, else the node
    itself with the bound variables below it replaced."""
    if node is None:
        return None
    kind = _kind(node)
    if kind == "PrimitiveReference":
        if node.var_name in prim_map:
            return clone_node(prim_map[node.var_name])
        return node
    if kind == "PropertyReferenceCall":
        node.target = _replace_node(node.target, prim_map)
        node.prop_ref = _replace_node(node.prop_ref, prim_map)
        return node
    if isinstance(node, Expression):
        left = _replace_node(node.left, prim_map)
        right = _replace_node(node.right, prim_map)
        if kind not in _COPIED_EXPRESSION_KINDS and (left is not node.left or right is not node.right):
            import copy as _copy

            node = _copy.copy(node)
        node.left = left
        node.right = right
        return node
    if kind == "AggregateExpression":
        node.arg = _replace_node(node.arg, prim_map)
        node._filters = _replace_list(node._filters, prim_map)
        node._per = _replace_list(node._per, prim_map)
        return node
    if kind in ("NegatedExpression", "PresenceExpression", "AliasedExpression"):
        node.expr = _replace_node(node.expr, prim_map)
        return node
    if kind == "FunctionCallExpression":
        args = []
        for item in node.args or []:
            args.append(_replace_list(item, prim_map) if isinstance(item, list) else _replace_node(item, prim_map))
        node.args = args
        return node
    if kind == "_CaseChain":
        node.arms = _replace_list(node.arms, prim_map)
        return node
    return node


def _is_same_column_equality(node):
    """An equality whose two sides name one column or one value."""
    if not isinstance(node, Expression) or node.op not in _EQUALITY_OPS:
        return False
    left, right = node.left, node.right
    if isinstance(left, PropertyReference) and isinstance(right, PropertyReference):
        return _own_dict(left).get("concept_ref") is _own_dict(right).get("concept_ref") and \
            _own_dict(left).get("name") == _own_dict(right).get("name")
    if _kind(left) == "UnionColumnReference" and _kind(right) == "UnionColumnReference":
        return left.union_query is right.union_query and left.idx == right.idx
    if _kind(left) == "QueryColumnReference" and _kind(right) == "QueryColumnReference":
        return left.query is right.query and left.idx == right.idx
    return str(left) == str(right)


def _named_projection(original, rewritten, prim_map):
    """A projected bound variable keeps its own name as the column's name, whatever column now stands for it."""
    if _is_bound_variable(original, prim_map):
        return AliasedExpression(rewritten, original.var_name)
    return rewritten


def _is_bound_variable(node, prim_map):
    return _kind(node) == "PrimitiveReference" and node.var_name in prim_map


@_each_member
def unify_primitives(q):
    """Give every bound value variable of `q` one canonical node, in place; returns None."""
    unions = []

    def find_unions(node):
        if node is None:
            return
        kind = _kind(node)
        if kind in ("UnionQuery", "Query"):
            _add_once(unions, node)
        elif kind == "UnionColumnReference":
            _add_once(unions, node.union_query)
        elif kind == "QueryColumnReference":
            _add_once(unions, node.query)
        elif kind == "_CaseChain":
            for arm in node.arms:
                find_unions(arm)
        elif isinstance(node, Expression):
            find_unions(node.left)
            find_unions(node.right)
        elif kind == "NegatedExpression":
            find_unions(node.expr)

    for f in q.filters:
        find_unions(f)
    for embedded in unions:
        unify_primitives(embedded)

    prim_map = {}
    prim_all_mappings = {}
    # A variable that a relationship call reads (the value field of `p.review(o, stars)`) is bound by lumo through
    # the call, which this pass leaves as it is: unified here with a literal, the call would read a free variable
    # and the condition on it would be lost.
    call_read = set()
    for f in q.filters:
        _collect_call_variables(f, call_read)

    def record(var, bound):
        if _is_value_bridge_read(bound) or var.var_name in call_read:
            # Each variable of a value bridge stands for a value of its own (a join of its own): lumo binds them.
            return
        prim_all_mappings.setdefault(var.var_name, []).append(bound)
        if var.var_name not in prim_map or _kind(bound) in _COLUMN_KINDS:
            prim_map[var.var_name] = bound

    def scan_for_mappings(node):
        if node is None:
            return
        kind = _kind(node)
        if kind == "PropertyReferenceCall":
            prop_obj = _own_dict(node.prop_ref).get("prop_obj") if _kind(node.prop_ref) == "PropertyReference" \
                else getattr(node.prop_ref, "prop_obj", None)
            if getattr(prop_obj, "is_concept_to_concept", False):
                return
            if _kind(node.target) == "PrimitiveReference":
                record(node.target, node.prop_ref)
            return
        if isinstance(node, Expression):
            if node.op in _EQUALITY_OPS:
                left_var = _kind(node.left) == "PrimitiveReference"
                right_var = _kind(node.right) == "PrimitiveReference"
                if left_var and not right_var:
                    record(node.left, node.right)
                elif right_var and not left_var:
                    record(node.right, node.left)
                return
            if node.op == "|":
                # One side of a disjunction need not hold on a row, so neither side binds.
                return
            scan_for_mappings(node.left)
            scan_for_mappings(node.right)
        # A binding under a negation, or inside one arm of a case chain, holds on some rows only.

    for f in q.filters:
        scan_for_mappings(f)
    if not prim_map:
        return

    def replace_node(node):
        return _replace_node(node, prim_map)

    def is_binding_equality(node):
        return (isinstance(node, Expression) and node.op in _EQUALITY_OPS
                and (_is_bound_variable(node.left, prim_map) or _is_bound_variable(node.right, prim_map)))

    q.projections = [_named_projection(p, replace_node(p), prim_map) for p in q.projections]
    grouping = _own_dict(q).get("grouping")
    if grouping:
        q.grouping = [replace_node(g) for g in grouping]

    new_filters = []
    for f in q.filters:
        # Only the equalities that bound a variable become redundant here; a user's own `p.age == p.age` keeps
        # its meaning (the age is present) and stays.
        made_by_unification = is_binding_equality(f)
        rewritten = replace_node(f)
        if made_by_unification and _is_same_column_equality(rewritten):
            if _kind(rewritten.left) in _READ_KINDS or isinstance(rewritten.left, PropertyReference):
                # A missing value binds nothing: the equality still asks that the value is there.
                new_filters.append(PresenceExpression(rewritten.left))
            continue
        new_filters.append(rewritten)

    for var_name, mappings in prim_all_mappings.items():
        if len(mappings) < 2:
            continue
        canonical = prim_map[var_name]
        canon_str = str(canonical)
        for other in mappings:
            if other is canonical or str(other) == canon_str:
                continue
            if _kind(other) == "PropertyReference" and _kind(canonical) == "PropertyReference" \
                    and _own_dict(other).get("concept_ref") is _own_dict(canonical).get("concept_ref") \
                    and _own_dict(other).get("name") == _own_dict(canonical).get("name"):
                continue
            left = clone_node(other)
            new_filters.append(Expression(left, "=", clone_node(canonical)))
    q.filters = new_filters


def _collect_call_variables(node, found):
    """The names of the value variables that relationship calls in the filter `node` take as arguments."""
    kind = _kind(node)
    if kind == "RelationshipCall":
        for arg in node.args or []:
            if _kind(arg) == "PrimitiveReference":
                found.add(arg.var_name)
    elif isinstance(node, Expression):
        _collect_call_variables(node.left, found)
        _collect_call_variables(node.right, found)
    elif kind == "NegatedExpression":
        _collect_call_variables(node.expr, found)


def _is_value_bridge_read(node):
    """A read of a value bridge, which holds several values per entity."""
    if _kind(node) != "PropertyReference":
        return False
    prop_obj = _own_dict(node).get("prop_obj")
    return type(prop_obj).__name__ == "Relationship" and bool(getattr(prop_obj, "is_primitive_valued", False))


def _add_once(items, node):
    if not any(item is node for item in items):
        items.append(node)
