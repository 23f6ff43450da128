"""Declaring rules on the model: `Model.define` (view concepts, rule heads, facts) and `Model.define_facts`."""
from .concept import Concept
from .concept_helpers import ConceptReference, EntityCreation
from .expression import (
    AliasedExpression, Expression, FunctionCallExpression, PropertyReference, PropertyReferenceCall, RelationshipCall,
)
from .loader_helpers import quote_identifier

_HEAD_CLASSES = (RelationshipCall, PropertyReferenceCall, Expression)


def _is_rule_head(arg):
    from .aggregate_expression import AggregateExpression

    if isinstance(arg, _HEAD_CLASSES):
        return True
    if isinstance(arg, EntityCreation):
        value_classes = (Concept, ConceptReference, Expression, FunctionCallExpression, PropertyReference,
                         AggregateExpression)
        return any(isinstance(v, value_classes) for v in arg._properties.values())
    return False


def define(model, *rules):
    """A view concept (Concept, query), a body-less rule (any rule head), or facts loaded at once."""
    if len(rules) == 2 and isinstance(rules[0], Concept) and hasattr(rules[1], "select"):
        return _define_view(model, rules[0], rules[1])
    for arg in rules:
        if _is_rule_head(arg):
            from .model_helpers import RuleBuilder

            return RuleBuilder(model, rules)
    from .loader import load_facts

    load_facts(model, rules)
    return model


def _define_view(model, concept, query):
    from .compiler.main import compile_query
    from .property import Property

    for projection in query.projections:
        if isinstance(projection, AliasedExpression):
            name = projection.alias_name
        elif isinstance(projection, PropertyReference):
            name = projection.name
        else:
            name = None
        if name and name not in concept.properties:
            Property(model, "{Concept:" + concept._concept_name + "} has {Primitive:String:" + name + "}")
    try:
        model.con.execute("SET lumo_no_asserted_key_elimination=true")
    except Exception:
        pass
    try:
        sql = compile_query(query)
    finally:
        try:
            model.con.execute("SET lumo_no_asserted_key_elimination=false")
        except Exception:
            pass
    try:
        model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(concept.table_name) + ";")
    except Exception:
        pass
    model.con.execute("SELECT lumo_register_view(?, ?)", [concept._concept_name, sql]).fetchall()
    model.views[concept._concept_name] = sql
    return model


def define_facts(model, *consequences):
    """Each fact becomes a rule of its own (no body), so it unions with the rules that head the same relation."""
    from .compiler.datalog_compiler import DatalogRule
    from .query import Query

    for cons in consequences:
        model.datalog_rules.append(DatalogRule([cons], Query(model, [])))
    with model.rule_only_change():
        model.datalog_dirty = True
    return model


def flush_pending_rules(model, on_error="raise"):
    raise NotImplementedError("Body-less pending rules are not available in this build")
