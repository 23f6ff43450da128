"""Whole queries to the bracketed AST text: the query node (kind 9) and the set-operation node (kind 17).

A plain query goes through six steps in a fixed order: working lists, the serialisation-time rewrites, the
aggregate analysis, the concept collection, the FROM-clause checks, and the writing of the sections. The query
object itself is never changed.
"""
import itertools

from . import ast_serializer
from .ast_serializer import escape, serialize_node
from .ast_serializer import _is_exact, _is_kind, _own
from .ast_kinds import NodeKind, const, node as ast_node


def _dedup_key(item):
    """The key under which an ordered variable set stores an item: a kind's own structural key, else identity.

    The key operation is looked up on the item's class, never on the item: attribute lookup on a property reference
    may resolve an implicit traversal as a side effect.
    """
    key_of = getattr(type(item), "_dedup_key", None)
    if key_of is not None:
        return key_of(item)
    return ("id", id(item))


class _OrderedVarSet:
    """An insertion-ordered set of query variables, compared by key and never with the DSL's `==`.

    The order is the first-seen order, which becomes the FROM and JOIN order of the compiled SQL, so the same query
    gives the same text on every run.
    """

    def __init__(self):
        self._d = {}

    def add(self, item):
        key = _dedup_key(item)
        if key not in self._d:
            self._d[key] = item

    def update(self, items):
        for item in items:
            self.add(item)

    def __contains__(self, item):
        return _dedup_key(item) in self._d

    def __iter__(self):
        return iter(list(self._d.values()))

    def __bool__(self):
        return bool(self._d)

    def __len__(self):
        return len(self._d)


def _is_boolean_property(node):
    p = _own(node, "prop_obj")
    if p is None:
        return False
    target_type = _own(p, "target_type")
    if target_type is None:
        return False
    if isinstance(target_type, str):
        return target_type.lower() == "boolean"
    return _own(target_type, "name") == "Boolean"


def _apply_presence_semantics(node):
    """A filter in which bare concepts, bare non-Boolean properties and value variables mean "is present" (IS NOT
    NULL).

    Applied at the top level and through `&`, `|` and negation; new nodes are built, the caller's tree is left
    alone, since the same trees carry other meanings for the reasoners.
    """
    from ..expression import Expression, NegatedExpression, PresenceExpression

    if _is_kind(node, "Concept") or _is_kind(node, "ConceptReference"):
        return PresenceExpression(node)
    if _is_kind(node, "PropertyReference"):
        return node if _is_boolean_property(node) else PresenceExpression(node)
    if _is_kind(node, "PrimitiveReference"):
        # A value variable stands for the value it is bound to: bare, it asks whether that value is there, as the
        # member it reads would, unless it is a truth value.
        return node if _own(_own(node, "type_obj"), "name") == "Boolean" else PresenceExpression(node)
    if _is_kind(node, "Expression") and node.op == "|":
        # A Boolean read through a navigation is a test of the entity it reaches, as a comparison is: the side of a
        # disjunction that holds it quantifies the navigation (false where no entity, or no value, is there).
        from .ast_serializer import _is_navigated_boolean

        left, right = (Expression(side, "=", True) if _is_navigated_boolean(side) else side
                       for side in (_apply_presence_semantics(node.left), _apply_presence_semantics(node.right)))
        return Expression(left, "|", right)
    if _is_kind(node, "Expression") and node.op == "&":
        return Expression(_apply_presence_semantics(node.left), node.op, _apply_presence_semantics(node.right))
    if _is_kind(node, "NegatedExpression"):
        return NegatedExpression(_apply_presence_semantics(node.expr), strict_sql=bool(_own(node, "strict_sql", False)))
    return node


# --- tree walks ----------------------------------------------------------------------------------------------------

_GENERIC_FIELDS = ("expr", "exprs", "arg", "args", "left", "right")
_MISSING = object()


def _generic_children(node):
    """The operands of a node in the fixed order expr, exprs, arg, args (lists one level deep), left, right."""
    if _is_kind(node, "Concept") or _is_kind(node, "ConceptReference") or _is_kind(node, "PropertyReference"):
        return
    for field in _GENERIC_FIELDS:
        value = _own(node, field, _MISSING)
        if value is _MISSING:
            continue
        if field == "exprs":
            yield from (value or [])
        elif field == "args":
            for entry in value or []:
                if isinstance(entry, list):
                    yield from entry
                else:
                    yield entry
        else:
            yield value


def _is_aggregate(node):
    return _is_kind(node, "AggregateExpression")


def _is_window_shaped(node):
    from .utils import is_aggregate_or_window_shaped

    return is_aggregate_or_window_shaped(node)


def _is_concept_like(v):
    return _is_kind(v, "Concept") or _is_kind(v, "ConceptReference")


def _alias(v):
    from .utils import get_alias

    return get_alias(v)


def _fresh_navigation(v):
    """Whether `v` is a variable the library made for a navigation (`e.dept` read on as `e.dept.title`), named
    afresh each time the navigation is written."""
    fields = vars(v) if hasattr(v, "__dict__") else {}
    return bool(fields.get("_auto_alias")) and fields.get("relationship_path") is not None


def _same_variable(a, b, renamed):
    """Whether variables `a` and `b` stand in the same place of two expressions: one variable, or two fresh
    navigation variables of one concept along equal paths, paired one to one throughout the comparison."""
    alias_a, alias_b = _alias(a), _alias(b)
    if renamed is None:
        return alias_a == alias_b
    if not (_fresh_navigation(a) and _fresh_navigation(b)):
        return alias_a == alias_b and not _fresh_navigation(a) and not _fresh_navigation(b)
    forward, backward = renamed
    if forward.get(alias_a, alias_b) != alias_b or backward.get(alias_b, alias_a) != alias_a:
        return False
    if alias_a in forward:
        return True
    if _own(a, "concept") is not _own(b, "concept") or bool(_own(a, "is_optional")) != bool(_own(b, "is_optional")):
        return False
    forward[alias_a], backward[alias_b] = alias_b, alias_a
    return _equal_under(_own(a, "relationship_path"), _own(b, "relationship_path"), renamed)


def expressions_equal(a, b):
    """Structural equality of two expression trees, by the operand fields only."""
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, (int, float, str, bool)):
        return a == b
    if _is_concept_like(a):
        return _alias(a) == _alias(b)
    if _is_kind(a, "PropertyReference"):
        return (_alias(_own(a, "concept_ref")) == _alias(_own(b, "concept_ref"))
                and _own(a, "name") == _own(b, "name"))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(expressions_equal(x, y) for x, y in zip(a, b))
    for field in _GENERIC_FIELDS + ("_filters", "_per"):
        va = _own(a, field, _MISSING)
        vb = _own(b, field, _MISSING)
        if (va is _MISSING) != (vb is _MISSING):
            return False
        if va is not _MISSING and not expressions_equal(va, vb):
            return False
    return True


def same_expression(a, b, renamed=None):
    """Whether two trees are one expression: the same operands and the same settings of each node (the function,
    the operator, a constant), each variable of the same name. With `renamed`, a pair of dictionaries (alias in a
    to alias in b, and back) that the comparison fills, the variables a navigation is read through, named afresh
    each time it is written, are paired one to one instead."""
    return _equal_under(a, b, renamed)


_SCALAR_TYPES = (int, float, str, bool, bytes, type(None))


def _equal_under(a, b, renamed):
    if a is b:
        return True
    if type(a) is not type(b):
        return False
    if isinstance(a, _SCALAR_TYPES):
        return a == b
    if _is_concept_like(a):
        return _same_variable(a, b, renamed)
    if _is_kind(a, "PropertyReference"):
        return (_own(a, "name") == _own(b, "name")
                and _same_variable(_own(a, "concept_ref"), _own(b, "concept_ref"), renamed))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_equal_under(x, y, renamed) for x, y in zip(a, b))
    own_a, own_b = getattr(a, "__dict__", None), getattr(b, "__dict__", None)
    if own_a is None or own_b is None:
        return False
    fields = tuple(getattr(type(a), "_child_fields", ())) + _GENERIC_FIELDS + ("_filters", "_per")
    # A query's own name is drawn afresh each time one is built.
    generated = ("alias",) if getattr(type(a), "_is_query", False) else ()
    for field in set(fields) | {k for k in own_a.keys() | own_b.keys() if k not in generated
                                and isinstance(own_a.get(k), _SCALAR_TYPES)
                                and isinstance(own_b.get(k), _SCALAR_TYPES)}:
        va = own_a.get(field, _MISSING)
        vb = own_b.get(field, _MISSING)
        if (va is _MISSING) != (vb is _MISSING):
            return False
        if va is not _MISSING and not _equal_under(va, vb, renamed):
            return False
    return True


class _AggregateAnalysis:
    """The aggregates of one query, the grouping keys they bring and the aggregates marked as scalar."""

    def __init__(self):
        self.all_aggs = []
        self.top_level_aggs = []
        self.grouping_set = _OrderedVarSet()
        self.leaked_grouping_pairs = set()
        self.outer_vars = set()
        self.agg = None
        # Aggregates that group another aggregate (the head-count of each department, as the key of a count of
        # departments): each is a value of the rows of its own keys, as a property of them would be.
        self.key_aggs = []
        # The counts of exists/not-exists tests: their own scopes, kept out of the grouping analysis but read by
        # the FROM-clause checks like any other aggregate.
        self.exists_aggs = []

    def collect_all_aggs(self, node):
        if node is None:
            return
        if _is_kind(node, "ExistsExpression"):
            # An exists test is a scope of its own: its count and per keys correlate, they never group the query.
            if _is_aggregate(node.left):
                self.exists_aggs.append(node.left)
            return
        if _is_aggregate(node):
            if _own(node, "func"):
                self.all_aggs.append(node)
            else:
                self.collect_all_aggs(_own(node, "arg"))
            return
        if _is_exact(node, "_CaseChain"):
            for arm in node.arms:
                self.collect_all_aggs(arm)
            return
        for child in _generic_children(node):
            self.collect_all_aggs(child)

    def extract_outer_vars(self, node):
        from .utils import extract_variables

        if node is None or node is self.agg:
            return
        if _is_aggregate(node):
            for gp in _own(node, "_per") or []:
                extract_variables(gp, self.outer_vars)
            return
        if _is_concept_like(node):
            self.outer_vars.add(node)
        elif _is_kind(node, "PropertyReference"):
            self.extract_outer_vars(_own(node, "concept_ref"))
        for child in _generic_children(node):
            self.extract_outer_vars(child)

    def collect_key_aggs(self):
        """The aggregates inside the per keys of the query's aggregates, and inside theirs in turn."""
        seen = set()
        pending = list(self.all_aggs)
        while pending:
            agg = pending.pop(0)
            if id(agg) in seen:
                continue
            seen.add(id(agg))
            inner = _AggregateAnalysis()
            for gp in _own(agg, "_per") or []:
                inner.collect_all_aggs(gp)
            for key_agg in inner.all_aggs:
                if not any(same_expression(key_agg, k) for k in self.key_aggs):
                    self.key_aggs.append(key_agg)
                pending.append(key_agg)

    def is_key_value(self, node):
        return any(same_expression(node, k) for k in self.key_aggs)

    def find_aggregates(self, node):
        if node is None:
            return
        if _is_kind(node, "ExistsExpression"):
            return
        if _is_aggregate(node):
            if not _own(node, "func"):
                self.find_aggregates(_own(node, "arg"))
                return
            if self.is_key_value(node):
                # A key of the query's groups wherever it stands: it neither groups the query by its own keys nor
                # counts as one of the query's aggregates.
                return
            self.top_level_aggs.append(node)
            for gp in _own(node, "_per") or []:
                if (id(node), _alias(gp)) not in self.leaked_grouping_pairs:
                    self.grouping_set.add(gp)
            return
        if _is_exact(node, "_CaseChain"):
            for arm in node.arms:
                self.find_aggregates(arm)
            return
        if _is_window_shaped(node) or _is_kind(node, "PropertyReference"):
            return
        for child in _generic_children(node):
            self.find_aggregates(child)


def _analyse_aggregates(filters, projections, query):
    """Grouping keys, rollup flag, scalar-marked aggregate ids and all aggregates of the working lists."""
    from .utils import extract_variables, row_variable

    an = _AggregateAnalysis()
    for node in list(projections):
        an.collect_all_aggs(node)
    projected_ids = frozenset(id(a) for a in an.all_aggs)
    for node in list(filters):
        an.collect_all_aggs(node)
    an.collect_key_aggs()

    for agg in an.all_aggs:
        own_filters = _own(agg, "_filters") or []
        if not own_filters:
            continue
        inner_vars = set()
        extract_variables(_own(agg, "arg"), inner_vars)
        for f in own_filters:
            extract_variables(f, inner_vars)
        # A shown aggregate's keys give the query its rows. A navigation through a property (p.dept) that it reads
        # reaches one entity from each row of the variable it starts from: a value of that variable's rows, not a
        # variable of the aggregate's own. (A filter's aggregate that navigates stays a correlated value of each
        # row, which the query's rows do not depend on.)
        own = row_variable if id(agg) in projected_ids else (lambda v: v)
        inner_aliases = {_alias(own(v)) for v in inner_vars if _is_concept_like(v)}
        groupings = {_alias(g) for g in (_own(agg, "_per") or []) if _is_concept_like(g)}
        inner_aliases -= groupings
        if not inner_aliases:
            continue
        an.agg = agg
        an.outer_vars = set()
        for node in list(projections) + list(filters):
            an.extract_outer_vars(node)
        for other in an.all_aggs:
            if other is not agg and not expressions_equal(other, agg):
                extract_variables(_own(other, "arg"), an.outer_vars)
                for f in _own(other, "_filters") or []:
                    extract_variables(f, an.outer_vars)
        outer_aliases = {_alias(v) for v in an.outer_vars if _is_concept_like(v)}
        if inner_aliases <= outer_aliases:
            continue
        # A filter's aggregate over variables of its own is a correlated value of each row (lumo binds it as a
        # scalar subquery): its per keys correlate, they never group the query.
        if id(agg) not in projected_ids:
            for gp in _own(agg, "_per") or []:
                an.leaked_grouping_pairs.add((id(agg), _alias(gp)))
    an.agg = None

    for p in projections:
        an.find_aggregates(p)
    projected_agg_ids = frozenset(id(a) for a in an.top_level_aggs)
    # A query whose shown aggregates have keys of their own has the rows those keys give it: a filter's aggregate
    # per other keys keeps or drops rows (lumo reads it over the rows sharing each row's keys) and never groups the
    # answer. Otherwise the filters' keys group the query.
    shown_grouping = _OrderedVarSet()
    shown_grouping.update(an.grouping_set)
    for f in filters:
        an.find_aggregates(f)
    if shown_grouping:
        an.grouping_set = shown_grouping

    projected_grouping_set = _OrderedVarSet()
    for a in an.top_level_aggs:
        if id(a) in projected_agg_ids:
            projected_grouping_set.update(_own(a, "_per") or [])

    def _is_scalar_marked(a):
        if _own(a, "_per"):
            return False
        if any(expressions_equal(_own(a, "arg"), gp) for gp in an.grouping_set):
            return False
        if id(a) in projected_agg_ids:
            return bool(projected_grouping_set)
        return bool(an.grouping_set)

    scalar_agg_ids = frozenset(id(a) for a in an.top_level_aggs if _is_scalar_marked(a))

    grouping = list(_own(query, "grouping") or [])
    is_rollup = bool(_own(query, "_is_rollup", False))
    if an.grouping_set:
        if is_rollup:
            raise ValueError(
                "lumo: rollup(...) cannot be combined with an aggregate's own .per(...) grouping in the same query "
                "-- drop .per(...) and let rollup(...) supply the whole query's GROUP BY dimensions."
            )
        grouping = list(an.grouping_set)
    return an.all_aggs + an.exists_aggs, grouping, is_rollup, scalar_agg_ids


# --- concept collection --------------------------------------------------------------------------------------------

def _collect_vars(filters, projections):
    from .utils import extract_variables

    vars_set = _OrderedVarSet()
    for node in list(filters) + list(projections):
        extract_variables(node, vars_set)
    while True:
        new_concepts = _OrderedVarSet()
        for v in vars_set:
            for end in _path_endpoints(v):
                if end not in vars_set:
                    new_concepts.add(end)
        if not new_concepts:
            return vars_set
        vars_set.update(new_concepts)


def _path_endpoints(v):
    if _is_kind(v, "PathTraversal"):
        args = list(_own(_own(v, "pattern"), "args") or [])
        return [args[0], args[2]] if len(args) == 3 else []
    if _is_kind(v, "RpqPathResult"):
        end = _own(_own(v, "query"), "end")
        return [end] if end is not None else []
    return []


def _lookup_field_filters(vars_set, looked_up):
    """The conditions of the references of `vars_set` named by key and not in `looked_up` (object ids), whose
    ids it takes in."""
    from ..expression import Expression, PropertyReference

    added = []
    for v in list(vars_set):
        if not _is_kind(v, "ConceptReference") or id(v) in looked_up:
            continue
        fields = _own(v, "lookup_fields")
        if not fields:
            continue
        looked_up.add(id(v))
        properties = _own(_own(v, "concept"), "properties") or {}
        for k, val in fields.items():
            added.append(Expression(PropertyReference(v, k, properties.get(k)), "=", val))
    return added


def _replace_entity_creation(f):
    from ..concept import ConceptReference
    from ..expression import Expression, PropertyReference

    concept = _own(f, "_concept")
    scheme = _own(concept, "identify_by") or {}
    key = next(iter(scheme)) if scheme else "id"
    value = (_own(f, "_properties") or {}).get(key)
    ref = ConceptReference(concept, _own(concept, "_concept_name"))
    prop_obj = (_own(concept, "properties") or {}).get(key)
    # Built directly rather than by attribute access on the new reference, so that the id key of a concept without
    # identity scheme needs no declared property.
    return Expression(PropertyReference(ref, key, prop_obj), "==", value)


# --- FROM-clause checks --------------------------------------------------------------------------------------------

def _walk_row_operands(node, visit):
    """Visit the nodes of `node` that read the query's own rows: aggregates, windows and case chains are seen but
    not entered (their operands read rows of their own)."""
    from ..expression import walk

    def stop(item):
        return _is_aggregate(item) or _is_window_shaped(item) or _is_exact(item, "_CaseChain")

    for item in walk(node, stop=stop):
        visit(item)


def _check_from_clause(filters, projections, vars_set, concepts_list, rpq_bound_concepts, all_aggs, query):
    from .utils import DisjointSets, extract_variables

    if not vars_set and any(_own(a, "arg") is None for a in all_aggs):
        raise ValueError(
            "lumo: this query references no concept anywhere in its filters or projections, so it has nothing to "
            'run against (no FROM clause). A bare aggregate like count()/count(\'*\') only means "count the rows of '
            'this query" when something else in the same query -- a .where(...) condition or another projection -- '
            "already establishes which concept's rows those are; pass the concept directly instead, e.g. count(Sale)."
        )
    has_false_filter = any(f is False for f in filters)
    if len(concepts_list) < 2 or has_false_filter or _own(query, "_allow_cross_join", False):
        return

    def _group_key(c):
        return _alias(c)

    bare_filter_concepts = [f for f in filters if _is_concept_like(f)]
    bare_filter_ids = {id(f) for f in bare_filter_concepts}
    referenced_elsewhere = set()
    for node in [f for f in filters if id(f) not in bare_filter_ids] + list(projections):
        s = _OrderedVarSet()
        extract_variables(node, s)
        referenced_elsewhere.update(_group_key(v) for v in s if _is_concept_like(v))
    presence_only_keys = {_group_key(c) for c in bare_filter_concepts if _group_key(c) not in referenced_elsewhere}
    uncorrelated_agg_keys = set()
    for a in all_aggs:
        if _own(a, "_per"):
            continue
        s = _OrderedVarSet()
        extract_variables(_own(a, "arg"), s)
        for f in _own(a, "_filters") or []:
            extract_variables(f, s)
        uncorrelated_agg_keys.update(_group_key(v) for v in s if _is_concept_like(v))
    traversal_connected_keys = set(presence_only_keys)
    for c in concepts_list:
        if _is_kind(c, "ConceptReference") and _own(c, "relationship_path") is not None:
            traversal_connected_keys.add(_group_key(c))
    traversal_connected_keys.update(_group_key(c) for c in rpq_bound_concepts if _is_concept_like(c))

    keys_by_concept = {id(c): _group_key(c) for c in concepts_list}
    group_keys = {k for k in keys_by_concept.values() if k not in traversal_connected_keys}
    sets = DisjointSets(group_keys)

    def _edge_key(v):
        return keys_by_concept.get(id(v), ("aux", id(v)))

    from ..expression import walk

    for f in list(filters) + list(projections):
        f_vars = _OrderedVarSet()
        extract_variables(f, f_vars)
        f_vars.update(_relationship_call_kwarg_concepts(f))
        f_vars.update(_path_traversals_in(f))
        f_keys = []
        for v in f_vars:
            k = _edge_key(v)
            if k not in f_keys:
                f_keys.append(k)
        # A value variable relates what each condition reading it reads (P.age == x and x == <query's rows>), its
        # copies included: it is one variable by its name.
        for item in walk(f):
            k = ("value", _own(item, "var_name")) if _is_exact(item, "PrimitiveReference") else None
            if k is not None and k not in f_keys:
                f_keys.append(k)
        for k in f_keys:
            sets.add(k)
        for k in f_keys[1:]:
            sets.union(f_keys[0], k)

    for c in concepts_list:
        base = _own(c, "base_concept")
        if base is None:
            continue
        kc, kb = keys_by_concept.get(id(c)), keys_by_concept.get(id(base))
        if kc in group_keys and kb in group_keys:
            sets.union(kc, kb)

    for members in _solution_read_groups(list(filters) + list(projections)).values():
        keys = [keys_by_concept[id(m)] for m in members if keys_by_concept.get(id(m)) in group_keys]
        for k in keys[1:]:
            sets.union(keys[0], k)

    members_by_root = {}
    for k in group_keys:
        members_by_root.setdefault(sets.find(k), set()).add(k)
    real_roots = [r for r, members in members_by_root.items() if not members <= uncorrelated_agg_keys]
    if len(real_roots) > 1:
        names = []
        for c in concepts_list:
            name = _display_name(c)
            if name not in names:
                names.append(name)
        raise ValueError(
            "lumo: " + ", ".join(names) + " are all referenced in this query, but nothing relates them -- compiling "
            "this as-is would silently produce a Cartesian product (a comma-joined FROM with no connecting "
            "predicate). Add a where(...) condition relating them, e.g. where(ConceptA.some_fk == ConceptB)."
        )


def _display_name(c):
    if _is_kind(c, "ConceptReference"):
        c = _own(c, "concept")
    name = _own(c, "_concept_name")
    return name if name else _alias(c)


def _relationship_call_kwarg_concepts(node):
    found = []

    def visit(n):
        if _is_kind(n, "RelationshipCall"):
            kwargs = _own(_own(n, "rel"), "kwargs") or {}
            found.extend(v for v in kwargs.values() if _is_concept_like(v))

    _walk_row_operands(node, visit)
    return found


def _path_traversals_in(node):
    found = []

    def visit(n):
        traversal = _own(n, "traversal")
        if traversal is not None:
            found.append(traversal)

    from ..expression import walk

    for item in walk(node):
        visit(item)
    return found


def _solution_read_groups(nodes):
    """Decision-variable reads grouped by solution index: by value for numbers and texts, by identity otherwise
    (distinct integer objects with one value must still tie their variables)."""
    groups = {}

    def visit(n):
        if _is_exact(n, "ProblemVariableValuesExpression"):
            sol = _own(n, "sol_index")
            key = sol if isinstance(sol, (int, str)) else ("id", id(sol))
            groups.setdefault(key, []).append(n.left)

    for node in nodes:
        _walk_row_operands(node, visit)
    return groups


# --- writing -------------------------------------------------------------------------------------------------------

def _options_section(filters):
    top = next((f for f in filters if _is_exact(f, "TopExpression")), None)
    if top is None or (_own(top, "grouping") or []):
        return ""
    children = ""
    limit = _own(top, "limit")
    if limit is not None:
        children += const(ast_serializer._limit_text(limit), "limit")
    children += const(escape(str(_own(top, "kind", "top"))), "limit_kind")
    for key in _own(top, "sort_keys") or []:
        expr = _own(key, "expr", key)
        direction = _own(key, "direction", "DESC")
        children += ast_node(NodeKind.CALL, "sort_key_" + escape(direction), "", serialize_node(expr))
    return ast_node(NodeKind.OPTIONS, "", "", children)


def _serialize_projections(projections):
    """The projections' text. A member whose value a rule gives is written as that value, so it is named for the
    member here: its column is called as a stored member's column is, and a stored member that shares its name is
    told apart by its concept's alias as it would be beside another stored member."""
    from .utils import get_projection_columns

    texts = [serialize_node(p) for p in projections]
    members = [_is_kind(p, "PropertyReference") for p in projections]
    if not any(is_member and _own(_own(p, "prop_obj"), "definition") is not None
               for p, is_member in zip(projections, members)):
        return "".join(texts)
    names = get_projection_columns(type("_Projections", (), {"projections": projections}))
    # A name chosen here that repeats an earlier column's takes the first free suffix, as the compiler names a
    # stored member read twice (DuckDB compares names without regard to case).
    taken = {name.lower() for name in names}
    seen = set()
    for i, p in enumerate(projections):
        if not members[i]:
            seen.add(names[i].lower())
            continue
        if _own(_own(p, "prop_obj"), "definition") is not None or names[i] != _own(p, "name"):
            name = names[i]
            if name.lower() in seen:
                name = next(f"{names[i]}_{n}" for n in itertools.count(1) if f"{names[i]}_{n}".lower() not in taken)
                taken.add(name.lower())
            seen.add(name.lower())
            texts[i] = ast_node(NodeKind.NAMED, escape(name), "", texts[i], comma=False)
        else:
            seen.add(names[i].lower())
    return "".join(texts)


def _fanned_member(member):
    """A member of a set operation with a set operation among its filters, fanned out as it is when it runs alone;
    each member's aggregates would be over its own rows only, so those are refused as the runner refuses them."""
    from ..query import _RECOMBINATION_MESSAGE, _build_union_filter_recombination, _contains_aggregate

    fanned = _build_union_filter_recombination(member) if _is_kind(member, "Query") else None
    if fanned is None:
        return member
    if any(_contains_aggregate(p) for p in member.projections):
        raise NotImplementedError(_RECOMBINATION_MESSAGE)
    return fanned


def _serialize_union(query):

    projections = _serialize_projections(query.projections)
    projections = ast_node(NodeKind.PROJECTIONS, "", "", projections) if projections else ""
    # A member with a set operation among its filters stands for the rows that set operation gives over one copy of
    # the member per operand, as the member does when it is run alone; the extension has no form for a set
    # operation standing as a filter.
    members = "".join(serialize_query(_fanned_member(q)) for q in query.queries)
    return ast_node(NodeKind.SET_OPERATION, "", escape(_own(query, "set_op", "UNION")), projections + members)


def _run_rewrites(filters, projections, model):
    """The partition pruning, then the inverse-relationship collapse, on the working lists."""
    from ..optimizer.inverse import optimize_inverse_relationships
    from ..optimizer.partition import optimize_semantic_partitioning

    filters = optimize_semantic_partitioning(filters, projections, model)[0]
    return optimize_inverse_relationships(filters, projections)


def _with_concept_rows(ctes, concepts_list):
    """The query's CTEs, plus the rows of each set-operation concept it reads that no CTE supplies yet."""
    from ..union_query import concept_rows_sql

    added = None
    for item in concepts_list:
        concept = _own(item, "concept") if _is_kind(item, "ConceptReference") else item
        name = _own(concept, "_concept_name")
        if name is None or name in ctes or (added and name in added):
            continue
        sql = concept_rows_sql(concept) if _own(concept, "_cte_source") is not None else None
        if sql is not None:
            added = added or {}
            added[name] = sql
    return {**ctes, **added} if added else ctes


def serialize_query(query):
    """The bracketed AST text of a `Query` (kind 9) or a `UnionQuery` (kind 17)."""
    if _is_kind(query, "UnionQuery"):
        return _serialize_union(query)

    filters = [_replace_entity_creation(f) if _is_kind(f, "EntityCreation") else f for f in query.filters]
    projections = list(query.projections)
    filters, projections = _run_rewrites(filters, projections, query.model)

    all_aggs, grouping, is_rollup, scalar_agg_ids = _analyse_aggregates(filters, projections, query)

    # A rollup's keys are written apart from the projections that show them (rollup(O.buyer.name) beside
    # select(O.buyer.name, ...)): the variables a key navigates to stand in the FROM clause too.
    keyed = projections + [g for g in grouping if not any(g is p for p in projections)] if is_rollup else projections
    vars_set = _collect_vars(filters, keyed)
    # An entity named by key may name another by key (Lease.lookup(asset=Asset.lookup(...), ...)): the inner
    # reference is a variable of the outer one's conditions, whose own conditions are added in turn.
    looked_up = set()
    while True:
        added = _lookup_field_filters(vars_set, looked_up)
        if not added:
            break
        filters = filters + added
        vars_set = _collect_vars(filters, keyed)
    concepts_list = [v for v in vars_set if _is_concept_like(v) or _is_exact(v, "DataFrameWrapper")]
    rpq_bound_concepts = _OrderedVarSet()
    for v in vars_set:
        rpq_bound_concepts.update(_path_endpoints(v))

    _check_from_clause(filters, projections, vars_set, concepts_list, rpq_bound_concepts, all_aggs, query)

    ctes = _with_concept_rows(_own(query, "_graph_ctes") or {}, concepts_list)
    holder = ast_serializer._CURRENT_SCALAR_AGG_IDS
    _prev_scalar_agg_ids = holder.ids
    holder.ids = scalar_agg_ids
    try:
        sections = [
            ast_node(NodeKind.PROJECTIONS, "", "", _serialize_projections(projections)),
            ast_node(NodeKind.FILTERS, "", "", "".join(serialize_node(_apply_presence_semantics(f)) for f in filters)),
            ast_node(NodeKind.GROUPING, "rollup" if is_rollup else "", "",
                     "".join(serialize_node(g) for g in grouping)),
            ast_node(NodeKind.CONCEPTS, "", "", "".join(serialize_node(c) for c in concepts_list)),
            ast_node(NodeKind.CTES, "", "", "".join(const(escape(sql), escape(name)) for name, sql in ctes.items())),
            _options_section(filters),
        ]
    finally:
        holder.ids = _prev_scalar_agg_ids
    return ast_node(NodeKind.QUERY, "", "", "".join(sections))
