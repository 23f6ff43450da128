"""The package's free functions: queries, rules and requirements bound to the model their arguments belong to,
expression builders, and the set operations that combine queries."""
from .expression import AliasedExpression, DistinctExpression, NegatedExpression
from .query import get_active_model
from .union_query import UnionQuery

_MIXED_MODELS_MESSAGE = (
    "this call references concepts from more than one Model -- concepts from different models don't share a "
    "connection or catalog and can't be combined in a single where()/select() call."
)


def _infer_model(*args):
    """The one model whose concepts the arguments reach, or None; ValueError when they reach several."""
    from .compiler.utils import extract_variables
    from .concept import Concept, ConceptReference

    found = set()
    for arg in args:
        extract_variables(arg, found)
        # An entity creation (or a fact made from one) names its concept only through its own field.
        creation = getattr(arg, "entity_creation", arg)
        concept = vars(creation).get("_concept") if hasattr(creation, "__dict__") else None
        if isinstance(concept, Concept):
            found.add(concept)
    models = []
    seen_ids = set()
    for v in found:
        if isinstance(v, Concept):
            concept = v
        elif isinstance(v, ConceptReference):
            concept = v.concept
        else:
            continue
        model = vars(concept).get("model") if hasattr(concept, "__dict__") else getattr(concept, "model", None)
        if model is not None and id(model) not in seen_ids:
            seen_ids.add(id(model))
            models.append(model)
    if len(models) > 1:
        raise ValueError(_MIXED_MODELS_MESSAGE)
    return models[0] if models else None


def _model_for(*args):
    model = _infer_model(*args)
    return model if model is not None else get_active_model()


def where(*filters):
    """A query with these filters, on the model their concepts belong to (else the active model)."""
    return _model_for(*filters).where(*filters)


def select(*projections):
    """A query with these projections, on the model their concepts belong to (else the active model)."""
    return _model_for(*projections).select(*projections)


def define(*rules):
    """Define rules or load facts on the model their concepts belong to (else the active model)."""
    return _model_for(*rules).define(*rules)


def require(*conditions, name=None):
    """Register each condition as a requirement on its own model; one handle, or a list of them."""
    conditions = list(conditions)
    if conditions and isinstance(conditions[-1], str):
        if name is not None:
            raise TypeError("require() got a name both positionally and as a keyword")
        name = conditions.pop()
    if not conditions:
        raise TypeError("require() needs at least one condition")
    results = []
    for index, condition in enumerate(conditions):
        model = _model_for(condition)
        if name is None or len(conditions) == 1:
            condition_name = name
        else:
            condition_name = str(name) + "_" + str(index + 1)
        results.append(model.require(condition, name=condition_name))
    return results[0] if len(results) == 1 else results


def data(frame, columns=None):
    """Wrap a frame (or anything the DataFrame constructor accepts) on the active model."""
    import pandas

    if not isinstance(frame, pandas.DataFrame):
        frame = pandas.DataFrame(frame, columns=columns)
    return get_active_model().data(frame)


def New(concept, *args, **kwargs):
    """`concept.new(...)`: the creation of one entity."""
    return concept.new(*args, **kwargs)


def rank_asc(*sort_keys):
    """The rank over the keys, each ascending."""
    from .std.aggregates import asc, rank

    return rank(*(asc(k) for k in sort_keys))


def rank_desc(*sort_keys):
    """The rank over the keys, each descending."""
    from .std.aggregates import desc, rank

    return rank(*(desc(k) for k in sort_keys))


def _conjunction(exprs):
    result = exprs[0]
    for e in exprs[1:]:
        result = result & e
    return result


def not_(*exprs):
    """The negation of the conjunction of the arguments; a row whose compared value is NULL satisfies it."""
    if not exprs:
        raise ValueError("not_ requires at least one expression")
    return NegatedExpression(_conjunction(exprs))


def not_sql(*exprs):
    """The negation of the conjunction of the arguments, with SQL's three-valued NOT."""
    if not exprs:
        raise ValueError("not_sql requires at least one expression")
    return NegatedExpression(_conjunction(exprs), strict_sql=True)


def alias(expr, alias_name):
    """`expr` under the result name `alias_name`."""
    if expr is None:
        raise ValueError(
            "alias(expr, " + repr(alias_name) + ") received expr=None -- did you forget to build the expression "
            "before aliasing it?"
        )
    return AliasedExpression(expr, alias_name)


def distinct(*exprs):
    """DISTINCT over the given expressions."""
    return DistinctExpression(exprs)


# ---------------------------------------------------------------------------------------------------------------
# Set operations
# ---------------------------------------------------------------------------------------------------------------

def union(*queries):
    """The rows of any member, duplicates removed."""
    return _combine_queries(queries, "UNION")


def concat(*queries):
    """All rows of all members, duplicates kept."""
    return _combine_queries(queries, "UNION ALL")


def intersect(*queries):
    """The distinct rows that every member has."""
    return _combine_queries(queries, "INTERSECT")


def except_(*queries):
    """The distinct rows of the first member that no later member has."""
    return _combine_queries(queries, "EXCEPT")


def _combine_queries(queries, set_op):
    from .aggregate_expression import AggregateExpression
    from .expression import BaseExpression, Expression, PropertyReference
    from .query import Query

    model = None
    for arg in queries:
        if hasattr(arg, "model"):
            model = arg.model
            break
    if model is None:
        model = get_active_model()
    op = str(set_op).lower()

    def _is_bare_aggregate_expression(node):
        if isinstance(node, AggregateExpression):
            return True
        if not isinstance(node, Expression):
            return False
        return _is_bare_aggregate_expression(node.left) or _is_bare_aggregate_expression(node.right)

    members = []
    for arg in queries:
        if not isinstance(arg, BaseExpression):
            members.append(arg)
            continue
        member = Query(model)
        member.filters = [arg]
        member.projections = find_primitive_references(arg)
        if not member.projections and _is_bare_aggregate_expression(arg):
            raise TypeError(
                f"{op}(...) received {arg!r}, a bare aggregate expression, not a query -- {op}(...) combines the "
                "ROW SETS of same-shaped queries (a SQL UNION), it does not add scalar values together. Use plain "
                f"addition instead, e.g. sum(a) + sum(b) + sum(c), not {op}(sum(a), sum(b), sum(c))."
            )
        if not member.projections and isinstance(arg, PropertyReference):
            raise TypeError(
                f"{op}(...) received {arg!r}, which isn't something this can turn into a query column -- a bare "
                "property reference like A.id has no query to union; build a proper single-column query first, "
                f"e.g. {op}(where(...).select(A.id.alias('id')), ...)."
            )
        members.append(member)
    return UnionQuery(members, set_op=set_op)


def find_primitive_references(expr):
    """The value variables reachable from `expr`, each once, in the order they are first met."""
    from .expression import (
        AliasedExpression as _Aliased,
        Expression,
        FunctionCallExpression,
        NegatedExpression as _Negated,
        PresenceExpression,
        PropertyReference,
        PropertyReferenceCall,
        RelationshipCall,
    )

    # First-encounter order: members built from bare expressions must line up their columns alike, which an
    # unordered set would not guarantee.
    found = {}
    stack = [expr]
    while stack:
        node = stack.pop()
        if type(node).__name__ == "PrimitiveReference":
            found.setdefault(node.var_name, node)
            continue
        if isinstance(node, Expression):
            children = [node.left, node.right]
        elif isinstance(node, (_Negated, PresenceExpression, _Aliased)):
            children = [node.expr]
        elif isinstance(node, FunctionCallExpression):
            children = list(node.args)
        elif type(node).__name__ == "AggregateExpression":
            children = [node.arg, *node._filters, *node._per]
        elif isinstance(node, PropertyReference):
            children = [vars(node).get("concept_ref")]
        elif isinstance(node, PropertyReferenceCall):
            children = [node.prop_ref, node.target]
        elif isinstance(node, RelationshipCall):
            children = [node.rel, *node.args]
        else:
            children = []
        stack.extend(reversed(children))
    return list(found.values())
