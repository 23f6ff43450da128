"""The prepasses that normalise a private copy of a query before it is serialised.

Each pass rewrites the copy that a compile road made with `ast_clone.clone_query` in place and returns None; given a
set-operation query, a pass applies itself to each member. Besides the copy, the passes leave behind what must
outlive one compilation: the CTE-backed concepts of embedded queries (in the model and in lumo's catalog), their
stable aliases, and the model's alias counter.

Node kinds are told apart by their exact class name. Attributes are probed without running any attribute hook:
looking up an unknown name on a concept, a concept reference or a property reference can declare a property or
navigate. The module imports nothing when it loads, because the language modules and the compiler import each other.
"""
import functools
from ..interrupts import reraise_interrupt


# --- shared helpers ------------------------------------------------------------------------------------------------

def _missing():
    """The marker of an absent attribute (a function, so that the module holds no data of its own)."""


def _probe(node, name):
    """The attribute `name` of `node`, or `_missing` when it has none; never runs an attribute hook."""
    from .ast_serializer import _own

    return _own(node, name, _missing)


def _kind(node):
    return type(node).__name__


def _is_union_query(node):
    from ..union_query import UnionQuery

    return isinstance(node, UnionQuery)


def _each_member(prepass):
    """`prepass` applied to each member of a set-operation query, and to any other query directly."""
    @functools.wraps(prepass)
    def run(query):
        if _is_union_query(query):
            for member in query.queries:
                run(member)
            return None
        return prepass(query)

    return run


def _is_case_chain(node):
    from ..query_postprocess import _CaseChain

    return isinstance(node, _CaseChain)


def _is_constant(node):
    return isinstance(node, (int, float, str, bool))


def _grouping_of(query):
    grouping = _probe(query, "grouping")
    return grouping if grouping is not _missing and grouping else []


def _is_rollup(query):
    value = _probe(query, "_is_rollup")
    return value is not _missing and bool(value)


def _add_once(items, node):
    if not any(item is node for item in items):
        items.append(node)


def _flat_args(args):
    """The items of an `args` list, with a list item opened one level."""
    for item in args or []:
        if isinstance(item, list):
            yield from item
        else:
            yield item


def _operands(node):
    """The operand subtrees of an expression node in a fixed order: left, right, expr, exprs, arg, then args."""
    for name in ("left", "right", "expr"):
        value = _probe(node, name)
        if value is not _missing:
            yield value
    exprs = _probe(node, "exprs")
    if exprs is not _missing:
        yield from exprs or []
    arg = _probe(node, "arg")
    if arg is not _missing:
        yield arg
    args = _probe(node, "args")
    if args is not _missing:
        yield from _flat_args(args)


# --- nested-query inlining -----------------------------------------------------------------------------------------

@_each_member
def inline_nested_queries(q):
    """Replace every `Query` used as a filter of `q` by copies of its own filters, in place."""
    from ..query import Query
    from .ast_clone import clone_expression

    inlined_filters = []
    for f in q.filters:
        if isinstance(f, Query) or _kind(f) == "Query":
            inline_nested_queries(f)
            memo = {}
            inlined_filters.extend(clone_expression(g, memo) for g in f.filters)
        else:
            inlined_filters.append(f)
    q.filters = inlined_filters


# --- concept-alias collection --------------------------------------------------------------------------------------

_COLUMN_OF_QUERY = ("QueryColumnReference", "UnionColumnReference")


def collect_concept_aliases(node, out, descend_into_queries=True):
    """Add to `out` the identities of the bare concepts and concept references reachable from `node`.

    An embedded query is entered only through a column read of it (and then into every member of a set
    operation); a query standing as a filter of its own is left to the nested-query inlining.
    """
    from ..expression import walk

    entered = set()

    def stop(item):
        kind = _kind(item)
        if kind in _COLUMN_OF_QUERY:
            if not descend_into_queries:
                return True
            entered.update(id(child) for child in (_probe(item, "query"), _probe(item, "union_query")))
        elif _is_union_query(item) and id(item) in entered:
            entered.update(id(member) for member in item.queries)
        elif kind == "Query":
            return id(item) not in entered
        return False

    for item in walk(node, stop=stop, into_queries=True):
        if _kind(item) in ("Concept", "ConceptReference"):
            out.add(id(item))


def collect_concept_aliases_from_query(query, out, descend_into_queries=True):
    """Add to `out` the concept-alias identities of a query's filters and projections (of every member of a union)."""
    if _is_union_query(query):
        for member in query.queries:
            collect_concept_aliases_from_query(member, out, descend_into_queries)
        collect_concept_aliases(query.projections, out, descend_into_queries)
        return
    collect_concept_aliases(query.filters, out, descend_into_queries)
    collect_concept_aliases(query.projections, out, descend_into_queries)


# --- semijoin rewrite of per-aggregate thresholds ------------------------------------------------------------------

@_each_member
def rewrite_where_only_per_aggregate_filters_as_semijoin(q):
    """Turn a threshold on a per-grouped aggregate into a membership test of its key, in a query that projects only
    per-less aggregates or literals; in place."""
    from ..aggregate_expression import AggregateExpression
    from ..expression import DistinctExpression, Expression
    from ..query import Query
    from ..union_query import UnionQuery

    def is_per_less_aggregate_or_literal(node):
        if node is None or _is_constant(node):
            return True
        inner = _probe(node, "expr")
        if inner is not _missing:
            node = inner
        if node is None or _is_constant(node):
            return True
        if _kind(node) == "Expression" and node.op == "|":
            return is_per_less_aggregate_or_literal(node.left) and is_per_less_aggregate_or_literal(node.right)
        if isinstance(node, DistinctExpression):
            return all(is_per_less_aggregate_or_literal(e) for e in node.exprs)
        return isinstance(node, AggregateExpression) and not node._per

    def all_projections_are_per_less_aggregates_or_literals():
        return all(is_per_less_aggregate_or_literal(p) for p in q.projections)

    if not all_projections_are_per_less_aggregates_or_literals():
        return

    def flatten_conjunction_leaves(node):
        if _kind(node) == "Expression" and node.op == "&":
            return flatten_conjunction_leaves(node.left) + flatten_conjunction_leaves(node.right)
        return [node]

    def _aliases_of(node):
        found = set()
        collect_concept_aliases(node, found)
        return found

    all_leaves = [leaf for f in q.filters for leaf in flatten_conjunction_leaves(f)]
    leaf_alias_pairs = [(leaf, _aliases_of(leaf)) for leaf in all_leaves]

    def find_per_aggregate_threshold(leaf):
        if _kind(leaf) != "Expression":
            return None
        if leaf.op not in (">", "<", ">=", "<=", "!=", "=", "=="):
            return None
        for agg_side, other in ((leaf.left, leaf.right), (leaf.right, leaf.left)):
            if isinstance(agg_side, AggregateExpression) and len(agg_side._per) == 1 \
                    and not isinstance(other, AggregateExpression):
                return agg_side, agg_side._per[0]
        return None

    def sibling_restrictions(leaf, leaf_aliases):
        extras = []
        for other, other_aliases in leaf_alias_pairs:
            if other is leaf or not other_aliases:
                continue
            if not other_aliases & leaf_aliases:
                continue
            if not other_aliases <= leaf_aliases:
                return None
            extras.append(other)
        return extras

    def rewrite_leaf(leaf):
        match = find_per_aggregate_threshold(leaf)
        if match is None:
            return leaf, False
        agg, key = match
        arg_aliases = _aliases_of(agg.arg)
        key_aliases = _aliases_of(key)
        leaf_aliases = _aliases_of(leaf)
        if not (arg_aliases == key_aliases == leaf_aliases):
            return leaf, False
        extras = sibling_restrictions(leaf, leaf_aliases)
        if extras is None:
            return leaf, False
        nested = Query(q.model)
        nested.filters = [leaf] + extras
        nested.projections = [key]
        uq = UnionQuery([nested])
        return Expression(key, "=", uq[0]), True

    new_filters = []
    changed = False
    for f in q.filters:
        new_leaves = []
        any_leaf_changed = False
        for leaf in flatten_conjunction_leaves(f):
            new_leaf, leaf_changed = rewrite_leaf(leaf)
            new_leaves.append(new_leaf)
            any_leaf_changed = any_leaf_changed or leaf_changed
        if not any_leaf_changed:
            new_filters.append(f)
            continue
        rebuilt = new_leaves[0]
        for leaf in new_leaves[1:]:
            rebuilt = Expression(rebuilt, "&", leaf)
        new_filters.append(rebuilt)
        changed = True
    if changed:
        q.filters = new_filters


# --- group-key injection (the to_df road) --------------------------------------------------------------------------

def _has_agg(node):
    """Whether a genuine, collapsing aggregate occurs in `node` (a window function counts only through one inside)."""
    from ..expression import PropertyReference

    if node is None:
        return False
    if _kind(node) == "AggregateExpression":
        return True if node.func else _has_agg(node.arg)
    if _is_case_chain(node):
        return any(_has_agg(arm) for arm in node.arms)
    if isinstance(node, PropertyReference):
        return False
    return any(_has_agg(operand) for operand in _operands(node))


def _is_grouping_exempt(node):
    """Whether a projection stays out of the grouping keys: aggregates, windows, constants and what is built only
    from those."""
    from ..expression import PropertyReference
    from .utils import is_aggregate_or_window_shaped

    if node is None:
        return False
    if _is_constant(node):
        return True
    if _kind(node) == "AggregateExpression" and not node.func:
        # A case arm's constant value under conditions on the row (`where(p.age >= 30).select("old")`) is a value
        # of the row, so the chain holding it is a grouping key.
        if _is_constant(node.arg) and node.__dict__.get("_filters"):
            return False
        return _is_grouping_exempt(node.arg)
    if is_aggregate_or_window_shaped(node):
        return True
    if _is_case_chain(node):
        # A constant default ("young" in `... | "young"`) exempts nothing; an aggregate or window arm does.
        return any(_is_grouping_exempt(arm) and not _is_constant(arm) for arm in node.arms)
    if isinstance(node, PropertyReference):
        return False
    left, right = _probe(node, "left"), _probe(node, "right")
    if left is not _missing and right is not _missing:
        return _is_grouping_exempt(left) and _is_grouping_exempt(right)
    expr = _probe(node, "expr")
    if expr is not _missing:
        return _is_grouping_exempt(expr)
    args = _probe(node, "args")
    if args is not _missing:
        return all(_is_grouping_exempt(a) for a in _flat_args(args))
    return False


def _plain_parts(node, out):
    """The grouping keys inside a projection that mixes plain values with aggregates: its largest aggregate-free,
    non-exempt parts. A node that holds an aggregate can never itself be a GROUP BY key."""
    if node is None or _is_grouping_exempt(node):
        return
    if not _has_agg(node):
        out.append(node)
        return
    if _kind(node) == "AggregateExpression":
        _plain_parts(node.arg, out)
        return
    if _is_case_chain(node):
        for arm in node.arms:
            _plain_parts(arm, out)
        return
    for operand in _operands(node):
        _plain_parts(operand, out)


@_each_member
def auto_inject_group_keys(q):
    """Set the grouping keys of a query that projects genuine aggregates next to plain values, in place."""
    from ..expression import DistinctExpression

    grouping_candidates = []
    for p in q.projections:
        if isinstance(p, DistinctExpression):
            grouping_candidates.extend(p.exprs)
        else:
            grouping_candidates.append(p)
    has_aggregate = False
    non_aggregates = []
    for candidate in grouping_candidates:
        holds_aggregate = _has_agg(candidate)
        has_aggregate = has_aggregate or holds_aggregate
        if _is_grouping_exempt(candidate):
            continue
        if holds_aggregate:
            _plain_parts(candidate, non_aggregates)
        else:
            non_aggregates.append(candidate)
    if not has_aggregate or not non_aggregates:
        return
    if _grouping_of(q):
        return
    q.grouping = non_aggregates


# --- sort-key aggregate materialisation (the to_df road) -----------------------------------------------------------

def _contains_aggregate(node):
    """Whether an aggregate node occurs in `node`; case-chain arms and property references are not entered."""
    from ..expression import PropertyReference, walk

    def stop(item):
        return isinstance(item, PropertyReference) or _is_case_chain(item)

    return any(_kind(item) == "AggregateExpression" for item in walk(node, stop=stop))


def _sort_key_expr(key):
    expr = _probe(key, "expr")
    return key if expr is _missing else expr


def _projected(node, projections):
    """Whether `node` itself is one of the projections, bare or under an alias."""
    from ..expression import AliasedExpression

    return any(p is node or (type(p) is AliasedExpression and p.expr is node) for p in projections)


@_each_member
def materialize_ungrouped_top_sort_key_aggregates(query):
    """Project, under hidden aliases, the aggregates that only an ungrouped top filter sorts by; in place.

    A sort key that is itself projected already groups the answer as its hidden copy would; a second copy would
    only be fetched and thrown away.
    """
    from ..expression import AliasedExpression

    top = None
    for f in query.filters:
        if _kind(f) != "TopExpression":
            continue
        grouping = _probe(f, "grouping")
        if grouping is _missing or not grouping:
            top = f
            break
    if top is None:
        return
    next_idx = len(query.projections)
    for key in top.sort_keys or []:
        sk_expr = _sort_key_expr(key)
        if _contains_aggregate(sk_expr) and not _projected(sk_expr, query.projections):
            query.projections.append(AliasedExpression(sk_expr, "__top_sort_agg_" + str(next_idx)))
            next_idx += 1


# --- stable CTE aliases --------------------------------------------------------------------------------------------

def _canonical_signature(sub_query):
    """A text equal for sub-queries that differ only in generated aliases."""
    from .alias_canon import canonical_signature
    from .ast_serializer_query import serialize_query

    return canonical_signature(sub_query, serialize_query)


def _stable_cte_alias(model, sub_query, namespace="cte"):
    """The alias under which sub-queries of this structure are kept as a CTE-backed concept, or None.

    The first sub-query of a structure claims its own alias; later ones of the same structure get that alias back.
    """
    alias = getattr(sub_query, "alias", None)
    if not isinstance(alias, str):
        return None
    try:
        key = namespace + "\x00" + _canonical_signature(sub_query)
    except Exception:
        reraise_interrupt()
        return None
    state = model.__dict__
    registry = state.get("_cte_alias_registry")
    if registry is None:
        registry = {}
        state["_cte_alias_registry"] = registry
    found = registry.get(key)
    if found is not None:
        return found
    registry[key] = str(alias)
    return registry[key]


# --- CTE-backed concepts of embedded queries -----------------------------------------------------------------------

def _cross_join_refusal():
    return ValueError(
        "an aggregate over an embedded query (e.g. count(<query>)/sum(<query>)) can only be combined with other "
        "projections up to the point where its own CTE would need to be joined against the rest of the SELECT list "
        "-- doing so silently cross-joins and inflates every aggregate in the result. Compute the embedded-query "
        "aggregate in its own separate query, or restructure to avoid selecting it alongside another projection."
    )


def _members_of(sub_query):
    queries = _probe(sub_query, "queries")
    return list(queries) if queries is not _missing and queries is not None else [sub_query]


def _name_member_columns(members):
    """Give column i of every member the result name col_<i>."""
    from ..expression import AliasedExpression

    for member in members:
        named = []
        for i, p in enumerate(member.projections):
            column = "col_" + str(i)
            if isinstance(p, AliasedExpression) and p.alias_name == column:
                named.append(p)
            else:
                named.append(AliasedExpression(p, column))
        member.projections = named


def _build_cte_concept(model, alias, width):
    """Declare and register the CTE-backed concept `alias` with columns col_0 .. col_<width-1>, without DDL.

    The model's dirty flag is put back afterwards, so a query-local concept does not force a full catalog
    re-synchronisation, unless lumo refused the registration: then the model stays dirty and the next compilation
    registers the concept again instead of running without it.
    """
    from ..concept import Concept
    from ..property import Property
    from .catalog_sync import register_cte_concept

    was_dirty = model.changes.schema
    concept = Concept(model, alias, table_name=alias, sync=False)
    concept._is_cte_backed = True
    # A generated alias may hold a blank ("union all_7"), which a declaration placeholder cannot carry.
    declared = alias.replace(" ", "_")
    if declared != alias and declared in model._concepts:
        declared = alias
    new_properties = {}
    for i in range(width):
        column = "col_" + str(i)
        prop = Property(model, "{Concept:" + declared + "} has " + column, column_name=column, short_name=column,
                        sync=False)
        if concept.properties.get(column) is not prop:
            prop.bind_name(concept, column, sync=False)
        new_properties[column] = prop
    registered = register_cte_concept(model, concept, new_properties)
    if registered is not False:
        model.changes.schema_back_to(was_dirty)
    return concept


def _extract_cte(query, sub_query, direct_refs, claimed, sql_first):
    """Turn one embedded query into the CTE-backed concept that stands for it in `query`."""
    model = query.model
    members = _members_of(sub_query)
    _name_member_columns(members)
    stable = _stable_cte_alias(model, sub_query)
    # Two distinct embedded queries of one structure in the same query keep two names: one name is one relation.
    if stable is not None and claimed.get(stable, sub_query) is sub_query:
        sub_query.alias = stable
    claimed[sub_query.alias] = sub_query
    alias = sub_query.alias

    def record_sql():
        if _probe(query, "_graph_ctes") in (_missing, None):
            query._graph_ctes = {}
        query._graph_ctes[alias] = sub_query.to_sql()

    if sql_first:
        record_sql()
    if alias not in model._concepts:
        _build_cte_concept(model, alias, len(members[0].projections) if members else 0)
    if not sql_first:
        record_sql()
    concept = model._concepts[alias]
    for container, key, node in direct_refs:
        if node is not sub_query:
            continue
        if isinstance(key, int):
            container[key] = concept
        else:
            setattr(container, key, concept)


def _plain_rows(sub_query):
    """Whether an embedded query is one column of rows under conditions: no set operation, grouping, aggregate,
    window, rank, top or embedded query of its own (lumo reads a query within an embedded one as a correlated test,
    where a relation of its own is read once)."""
    from ..expression import is_query, walk
    from .utils import is_aggregate_or_window_shaped

    if _kind(sub_query) != "Query" or len(sub_query.projections) != 1 or _grouping_of(sub_query):
        return False
    if _is_rollup(sub_query) or _probe(sub_query, "_graph_ctes") not in (_missing, None, {}):
        return False
    return not any(is_aggregate_or_window_shaped(item) or is_query(item) or _kind(item) in _COLUMN_OF_QUERY
                   for item in walk(sub_query.filters + sub_query.projections))


@_each_member
def extract_union_ctes(query):
    """Turn every query embedded in `query` into a CTE-backed concept whose SQL travels in `_graph_ctes`; in place.

    Refuses an aggregate over an embedded query selected next to other projections that its CTE would cross-join.
    """
    from ..expression import PropertyReference

    unions = []
    direct_refs = []
    unions_in_agg_arg = []
    # Embedded queries met as values in the query's own conditions (outside any aggregate); those read anywhere else.
    in_conditions = set()
    read_elsewhere = set()

    def note(sub_query, container, key, in_agg_arg, direct):
        _add_once(unions, sub_query)
        if in_agg_arg:
            _add_once(unions_in_agg_arg, sub_query)
        if direct and container is not None:
            direct_refs.append((container, key, sub_query))

    def visit(node, container=None, key=None, in_projection=False, in_agg_arg=False, condition=False):
        if node is None:
            return
        kind = _kind(node)
        if kind == "UnionQuery":
            note(node, container, key, in_agg_arg, True)
            for member in node.queries:
                extract_union_ctes(member)
        elif kind == "UnionColumnReference":
            note(node.union_query, container, key, in_agg_arg, False)
        elif kind == "Query":
            note(node, container, key, in_agg_arg, True)
            (in_conditions if condition and container is not None else read_elsewhere).add(id(node))
            extract_union_ctes(node)
        elif kind == "QueryColumnReference":
            note(node.query, container, key, in_agg_arg, False)
            read_elsewhere.add(id(node.query))
        elif isinstance(node, PropertyReference):
            return
        elif kind == "AggregateExpression":
            flag = in_projection and bool(node.func) and not node._per
            visit(node.arg, node, "arg", in_projection, flag)
            # An embedded query in the aggregate's own conditions (exists(...).where(x == u[0])) is one too.
            own_filters = node.__dict__.get("_filters") or []
            for i in range(len(own_filters)):
                visit(own_filters[i], own_filters, i, False, False)
        elif _probe(node, "expr") is not _missing:
            visit(node.expr, node, "expr", in_projection, in_agg_arg, condition)
        elif _probe(node, "exprs") is not _missing:
            exprs = node.exprs
            for i in range(len(exprs or [])):
                visit(exprs[i], exprs, i, in_projection, in_agg_arg, condition)
        elif _probe(node, "arg") is not _missing:
            visit(node.arg, node, "arg", in_projection, in_agg_arg, condition)
        elif _probe(node, "args") is not _missing:
            args = node.args
            for i in range(len(args or [])):
                a = args[i]
                if isinstance(a, list):
                    for j in range(len(a)):
                        visit(a[j], a, j, in_projection, in_agg_arg, condition)
                else:
                    visit(a, args, i, in_projection, in_agg_arg, condition)
        if _probe(node, "left") is not _missing:
            visit(node.left, node, "left", in_projection, in_agg_arg, condition)
        if _probe(node, "right") is not _missing:
            visit(node.right, node, "right", in_projection, in_agg_arg, condition)

    for f in query.filters:
        visit(f, in_projection=False, condition=True)
    for p in query.projections:
        visit(p, in_projection=True)

    # Such a query stays in the statement as lumo's own embedded query, as on the compile road, so that lumo's
    # passes see its rows (a key set read through a navigation skips the entity's table); the others become CTEs.
    unions = [u for u in unions if id(u) in read_elsewhere or id(u) not in in_conditions or not _plain_rows(u)]
    direct_refs = [ref for ref in direct_refs if any(ref[2] is u for u in unions)]

    outer_concept_aliases = set()
    collect_concept_aliases(query.projections, outer_concept_aliases, descend_into_queries=False)
    if (unions_in_agg_arg and len(query.projections) > 1 and not _is_rollup(query)
            and (not _grouping_of(query) or outer_concept_aliases)):
        raise _cross_join_refusal()

    claimed = {}
    for sub_query in unions:
        _extract_cte(query, sub_query, direct_refs, claimed, sql_first=False)


# --- sort and group keys for the post-processing of ranks and top-k ------------------------------------------------

def _append_sort_and_group_keys(query, rank_expr, top_expr):
    """Append the hidden `__sort_key_<n>` and `__group_key_<n>` projections of the rank, else of the top."""
    from ..expression import AliasedExpression

    source = rank_expr if rank_expr is not None else top_expr
    if source is None:
        return
    sort_keys = list(source.sort_keys or [])
    for n, key in enumerate(sort_keys):
        query.projections.append(AliasedExpression(_sort_key_expr(key), "__sort_key_" + str(n)))
    start_group_idx = len(sort_keys)
    for j, expression in enumerate(source.grouping or []):
        query.projections.append(AliasedExpression(expression, "__group_key_" + str(start_group_idx + j)))


@_each_member
def inject_sort_and_group_keys(query):
    """Append hidden projections holding the sort and grouping keys of a rank projection or a top filter."""
    from ..expression import AliasedExpression

    rank_expr = None
    for p in query.projections:
        node = p.expr if isinstance(p, AliasedExpression) else p
        if _kind(node) == "RankExpression":
            rank_expr = node
    top_expr = None
    for f in query.filters:
        if _kind(f) == "TopExpression":
            top_expr = f
    _append_sort_and_group_keys(query, rank_expr, top_expr)


# --- the compile road's post-unification prepass -------------------------------------------------------------------

def _has_agg_local(node):
    """Whether an aggregate- or window-shaped node occurs anywhere in `node`."""
    from ..expression import PropertyReference
    from .utils import is_aggregate_or_window_shaped

    if node is None:
        return False
    if is_aggregate_or_window_shaped(node):
        return True
    if _is_case_chain(node):
        return any(_has_agg_local(arm) for arm in node.arms)
    if isinstance(node, PropertyReference):
        return False
    return any(_has_agg_local(operand) for operand in _operands(node))


def run_unified_prepasses_post_unify(q, is_union_member=False):
    """The compile road's last prepass, in one walk: group keys, the cross-join refusal, CTE-backed concepts for
    embedded set-operation queries and, for a whole query, the hidden sort and group keys."""
    from ..expression import PropertyReference

    if _is_union_query(q):
        for member in q.queries:
            run_unified_prepasses_post_unify(member, is_union_member=True)
        return

    found = {"has_aggregate": False, "rank_expr": None, "top_expr": None}
    unions = []
    direct_refs = []
    unions_in_agg_arg = []

    def visit(node, in_projection=False, container=None, key=None, in_agg_arg=False):
        if node is None:
            return
        kind = _kind(node)
        if kind == "AggregateExpression":
            if in_projection and node.func:
                found["has_aggregate"] = True
        elif kind == "RankExpression":
            if in_projection:
                found["rank_expr"] = node
        elif kind == "TopExpression":
            if not in_projection:
                found["top_expr"] = node
        elif kind == "UnionQuery":
            _add_once(unions, node)
            if in_agg_arg:
                _add_once(unions_in_agg_arg, node)
            if container is not None:
                direct_refs.append((container, key, node))
            for member in node.queries:
                run_unified_prepasses_post_unify(member, is_union_member=True)
        elif kind == "UnionColumnReference":
            _add_once(unions, node.union_query)
            if in_agg_arg:
                _add_once(unions_in_agg_arg, node.union_query)
        elif kind == "_CaseChain":
            arms = node.arms
            for i in range(len(arms)):
                visit(arms[i], in_projection, arms, i, in_agg_arg)
        elif isinstance(node, PropertyReference):
            return

        expr = _probe(node, "expr")
        if expr is not _missing:
            visit(expr, in_projection, node, "expr", in_agg_arg)
        exprs = _probe(node, "exprs")
        if exprs is not _missing:
            for i in range(len(exprs or [])):
                visit(exprs[i], in_projection, exprs, i, in_agg_arg)
        arg = _probe(node, "arg")
        if arg is not _missing:
            if kind == "AggregateExpression":
                agg_arg_flag = in_projection and bool(node.func) and not node._per
            else:
                agg_arg_flag = in_agg_arg
            visit(arg, in_projection, node, "arg", agg_arg_flag)
        if kind == "AggregateExpression":
            own_filters = node.__dict__.get("_filters") or []
            for i in range(len(own_filters)):
                visit(own_filters[i], False, own_filters, i, False)
        args = _probe(node, "args")
        if args is not _missing:
            for i in range(len(args or [])):
                a = args[i]
                if isinstance(a, list):
                    for j in range(len(a)):
                        visit(a[j], in_projection, a, j, in_agg_arg)
                else:
                    visit(a, in_projection, args, i, in_agg_arg)
        left = _probe(node, "left")
        if left is not _missing:
            visit(left, in_projection, node, "left", in_agg_arg)
        right = _probe(node, "right")
        if right is not _missing:
            visit(right, in_projection, node, "right", in_agg_arg)

    for f in q.filters:
        visit(f, False)
    for p in q.projections:
        visit(p, True)

    if found["has_aggregate"]:
        non_aggregates = [p for p in q.projections if not _has_agg_local(p)]
        if non_aggregates and not _grouping_of(q):
            q.grouping = non_aggregates

    if unions_in_agg_arg and len(q.projections) > 1 and not _grouping_of(q) and not _is_rollup(q):
        raise _cross_join_refusal()

    claimed = {}
    for union in unions:
        _extract_cte(q, union, direct_refs, claimed, sql_first=True)

    if is_union_member:
        return
    _append_sort_and_group_keys(q, found["rank_expr"], found["top_expr"])
