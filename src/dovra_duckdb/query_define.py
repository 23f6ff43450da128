"""The unconditional define: consequences of a query without filters, written once as a snapshot.

The consequences are written in one transaction (the caller's, when one is open): a failure or a crash leaves
every table as it was, never some consequences written and others not.
"""
from .concept_helpers import EntityCreation
from .expression import PropertyReferenceCall
from .query_define_guardrail import check_no_conflicting_rule


def run_raw_define(self, *consequences):
    """Check every consequence against the rules, then write them all in one transaction; returns the model."""
    from .loader import _statement_lock, _transaction
    from .model_rules import refuse_heads_onto_view
    from .query_define_entity import declare_undeclared_fields

    refuse_heads_onto_view(self.model, consequences)
    for cons in consequences:
        check_no_conflicting_rule(self.model, cons)
    # Declarations are made before the transaction: a failed write must not roll back a member's column while the
    # member stays declared.
    for cons in consequences:
        if isinstance(cons, EntityCreation):
            declare_undeclared_fields(self.model, cons)
    with _statement_lock(self.model), _transaction(self.model):
        _write(self, consequences)
    self.model.changes.rules_dirty("facts were written")
    return self.model


def _write(self, consequences):
    """Write each consequence by its shape."""
    from .query_define_entity import apply_entity_creation
    from .query_define_property import apply_property_or_primitive_relationship
    from .query_define_relationship import apply_relationship_call

    for cons in consequences:
        is_relationship_call = type(cons).__name__ == "RelationshipCall"
        is_prop_call = isinstance(cons, PropertyReferenceCall)
        is_prim_rel_call = is_relationship_call and not getattr(cons.rel, "is_concept_to_concept", True)
        if is_prop_call or is_prim_rel_call:
            apply_property_or_primitive_relationship(self, cons)
        elif isinstance(cons, EntityCreation):
            apply_entity_creation(self, cons)
        elif is_relationship_call:
            apply_relationship_call(self, cons)
        else:
            print("WARNING: run_raw_define() got an unrecognized consequence type '" + type(cons).__name__
                  + "'; skipping it (no insert/update applied for this consequence).", flush=True)
