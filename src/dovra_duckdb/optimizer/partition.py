"""Semantic partition pruning: the declared partitions of a concept that a query can still reach.

A concept may declare a partition property and the value or half-open range that each partition's entities have in
it. When a query's filters, with the model's requirements, leave exactly one partition possible for a variable,
that partition's condition is added as a filter (a key the extension can use); when none is possible, an
always-false comparison is added so that the extension reports the query as a contradiction.

Facts are literals only: the value an equality fixes and the lower and upper bounds that comparisons give. A
condition evaluates to True, False or None (unknown) against them, and only a definite False rules anything out,
so an unknown never empties a query.
"""
from ..aggregate_expression import AggregateExpression
from ..compiler.ast_serializer_query import _OrderedVarSet
from ..compiler.utils import extract_variables, get_canonical_str
from ..concept import Concept, ConceptReference
from ..expression import (
    AliasedExpression, BaseExpression, DistinctExpression, ExistsExpression, Expression, FunctionCallExpression,
    NegatedExpression, PresenceExpression, PropertyReference, RelationshipCall,
)


def _is_literal(value):
    return isinstance(value, (int, float, str, bool))


def _key(prop_ref):
    return get_canonical_str(prop_ref)


def _concept_behind(x):
    if isinstance(x, PropertyReference):
        return x
    return getattr(x, "concept", x)


def bind_expr(expr, concept_var):
    """`expr` with every property reference of the variable's concept rebound to `concept_var`."""
    if expr is None:
        return None
    if isinstance(expr, PropertyReference):
        if _concept_behind(expr.concept_ref) is _concept_behind(concept_var):
            return PropertyReference(concept_var, expr.name, expr.prop_obj)
        return expr
    if isinstance(expr, Expression):
        return Expression(bind_expr(expr.left, concept_var), expr.op, bind_expr(expr.right, concept_var))
    if isinstance(expr, NegatedExpression):
        return NegatedExpression(bind_expr(expr.expr, concept_var), strict_sql=expr.strict_sql)
    return expr


def make_partition_condition(concept_var, partition_by, val):
    """The condition that one declared partition value puts on the variable, or None for an unbounded range."""
    prop_ref = getattr(concept_var, partition_by)
    if isinstance(val, (Expression, NegatedExpression, PropertyReference)):
        return bind_expr(val, concept_var)
    if isinstance(val, tuple) and len(val) == 2:
        low, high = val
        lower = Expression(prop_ref, ">=", low) if low is not None else None
        upper = Expression(prop_ref, "<", high) if high is not None else None
        if lower is not None and upper is not None:
            return Expression(lower, "&", upper)
        return lower if lower is not None else upper
    return Expression(prop_ref, "=", val)


def max_lower(l1, l2):
    """The tighter of two lower bounds (value, inclusive)."""
    if l1 is None:
        return l2
    if l2 is None:
        return l1
    a, a_inc = l1
    b, b_inc = l2
    if a > b:
        return l1
    if b > a:
        return l2
    return (a, a_inc and b_inc)


def min_upper(u1, u2):
    """The tighter of two upper bounds (value, inclusive)."""
    if u1 is None:
        return u2
    if u2 is None:
        return u1
    a, a_inc = u1
    b, b_inc = u2
    if a < b:
        return u1
    if b < a:
        return u2
    return (a, a_inc and b_inc)


# op -> (record half, inclusive) for the property on the left; the literal-first form mirrors it.
_BOUND_OF_OP = {">": ("lower", False), ">=": ("lower", True), "<": ("upper", False), "<=": ("upper", True)}
_MIRROR = {"lower": "upper", "upper": "lower"}


def _add_bound(known_bounds, key, half, bound):
    record = known_bounds.setdefault(key, {"lower": None, "upper": None})
    combine = max_lower if half == "lower" else min_upper
    record[half] = combine(record[half], bound)


def collect_knowns(filters):
    """The facts a filter list fixes: (known values by property key, bounds records by property key)."""
    known_values = {}
    known_bounds = {}

    def walk(node):
        if not isinstance(node, Expression):
            return
        op = node.op
        left, right = node.left, node.right
        if op == "&":
            walk(left)
            walk(right)
        elif op in ("=", "=="):
            if isinstance(left, PropertyReference) and _is_literal(right):
                known_values[_key(left)] = right
            elif isinstance(right, PropertyReference) and _is_literal(left):
                known_values[_key(right)] = left
        elif op in _BOUND_OF_OP:
            half, inclusive = _BOUND_OF_OP[op]
            if isinstance(left, PropertyReference) and _is_literal(right):
                _add_bound(known_bounds, _key(left), half, (right, inclusive))
            elif isinstance(right, PropertyReference) and _is_literal(left):
                _add_bound(known_bounds, _key(right), _MIRROR[half], (left, inclusive))

    for f in filters:
        walk(f)
    return known_values, known_bounds


def _bounds_are_empty(known_bounds):
    """Whether some property's bounds admit no value at all (lower above upper, or equal with an open end)."""
    for record in known_bounds.values():
        lower, upper = record["lower"], record["upper"]
        if lower is None or upper is None:
            continue
        if lower[0] > upper[0]:
            return True
        if lower[0] == upper[0] and not (lower[1] and upper[1]):
            return True
    return False


def _bound_test(op, r, record):
    """A comparison of a property with the literal r decided from the property's bounds, or None."""
    lower, upper = record["lower"], record["upper"]
    if op in ("=", "=="):
        if lower is not None:
            lv, linc = lower
            if (linc and r < lv) or (not linc and r <= lv):
                return False
        if upper is not None:
            uv, uinc = upper
            if (uinc and r > uv) or (not uinc and r >= uv):
                return False
        return None
    if op == ">":
        # An equal lower bound implies p > r only when it is itself exclusive: p >= 10 allows p = 10.
        if lower is not None and (lower[0] > r or (lower[0] == r and not lower[1])):
            return True
        if upper is not None and upper[0] <= r:
            return False
        return None
    if op == ">=":
        if lower is not None and lower[0] >= r:
            return True
        if upper is not None and (upper[0] < r or (upper[0] == r and not upper[1])):
            return False
        return None
    if op == "<":
        if upper is not None and (upper[0] < r or (upper[0] == r and not upper[1])):
            return True
        if lower is not None and lower[0] >= r:
            return False
        return None
    if op == "<=":
        if upper is not None and upper[0] <= r:
            return True
        if lower is not None and (lower[0] > r or (lower[0] == r and not lower[1])):
            return False
        return None
    return None


def evaluate_expression(expr, known_values, known_bounds):
    """True, False, a literal, or None (unknown) for `expr` under the facts."""
    if expr is None:
        return None
    if _is_literal(expr):
        return expr
    if isinstance(expr, PropertyReference):
        return known_values.get(_key(expr))
    if isinstance(expr, NegatedExpression):
        inner = evaluate_expression(expr.expr, known_values, known_bounds)
        if inner is True:
            return False
        if inner is False:
            return True
        return None
    if not isinstance(expr, Expression):
        return None
    op = expr.op
    left = evaluate_expression(expr.left, known_values, known_bounds)
    right = evaluate_expression(expr.right, known_values, known_bounds)
    if op == "&":
        if left is False or right is False:
            return False
        if left is True and right is True:
            return True
        return None
    if op == "|":
        if left is True or right is True:
            return True
        if left is False and right is False:
            return False
        return None
    if op == "!=":
        if left is None or right is None:
            return None
        return left != right
    if op not in ("=", "==", ">", ">=", "<", "<="):
        return None
    if left is not None and right is not None:
        if op in ("=", "=="):
            return left == right
        return {">": left > right, ">=": left >= right, "<": left < right, "<=": left <= right}[op]
    prop = expr.left
    if (isinstance(prop, PropertyReference) and _key(prop) not in known_values and _is_literal(right)
            and _key(prop) in known_bounds):
        return _bound_test(op, right, known_bounds[_key(prop)])
    return None


def prune_redundant_bound(cond, known_bounds):
    """`cond` without the range halves that the known bounds already imply; None when nothing remains."""
    if not isinstance(cond, Expression):
        return cond
    if cond.op == "&":
        left = prune_redundant_bound(cond.left, known_bounds)
        right = prune_redundant_bound(cond.right, known_bounds)
        if left is None:
            return right
        if right is None:
            return left
        return Expression(left, "&", right)
    if cond.op in _BOUND_OF_OP and isinstance(cond.left, PropertyReference) and _is_literal(cond.right):
        record = known_bounds.get(_key(cond.left))
        if record is None:
            return cond
        half, inclusive = _BOUND_OF_OP[cond.op]
        existing = record[half]
        if existing is None:
            return cond
        combine = max_lower if half == "lower" else min_upper
        tighter = combine(existing, (cond.right, inclusive))
        if tighter[0] == existing[0] and tighter[1] == existing[1]:
            return None
        return cond
    return cond


def _invariants(model):
    found = []
    for _name, condition, _violation in getattr(model, "requirements", None) or []:
        if isinstance(condition, BaseExpression):
            found.append(condition)
        elif hasattr(condition, "filters"):
            found.extend(condition.filters)
    return found


def _prunable_variables(filters, projections):
    """The variables that partition filters may constrain, in first-met order.

    Left out: optional variables (a filter on one would turn its LEFT JOIN into an inner join) and variables met
    only inside aggregate or exists scopes (a filter on one would constrain the outer query).
    """
    outer = _OrderedVarSet()
    optional_ids = set()
    for node in list(filters) + list(projections):
        _outer_variables(node, outer, optional_ids)
    # Only concepts declare partitions; other variables (a data frame's columns answer attribute access) are
    # never asked.
    return [v for v in outer if isinstance(v, (Concept, ConceptReference)) and id(v) not in optional_ids
            and not (isinstance(v, ConceptReference) and v.is_optional)]


def _outer_variables(node, out, optional_ids):
    def walk(n):
        _outer_variables(n, out, optional_ids)

    if node is None or isinstance(node, ExistsExpression):
        return
    if isinstance(node, AggregateExpression):
        if not node.func:
            # A case-chain arm is row-level: its value and conditions read the outer rows.
            walk(node.arg)
            for f in node._filters:
                walk(f)
        return
    if isinstance(node, Expression):
        walk(node.left)
        walk(node.right)
    elif isinstance(node, RelationshipCall):
        for i, arg in enumerate(node.args):
            if node.is_optional and i > 0:
                inner = _OrderedVarSet()
                extract_variables(arg, inner)
                optional_ids.update(id(v) for v in inner)
            walk(arg)
    elif isinstance(node, (AliasedExpression, PresenceExpression, NegatedExpression)):
        walk(node.expr)
    elif isinstance(node, DistinctExpression):
        for e in node.exprs:
            walk(e)
    elif isinstance(node, FunctionCallExpression):
        for arg in node.args:
            for a in arg if isinstance(arg, list) else [arg]:
                walk(a)
    elif type(node).__name__ == "_CaseChain":
        for arm in node.arms:
            walk(arm)
    else:
        extract_variables(node, out)


_ALWAYS_FALSE = (1, "==", 2)


def optimize_semantic_partitioning(filters, projections, model):
    """(filters with partition conditions added, whether the query was proved empty)."""
    if not filters:
        return filters, False
    invariants = _invariants(model)
    filters = list(filters)
    contradiction = False
    while True:
        injected = False
        for var in _prunable_variables(filters, projections):
            concept = var.concept if isinstance(var, ConceptReference) else var
            partition_by = getattr(concept, "partition_by", None)
            partitions = getattr(concept, "partitions", None)
            if not partition_by or not partitions:
                continue
            candidates = [(name, make_partition_condition(var, partition_by, value))
                          for name, value in partitions.items()]
            bound_invariants = [bind_expr(inv, var) for inv in invariants]
            kept = [(name, cond) for name, cond in candidates
                    if not _ruled_out(filters, cond, bound_invariants)]
            if not kept:
                filters.append(Expression(*_ALWAYS_FALSE))
                contradiction = True
                break
            if len(kept) > 1:
                continue
            condition = kept[0][1]
            if condition is None:
                # An unbounded partition admits every entity: nothing to add.
                continue
            condition = prune_redundant_bound(condition, collect_knowns(filters)[1])
            if condition is None:
                continue
            text = get_canonical_str(condition)
            if any(get_canonical_str(f) == text for f in filters):
                continue
            filters.append(condition)
            injected = True
        if contradiction or not injected:
            return filters, contradiction


def _ruled_out(filters, condition, bound_invariants):
    """Whether the facts of the filters with the candidate's condition prove the candidate empty."""
    if condition is None:
        # An unbounded partition (None, None) is never ruled out.
        return False
    test_list = filters + [condition]
    known_values, known_bounds = collect_knowns(test_list)
    if _bounds_are_empty(known_bounds):
        return True
    if any(evaluate_expression(item, known_values, known_bounds) is False for item in test_list):
        return True
    return any(evaluate_expression(inv, known_values, known_bounds) is False for inv in bound_invariants)
