"""Normalising the working copy of a rule before it is written as a rule text.

Two rewrites, both run by the rule registration on its own copies of a rule's body and heads:

- `unify_rule_primitives`: a value variable that the body binds (`v == p.age`, `p.age(v)`) is replaced, in the body
  filters and in the heads, by its own copy of what it is bound to, so the rule text names columns and values where
  the user wrote variables;
- `hoist_consequence_lookups`: an entity that a head names by key (`Concept.lookup(...)` / `to_identity(...)`) gets
  its key conditions as body filters on the same variable, since a head has no place for conditions.

Children are reached through the node's own attributes only (instance dictionary and class), never through the
member lookup of concept and property references: that lookup would navigate, and a member that happens to be
named like a child field (`target`, `left`, `args`) would be taken for one.
"""
from dovra_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall

from .query_prepasses import _kind

_ABSENT = object()

_EQUALITY_OPS = ("=", "==")

# A binding found under a disjunction, an implication or a negation holds on some rows only: taking it for the
# variable's value would change what the rule derives, so the scan does not look below these.
_PARTIAL_OPS = ("|", "implies")

_SORT_KEY_EXPR_CLASSES = ("RankExpression", "TopExpression", "CumsumExpression", "CumulativeExpression",
                          "LagLeadExpression", "ValueWindowExpression")
_GROUPING_EXPR_CLASSES = _SORT_KEY_EXPR_CLASSES + ("WindowAggExpression",)


def _field(node, name):
    """The node's own attribute `name`, or `_ABSENT` when it has none."""
    try:
        return object.__getattribute__(node, name)
    except AttributeError:
        return _ABSENT


def _concept_reference_class():
    from dovra_duckdb.concept import ConceptReference

    return ConceptReference


# --- navigated head targets -----------------------------------------------------------------------------------------

def navigate_head_targets(node):
    """Give a head link whose target is a navigation (`p.buddy(p.mentor)`) a variable of the target concept reached
    through that navigation, so that the registration moves the navigation into the body like any head traversal.

    Only a link head itself is rewritten (in place); any other node is left as it is. Returns None.
    """
    from dovra_duckdb.expression import _build_concept_ref, _get_model

    if type(node).__name__ != "PropertyReferenceCall":
        return
    prop_ref, target = _field(node, "prop_ref"), _field(node, "target")
    if not getattr(_field(prop_ref, "prop_obj"), "is_concept_to_concept", False):
        return
    if type(target).__name__ != "PropertyReference":
        return
    target_name = getattr(_field(target, "prop_obj"), "target_concept_name", None)
    model = _get_model(_field(target, "concept_ref"))
    concept = model._concepts.get(target_name) if model is not None and target_name else None
    if concept is None:
        return
    variable = _build_concept_ref(concept)
    variable.relationship_path = target
    node.target = variable


# --- head lookups ---------------------------------------------------------------------------------------------------

def hoist_consequence_lookups(node, body_filters):
    """Append to `body_filters` one equality per lookup condition of the entities that `node` names by key.

    Each condition `field = value` of a reference becomes the filter `ref.field = value` on that very reference, and
    the reference's lookups are replaced by an empty mapping. Nothing below a reference is visited; a property
    reference is visited through its subject only. Returns None.
    """
    from dovra_duckdb.concept import Concept

    _hoist(node, body_filters, (_concept_reference_class(), Concept))


def _hoist(node, body_filters, classes):
    concept_reference, concept = classes
    if node is None or isinstance(node, concept):
        return  # a concept names no entity by key, and its members (a role named `target`, say) are not operands
    if isinstance(node, concept_reference):
        lookups = _field(node, "lookup_fields")
        if lookups is not _ABSENT and lookups:
            properties = node.concept.properties
            for name, value in lookups.items():
                body_filters.append(Expression(PropertyReference(node, name, properties.get(name)), "=", value))
            # A new mapping, not a cleared one: another reference may share the old mapping object.
            node.lookup_fields = {}
            return
    if isinstance(node, PropertyReference):
        _hoist(node.concept_ref, body_filters, classes)
        return
    if _kind(node) == "EntityCreation":
        # A created entity's field may name another entity by key (`Tag.new(n=1, who=Person.lookup(...))`).
        for value in node._properties.values():
            _hoist(value, body_filters, classes)
        return
    for name in ("left", "right", "expr"):
        child = _field(node, name)
        if child is not _ABSENT:
            _hoist(child, body_filters, classes)
    exprs = _field(node, "exprs")
    if exprs is not _ABSENT:
        for item in exprs:
            _hoist(item, body_filters, classes)
    arg = _field(node, "arg")
    if arg is not _ABSENT:
        _hoist(arg, body_filters, classes)
    args = _field(node, "args")
    if args is not _ABSENT:
        for item in args:
            if isinstance(item, list):
                for inner in item:
                    _hoist(inner, body_filters, classes)
            else:
                _hoist(item, body_filters, classes)
    for name in ("prop_ref", "target"):
        child = _field(node, name)
        if child is not _ABSENT:
            _hoist(child, body_filters, classes)


# --- value variables ------------------------------------------------------------------------------------------------

def unify_rule_primitives(q, consequences):
    """Replace every value variable that the body of `q` binds by a copy of its operand, in the filters and heads.

    Returns `consequences` itself when the body binds nothing (and leaves `q` alone); otherwise sets `q.filters` to
    the list of substituted filters and returns a new list of substituted consequences, both in their old order.
    A variable's last binding in scan order wins; a binding under a disjunction, an implication or a negation does
    not count. Variables inside a substituted copy are substituted in turn.
    """
    prim_map = {}
    expanding = set()
    concept_reference = _concept_reference_class()

    def bind(left, right):
        if _kind(left) == "PrimitiveReference" and _kind(right) != "PrimitiveReference":
            prim_map[left.var_name] = right
        elif _kind(right) == "PrimitiveReference" and _kind(left) != "PrimitiveReference":
            prim_map[right.var_name] = left

    def scan_for_mappings(node):
        if node is None:
            return
        if _kind(node) == "PropertyReferenceCall":
            prop_obj = node.prop_ref.prop_obj
            if getattr(prop_obj, "is_concept_to_concept", False):
                return
            bind(node.prop_ref, node.target)
            return
        if isinstance(node, Expression):
            if node.op in _EQUALITY_OPS:
                bind(node.left, node.right)
            elif node.op not in _PARTIAL_OPS:
                scan_for_mappings(node.left)
                scan_for_mappings(node.right)
            return
        if isinstance(node, PropertyReference) or _kind(node) == "NegatedExpression":
            return
        value = _field(node, "expr")
        if value is not _ABSENT:
            scan_for_mappings(value)
            return
        value = _field(node, "exprs")
        if value is not _ABSENT:
            for item in value:
                scan_for_mappings(item)
            return
        value = _field(node, "arg")
        if value is not _ABSENT:
            scan_for_mappings(value)
            return
        value = _field(node, "args")
        if value is not _ABSENT:
            for item in value:
                if isinstance(item, list):
                    for inner in item:
                        scan_for_mappings(inner)
                else:
                    scan_for_mappings(item)

    def replace_node(node):
        if node is None:
            return None
        kind = _kind(node)
        if kind == "PrimitiveReference":
            name = node.var_name
            if name in prim_map and name not in expanding:
                # The copy is substituted in turn: with `v == w + 1, w == p.age` the head's v becomes p.age + 1,
                # since the filter that bound w no longer binds it. A cycle of bindings stops at its start.
                expanding.add(name)
                try:
                    return replace_node(clone_rule_node(prim_map[name]))
                finally:
                    expanding.discard(name)
        elif kind == "PropertyReferenceCall":
            target = node.target
            node.target = tuple(replace_node(t) for t in target) if isinstance(target, tuple) \
                else replace_node(target)
            node.prop_ref = replace_node(node.prop_ref)
        elif isinstance(node, Expression):
            node.left = replace_node(node.left)
            node.right = replace_node(node.right)
        elif isinstance(node, PropertyReference):
            _replace_lookup_values(node.concept_ref, replace_node)
            return node
        elif isinstance(node, concept_reference):
            _replace_lookup_values(node, replace_node)
            return node
        elif kind == "EntityCreation":
            node._properties = {name: replace_node(value) for name, value in node._properties.items()}
            return node
        else:
            _replace_first_child(node, replace_node)
        if kind in _SORT_KEY_EXPR_CLASSES:
            keys = []
            for key in node.sort_keys:
                if _kind(key) == "SortKey":
                    key.expr = replace_node(key.expr)
                    keys.append(key)
                else:
                    keys.append(replace_node(key))
            node.sort_keys = keys
        if kind in _GROUPING_EXPR_CLASSES:
            node.grouping = [replace_node(g) for g in node.grouping]
        return node

    for f in q.filters:
        scan_for_mappings(f)
    if not prim_map:
        return consequences
    q.filters = [replace_node(f) for f in q.filters]
    return [replace_node(c) for c in consequences]


def _replace_lookup_values(ref, replace_node):
    """Substitute in the values of a reference's lookup conditions (an entity named by key): the lookups become body
    filters later, where a variable whose binding has been substituted away would be bound by nothing."""
    lookups = _field(ref, "lookup_fields")
    if lookups is not _ABSENT and lookups:
        # A new mapping: the old one may be shared with the stored rule's reference.
        ref.lookup_fields = {name: replace_node(value) for name, value in lookups.items()}


def _replace_first_child(node, replace_node):
    """Substitute below a wrapper node through the first of `expr`, `exprs`, `arg`, `args` that it has."""
    value = _field(node, "expr")
    if value is not _ABSENT:
        node.expr = replace_node(value)
        return
    value = _field(node, "exprs")
    if value is not _ABSENT:
        node.exprs = [replace_node(item) for item in value]
        return
    value = _field(node, "arg")
    if value is not _ABSENT:
        node.arg = replace_node(value)
        return
    value = _field(node, "args")
    if value is not _ABSENT:
        node.args = [[replace_node(inner) for inner in item] if isinstance(item, list) else replace_node(item)
                     for item in value]


def clone_rule_node(node):
    """A copy of a bound operand for one place in a rule: variables, property references, calls and plain
    two-operand nodes are rebuilt, anything else (literals, concept references, subclasses) is shared."""
    if node is None:
        return None
    kind = _kind(node)
    if kind == "PrimitiveReference":
        return type(node)(node.type_obj, node.var_name)
    if kind == "PropertyReference":
        copy = PropertyReference(_field(node, "concept_ref"), _field(node, "name"), _field(node, "prop_obj"))
        path = _field(node, "relationship_path")
        if path is _ABSENT:
            path = _field(node.concept_ref, "relationship_path")
        if path is not _ABSENT and path is not None:
            copy.relationship_path = path
        return copy
    if kind == "PropertyReferenceCall":
        target = node.target
        target = tuple(clone_rule_node(t) for t in target) if isinstance(target, tuple) else clone_rule_node(target)
        return PropertyReferenceCall(clone_rule_node(node.prop_ref), target)
    if kind == "Expression":
        return Expression(clone_rule_node(node.left), node.op, clone_rule_node(node.right))
    return node
