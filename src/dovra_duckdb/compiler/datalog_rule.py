"""The record of one Datalog rule: what it derives, what it is derived from, and which relations it reads and how."""
from ..interrupts import reraise_interrupt

_UNION_FILTER = ("union()/intersect()/except_() as a .where() filter is not supported inside .define(); use separate "
                 ".where(...).define(...) calls per branch instead, which correctly accumulate.")
_MANY_CONSEQUENCES = (
    "a single .where(...).define(...) call with 2+ independent consequences (not all merged into one entity "
    "creation) is not supported -- the extra consequences silently fail to materialize on this build. Split into "
    "separate .where(...).define(...) calls, one per consequence, reusing the same .ref()/.lookup() -- this "
    "correctly unions/accumulates across calls.")


def _kind(obj):
    return type(obj).__name__


def _owner_text(owner):
    alias = getattr(owner, "alias", None) if _kind(owner) == "ConceptReference" else None
    if alias is not None:
        return str(alias)
    return None if owner is None else "<" + type(owner).__name__ + " " + str(id(owner)) + ">"


_FUNCTION_PROPAGATION_OPS = {"least": "LEAST", "greatest": "GREATEST"}


def _extract_referenced_properties(expr, props_set, negated=False, aggregation=False, exists_subjects=None,
                                   exists_subject_negated=False):
    """Add (relation, kind) for every relation read under `expr`; kind is "normal", "negated" or "aggregate"."""
    from ..expression import Expression, NegatedExpression, PropertyReference, PropertyReferenceCall

    def dep_type_for(owner):
        if aggregation:
            return "aggregate"
        if exists_subjects is not None:
            alias = getattr(owner, "alias", None) if _kind(owner) == "ConceptReference" else None
            text = str(alias) if alias is not None else _owner_text(owner)
            if alias is not None and text in exists_subjects:
                return "negated" if exists_subject_negated else "normal"
            return "negated" if negated else "normal"
        return "negated" if negated else "normal"

    def walk(node, neg=negated, agg=aggregation, subjects=exists_subjects, subject_neg=exists_subject_negated):
        _extract_referenced_properties(node, props_set, neg, agg, subjects, subject_neg)

    if expr is None:
        return
    kind = _kind(expr)
    if kind == "ExistsExpression":
        agg = getattr(expr, "_agg", None)
        if agg is None:
            return
        subject_aliases = set()
        for subject in [getattr(agg, "arg", None)] + list(getattr(agg, "_over", None) or []):
            alias = getattr(subject, "alias", None) if _kind(subject) == "ConceptReference" else None
            if alias is None and subject is not None and _kind(subject) != "ConceptReference":
                alias = _owner_text(subject) if _kind(subject) == "Concept" else None
            if alias is not None:
                subject_aliases.add(str(alias))
        subject_negated = (not negated) if expr.op in ("=", "==") else negated
        walk(getattr(agg, "arg", None), subject_negated, aggregation, None, False)
        for f in getattr(agg, "_filters", None) or []:
            walk(f, negated, aggregation, subject_aliases, subject_negated)
        for p in getattr(agg, "_per", None) or []:
            walk(p, negated, aggregation, None, False)
        return
    if kind == "AggregateExpression":
        walk(getattr(expr, "arg", None), negated, True, None, False)
        for f in getattr(expr, "_filters", None) or []:
            walk(f, negated, True, None, False)
        for p in getattr(expr, "_per", None) or []:
            walk(p, negated, True, None, False)
        return
    if kind in ("RankExpression", "TopExpression"):
        from ..std.aggregates import RankExpression, TopExpression

        if isinstance(expr, (RankExpression, TopExpression)):
            for key in getattr(expr, "sort_keys", None) or []:
                walk(getattr(key, "expr", key), negated, True, None, False)
            for g in getattr(expr, "grouping", None) or []:
                walk(g, negated, True, None, False)
        return
    if isinstance(expr, NegatedExpression):
        walk(expr.expr, True, aggregation, None, False)
        return
    if isinstance(expr, PropertyReference):
        if expr.prop_obj is not None:
            props_set.add((expr.prop_obj, dep_type_for(expr.concept_ref)))
        walk(expr.concept_ref)
        return
    if isinstance(expr, PropertyReferenceCall):
        if expr.prop_ref.prop_obj is not None:
            props_set.add((expr.prop_ref.prop_obj, dep_type_for(expr.prop_ref.concept_ref)))
        walk(expr.prop_ref.concept_ref)
        walk(expr.target)
        return
    if kind == "RelationshipCall" or _is_relationship_call(expr):
        if expr.rel is not None:
            args = list(expr.args or ())
            props_set.add((expr.rel, dep_type_for(args[0] if args else None)))
        for a in expr.args or ():
            walk(a)
        return
    if isinstance(expr, Expression):
        walk(expr.left)
        walk(expr.right)
        return
    if kind in ("Concept", "ConceptReference"):
        return
    if kind == "FunctionCallExpression":
        # least(a.wide, w) reads a.wide as surely as a.wide + w does.
        for arg in getattr(expr, "args", None) or ():
            walk(arg)
        return
    try:
        inner = expr.expr
    except Exception:
        reraise_interrupt()
        return
    walk(inner)


def _is_relationship_call(expr):
    from ..expression import RelationshipCall

    return isinstance(expr, RelationshipCall)


class DatalogRule:
    """One rule: `consequences` derived wherever `query`'s filters hold."""

    def __init__(self, consequences, query):
        from ..expression import PropertyReferenceCall

        if any(_kind(f) == "UnionQuery" for f in query.filters):
            raise NotImplementedError(_UNION_FILTER)
        creation_ids = {id(c) for c in consequences if _kind(c) == "EntityCreation"}
        effective = sum(1 for c in consequences
                        if not (_kind(c) == "PropertyFact" and id(getattr(c, "entity_creation", None)) in creation_ids))
        if effective > 1:
            raise ValueError(_MANY_CONSEQUENCES)
        self.consequences = consequences
        self.query = query
        self.body_properties = set()
        self.head_properties = set()
        self.head_aggregate = None
        self.propagation_op = None
        from ..expression import Expression

        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                self.head_properties.add(cons.prop_ref.prop_obj)
                target = cons.target
                _extract_referenced_properties(target, self.body_properties)
                if _kind(target) == "AggregateExpression":
                    self.head_aggregate = str(target.func).upper()
                    if isinstance(target.arg, Expression):
                        self.propagation_op = target.arg.op
                    elif _kind(target.arg) == "FunctionCallExpression":
                        # least(...) and greatest(...) combine a path's values as an operator does.
                        self.propagation_op = _FUNCTION_PROPAGATION_OPS.get(str(target.arg.func_name).lower())
            elif _is_relationship_call(cons) and getattr(cons, "rel", None) is not None:
                # A relationship call writes its relation just as a property call does: without it here the
                # rule would stand outside every component, untried by the per-component evaluation.
                self.head_properties.add(cons.rel)
            elif _kind(cons) == "EntityCreation":
                members = getattr(cons._concept, "properties", {}) or {}
                for field, value in cons._properties.items():
                    if field in members:
                        self.head_properties.add(members[field])
                    _extract_referenced_properties(value, self.body_properties)
        for f in query.filters:
            _extract_referenced_properties(f, self.body_properties)
        from ..loader import _reset_traversal_cache

        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                _reset_traversal_cache(cons.prop_ref)
