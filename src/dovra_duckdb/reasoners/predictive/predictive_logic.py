"""Requirements and user constraints as soft training losses over a GNN's predictions.

One compiler serves both training back-ends: it collects the variables and static properties a condition reads,
aligns a relational constraint's joined rows to node indices, and hands the condition to the torch closure compiler
below or to the numpy node compiler, chosen once per call.
"""
import numpy as np
import pandas as pd
from ...interrupts import reraise_interrupt

try:
    import torch

    HAS_TORCH = True
except ImportError:
    HAS_TORCH = False

from ...compiler.utils import extract_variables
from ...loader_helpers import quote_identifier
from .predictive_data import get_gnn_pk_column, node_key


def load_static_property_values(model, concept_name, prop_name, node_to_idx):
    """One float32 value per node of the concept (node-index order); 0.0 wherever no value was read."""
    concept = model._concepts[concept_name]
    pk_col = get_gnn_pk_column(concept)
    sql = (f"SELECT {quote_identifier(pk_col)}, {quote_identifier(prop_name)} "
           f"FROM {quote_identifier(concept.table_name)}")
    try:
        frame = model.con.execute(sql).df()
    except Exception:
        reraise_interrupt()
        frame = pd.DataFrame()
    key_map = node_to_idx.get(concept_name, {})
    values = np.zeros(len(set(key_map.values())), dtype=np.float32)
    if len(frame) == 0:
        return values
    text_map = {str(k): v for k, v in key_map.items()}
    frame = frame.copy()
    frame["idx"] = frame.iloc[:, 0].astype(str).map(text_map)
    frame = frame.dropna(subset=["idx"])
    if len(frame) == 0:
        return values
    column = frame.iloc[:, 1]
    if not pd.api.types.is_numeric_dtype(column):
        column = column.astype(str).str.lower().replace({"true": "1.0", "false": "0.0"})
    # Nullable columns (a BOOLEAN with NULLs, say) cannot take a float fill in place: widen first.
    numbers = pd.to_numeric(column, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
    values[frame["idx"].astype(int).to_numpy()] = np.where(np.isnan(numbers), 0.0, numbers)
    return values


def extract_properties_and_variables(expr, target_concept_name, target_prop_name, props, vars_set):
    """Adds to `vars_set` the target concept's variables that `expr` uses, and to `props` the other properties
    of that concept it reads."""
    from ...concept import Concept
    from ...concept_helpers import ConceptReference
    from ...expression import Expression, PropertyReference, PropertyReferenceCall, RelationshipCall
    from ...query import Query

    def walk(node):
        extract_properties_and_variables(node, target_concept_name, target_prop_name, props, vars_set)

    if expr is None:
        return
    if isinstance(expr, (list, tuple)):
        for item in expr:
            walk(item)
    elif isinstance(expr, Query):
        for item in expr.filters:
            walk(item)
    elif hasattr(expr, "expr"):
        walk(expr.expr)
    elif isinstance(expr, PropertyReferenceCall):
        walk(expr.prop_ref)
        walk(expr.target)
    elif isinstance(expr, RelationshipCall):
        walk(expr.args)
    elif isinstance(expr, PropertyReference):
        concept_ref = expr.concept_ref
        if concept_ref is None:
            return
        concept = getattr(concept_ref, "concept", concept_ref)
        if getattr(concept, "_concept_name", None) != target_concept_name:
            return
        vars_set.add(concept_ref)
        prop_obj = getattr(expr, "prop_obj", None)
        is_relationship = prop_obj is not None and type(prop_obj).__name__ == "Relationship"
        if not is_relationship and expr.name != target_prop_name:
            props.add(expr.name)
    elif isinstance(expr, ConceptReference):
        if getattr(expr.concept, "_concept_name", None) == target_concept_name:
            vars_set.add(expr)
    elif isinstance(expr, Concept):
        if expr._concept_name == target_concept_name:
            vars_set.add(expr)
    elif isinstance(expr, Expression):
        walk(expr.left)
        walk(expr.right)


def _unwrap(expr, negated_cls, presence_cls):
    """An aliased node compiles as the node inside it (once, not repeatedly)."""
    if hasattr(expr, "expr") and not isinstance(expr, (negated_cls, presence_cls)):
        return expr.expr
    return expr


def _variable_key(var):
    if var is None:
        return None
    alias = getattr(var, "alias", None)
    # A concept's `alias` is the aliasing method every node has, not a variable name.
    if isinstance(alias, str) and alias:
        return str(alias)
    name = getattr(var, "_concept_name", None)
    return None if name is None else str(name)


def _leaf_name_and_key(node):
    name = node.name if hasattr(node, "name") else node.prop_obj.name
    return name, _variable_key(getattr(node, "concept_ref", None))


def compile_expr(expr, target_prop_name, node_tensors, var_to_indices=None):
    """The torch truth function of a condition over the predicted property."""
    from ...expression import Expression, NegatedExpression, PresenceExpression, PropertyReference, \
        PropertyReferenceCall
    from ...property import Property

    expr = _unwrap(expr, NegatedExpression, PresenceExpression)

    def sub(node):
        return compile_expr(node, target_prop_name, node_tensors, var_to_indices)

    if isinstance(expr, (PropertyReference, PropertyReferenceCall, Property)):
        name, key = _leaf_name_and_key(expr)
        indices = var_to_indices[key] if var_to_indices and key in var_to_indices else None
        if name == target_prop_name:
            if indices is None:
                return lambda p: p
            return lambda p: p[indices]
        values = node_tensors.get(name)
        if values is None:
            if indices is None:
                return lambda p: torch.zeros_like(p)
            return lambda p: torch.zeros_like(p)[indices]
        if indices is None:
            return lambda p: values.to(p.device)
        return lambda p: values.to(p.device)[indices]
    if isinstance(expr, NegatedExpression):
        inner = sub(expr.expr)
        return lambda p: 1.0 - inner(p)
    if isinstance(expr, PresenceExpression):
        return lambda p: torch.ones_like(p)
    if isinstance(expr, Expression):
        left, right = sub(expr.left), sub(expr.right)
        op = expr.op
        if op == "&":
            return lambda p: torch.clamp(left(p) + right(p) - 1.0, min=0.0)
        if op == "|":
            return lambda p: torch.clamp(left(p) + right(p), max=1.0)
        if op == "implies":
            return lambda p: torch.clamp(1.0 - left(p) + right(p), max=1.0)
        if op in ("=", "=="):
            return lambda p: 1.0 - torch.abs(left(p) - right(p))
        if op == "!=":
            return lambda p: torch.abs(left(p) - right(p))
    value = float(expr) if isinstance(expr, (bool, int, float)) else 0.0
    return lambda p: torch.tensor(value, device=p.device)


def _holds_traversal(expr):
    """Whether a condition holds a traversal assertion, whose truth as a soft constraint has no meaning yet."""
    from ...expression import Expression, PropertyReferenceCall

    stack = [expr]
    while stack:
        node = stack.pop()
        if isinstance(node, PropertyReferenceCall):
            return True
        if isinstance(node, (list, tuple)):
            stack.extend(node)
        elif isinstance(node, Expression):
            stack.extend((node.left, node.right))
        elif hasattr(node, "expr") and not isinstance(node, (str, bytes)):
            stack.append(node.expr)
    return False


def _concept_name_of(var):
    concept = getattr(var, "concept", None)
    name = getattr(concept, "_concept_name", None) if concept is not None else None
    return name or getattr(var, "_concept_name", None) or getattr(var, "name", None)


def _last_condition(query):
    from ...expression import NegatedExpression

    last = query.filters[-1]
    return last.expr if isinstance(last, NegatedExpression) else last


def _relational_indices(model, v_query, node_to_idx):
    """The join of a relational constraint, mapped to one list of node indices per variable key, or None."""
    from ...query import Query

    join_filters = list(v_query.filters[:-1])
    found = set()
    for f in join_filters:
        extract_variables(f, found)
    ref_vars = list(found)
    if not ref_vars:
        return None
    try:
        frame = Query(model, join_filters).select(*[node_key(v) for v in ref_vars]).to_df()
    except Exception:
        reraise_interrupt()
        return None
    if len(frame) == 0:
        return None
    mapped = pd.DataFrame({
        i: frame.iloc[:, i].astype(str).map({str(k): v for k, v in node_to_idx.get(_concept_name_of(var), {}).items()})
        for i, var in enumerate(ref_vars)
    }).dropna()
    if len(mapped) == 0:
        return None
    valid_rows = mapped.to_numpy(dtype=np.int64)
    var_to_indices = {}
    for i, var in enumerate(ref_vars):
        key = _variable_key(var)
        if key is not None:
            var_to_indices[key] = valid_rows[:, i].tolist()
    return var_to_indices


def compile_logic_constraints(model, target_concept_name, target_prop_name, node_to_idx, constraints_list=None,
                              backend="torch"):
    """Loss terms for the requirements (or the given constraints) that mention the predicted concept."""
    from ...query import Query

    if backend == "numpy":
        from .predictive_logic_numpy import compile_expr_numpy as _compile

        def _to_values(vals):
            return np.asarray(vals, dtype=np.float32)

        def _wrap(truth):
            return truth
    else:
        if not HAS_TORCH:
            return []
        _compile = compile_expr

        def _to_values(vals):
            return torch.tensor(vals, dtype=torch.float32)

        def _wrap(truth_fn):
            return lambda probs: 1.0 - truth_fn(probs)

    if constraints_list is not None:
        entries = [(f"custom_constraint_{i}", c, None) for i, c in enumerate(constraints_list)]
    else:
        entries = getattr(model, "_requirements", None) or []

    compiled_losses = []
    for name, condition, violation_query in entries:
        props, vars_set = set(), set()
        extract_properties_and_variables(condition if condition is not None else violation_query,
                                         target_concept_name, target_prop_name, props, vars_set)
        if not vars_set:
            continue
        is_relational = len(vars_set) > 1
        node_tensors = {p: _to_values(load_static_property_values(model, target_concept_name, p, node_to_idx))
                        for p in props}
        if is_relational:
            v_query = violation_query if violation_query is not None else condition
            var_to_indices = _relational_indices(model, v_query, node_to_idx)
            if var_to_indices is None:
                continue
            actual = _last_condition(v_query)
        else:
            var_to_indices = None
            actual = condition
            if isinstance(condition, Query):
                actual = _last_condition(condition)
            elif condition is None:
                actual = _last_condition(violation_query)
        if _holds_traversal(actual):
            print(f"WARNING: skipping constraint {name}: a traversal assertion has no soft-logic truth value yet")
            continue
        compiled_losses.append(_wrap(_compile(actual, target_prop_name, node_tensors, var_to_indices)))
    return compiled_losses
