"""Magic sets: narrowing a component's rules to the entities a query names.

The rule engine evaluates every component in full. A restricted evaluation would leave partial relations behind
that a later query without bound constants reads as current, and the growth of a magic set can stop short of what
a rule needs (joins it does not follow, ids whose types differ, deep graphs). So the rewrite declines: it changes
no rule and creates nothing, and the clean-up undoes whatever a triple hands it.
"""
from ..loader_helpers import quote_identifier


def apply_magic_sets(model, scc_props, scc_rules, bound_constants):
    """(magic tables, magic concepts, injected filters) to clean up afterwards: always nothing (full evaluation)."""
    return [], [], []


def cleanup_magic_sets(model, magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters):
    """Remove injected filters (by identity), unregister magic concepts and drop magic tables; never fails on absence."""
    for rule, filter_obj in injected_filters:
        filters = rule.query.filters
        for index, existing in enumerate(filters):
            if existing is filter_obj:
                del filters[index]
                break
    concepts = getattr(model, "_concepts", None)
    for name in magic_concepts_to_cleanup:
        if concepts is not None and name in concepts:
            del concepts[name]
    for table in magic_tbls_to_cleanup:
        try:
            model.con.execute(f"DROP TABLE IF EXISTS {quote_identifier(table)}")
        except Exception:
            pass


def _head_concept_refs(rule):
    """The concept references that a rule's heads write through."""
    refs = []
    for cons in rule.consequences:
        prop_ref = getattr(cons, "prop_ref", None)
        ref = getattr(prop_ref, "concept_ref", None) if prop_ref is not None else None
        if ref is not None:
            refs.append(ref)
    return refs
