"""The guardrail of an unconditional define: it refuses to write a relation that a registered rule derives."""
from .expression import PropertyReferenceCall


def _consequence_relation_identity(cons):
    """("property" | "relationship", the relation object) of a consequence, or None."""
    if isinstance(cons, PropertyReferenceCall):
        return "property", cons.prop_ref.prop_obj
    if type(cons).__name__ == "RelationshipCall":
        return "relationship", cons.rel
    return None


def check_no_conflicting_rule(model, cons):
    """Raise ValueError when a registered rule heads the relation `cons` writes (whichever call form either uses)."""
    identity = _consequence_relation_identity(cons)
    if identity is None:
        return
    target = identity[1]
    for rule in getattr(model, "datalog_rules", None) or []:
        for other in rule.consequences:
            other_identity = _consequence_relation_identity(other)
            # The relation object decides: a property call and a relationship call on one relation conflict too.
            if other_identity is not None and other_identity[1] is target:
                kind = "relationship" if identity[0] == "relationship" else "property"
                rel = getattr(cons, "rel", None)
                if rel is not None:
                    name = rel.name
                else:
                    name = getattr(cons.prop_ref.prop_obj, "name", "?")
                raise ValueError(
                    "An unconditional define() (no .where()) can't safely write to " + kind + " '" + str(name)
                    + "' -- it already has a registered where(...).define(...) rule. Lumo's Datalog engine fully "
                    "recomputes a rule-headed relation's contents from its own rule set on every evaluation pass "
                    "(which fires on nearly every subsequent statement), silently discarding anything written any "
                    "other way, including this call -- so an unconditional define() here would appear to succeed "
                    "and then vanish. Use model.define_facts(...) instead: it expresses these facts as their own "
                    "rule, which correctly unions with the existing one for '" + str(name) + "' rather than losing "
                    "to it.")
