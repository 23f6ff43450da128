"""Registering the model's Datalog rules with the extension: one rule text per rule.

The rule text is `[22,<name>,,<heads><body query><semiring>]`. Heads and body are serialised from copies, after the
property facts of an entity creation are folded into it and the heads' traversals are moved into the body.
(Primitive unification and the hoisting of head lookups are further normalisations that this pass does not do yet.)
"""
from ..compiler.ast_serializer import serialize_node
from ..compiler.ast_serializer_query import serialize_query
from ..compiler.utils import extract_variables


def _enc(value):
    from ..compiler.ast_serializer import escape

    if not isinstance(value, str):
        raise ValueError(f"lumo: a semiring field must be text, got {value!r}")
    return escape(value)


def _attr(obj, name, default):
    try:
        return getattr(obj, name)
    except AttributeError:
        return default


def _semiring_node(semiring):
    add_op = _attr(semiring, "add_op", "MIN")
    mult_op = _attr(semiring, "mult_op", "+")
    weight = _attr(semiring, "weight_prop", "weight")
    name = _attr(semiring, "name", None)
    name = (str(semiring) if name is None else name).lower()
    zero = semiring.get_sql_zero() if hasattr(semiring, "get_sql_zero") else ""
    p_stable = _attr(semiring, "p_stable", None)
    p_text = "" if p_stable is None else str(p_stable)
    absorptive = "1" if _attr(semiring, "absorptive", False) else "0"
    return (f"[24,{_enc(name)},{_enc(add_op)},[6,{_enc(mult_op)},{_enc(weight)}][5,zero_literal,{_enc(zero)}]"
            f"[5,p_stable,{_enc(p_text)}][5,absorptive,{absorptive}]]")


def _walk_concept_references(node, visit):
    from ..concept import ConceptReference

    if node is None:
        return
    if isinstance(node, ConceptReference):
        visit(node)
        return
    for attr in ("filters", "projections", "left", "args", "children", "concept_ref", "target", "prop_ref"):
        try:
            value = getattr(node, attr)
        except AttributeError:
            continue
        if attr in ("filters", "projections", "children"):
            for item in value:
                _walk_concept_references(item, visit)
        elif attr == "left":
            _walk_concept_references(value, visit)
            _walk_concept_references(node.right, visit)
        elif attr == "args":
            for item in value:
                if isinstance(item, list):
                    for inner in item:
                        _walk_concept_references(inner, visit)
                else:
                    _walk_concept_references(item, visit)
        else:
            _walk_concept_references(value, visit)
        return


def _clear_traversed_targets(ref):
    targets = ref.__dict__.get("_traversed_targets") if hasattr(ref, "__dict__") else None
    if targets is not None:
        try:
            targets.clear()
        except Exception:
            pass


def sync_datalog_rules(model):
    """Register every rule of the model (in list order) with lumo_register_datalog_rule; a failure warns."""
    from .ast_clone import clone_expression, clone_query
    from .main import _optional_attr
    from ..concept import ConceptReference

    eligible_fn = _optional_attr("dovra_duckdb.compiler.datalog_fivm_bridge", "get_fivm_eligible_relations")
    fivm_eligible = eligible_fn(model) if eligible_fn is not None else set()
    for rule in model.datalog_rules:
        if fivm_eligible and any(h in fivm_eligible for h in rule.head_properties):
            continue
        try:
            cloned_q = clone_query(rule.query)
            cloned = [clone_expression(c) for c in rule.consequences]
            merged = []
            for cons in cloned:
                creation = getattr(cons, "entity_creation", None) if type(cons).__name__ == "PropertyFact" else None
                if creation is not None and any(creation is c for c in cloned):
                    creation._properties[cons.property_name] = cons.value
                else:
                    merged.append(cons)
            _walk_concept_references(cloned_q, _clear_traversed_targets)
            head_traversal_refs = []
            for cons in merged:
                head_vars = set()
                extract_variables(cons, head_vars)
                for var in head_vars:
                    if not isinstance(var, ConceptReference):
                        continue
                    path = getattr(var, "relationship_path", None)
                    if path is not None and not any(f is var for f in cloned_q.filters):
                        head_traversal_refs.append((var, path))

            def clean(ref):
                ref.relationship_path = None
                _clear_traversed_targets(ref)

            for cons in merged:
                _walk_concept_references(cons, clean)
            conseq_str = "".join(serialize_node(c) for c in merged)
            for var, path in head_traversal_refs:
                var.relationship_path = path
                cloned_q.filters.append(var)
            cloned_q._allow_cross_join = True
            body_str = serialize_query(cloned_q)
            semiring = None
            for cons in merged:
                prop_obj = getattr(getattr(cons, "prop_ref", None), "prop_obj", None)
                if prop_obj is not None and getattr(prop_obj, "semiring", None) is not None:
                    semiring = prop_obj.semiring
                    break
            semiring_str = _semiring_node(semiring) if semiring is not None else ""
            rule_name = _attr(rule, "name", None) or "rule_" + str(id(rule))
            rule_ast = "[22," + _enc(rule_name) + ",," + conseq_str + body_str + semiring_str + "]"
            model.con.execute("SELECT lumo_register_datalog_rule(?, ?);", [rule_name, rule_ast]).fetchall()
        except Exception as e:
            label = _attr(rule, "name", None) or repr(rule)
            print(f"WARNING: failed to register datalog rule {label}: {e}")
