"""Registering the model's Datalog rules with the extension: one rule text per rule.

The rule text is `[22,<name>,,<heads><body query><semiring>]`. Heads and body are serialised from copies of the rule,
normalised first: the property facts of an entity creation are folded into it, the value variables that the body
binds are replaced by what they are bound to, the lookups of entities named by key in a head become body filters,
the body's traversal targets are emptied and the heads' traversals move into the body.
"""
from .datalog_fivm_bridge import get_fivm_eligible_relations
from ..interrupts import reraise_interrupt
from .ast_kinds import NodeKind, const, node as ast_node


def sync_datalog_rules(model):
    """Register every rule of the model (in list order) with lumo_register_datalog_rule; a failure warns."""
    from ..concept import Concept, ConceptReference
    from .ast_clone import clone_expression
    from .ast_serializer import escape, serialize_node
    from .ast_serializer_query import serialize_query
    from .datalog_rule_normalize import hoist_consequence_lookups, navigate_head_targets, unify_rule_primitives
    from .utils import extract_variables

    absent = object()

    def field(obj, name, default=absent):
        # The object's own attribute: the member lookup of concept and property references is not consulted, as
        # it would navigate, and a member named like a child field (`target`, `children`) would pass for one.
        try:
            return object.__getattribute__(obj, name)
        except AttributeError:
            return default

    def attr(obj, name, default):
        try:
            return getattr(obj, name)
        except AttributeError:
            return default

    def enc(value):
        if not isinstance(value, str):
            raise ValueError(f"lumo: a semiring field must be text, got {value!r}")
        return escape(value)

    def semiring_node(semiring):
        add_op = attr(semiring, "add_op", "MIN")
        mult_op = attr(semiring, "mult_op", "+")
        weight = attr(semiring, "weight_prop", "weight")
        name = attr(semiring, "name", absent)
        name = (str(semiring) if name is absent else name).lower()
        zero = semiring.get_sql_zero() if hasattr(semiring, "get_sql_zero") else ""
        p_stable = attr(semiring, "p_stable", None)
        p_text = "" if p_stable is None else str(p_stable)
        absorptive = "1" if attr(semiring, "absorptive", False) else "0"
        children = (ast_node(NodeKind.CALL, enc(mult_op), enc(weight), comma=False) + const(enc(zero), "zero_literal")
                    + const(enc(p_text), "p_stable") + const(absorptive, "absorptive"))
        return ast_node(NodeKind.SEMIRING, enc(name), enc(add_op), children)

    def _walk_concept_references(node, visit):
        if node is None or isinstance(node, Concept):
            return  # a concept's members (a role named `target`, say) are not its children
        if isinstance(node, ConceptReference):
            visit(node)
            return
        for name in ("filters", "projections", "left", "args", "children", "concept_ref", "target", "prop_ref"):
            value = field(node, name)
            if value is absent:
                continue
            if name in ("filters", "projections", "children"):
                for item in value:
                    _walk_concept_references(item, visit)
            elif name == "left":
                _walk_concept_references(value, visit)
                _walk_concept_references(object.__getattribute__(node, "right"), visit)
            elif name == "args":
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
        targets = field(ref, "_traversed_targets")
        if targets is not absent:
            try:
                targets.clear()
            except Exception:
                reraise_interrupt()
                pass

    def clear_traversed_targets_only(node):
        _walk_concept_references(node, _clear_traversed_targets)

    def clean_query_concept_references(node):
        def visit(ref):
            ref.relationship_path = None
            _clear_traversed_targets(ref)

        _walk_concept_references(node, visit)

    def copy_creation(creation):
        # The copier shares entity creations with the stored rule, and the steps after the fold rewrite heads in
        # place (substituted values, emptied lookups): they work on a copy whose field values are copies too.
        copy = object.__new__(type(creation))
        object.__getattribute__(copy, "__dict__").update(object.__getattribute__(creation, "__dict__"))
        memo = {}
        copy._properties = {name: clone_expression(value, memo) for name, value in creation._properties.items()}
        return copy

    def serialise(rule):
        """The rule's heads and body as AST text, and the property objects its heads write."""
        cloned_q = clone_expression(rule.query)
        cloned_consequences = [clone_expression(c) for c in rule.consequences]
        merged_consequences = []
        for cons in cloned_consequences:
            if type(cons).__name__ == "PropertyFact" and any(
                    cons.entity_creation is c for c in cloned_consequences):
                cons.entity_creation._properties[cons.property_name] = cons.value
            else:
                merged_consequences.append(cons)
        merged_consequences = [copy_creation(cons) if type(cons).__name__ == "EntityCreation" else cons
                               for cons in merged_consequences]
        merged_consequences = unify_rule_primitives(cloned_q, merged_consequences)
        for cons in merged_consequences:
            hoist_consequence_lookups(cons, cloned_q.filters)
            navigate_head_targets(cons)
        clear_traversed_targets_only(cloned_q)
        head_traversal_refs = []
        for cons in merged_consequences:
            head_vars = set()
            extract_variables(cons, head_vars)
            for var in head_vars:
                if not isinstance(var, ConceptReference):
                    continue
                path = field(var, "relationship_path", None)
                if path is not None and not any(f is var for f in cloned_q.filters):
                    head_traversal_refs.append((var, path))
        unbound_subjects = _subjects_the_body_leaves_unbound(merged_consequences, cloned_q, head_traversal_refs)
        for cons in merged_consequences:
            clean_query_concept_references(cons)
        conseq_str = "".join(serialize_node(cons) for cons in merged_consequences)
        for var, path in head_traversal_refs:
            var.relationship_path = path
            cloned_q.filters.append(var)
        # A head variable that no condition binds ranges over its concept's entities, as it does in a rule
        # with no condition at all.
        cloned_q.filters.extend(unbound_subjects)
        cloned_q._allow_cross_join = True
        body_str = serialize_query(cloned_q)
        heads = [field(field(cons, "prop_ref"), "prop_obj") for cons in merged_consequences]
        return conseq_str + body_str, [p for p in heads if p is not absent]

    # The text of a rule changes only with the rule or the model's declarations: kept per rule object while no
    # declaration changed since and its body's conditions and its heads are the same objects (a restriction to one
    # query's entities adds a condition in place). The semiring, which may be set on a property without a
    # declaration, is read anew.
    changes = getattr(model, "changes", None)
    moves = getattr(changes, "schema_moves", None)
    kept = model.__dict__.get("_rule_texts") if moves is not None else None
    if kept is None or kept[0] != moves:
        kept = (moves, {})
    texts = {}
    fivm_eligible = get_fivm_eligible_relations(model)
    registrations = []
    for rule in model.datalog_rules:
        if fivm_eligible and any(h in fivm_eligible for h in rule.head_properties):
            continue
        try:
            entry = kept[1].get(id(rule))
            shape = (tuple(map(id, rule.query.filters)), tuple(map(id, rule.consequences)))
            if entry is None or entry[0] is not rule or entry[1] != shape:
                entry = (rule, shape) + serialise(rule)
            texts[id(rule)] = entry
            _, _, parts, heads = entry
            semiring = None
            for prop_obj in heads:
                semiring = attr(prop_obj, "semiring", None)
                if semiring is not None:
                    break
            semiring_str = semiring_node(semiring) if semiring is not None else ""
            # A rule without a name (or whose name is None) goes by its identity number, as the evaluator names it.
            rule_name = attr(rule, "name", None)
            if rule_name is None:
                rule_name = "rule_" + str(id(rule))
            registrations.append((rule, rule_name, ast_node(NodeKind.RULE, enc(rule_name), "", parts + semiring_str)))
        except Exception as e:
            reraise_interrupt()
            label = attr(rule, "name", None)
            print(f"WARNING: failed to register datalog rule {rule if label is None else label}: {e}")
    if moves is not None:
        model.__dict__["_rule_texts"] = (moves, texts)
    _register_rules(model, registrations)


def _register_rules(model, registrations):
    """Register the rules in list order, a statement for up to a thousand (one vector of rows, which the function
    takes in order); when one fails, its rules one by one, so that each refusal warns for its own rule and the others
    still land (registering a rule again replaces it in its place)."""
    for start in range(0, len(registrations), 1000):
        chunk = registrations[start:start + 1000]
        if len(chunk) > 1:
            params = [value for _, name, text in chunk for value in (name, text)]
            try:
                model.con.execute("SELECT lumo_register_datalog_rule(n, t) FROM (VALUES " +
                                  ", ".join(["(?, ?)"] * len(chunk)) + ") AS r(n, t)", params).fetchall()
                continue
            except Exception:
                reraise_interrupt()
        for rule, name, text in chunk:
            try:
                model.con.execute("SELECT lumo_register_datalog_rule(?, ?);", [name, text]).fetchall()
            except Exception as e:
                reraise_interrupt()
                label = attr_or_none(rule, "name")
                print(f"WARNING: failed to register datalog rule {rule if label is None else label}: {e}")


def attr_or_none(obj, name):
    try:
        return getattr(obj, name)
    except AttributeError:
        return None


def _subjects_the_body_leaves_unbound(consequences, query, head_traversal_refs):
    """The heads' concept variables, without a path, that no filter of the body reads (first-seen order)."""
    from .utils import _is_concept_or_reference, extract_variables, get_alias

    body_vars = set()
    for f in query.filters:
        extract_variables(f, body_vars)
    bound = {get_alias(v) for v in body_vars if _is_concept_or_reference(v)}
    bound.update(get_alias(var) for var, _ in head_traversal_refs)
    unbound = []
    for cons in consequences:
        if type(cons).__name__ == "EntityCreation":
            continue
        head_vars = _OrderedSet()
        extract_variables(cons, head_vars)
        for var in head_vars:
            if not _is_concept_or_reference(var) or getattr(var, "relationship_path", None) is not None:
                continue
            if getattr(var, "lookup_fields", None):
                continue
            alias = get_alias(var)
            if alias not in bound:
                bound.add(alias)
                unbound.append(var)
    return unbound


class _OrderedSet(dict):
    """The container extract_variables fills, keeping the order it first reaches each variable."""

    def add(self, item):
        self.setdefault(item, None)
