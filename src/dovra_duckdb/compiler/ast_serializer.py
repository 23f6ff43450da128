"""Expression nodes to the bracketed AST text that the lumo extension compiles.

A node is written "[kind,name,value" + (",")? + children + "]"; free-text fields are percent-encoded so that no field
ever holds a structural character. `serialize_node` is the one writer of single expressions: queries, rules and
optimisation problems are all built from it.
"""
import contextlib
import decimal
import re
import threading
from urllib.parse import quote as _percent_encode

from ..loader_helpers import in_utc, sql_string_literal
from .ast_kinds import NodeKind, const as _const, node as _node

_Decimal = decimal.Decimal


class _ScalarAggIds(threading.local):
    """The identities of the aggregates that the serialisation in progress on this thread marks as scalar.

    Each thread sees its own set, so queries serialised at the same time on other threads never see our marks.
    `serialize_query` installs a query's set for its writing step and puts the previous one back afterwards.
    """

    ids: frozenset = frozenset()


_CURRENT_SCALAR_AGG_IDS = _ScalarAggIds()


def escape(x):
    """The text of one AST field: the value's text form, percent-encoded (letters, digits, "_.-~/" kept)."""
    if x is None:
        return ""
    if isinstance(x, str) and x == "":
        return ""
    return _percent_encode(str(x), safe="/")


_RPQ_MARKER_NAME = "__lumo_rpq__"


def _serialize_rpq_marker(node):
    """The regular-path-query marker of an RPQ result variable: the whole path query, for `lumo_rpq_walk`.

    Children: selector, k, restrictor, the end binding, the start concept, the start query (complete SQL that
    selects the start keys, when the start has a filter), one constant per literal start value, then one options
    node per relationship in the pattern.
    """
    query = node.query
    regex = query.pattern.to_regex_string()
    end = query.end
    if end is None:
        end_alias = end_name = ""
    else:
        end_concept = end.concept if hasattr(end, "concept") else end
        end_name = end_concept._concept_name
        end_alias = _get_alias(end)
    start_name = query.start_concept_name or ""
    start_sql = ""
    if query.start_where is not None:
        # Compiled on this thread, inside the outer serialisation; the statement lock it takes is reentrant.
        key = getattr(query.start_concept_obj, query.start_pk_prop)
        start_sql = query.model.select(key).where(query.start_where).to_sql()
    values = "".join(_const(escape(str(v))) for v in query.start_values)
    specs = "".join(
        _node(NodeKind.OPTIONS, escape(label), escape(source), _const(escape(rel_name)))
        for label, source, rel_name in query.pattern.collect_relationship_specs()
    )
    children = (
        _const(escape(query.selector_name)) + _const(escape(str(query.k))) + _const(escape(query.restrictor))
        + _node(NodeKind.OPTIONS, escape(end_alias), escape(end_name), comma=False)
        + _node(NodeKind.OPTIONS, "", escape(start_name), comma=False) + _const(escape(start_sql)) + values + specs
    )
    return _node(NodeKind.OPTIONS, escape(_RPQ_MARKER_NAME), escape(regex), children)


_PATH_ACCESSOR_COLUMNS = {
    "PathTraversalNodeIndex": "step",
    "PathTraversalNodeAt": "node_id",
    "PathRelationshipFieldsIndex": "step",
    "PathRelationshipFieldsFieldIndex": "fidx",
    "PathRelationshipFieldsField": "field_1",
}

_TRUE_FILTER = _node(NodeKind.OPERATOR, "=", "", _const("1") + _const("1"))
_OPTIONAL_FLAG = _const("true", "optional")
_SCALAR_FLAG = _const("true", "lumo_scalar_agg")


# --- node classification -------------------------------------------------------------------------------------------
# Nodes are told apart by the names of the package's own classes, never by importing them: the language classes
# import the compiler, and several node kinds (windows, paths, reasoners) live in modules that load much later.

_CLASS_NAMES: dict = {}


def _package_class_names(cls):
    names = _CLASS_NAMES.get(cls)
    if names is None:
        names = frozenset(
            k.__name__ for k in cls.__mro__ if (getattr(k, "__module__", "") or "").startswith("dovra_duckdb")
        )
        _CLASS_NAMES[cls] = names
    return names


def _is_kind(node, class_name):
    """True for an instance of the package's class of that name or of any of its subclasses."""
    return class_name in _package_class_names(type(node))


def _is_exact(node, class_name):
    """True only when the node's own class carries that name."""
    return type(node).__name__ == class_name


def _own(obj, name, default=None):
    """Read an attribute without running a DSL node's attribute hook.

    Attribute lookup on concepts, references and property references resolves unknown names as properties or
    traversal targets, so only the instance dictionary and the class hierarchy are consulted here.
    """
    d = getattr(obj, "__dict__", None)
    if d is not None and name in d:
        return d[name]
    for k in type(obj).__mro__:
        if name in k.__dict__:
            return getattr(obj, name, default)
    return default


def _get_alias(var):
    from .utils import get_alias

    return get_alias(var)


def _endpoint_alias(x):
    """The alias under which a value stands in the text: a reference's own alias, else `get_alias`."""
    if _is_kind(x, "ConceptReference"):
        return _own(x, "alias")
    return _get_alias(x)


def _children(nodes):
    return "".join(serialize_node(n) for n in nodes)


class _WrittenParameters(threading.local):
    """What the current thread's serialisation has written, or None when no one asks (see `written_parameters`):
    the names of the parameters whose markers it wrote, and the names that string constants reading like a marker
    would give."""

    names: set | None = None
    texts: set | None = None


_WRITTEN_PARAMETERS = _WrittenParameters()
_MARKER_TEXT_RE = re.compile(r"__LUMO_PARAM_(\w+)__\Z")


@contextlib.contextmanager
def written_parameters():
    """Yields the set that collects the name of every parameter marker written inside the block. A string constant
    may hold the same text as a marker; only these names stand for parameters in the compiled SQL, and a constant
    that reads as the marker of one of them is refused, since the two could not be told apart. A block inside
    another adds what it collected to the outer block's sets too."""
    previous = (_WRITTEN_PARAMETERS.names, _WRITTEN_PARAMETERS.texts)
    names = set()
    texts = set()
    _WRITTEN_PARAMETERS.names, _WRITTEN_PARAMETERS.texts = names, texts
    try:
        yield names
    finally:
        _WRITTEN_PARAMETERS.names, _WRITTEN_PARAMETERS.texts = previous
        if previous[0] is not None:
            # A query compiled while another is written (a path's start query) may leave its markers in that one.
            previous[0].update(names)
            previous[1].update(texts)
    clash = sorted(names & texts)
    if clash:
        raise ValueError(f"the text '__LUMO_PARAM_{clash[0]}__' reads as the marker of the query's parameter "
                         f"{clash[0]!r}, and the two cannot be told apart; give the parameter another name")


def _param_marker(param):
    name = str(_own(param, "name"))
    if _WRITTEN_PARAMETERS.names is not None:
        _WRITTEN_PARAMETERS.names.add(name)
    return sql_string_literal("__LUMO_PARAM_" + name + "__")


# --- variables and relations ---------------------------------------------------------------------------------------

def _concept_reference(node):
    child = ""
    if _is_kind(node, "PathTraversal"):
        child = _path_repetition(node)
    elif _is_kind(node, "RpqPathResult"):
        child = _serialize_rpq_marker(node)
    else:
        path = _own(node, "relationship_path")
        if path is not None:
            child = serialize_node(path)
    if _own(node, "is_optional", False):
        child += _OPTIONAL_FLAG
    concept = _own(node, "concept")
    alias, name = escape(_own(node, "alias")), escape(_own(concept, "_concept_name"))
    return _node(NodeKind.VARIABLE, alias, name, child, comma=False)


def _relation_object(relation):
    prop_obj = _own(relation, "prop_obj")
    return prop_obj if prop_obj is not None else relation


def _registered_alias(model, concept_name):
    concepts = _own(model, "_concepts") if model is not None else None
    concept = concepts.get(concept_name) if concepts is not None else None
    return _get_alias(concept) if concept is not None else concept_name


def _path_repetition(traversal):
    args = list(_own(_own(traversal, "pattern"), "args"))
    if len(args) == 1:
        repeat = args[0]
        rel_obj = _relation_object(_own(repeat, "relation"))
        start_name = _own(rel_obj, "source_concept_name")
        end_name = _own(rel_obj, "target_concept_name")
        model = _own(rel_obj, "model")
        start_alias = _registered_alias(model, start_name)
        end_alias = _registered_alias(model, end_name)
    else:
        start, repeat, end = args[0], args[1], args[2]
        start_concept = _own(start, "concept", start)
        end_concept = _own(end, "concept", end)
        start_name = _own(start_concept, "_concept_name")
        end_name = _own(end_concept, "_concept_name")
        start_alias = _get_alias(start)
        end_alias = _get_alias(end)
    min_hops = _own(repeat, "min_hops")
    max_hops = _own(repeat, "max_hops")
    relation = _own(repeat, "relation")
    rel_name = _own(relation, "name")
    if rel_name is None:
        rel_name = _own(_own(relation, "prop_obj"), "name")
    # Every field is escaped, names and aliases included: a quote or bracket in a user's name must neither end the
    # quoted table-name identifier of the read road nor shift a field of the text.
    fields = [max_hops, start_name, end_name, start_alias, end_alias]
    return _node(NodeKind.OPTIONS, escape(rel_name), escape(min_hops), "".join(_const(escape(str(f))) for f in fields))


def _concept(node):
    path = _own(node, "relationship_path")
    child = serialize_node(path) if path is not None else ""
    return _node(NodeKind.VARIABLE, escape(_get_alias(node)), escape(_own(node, "_concept_name")), child, comma=False)


def _relationship_value(node):
    concept_ref = _own(node, "concept_ref")
    if concept_ref is not None:
        return _node(NodeKind.MEMBER, escape(_own(node, "name")), escape(_endpoint_alias(concept_ref)), comma=False)
    concept = _own(node, "concept")
    if concept is not None:
        return serialize_node(concept)
    return _const(escape(str(node)))


def _entity_creation(node):
    from .utils import get_pk_column

    concept = _own(node, "_concept")
    properties = _own(concept, "properties") or {}
    fields = []
    for field, value in (_own(node, "_properties") or {}).items():
        prop = properties.get(field)
        column = _own(prop, "column_name") if prop is not None else None
        column = column if column else field
        if _is_kind(value, "Concept") or _is_kind(value, "ConceptReference"):
            target = value if _is_kind(value, "Concept") else _own(value, "concept")
            alias = _own(value, "alias") if _is_kind(value, "ConceptReference") else _get_alias(value)
            value_text = _node(NodeKind.MEMBER, escape(get_pk_column(target)), escape(alias), comma=False)
        else:
            value_text = serialize_node(value)
        fields.append(_node(NodeKind.NAMED, escape(column), "", value_text))
    return _node(NodeKind.ENTITY_CREATION, escape(_own(concept, "_concept_name")), "", "".join(fields))


def _property_reference(node):
    p = _own(node, "prop_obj")
    concept_ref = _own(node, "concept_ref")
    definition = _own(p, "definition")
    if definition is not None:
        from .utils import bind_definition

        return serialize_node(bind_definition(definition, concept_ref))
    alias = _endpoint_alias(concept_ref)
    alias = _bridge_alias(node, p, concept_ref, alias)
    ref_name = _own(node, "name")
    p_name = _own(p, "name")
    if p_name and p_name != ref_name:
        inner = _node(NodeKind.MEMBER, escape(p_name), escape(alias), comma=False)
        return _node(NodeKind.NAMED, escape(ref_name), "", inner, comma=False)
    return _node(NodeKind.MEMBER, escape(ref_name), escape(alias), comma=False)


def _bridge_alias(node, p, concept_ref, alias):
    """A property of a relationship read through its bridge row gets the bridge's alias instead of the owner's."""
    model = _own(p, "model")
    if model is None:
        return alias
    source_name = _own(p, "source_concept_name")
    concepts = _own(model, "_concepts") or {}
    if not source_name or source_name in concepts:
        return alias
    path = _own(node, "relationship_path")
    if path is None:
        path = _own(concept_ref, "relationship_path")
    if path is None:
        return alias
    path_prop = _own(path, "prop_obj")
    if path_prop is None or not _is_kind(_own(path_prop, "mapped_to"), "JoinTable"):
        return alias
    parts = [str(_endpoint_alias(_own(path, "concept_ref"))), str(_own(path_prop, "name")), str(alias)]
    return "jt_" + "\x01".join(parts)


def _valued_membership(name, source, target, value, indexes):
    children = _const(escape(_endpoint_alias(target))) + serialize_node(value) + _children(indexes)
    return _node(NodeKind.VALUE_MEMBERSHIP, escape(name), escape(_endpoint_alias(source)), children)


def _property_call_has_valued_target(node):
    prop_ref = _own(node, "prop_ref")
    target = _own(node, "target")
    if not _is_kind(prop_ref, "PropertyReference") or not isinstance(target, tuple) or len(target) < 2:
        return False
    p = _own(prop_ref, "prop_obj")
    return bool(_own(p, "is_concept_to_concept", False)) and _own(p, "target_type") is not None


def _relationship_call_has_value(node):
    rel = _own(node, "rel")
    args = _own(node, "args") or []
    return (len(args) >= 3 and bool(_own(rel, "is_concept_to_concept", False))
            and _own(rel, "value_type") is not None)


def _property_call(node):
    prop_ref = _own(node, "prop_ref")
    target = _own(node, "target")
    p = _own(prop_ref, "prop_obj")
    if _own(p, "is_concept_to_concept", False):
        children = _const(escape(_endpoint_alias(target)))
        source = _endpoint_alias(_own(prop_ref, "concept_ref"))
        return _node(NodeKind.MEMBERSHIP, escape(_own(prop_ref, "name")), escape(source), children)
    if target is None:
        return _node(NodeKind.OPERATOR, escape("="), "", serialize_node(prop_ref) + _const("null"))
    from ..expression import Expression

    return serialize_node(Expression(prop_ref, "=", target))


def _middle_key(arg):
    """The key of a relationship's middle concept `arg`, as text: [6,cast,,<key>[5,,'VARCHAR']]."""
    from .utils import get_pk_column

    concept = arg if _is_kind(arg, "Concept") else _own(arg, "concept")
    key = _node(NodeKind.MEMBER, escape(get_pk_column(concept)), escape(_endpoint_alias(arg)), comma=False)
    return _node(NodeKind.CALL, "cast", "", key + _const(escape("'VARCHAR'")))


def _relationship_call(node):
    rel = _own(node, "rel")
    args = list(_own(node, "args"))
    if _is_kind(rel, "GraphAlgorithmRelationship"):
        from .ast_serializer_graph import _serialize_graph_algorithm

        return _serialize_graph_algorithm(node)
    name = _own(rel, "name")
    if _own(rel, "middle_columns", None) and len(args) == 3:
        # Over three concepts: the target, then the middle concept's key as the text its bridge column holds.
        return _node(NodeKind.MEMBERSHIP, escape(name), escape(_endpoint_alias(args[0])),
                     _const(escape(_endpoint_alias(args[2]))) + _middle_key(args[1]))
    if _own(rel, "is_concept_to_concept", True):
        children = _const(escape(_endpoint_alias(args[1])))
        if _own(node, "is_optional", False):
            children += _OPTIONAL_FLAG
        return _node(NodeKind.MEMBERSHIP, escape(name), escape(_endpoint_alias(args[0])), children)
    n = len(_own(rel, "extra_primitive_roles") or [])
    if n >= 1 and len(args) == n + 2:
        source = escape(_endpoint_alias(args[0]))
        read = _node(NodeKind.MEMBER, escape(name), source, _children(args[1:-1]), comma=False)
        return _node(NodeKind.OPERATOR, escape("="), "", read + serialize_node(args[-1]))
    if len(args) > 2:
        # Writing only the second argument would filter on it alone and silently ignore the rest.
        raise ValueError(
            f"{name}(...) was called with {len(args)} arguments, but this relationship takes at most 2 "
            "(the entity and its value); the extra arguments would be silently ignored."
        )
    from ..expression import Expression, PropertyReference

    value = True if len(args) == 1 else args[1]
    return serialize_node(Expression(PropertyReference(args[0], name, rel), "=", value))


def _primitive_reference(node):
    return _node(NodeKind.VARIABLE, escape(_own(node, "var_name")), "Primitive", comma=False)


def _wrapper_table_name(wrapper):
    name = _own(wrapper, "_wrapper_name")
    if not name:
        name = _own(wrapper, "name")
    return name or ""


def _data_frame_wrapper(node):
    table = escape(_wrapper_table_name(node))
    return _node(NodeKind.VARIABLE, table, table, comma=False)


def _data_column(node):
    table = escape(_wrapper_table_name(_own(node, "wrapper")))
    return _node(NodeKind.MEMBER, escape(_own(node, "name")), table, comma=False)


def _path_accessor(node):
    column = _PATH_ACCESSOR_COLUMNS[type(node).__name__]
    return _node(NodeKind.MEMBER, escape(column), escape(_own(_own(node, "traversal"), "alias")), comma=False)


def _column_reference(node, owner, first_query):
    idx = _own(node, "idx")
    projection = first_query.projections[idx]
    var_name = _own(projection, "var_name")
    column = var_name if var_name else "col_" + str(idx)
    return _node(NodeKind.MEMBER, escape(column), escape(_own(owner, "alias")), comma=False)


def _union_column(node):
    union_query = _own(node, "union_query")
    return _column_reference(node, union_query, _own(union_query, "queries")[0])


def _query_column(node):
    query = _own(node, "query")
    return _column_reference(node, query, query)


# --- operators, aggregates and literals ----------------------------------------------------------------------------

def _values_read(node):
    children = serialize_node(node.left) + serialize_node(node.right) + serialize_node(node.sol_index)
    return _node(NodeKind.OPERATOR, escape(node.op), "", children)


def _operator(node):
    op = node.op
    kind = NodeKind.AND if op == "&" else NodeKind.OR if op == "|" else NodeKind.OPERATOR
    left, right = node.left, node.right
    if op == "|" and any(_is_condition(side) or _is_kind(side, "PresenceExpression") for side in (left, right)):
        # Each side of a disjunction quantifies its own navigations: a side holds only where they reach an entity.
        # (A presence test, a bare member in a filter, makes `|` a disjunction as a comparison does.)
        left, right = _within_reach(left, True), _within_reach(right, True)
    if op in _COMPARISONS:
        left, right = _moment_beside(left, right), _moment_beside(right, left)
    elif op in ("in", "not in") and isinstance(right, (list, tuple, set, frozenset)) and is_moment_member(left):
        right = type(right)(_moment_beside(item, left) for item in right)
    return _node(kind, escape(op), "", serialize_node(left) + serialize_node(right))


_COMPARISONS = frozenset({"=", "==", "!=", "<", "<=", ">", ">="})


def _member_type(node):
    if not _is_kind(node, "PropertyReference"):
        return None
    return getattr(getattr(_own(node, "prop_obj"), "target_type", None), "name", None)


def is_moment_member(node):
    """Whether `node` reads a Date or DateTime member (a property reference of that type)."""
    return _member_type(node) in ("Date", "DateTime")


def moment_in_utc(value, date_member=False):
    """A text that names a moment with its UTC offset as that moment in UTC, without the zone (as a DateTime member
    holds it). Beside a Date member (`date_member`) a text with a clock time names a moment too, zone or none, as a
    datetime does there; a text of a date alone stays a date. Any other value unchanged."""
    if not isinstance(value, str):
        return value
    import datetime

    text = value.strip()
    try:
        moment = datetime.datetime.fromisoformat(text)
    except ValueError:
        return value
    if moment.tzinfo is not None:
        return in_utc(moment)
    if date_member:
        try:
            datetime.date.fromisoformat(text)
        except ValueError:
            return moment
    return value


def _moment_beside(value, other):
    """A text that names a moment with its UTC offset, compared with a Date or DateTime member, as that moment in
    UTC: DuckDB's own cast of the text would keep its clock time and drop the offset (and beside a Date member, cut
    the clock time off). A Date member then compares with the moment as it does with a datetime, from the date's
    midnight. Any other value unchanged."""
    if not is_moment_member(other):
        return value
    return moment_in_utc(value, _member_type(other) == "Date")


def moment_parameters(root, params):
    """The parameter values for running `root` (a query or a set operation): each value of a parameter that a
    comparison or an `in` list sets beside a Date or DateTime member as that member's literal would be, and any
    datetime with a zone as that moment in UTC, as every literal is; the mapping itself when nothing changes."""
    if not params:
        return params
    from ..expression import Expression, walk

    beside = {}
    for node in walk(root, into_queries=True):
        if not isinstance(node, Expression):
            continue
        op, left, right = node.op, _own(node, "left"), _own(node, "right")
        if op in _COMPARISONS:
            pairs = [(left, right), (right, left)]
        elif op in ("in", "not in") and isinstance(right, (list, tuple, set, frozenset)):
            pairs = [(item, left) for item in right]
        else:
            continue
        for value, other in pairs:
            if _is_kind(value, "Parameter") and is_moment_member(other):
                beside.setdefault(_own(value, "name"), other)
    out = {}
    for name, value in params.items():
        value = in_utc(value)
        if name in beside:
            value = _moment_beside(value, beside[name])
        out[name] = value
    return out if any(out[n] is not params[n] for n in out) else params


def _is_condition(node):
    if _is_kind(node, "FunctionCallExpression"):
        return str(_own(node, "func_name", "")).lower() in _PREDICATE_FUNCTIONS
    return _is_kind(node, "Expression") and node.op in _CONDITIONS


def _navigated_refs(node, out):
    """The implicit variables of the navigations that a condition reads in its own scope (not under a negation, an
    inner disjunction or an aggregate, which quantify their own), in first-met order."""
    if _is_kind(node, "Expression"):
        if node.op != "|":
            _navigated_refs(node.left, out)
            _navigated_refs(node.right, out)
    elif _is_kind(node, "FunctionCallExpression"):
        for arg in node.args:
            if not isinstance(arg, (list, tuple)):
                _navigated_refs(arg, out)
    elif _is_kind(node, "PresenceExpression"):
        _navigated_refs(_own(node, "expr"), out)
    elif _is_kind(node, "PropertyReference"):
        ref = _own(node, "concept_ref")
        if ref is not None and _own(ref, "relationship_path") is not None and not any(r is ref for r in out):
            out.append(ref)
    return out


def _is_navigated_boolean(node):
    """A Boolean member read through a navigation: like a comparison, a test of the entity the navigation reaches."""
    from .ast_serializer_query import _is_boolean_property

    return _is_kind(node, "PropertyReference") and _is_boolean_property(node) and bool(_navigated_refs(node, []))


def _within_reach(condition, two_valued=False):
    """The condition, holding only where each navigation it reads reaches an entity: a function that skips missing
    arguments (concat) must not make a condition about an entity that is not there true. `two_valued`: a side of a
    disjunction quantifies its navigations, so it is true or false, never missing."""
    from ..expression import Expression, FunctionCallExpression, PresenceExpression

    if not _is_condition(condition) and not _is_navigated_boolean(condition):
        return condition
    refs = _navigated_refs(condition, [])
    if refs and two_valued:
        condition = FunctionCallExpression("coalesce", [condition, False])
    for ref in reversed(refs):
        condition = Expression(PresenceExpression(ref), "&", condition)
    return condition


def _negation(node):
    from ..expression import Expression, NegatedExpression, PresenceExpression

    t = node.expr
    strict = bool(_own(node, "strict_sql", False))
    if _is_kind(t, "PropertyReferenceCall"):
        p = _own(_own(t, "prop_ref"), "prop_obj")
        if not _own(p, "is_concept_to_concept", False):
            t = Expression(_own(t, "prop_ref"), "=", _own(t, "target"))
    if _is_kind(t, "Expression") and t.op in ("=", "==") and (_reads_several_values(t.left) or
                                                           _reads_several_values(t.right)):
        # An entity holds several values of a value bridge, or reaches several entities through a relationship:
        # "not equal" means that none of them is equal, which lumo quantifies (NOT EXISTS); an entity without
        # any satisfies it.
        return _node(NodeKind.CALL, "NOT", "", serialize_node(t))
    if (_is_condition(t) and _navigated_refs(t, [])) or _is_navigated_boolean(t):
        # A condition through a navigation is a test of the entity the navigation reaches: negated, it holds
        # where no such entity satisfies it, also where there is none or its value is missing.
        reach = _node(NodeKind.CALL, "coalesce", "", serialize_node(_within_reach(t)) + serialize_node(False))
        return _node(NodeKind.CALL, "NOT", "", reach)
    if not strict and _is_kind(t, "Expression") and t.op in ("=", "=="):
        # A negated equality must also hold where the left side is missing, as "not equal to 3" does for a person
        # without an age. It stays a negation: a variable met only here is quantified inside it, not counted.
        present = Expression(Expression(t.left, "=", t.right), "&", PresenceExpression(t.left))
        return _node(NodeKind.CALL, "NOT", "", serialize_node(present))
    if _is_kind(t, "PropertyReference"):
        from .ast_serializer_query import _apply_presence_semantics

        present = _apply_presence_semantics(t)
        if present is not t:
            return serialize_node(NegatedExpression(present, strict_sql=strict))
    return _node(NodeKind.CALL, "NOT", "", serialize_node(node.expr))


_CONDITIONS = frozenset({"=", "==", "!=", "<", "<=", ">", ">=", "in", "not in", "&", "|"})
# The standard library's functions that answer true or false (std.strings, std.regex): a test, like a comparison.
_PREDICATE_FUNCTIONS = frozenset({"startswith", "endswith", "contains", "like", "ilike", "glob", "regex_match",
                                  "regex_match_anchored", "regex_search", "regex_fullmatch"})


def _reads_several_values(node):
    """True for a read of a value bridge, or a read through a navigation along a relationship (not a property)."""
    from .primitive_unification import _is_value_bridge_read

    if _is_value_bridge_read(node):
        return True
    ref = _own(node, "concept_ref") if _is_kind(node, "PropertyReference") else None
    for _ in range(64):
        path = _own(ref, "relationship_path") if ref is not None else None
        if path is None:
            return False
        if type(_own(path, "prop_obj")).__name__ == "Relationship":
            return True
        ref = _own(path, "concept_ref")
    return False


def _presence(node):
    return _node(NodeKind.IS_NOT_NULL, "IS NOT NULL", "", serialize_node(node.expr))


def _aliased(node):
    return _node(NodeKind.NAMED, escape(node.alias_name), "", serialize_node(node.expr))


def _multi_argument_aggregate_message(f):
    return (
        f + "(...) was called with more than one argument, but multi-argument aggregate calls are only supported "
        "for internal primitive/union-query construction -- use .per(...) for grouping, or .where(...) to FILTER "
        "which rows " + f + "(...) counts.\n"
        "\n"
        "If the extra argument is a condition on a decision variable (the `count(X, X.slot <= K)` idiom for an "
        "integrity constraint), neither form applies: an aggregate's .where() selects DATA ROWS and is evaluated "
        "before the solve. Express the condition as a 0-1 indicator decision and sum it instead --\n"
        '    problem.solve_for(X.picked, type="bin")\n'
        "    problem.satisfy(model.require(sum(X.picked).per(G) == K))"
    )


def _aggregate(node):
    func = node.func
    over = _own(node, "_over") or []
    for item in over:
        if not _is_kind(item, "ConceptReference"):
            raise ValueError(_multi_argument_aggregate_message(func))
    if over and (func or "").lower() == "count" and node.arg is not None:
        # count(a, b) counts the distinct combinations of its arguments (exists(a, b): that one exists).
        children = _node(NodeKind.CALL, "distinct", "", _children(list(over) + [node.arg]))
    else:
        children = serialize_node(node.arg) if node.arg is not None else ""
    sep = _own(node, "_sep")
    if sep is not None:
        children += _node(NodeKind.CALL, "string_join_sep", "", serialize_node(sep))
    filters = _own(node, "_filters") or []
    if filters:
        from .ast_serializer_query import _apply_presence_semantics

        # An aggregate's own conditions and a case arm's conditions are filters: a bare non-Boolean member or a
        # bare concept in them means "has a value", as in the query's own filters.
        conditions = [_apply_presence_semantics(f) for f in filters]
        if not func:
            # A case arm's conditions hold only where the navigations they read reach an entity.
            conditions = [_within_reach(f) for f in conditions]
        children += _node(NodeKind.FILTERS, "", "", _children(conditions))
    per = _own(node, "_per") or []
    if per:
        children += _node(NodeKind.GROUPING, "", "", _children(per))
    elif id(node) in _CURRENT_SCALAR_AGG_IDS.ids:
        children += _SCALAR_FLAG
    return _node(NodeKind.CALL, escape(func.lower() if func else func), "", children)


def _function_call(node):
    args = list(node.args)
    if node.func_name.lower() == "join" and len(args) >= 2 and isinstance(args[0], list):
        # A join over a list literal travels as its separator and then the items; over a list-valued expression it
        # keeps the argument order, and the extension tells the two apart.
        return _node(NodeKind.CALL, "join", "", serialize_node(args[1]) + _children(args[0]))
    return _node(NodeKind.CALL, escape(node.func_name), "", "".join(_function_argument(a) for a in args))


def _function_argument(arg):
    # A list given to a function is a value whose order counts (list_reverse([3, 1, 2])), not a set of
    # candidates as on the right of "in", so its items are written as they stand. A missing value is an argument
    # like any other (maximum(x, None), list_value(3, None, 1)): it travels as null, never dropped.
    if arg is None:
        return _const("null")
    if isinstance(arg, (list, tuple)):
        return _node(NodeKind.VALUE_LIST, "", "", "".join(_function_argument(a) for a in arg))
    return serialize_node(arg)


def _distinct(node):
    return _node(NodeKind.CALL, "distinct", "", _children(node.exprs))


def _case_chain(node):
    return _node(NodeKind.CALL, "coalesce", "", _children(node.arms))


def _collection(node):
    # A missing value in the list stays in it: `x IN (40, NULL)` is NULL, not FALSE, where x is not 40.
    present = [item for item in node if item is not None]
    try:
        items = sorted(present)
    except TypeError:
        items = present
    text = _children(items)
    if len(present) < len(list(node)):
        text += _const("null")
    return _node(NodeKind.VALUE_LIST, "", "", text)


def _literal(node):
    if isinstance(node, str):
        marker = _MARKER_TEXT_RE.match(node)
        if marker is not None and _WRITTEN_PARAMETERS.texts is not None:
            _WRITTEN_PARAMETERS.texts.add(marker.group(1))
        return _const(escape(sql_string_literal(node)))
    return _const(escape(node))


def _nested_query(node):
    from .ast_serializer_query import serialize_query

    return serialize_query(node)


# --- ranking, window and top-k nodes -------------------------------------------------------------------------------
# The function names, kinds and directions come from a fixed vocabulary; they are escaped all the same, so that a
# crafted value can never end a field or the read road's quoted identifier (valid words are unchanged by escaping).

def _grouping_section(node):
    return _node(NodeKind.GROUPING, "", "", _children(_own(node, "grouping") or []))


def _sort_key_node(key, default_direction):
    expr = _own(key, "expr", key)
    direction = _own(key, "direction", default_direction)
    return _node(NodeKind.CALL, "sort_key_" + escape(direction), "", serialize_node(expr))


def _sort_keys_section(node, default_direction="ASC"):
    keys = "".join(_sort_key_node(k, default_direction) for k in (_own(node, "sort_keys") or []))
    return _node(NodeKind.CALL, "sort_keys", "", keys)


def _limit_text(limit):
    if _is_exact(limit, "Parameter"):
        return _param_marker(limit)
    return escape(str(limit))


def _rank(node):
    sections = _grouping_section(node) + _sort_keys_section(node)
    return _node(NodeKind.CALL, escape(_own(node, "func", "rank")), "", sections)


def _value_window(node):
    children = serialize_node(node.arg) + _grouping_section(node) + _sort_keys_section(node)
    index = _own(node, "index")
    if index is not None:
        children += _node(NodeKind.CALL, "window_index", "", serialize_node(index))
    return _node(NodeKind.CALL, escape(node.func), "", children)


def _top(node):
    if not (_own(node, "grouping") or []):
        # The row cut of an ungrouped top-k travels in the query's options section.
        return _TRUE_FILTER
    children = _grouping_section(node) + _sort_keys_section(node, "DESC")
    return _node(NodeKind.CALL, escape(_own(node, "kind", "top")), _limit_text(node.limit), children)


def _cumsum(node):
    children = serialize_node(node.arg) + _grouping_section(node) + _sort_keys_section(node)
    return _node(NodeKind.CALL, "cumsum_asc", "", children)


def _cumulative(node):
    children = serialize_node(node.arg) + _grouping_section(node) + _sort_keys_section(node)
    return _node(NodeKind.CALL, "cum" + escape(node.func) + "_asc", "", children)


def _window_agg(node):
    children = (serialize_node(node.arg) if node.arg is not None else "") + _grouping_section(node)
    return _node(NodeKind.CALL, escape(node.func) + "_over", "", children)


def _lag_lead(node):
    children = serialize_node(node.arg) + _grouping_section(node) + _sort_keys_section(node)
    children += _node(NodeKind.CALL, "lag_offset", "", serialize_node(node.offset))
    default = _own(node, "default")
    if default is not None:
        children += _node(NodeKind.CALL, "lag_default", "", serialize_node(default))
    return _node(NodeKind.CALL, escape(node.func), "", children)


# --- dispatch ------------------------------------------------------------------------------------------------------

def _matches_property_call_valued(node):
    return _is_kind(node, "PropertyReferenceCall") and _property_call_has_valued_target(node)


def _matches_relationship_call_valued(node):
    return _is_kind(node, "RelationshipCall") and _relationship_call_has_value(node)


def _property_call_valued(node):
    prop_ref = node.prop_ref
    target = node.target
    return _valued_membership(_own(prop_ref, "name"), _own(prop_ref, "concept_ref"), target[0], target[1], target[2:])


def _relationship_call_valued(node):
    args = list(node.args)
    return _valued_membership(_own(node.rel, "name"), args[0], args[1], args[-1], args[2:-1])


def _kind(class_name):
    return lambda node: _is_kind(node, class_name)


def _exact(class_name):
    return lambda node: _is_exact(node, class_name)


# The order of the tests decides the form: the first matching row writes the node.
_DISPATCH = (
    (_kind("ConceptReference"), _concept_reference),
    (_kind("Concept"), _concept),
    (_kind("Relationship"), _relationship_value),
    (_kind("EntityCreation"), _entity_creation),
    (_kind("PropertyReference"), _property_reference),
    (_matches_property_call_valued, _property_call_valued),
    (_matches_relationship_call_valued, _relationship_call_valued),
    (_kind("PropertyReferenceCall"), _property_call),
    (_kind("RelationshipCall"), _relationship_call),
    (_exact("ProblemVariableValuesExpression"), _values_read),
    (_kind("Expression"), _operator),
    (_kind("NegatedExpression"), _negation),
    (_kind("PresenceExpression"), _presence),
    (_kind("AliasedExpression"), _aliased),
    (_exact("AggregateExpression"), _aggregate),
    (_kind("FunctionCallExpression"), _function_call),
    (_kind("DistinctExpression"), _distinct),
    (_exact("_CaseChain"), _case_chain),
    (_exact("RankExpression"), _rank),
    (_exact("ValueWindowExpression"), _value_window),
    (_exact("TopExpression"), _top),
    (_exact("CumsumExpression"), _cumsum),
    (_exact("CumulativeExpression"), _cumulative),
    (_exact("WindowAggExpression"), _window_agg),
    (_exact("LagLeadExpression"), _lag_lead),
    (_exact("PrimitiveReference"), _primitive_reference),
    (_exact("DataFrameWrapper"), _data_frame_wrapper),
    (_exact("DataColumnReference"), _data_column),
    (lambda node: type(node).__name__ in _PATH_ACCESSOR_COLUMNS, _path_accessor),
    (_exact("UnionQuery"), _nested_query),
    (_exact("Query"), _nested_query),
    (_exact("UnionColumnReference"), _union_column),
    (_exact("QueryColumnReference"), _query_column),
    (_exact("Parameter"), lambda node: _const(escape(_param_marker(node)))),
    (lambda node: isinstance(node, (list, tuple, set, frozenset)), _collection),
    (lambda node: isinstance(node, (int, float, str, bool, _Decimal)), _literal),
    (lambda node: node is None, lambda node: ""),
    (_kind("UnionQuery"), _nested_query),
)


def serialize_node(node):
    """The bracketed AST text of one expression node and everything below it; the empty text for None."""
    for test, write in _DISPATCH:
        if test(node):
            return write(node)
    # (a moment with a zone is written as DateTime members hold it, in UTC, so that no session time zone comes in)
    return _const(escape(in_utc(node)))
