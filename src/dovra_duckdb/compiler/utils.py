"""Stateless AST helpers shared by the serialiser, the prepasses, the loaders and the DDL writers.

Aliases and table sources of variables, primary-key columns, canonical texts of expressions, the binding of
computed-property definitions, and the two tree walkers: variable extraction and projection column names.
"""

import collections

from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.concept import Concept, ConceptReference, EntityCreation
from dovra_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from dovra_duckdb.std.aggregates import (
    CumsumExpression,
    CumulativeExpression,
    LagLeadExpression,
    RankExpression,
    TopExpression,
    ValueWindowExpression,
    WindowAggExpression,
)

# The aggregate node and the window expression classes of the standard aggregates.
_AGGREGATE_OR_WINDOW_CLASSES = (
    AggregateExpression,
    RankExpression,
    TopExpression,
    CumsumExpression,
    CumulativeExpression,
    WindowAggExpression,
    LagLeadExpression,
    ValueWindowExpression,
)


def _is_concept_reference(value):
    return isinstance(value, ConceptReference)


def _is_concept_or_reference(value):
    return isinstance(value, (Concept, ConceptReference))


def _class_name(value):
    return type(value).__name__


def is_aggregate_or_window_shaped(node):
    """Whether `node` is an aggregate or a window function.

    An aggregate with an empty function name carries one arm of a `|` case chain; it counts only when the
    value it wraps does.
    """
    if isinstance(node, AggregateExpression) and not node.func:
        return is_aggregate_or_window_shaped(node.arg)
    return isinstance(node, _AGGREGATE_OR_WINDOW_CLASSES)


class AliasWrapper:
    """A physical table name with its SQL alias, for joins over tables that are not concepts."""

    def __init__(self, table_name, alias):
        self.table_name = table_name
        self.alias = alias

    def __repr__(self):
        return f"{self.table_name} AS {self.alias}"

    def __eq__(self, other):
        if not isinstance(other, AliasWrapper):
            return False
        return self.table_name == other.table_name and self.alias == other.alias

    def __hash__(self):
        return hash((self.table_name, self.alias))


def get_alias(var):
    """The SQL alias of a variable."""
    if _is_concept_reference(var):
        return var.alias
    name = _class_name(var)
    if name == "PrimitiveReference":
        return var.var_name
    if name == "DataFrameWrapper":
        return var._wrapper_name
    if hasattr(var, "table_name"):
        return var.table_name
    return str(var)


def get_table_name_with_alias(var):
    """The source declaration text "table AS alias" of a variable (names unquoted)."""
    if _is_concept_reference(var):
        return f"{var.concept.table_name} AS {var.alias}"
    if isinstance(var, AliasWrapper):
        return f"{var.table_name} AS {var.alias}"
    if _class_name(var) == "DataFrameWrapper":
        return var._wrapper_name
    return var.table_name


def get_pk_column(var):
    """The primary-key column of a concept, a concept reference, or a concept-valued property's target."""
    if isinstance(var, PropertyReference) and getattr(var.prop_obj, "target_concept_name", None):
        concept_ref = var.concept_ref
        model = getattr(concept_ref, "model", None)
        if model is None and hasattr(concept_ref, "concept"):
            model = getattr(concept_ref.concept, "model", None)
        concept = model._concepts.get(var.prop_obj.target_concept_name)
    elif isinstance(var, PropertyReference):
        concept_ref = var.concept_ref
        concept = concept_ref.concept if _is_concept_reference(concept_ref) else concept_ref
    elif _is_concept_reference(var):
        concept = var.concept
    else:
        concept = var
    identity = concept.get_identity_scheme()
    if not identity:
        return "id"
    names = list(identity)
    if len(names) > 1 and "id" not in names:
        return "id"
    key = names[0]
    properties = getattr(concept, "properties", None)
    if properties and key in properties:
        return properties[key].column_name or key
    return key


def is_constant_val(node):
    """Whether `node` is a plain literal (integer, float, text or boolean)."""
    return isinstance(node, (int, float, str, bool))


def get_canonical_str(node):
    """A normalised text of an expression: equal for trees of the same operators, variables and literals."""
    if isinstance(node, PropertyReference):
        return f"{get_alias(node.concept_ref)}.{node._name}"
    if _is_concept_or_reference(node):
        return str(get_alias(node))
    if isinstance(node, Expression):
        return f"({get_canonical_str(node.left)} {node.op} {get_canonical_str(node.right)})"
    if is_constant_val(node):
        return repr(node)
    return str(node)


def _base_concept(value):
    # A property reference is never a concept's stand-in; probing it for `concept` could navigate.
    if isinstance(value, PropertyReference):
        return value
    return value.concept if hasattr(value, "concept") else value


def _is_or_extends(concept, ancestor):
    """Whether `concept` is `ancestor` or one of its subtypes, however deep."""
    stack, seen = [concept], set()
    while stack:
        c = stack.pop()
        if c is ancestor:
            return True
        if id(c) in seen or not hasattr(c, "__dict__"):
            continue
        seen.add(id(c))
        # Read from the instance: asking a concept for a member it lacks runs its member lookup.
        stack.extend(vars(c).get("extends") or ())
    return False


def bind_definition(expr, concept_ref):
    """Rebind a computed property's definition to the concept reference of the current query. A subtype inherits
    the member: read through a variable of the subtype, the definition is computed on that variable's entity."""
    if isinstance(expr, PropertyReference):
        bound = bind_definition(expr.concept_ref, concept_ref)
        if bound is not expr.concept_ref:
            return PropertyReference(bound, expr._name, expr.prop_obj)
        if _is_or_extends(_base_concept(concept_ref), _base_concept(expr.concept_ref)):
            return PropertyReference(concept_ref, expr._name, expr.prop_obj)
        return expr
    if isinstance(expr, Expression):
        left = bind_definition(expr.left, concept_ref)
        right = bind_definition(expr.right, concept_ref)
        return Expression(left, expr.op, right)
    return expr


# ---------------------------------------------------------------------------------------------------------
# Tree walkers
# ---------------------------------------------------------------------------------------------------------


def _sort_key_expr(sort_key):
    return sort_key.expr if hasattr(sort_key, "expr") else sort_key


# Navigation chains longer than this are left as they are.
_MAX_NAVIGATION_CHAIN = 64


def row_variable(var):
    """The variable whose rows `var` stands on. A navigation through a property (`o.buyer`, `o.buyer.dept`) reaches
    at most one entity from each row it starts from, so it multiplies nothing: it is that row's variable. One
    through a relationship may reach several entities, and stays a variable of its own."""
    for _ in range(_MAX_NAVIGATION_CHAIN):
        path = vars(var).get("relationship_path") if hasattr(var, "__dict__") else None
        fields = vars(path) if hasattr(path, "__dict__") else {}
        if type(fields.get("prop_obj")).__name__ != "Property" or fields.get("concept_ref") is None:
            return var
        var = fields["concept_ref"]
    return var


def extract_variables(expr, vars_set):
    """Add to `vars_set` the sources that `expr` reads, in the order a depth-first walk first reaches them."""
    visited = set()
    # Nodes made during the walk are kept alive so that no visited identity can be reused by another node.
    created = []
    # An explicit stack instead of recursion: long `&` chains must not hit the interpreter's recursion limit.
    # Entries are (node, entered); a node is entered (marked visited, its path walked) before its own
    # dispatch runs, so the order matches a recursive pre-order walk.
    stack = [(expr, False)]
    while stack:
        e, entered = stack.pop()
        if not entered:
            if e is None or id(e) in visited:
                continue
            visited.add(id(e))
            path = getattr(e, "relationship_path", None)
            if path is not None:
                stack.append((e, True))
                stack.append((path, False))
                continue
        children = _dispatch(e, vars_set, created)
        for child in reversed(children):
            stack.append((child, False))


def _dispatch(e, vars_set, created):
    """Add `e` itself when it is a variable; return the children to visit, in order."""
    if _is_concept_or_reference(e):
        vars_set.add(e)
        return []
    if isinstance(e, PropertyReference):
        definition = getattr(e.prop_obj, "definition", None)
        if definition is not None:
            bound = bind_definition(definition, e.concept_ref)
            created.append(bound)
            return [bound]
        return [e.concept_ref]
    name = _class_name(e)
    if name == "DataColumnReference":
        vars_set.add(e.wrapper)
        return []
    if isinstance(e, Expression):
        return [e.left, e.right]
    if isinstance(e, PropertyReferenceCall):
        children = [e.prop_ref.concept_ref] if isinstance(e.prop_ref, PropertyReference) else []
        if isinstance(e.target, tuple):
            children.extend(e.target)
        else:
            children.append(e.target)
        return children
    if isinstance(e, RelationshipCall):
        return list(e.args)
    if isinstance(e, (AliasedExpression, PresenceExpression, NegatedExpression)):
        return [e.expr]
    if isinstance(e, DistinctExpression):
        return list(e.exprs)
    if isinstance(e, FunctionCallExpression):
        children = []
        for arg in e.args:
            if isinstance(arg, list):
                children.extend(arg)
            else:
                children.append(arg)
        return children
    if isinstance(e, EntityCreation):
        return list(e._properties.values())
    if name == "UnionColumnReference":
        union = e.union_query
        model = union.queries[0].model
        concept = model._concepts.get(union.alias)
        vars_set.add(concept if concept is not None else union)
        return []
    if name == "_CaseChain":
        return list(e.arms)
    if name == "AggregateExpression":
        return [e.arg, *(getattr(e, "_per", None) or ()), *(getattr(e, "_filters", None) or ())]
    if name in ("RankExpression", "TopExpression"):
        return [*_sort_key_exprs(e), *(getattr(e, "grouping", None) or ())]
    if name in ("CumsumExpression", "CumulativeExpression", "LagLeadExpression", "ValueWindowExpression"):
        return [getattr(e, "arg", None), *_sort_key_exprs(e), *(getattr(e, "grouping", None) or ())]
    if name == "WindowAggExpression":
        return [getattr(e, "arg", None), *(getattr(e, "grouping", None) or ())]
    return []


def _sort_key_exprs(node):
    return [_sort_key_expr(key) for key in getattr(node, "sort_keys", None) or ()]


def _projection_names(projection, position):
    """The column name a projection contributes before disambiguation; None for an unnamed expression.

    These are the names the compiled query gives its columns, so that an empty answer has the same columns as a
    full one: a concept is its key column, a value variable its own name, an unaliased rank "rank_<position>".
    """
    if _is_concept_or_reference(projection):
        return get_pk_column(projection)
    if isinstance(projection, AliasedExpression):
        return projection.alias_name
    if _class_name(projection) == "PrimitiveReference":
        return projection.var_name
    if isinstance(projection, PropertyReference):
        return projection._name
    if _class_name(projection) == "RankExpression":
        return "rank_" + str(position)
    return None


def get_projection_columns(query):
    """The result column names of a query, one per projection, in projection order."""
    names = [_projection_names(projection, i) for i, projection in enumerate(query.projections)]
    counts = collections.Counter(name for name in names if name is not None)
    columns = []
    for projection, own in zip(query.projections, names):
        if own is None:
            columns.append("val")
        elif counts[own] > 1 and isinstance(projection, PropertyReference):
            # A name that several projections share is told apart by its concept's alias.
            columns.append(f"{get_alias(projection.concept_ref)}_{own}")
        elif counts[own] > 1 and _is_concept_or_reference(projection):
            columns.append(f"{get_alias(projection)}_{own}")
        else:
            columns.append(own)
    return columns


class DisjointSets:
    """Union-find over hashable items, for the connectivity checks of queries and requirements."""

    def __init__(self, items=()):
        self.parent = {item: item for item in items}

    def add(self, item):
        self.parent.setdefault(item, item)

    def find(self, item):
        parent = self.parent
        while parent[item] != item:
            parent[item] = parent[parent[item]]
            item = parent[item]
        return item

    def union(self, a, b):
        ra, rb = self.find(a), self.find(b)
        if ra != rb:
            self.parent[ra] = rb
