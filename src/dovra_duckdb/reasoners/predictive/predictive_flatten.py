"""Relational feature flattening: one root concept as one SELECT with exactly one row per root entity.

The root's own columns stay, its direct parents (many-to-one) are joined in, and its direct children (one-to-many),
at depth 2 also its grandchildren, are rolled up into counts, numeric statistics, Boolean rates and category
shares. With a cutoff column every child statistic is computed as of each root row's cutoff time, through one
range join per child, optionally over trailing windows. The text is plain SQL over the physical
tables; every identifier goes through `quote_identifier` and every data value through `_sql_string_literal`.
"""
import contextvars
import warnings

from ... import types as dovra_types
from ...compiler.utils import get_pk_column
from ...concept_helpers import is_system_output
from ...loader_helpers import quote_identifier, sql_string_literal
from ...relationship import JoinTable
from ...interrupts import reraise_interrupt

_NUMERIC_TYPES = (dovra_types.Integer, dovra_types.Float)
_DATETIME_TYPES = (dovra_types.Date, dovra_types.DateTime)
_NUMERIC_LIST_ELEMENT_PREFIXES = ("DOUBLE", "FLOAT", "REAL", "DECIMAL", "HUGEINT", "BIGINT", "INTEGER", "SMALLINT",
                                  "TINYINT", "UBIGINT", "UINTEGER", "USMALLINT", "UTINYINT")
_MAX_MULTI_CATEGORICAL_VALUES = 20
_BOOLEAN_STRING_PAIRS = (("t", "f"), ("true", "false"), ("yes", "no"), ("y", "n"))
_PREDICTION_COMPANION_PREFIXES = ("GNNPredictions_", "TabICLPredictions_")
_NEAR_CONSTANT_SHARE_THRESHOLD = 0.995
_DATE_PARTS = ("year", "month", "dow")

_DEPTH_MESSAGE = ("predictive_flatten only supports max_depth=1 (direct parents + direct children) or max_depth=2 "
                  "(also grandchildren, numeric rollup only) today; deeper multi-hop rollups are future work, not "
                  "yet implemented.")
_DEPTH_CUTOFF_MESSAGE = ("predictive_flatten does not yet support max_depth=2 together with cutoff_col -- "
                         "cutoff-aware grandchild rollup is future work, not yet implemented.")


class FlattenError(Exception):
    """A concept whose schema cannot be flattened into one table safely."""


# -- column typing and emission --------------------------------------------------------------------------------------

# What one build has already asked of the data, so that no column is scanned twice for the same answer while one
# SELECT is being written.
_build_answers = contextvars.ContextVar("flatten_build_answers", default=None)


def _once(key, compute):
    answers = _build_answers.get()
    if answers is None:
        return compute()
    if key not in answers:
        answers[key] = compute()
    return answers[key]


_sql_string_literal = sql_string_literal


def _column_sql_types(model, table_name):
    def describe():
        rows = model.con.execute("DESCRIBE " + quote_identifier(table_name) + ";").fetchall()
        return {row[0]: row[1] for row in rows}

    return _once(("types", table_name), describe)


def _list_element_is_numeric(sql_type):
    if not sql_type.endswith("[]"):
        return None
    element = sql_type[:-2].upper()
    return element.startswith(_NUMERIC_LIST_ELEMENT_PREFIXES)


def _is_multi_categorical_sql_type(sql_type):
    return _list_element_is_numeric(sql_type) is False


def _is_embedding_sql_type(sql_type):
    return _list_element_is_numeric(sql_type) is True


def _multi_categorical_top_values(model, table_name, column_name):
    return _once(("multi", table_name, column_name),
                 lambda: _read_multi_categorical_top_values(model, table_name, column_name))


def _read_multi_categorical_top_values(model, table_name, column_name):
    rows = model.con.execute(
        "SELECT v FROM " + quote_identifier(table_name) + ", unnest(" + quote_identifier(column_name)
        + ") AS u(v) GROUP BY v ORDER BY COUNT(*) DESC LIMIT " + str(_MAX_MULTI_CATEGORICAL_VALUES) + ";").fetchall()
    return [row[0] for row in rows]


def _boolean_true_value_for_string_column(model, table_name, column_name, sql_type):
    """The true word of the first word pair that holds every value of the column (case and spaces aside), else
    None; one scan of the column."""
    if sql_type.upper() != "VARCHAR":
        return None

    def scan():
        word = "lower(trim(" + quote_identifier(column_name) + "))"
        # Most text columns show more than two words within their first rows: no full scan for them.
        sample = model.con.execute("SELECT COUNT(DISTINCT " + word + ") FROM (SELECT " + quote_identifier(column_name)
                                   + " FROM " + quote_identifier(table_name) + " WHERE "
                                   + quote_identifier(column_name) + " IS NOT NULL LIMIT 4096);").fetchone()[0]
        if sample > 2:
            return None
        tests = ["bool_and(" + word + " IN (" + _sql_string_literal(t) + ", " + _sql_string_literal(f) + "))"
                 for t, f in _BOOLEAN_STRING_PAIRS]
        row = model.con.execute("SELECT COUNT(" + quote_identifier(column_name) + "), " + ", ".join(tests)
                                + " FROM " + quote_identifier(table_name) + " WHERE "
                                + quote_identifier(column_name) + " IS NOT NULL;").fetchone()
        if not row[0]:
            return None
        for (true_word, _), holds in zip(_BOOLEAN_STRING_PAIRS, row[1:]):
            if holds:
                return true_word
        return None

    return _once(("boolean", table_name, column_name), scan)


def _emit_column_sql(model, table_name, sql_alias, col, out_prefix, sql_type):
    q_alias = quote_identifier(sql_alias)
    q_col = quote_identifier(col)
    out_name = out_prefix + col if out_prefix else col
    if _is_multi_categorical_sql_type(sql_type):
        return ["list_contains(" + q_alias + "." + q_col + ", " + _sql_string_literal(value) + ")::INTEGER AS "
                + quote_identifier(out_name + "_is_" + str(value))
                for value in _multi_categorical_top_values(model, table_name, col)]
    if _is_embedding_sql_type(sql_type):
        warnings.warn("predictive_flatten: column '" + col + "' on '" + table_name + "' is an embedding ("
                      + sql_type + ") -- pruned from TabICL's feature set (no dimensionality-reduction support yet).",
                      stacklevel=3)
        return []
    return [q_alias + "." + q_col + " AS " + quote_identifier(out_name)]


# -- parent and child edges ------------------------------------------------------------------------------------------

def _fk_lives_on_declaring_concept(prop):
    return getattr(prop, "fk_on_source", True)


def _is_plain_fk(prop):
    flag = getattr(prop, "is_concept_to_concept", False)
    if not flag:
        return flag
    return not isinstance(prop.mapped_to, JoinTable)


def _fk_column_name(prop):
    mapped = getattr(prop, "mapped_to", None)
    return mapped.column_name if mapped is not None else prop.column_name


def _is_prediction_companion_concept(concept):
    return concept._concept_name.startswith(_PREDICTION_COMPANION_PREFIXES)


def _is_system_output_concept(concept):
    """Prediction companions, and every other concept the system made for its own output (explanations, a
    solver's variables and constraints): they hold keys of the user's concepts, but echo what was computed from
    them (an explanation's context rows carry the labels), so they are never features. A user who wants one reads
    its table through a concept of their own."""
    return _is_prediction_companion_concept(concept) or is_system_output(concept)


def _target_concept(model, prop):
    target = model._concepts.get(prop.target_concept_name)
    if target is None or _is_system_output_concept(target):
        return None
    return target


def _other_concepts(model, root_concept):
    for _, other in model._concepts.items():
        if other is root_concept or _is_system_output_concept(other):
            continue
        yield other


def _parent_edges(model, root_concept):
    candidates = []
    for name, prop in root_concept.properties.items():
        if _is_plain_fk(prop) and _fk_lives_on_declaring_concept(prop):
            target = _target_concept(model, prop)
            if target is not None:
                candidates.append((target, _fk_column_name(prop), name, prop))
    for other in _other_concepts(model, root_concept):
        for name, prop in other.properties.items():
            if (_is_plain_fk(prop) and not _fk_lives_on_declaring_concept(prop)
                    and prop.target_concept_name == root_concept._concept_name):
                candidates.append((other, _fk_column_name(prop), name, prop))
    return _dedupe_edges(candidates)


def _child_edges(model, root_concept):
    candidates = []
    for other in _other_concepts(model, root_concept):
        for name, prop in other.properties.items():
            if (_is_plain_fk(prop) and _fk_lives_on_declaring_concept(prop)
                    and prop.target_concept_name == root_concept._concept_name):
                candidates.append((other, _fk_column_name(prop), name, prop))
    for name, prop in root_concept.properties.items():
        if _is_plain_fk(prop) and not _fk_lives_on_declaring_concept(prop):
            target = _target_concept(model, prop)
            if target is not None:
                candidates.append((target, _fk_column_name(prop), name, prop))
    return _dedupe_edges(candidates)


def _dedupe_edges(edges):
    seen = set()
    kept = []
    for concept, column, via, member in edges:
        if id(member) in seen:
            continue
        seen.add(id(member))
        kept.append((concept, column, via))
    counts = {}
    out = []
    for concept, column, via in kept:
        count = counts.get(via, 0)
        out.append((concept, column, via if count == 0 else via + "_" + str(count + 1)))
        counts[via] = count + 1
    return out


def _has_many_to_many(concept):
    return any(isinstance(prop.mapped_to, JoinTable) for prop in concept.properties.values())


def _targeted_by_many_to_many(model, concept):
    for _, other in model._concepts.items():
        if other is concept:
            continue
        for prop in other.properties.values():
            if (isinstance(prop.mapped_to, JoinTable)
                    and getattr(prop, "target_concept_name", None) == concept._concept_name):
                return True
    return False


# -- child rollup feature selection ----------------------------------------------------------------------------------

def _own_scalar_properties(concept):
    return [(name, prop) for name, prop in concept.properties.items()
            if not getattr(prop, "is_concept_to_concept", False)]


def _numeric_agg_properties(concept):
    pk = get_pk_column(concept)
    return [(name, prop) for name, prop in _own_scalar_properties(concept)
            if prop.target_type in _NUMERIC_TYPES and prop.column_name != pk]


def _rate_agg_properties(model, concept):
    pk = get_pk_column(concept)
    types = _column_sql_types(model, concept.table_name)
    out = []
    for name, prop in _own_scalar_properties(concept):
        col = prop.column_name
        if col == pk:
            continue
        if prop.target_type is dovra_types.Boolean:
            out.append((name, prop, None))
            continue
        if prop.target_type is not None and prop.target_type is not dovra_types.String:
            continue
        true_word = _boolean_true_value_for_string_column(model, concept.table_name, col, types.get(col, ""))
        if true_word:
            out.append((name, prop, true_word))
    return out


def _check_count_option(name, value, minimum):
    """A count option goes into SQL text: only a plain integer of the allowed range is taken."""
    if value is None:
        return
    if isinstance(value, bool) or not isinstance(value, int) or value < minimum:
        bound = "a positive" if minimum > 0 else "a non-negative"
        raise ValueError(f"predictive_flatten: {name} must be None or {bound} integer, got {value!r}.")


def _categorical_agg_properties(model, concept, categorical_topk, min_category_share):
    if categorical_topk is None:
        return []
    _check_count_option("categorical_topk", categorical_topk, 1)
    pk = get_pk_column(concept)
    types = _column_sql_types(model, concept.table_name)
    rate_names = {entry[0] for entry in _rate_agg_properties(model, concept)}
    out = []
    for name, prop in _own_scalar_properties(concept):
        col = prop.column_name
        if col == pk or name in rate_names:
            continue
        if prop.target_type is not None and prop.target_type is not dovra_types.String:
            continue
        if types.get(col, "").upper() != "VARCHAR":
            continue
        shares = _top_category_shares(model, concept.table_name, col, categorical_topk, min_category_share)
        if shares:
            out.append((name, prop, shares))
    return out


def _top_category_shares(model, table_name, column_name, k, min_category_share):
    return _once(("shares", table_name, column_name, k, min_category_share),
                 lambda: _read_top_category_shares(model, table_name, column_name, k, min_category_share))


def _read_top_category_shares(model, table_name, column_name, k, min_category_share):
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(column_name)
    # One scan: the groups' counts and, over all of them, the number of non-NULL values. Ties on the count are
    # broken by the value, so the outer SELECT and the rollup always pick the same values.
    rows = model.con.execute("SELECT " + q_col + ", COUNT(*), SUM(COUNT(*)) OVER () FROM " + q_table + " WHERE "
                             + q_col + " IS NOT NULL GROUP BY " + q_col + " ORDER BY COUNT(*) DESC, " + q_col
                             + " LIMIT " + str(int(k)) + ";").fetchall()
    kept = [(value, count / total) for value, count, total in rows if count / total >= min_category_share]
    return kept if len(kept) >= k else []


def _column_variability_and_coverage(model, table_name, col):
    q_table = quote_identifier(table_name)
    q_col = quote_identifier(col)
    total, not_null, top_count, ndistinct = model.con.execute(
        "\n        SELECT COUNT(*),\n"
        "               COUNT(" + q_col + "),\n"
        "               COALESCE((SELECT COUNT(*) FROM " + q_table + " WHERE " + q_col + " IS NOT NULL\n"
        "                         GROUP BY " + q_col + " ORDER BY COUNT(*) DESC LIMIT 1), 0),\n"
        "               COUNT(DISTINCT " + q_col + ")\n"
        "        FROM " + q_table + ";\n        ").fetchone()
    if total == 0 or not_null == 0:
        return True, 0.0
    coverage = not_null / total
    near_constant = ndistinct <= 1 or top_count / not_null > _NEAR_CONSTANT_SHARE_THRESHOLD
    return near_constant, coverage


def _budgeted_child_agg_properties(model, child_concept, max_columns):
    _check_count_option("max_columns", max_columns, 0)
    numeric = _numeric_agg_properties(child_concept)
    rate = _rate_agg_properties(model, child_concept)
    if max_columns is None or len(numeric) + len(rate) <= max_columns:
        return numeric, rate
    pool = [("numeric", entry) for entry in numeric] + [("rate", entry) for entry in rate]
    scored = []
    for position, (kind, entry) in enumerate(pool):
        near_constant, coverage = _column_variability_and_coverage(model, child_concept.table_name,
                                                                   entry[1].column_name)
        scored.append((position, kind, entry, near_constant, coverage))
    survivors = [s for s in scored if not s[3]] or scored
    ranked = sorted(survivors, key=lambda s: (-s[4], s[0]))[:max_columns]
    kept = {s[0] for s in ranked}
    positions = list(range(len(pool)))
    kept_numeric = [pool[p][1] for p in positions if p in kept and pool[p][0] == "numeric"]
    kept_rate = [pool[p][1] for p in positions if p in kept and pool[p][0] == "rate"]
    return kept_numeric, kept_rate


def _rate_bool_expr_sql(q_col, true_value):
    if true_value is None:
        return "(" + q_col + ")::INTEGER"
    return "(lower(trim(" + q_col + ")) = " + _sql_string_literal(true_value) + ")::INTEGER"


def _category_share_expr_sql(q_col, value):
    return "(" + q_col + " = " + _sql_string_literal(value) + ")::INTEGER"


# -- child rollup SQL ------------------------------------------------------------------------------------------------

def _child_own_items(model, child_concept, prefix, numeric_props, rate_props, categorical_topk, min_category_share,
                     column_ref):
    items = []
    for _, prop in numeric_props:
        q_col = column_ref(prop.column_name)
        for stat in ("MIN", "MAX", "AVG", "SUM"):
            items.append(stat + "(" + q_col + ") AS "
                         + quote_identifier(prefix + "_" + prop.column_name + "_" + stat.lower()))
    for _, prop, true_value in rate_props:
        items.append("AVG(" + _rate_bool_expr_sql(column_ref(prop.column_name), true_value) + ") AS "
                     + quote_identifier(prefix + "_" + prop.column_name + "_rate"))
    for _, prop, shares in _categorical_agg_properties(model, child_concept, categorical_topk, min_category_share):
        q_col = column_ref(prop.column_name)
        for value, _ in shares:
            items.append("AVG(" + _category_share_expr_sql(q_col, value) + ") AS "
                         + quote_identifier(prefix + "_" + prop.column_name + "_share_" + str(value)))
    return items


def _child_aggregate_sql(model, child_concept, fk_column_name, prefix, max_columns=None, categorical_topk=None,
                         min_category_share=0.01):
    q_child_table = quote_identifier(child_concept.table_name)
    q_fk_col = quote_identifier(fk_column_name)
    numeric_props, rate_props = _budgeted_child_agg_properties(model, child_concept, max_columns)
    items = [q_fk_col + ' AS "join_key"', "COUNT(*) AS " + quote_identifier(prefix + "_count")]
    items += _child_own_items(model, child_concept, prefix, numeric_props, rate_props, categorical_topk,
                              min_category_share, quote_identifier)
    return "SELECT " + ", ".join(items) + " FROM " + q_child_table + " GROUP BY " + q_fk_col


def _grandchild_numeric_aggregate_sql(model, grandchild_concept, fk_column_name, prefix, numeric_props):
    q_table = quote_identifier(grandchild_concept.table_name)
    q_fk_col = quote_identifier(fk_column_name)
    items = [q_fk_col + ' AS "join_key"', "COUNT(*) AS " + quote_identifier(prefix + "_count")]
    for _, prop in numeric_props:
        q_col = quote_identifier(prop.column_name)
        for stat in ("MIN", "MAX", "SUM"):
            items.append(stat + "(" + q_col + ") AS "
                         + quote_identifier(prefix + "_" + prop.column_name + "_" + stat.lower()))
        items.append("COUNT(" + q_col + ") AS " + quote_identifier(prefix + "_" + prop.column_name + "_navg"))
    return "SELECT " + ", ".join(items) + " FROM " + q_table + " GROUP BY " + q_fk_col


def _grandchild_rollup_metadata(model, child_concept, max_columns=None):
    meta = []
    for grandchild, gc_fk_col, gc_via in _child_edges(model, child_concept):
        numeric, _ = _budgeted_child_agg_properties(model, grandchild, max_columns)
        meta.append((gc_via, gc_fk_col, grandchild, numeric))
    return meta


_COMBINERS = (("min", "MIN"), ("max", "MAX"), ("sum", "SUM"), ("navg", "SUM"))


def _child_aggregate_sql_with_grandchildren(model, child_concept, fk_column_name, prefix, grandchild_meta,
                                            max_columns=None, categorical_topk=None, min_category_share=0.01):
    q_child_table = quote_identifier(child_concept.table_name)
    q_fk_col = quote_identifier(fk_column_name)
    q_child_pk = quote_identifier(get_pk_column(child_concept))
    from_text = q_child_table + " AS __depth2_child"
    nested_cols = []
    for i, (gc_via, gc_fk_col, grandchild, numeric) in enumerate(grandchild_meta):
        gc_prefix = prefix + "_" + gc_via
        sub = _grandchild_numeric_aggregate_sql(model, grandchild, gc_fk_col, gc_prefix, numeric)
        q_gc_alias = quote_identifier("__depth2_gc_" + str(i))
        from_text += (" LEFT JOIN (" + sub + ") AS " + q_gc_alias + " ON __depth2_child." + q_child_pk + " = "
                      + q_gc_alias + '."join_key"')
        nested_cols.append((gc_prefix + "_count", "SUM", q_gc_alias))
        for _, prop in numeric:
            for suffix, combiner in _COMBINERS:
                nested_cols.append((gc_prefix + "_" + prop.column_name + "_" + suffix, combiner, q_gc_alias))
    numeric_props, rate_props = _budgeted_child_agg_properties(model, child_concept, max_columns)
    items = ["__depth2_child." + q_fk_col + ' AS "join_key"', "COUNT(*) AS " + quote_identifier(prefix + "_count")]
    items += _child_own_items(model, child_concept, prefix, numeric_props, rate_props, categorical_topk,
                              min_category_share, lambda col: "__depth2_child." + quote_identifier(col))
    for out_col, combiner, q_gc_alias in nested_cols:
        q_out = quote_identifier(out_col)
        source = q_gc_alias + "." + q_out
        if combiner == "SUM":
            items.append("SUM(COALESCE(" + source + ", 0)) AS " + q_out)
        else:
            items.append(combiner + "(" + source + ") AS " + q_out)
    return "SELECT " + ", ".join(items) + " FROM " + from_text + " GROUP BY __depth2_child." + q_fk_col


# -- support check ---------------------------------------------------------------------------------------------------

def _is_date_property(prop):
    return prop is not None and prop.target_type in _DATETIME_TYPES


def _window_duration_reason(model, window):
    try:
        value = model.con.execute("SELECT INTERVAL " + _sql_string_literal(window) + " > INTERVAL "
                                  + _sql_string_literal("0 seconds") + ";").fetchone()[0]
    except Exception:
        reraise_interrupt()
        return "windows entry " + repr(window) + " could not be parsed as a duration (e.g. '30 days')."
    if value is True:
        return None
    return ("windows entry " + repr(window) + " must be a positive duration (e.g. '30 days') -- zero or negative "
            "durations are not supported.")


def _child_time_column_reason(child_concept, via_name, child_time_cols):
    override = (child_time_cols or {}).get(child_concept._concept_name)
    name = child_concept._concept_name
    if override is not None:
        if not _is_date_property(child_concept.properties.get(override)):
            return ("child_time_cols override " + repr(override) + " for " + name
                    + " is not a Date/DateTime property on that concept.")
        return None
    candidates = [n for n, prop in _own_scalar_properties(child_concept) if prop.target_type in _DATETIME_TYPES]
    if len(candidates) == 1:
        return None
    if not candidates:
        return (name + " (a child via " + str(via_name) + ") has no Date/DateTime column for cutoff-aware rollup -- "
                "pass child_time_cols={...} to name one, or omit cutoff_col.")
    return (name + " (a child via " + str(via_name) + ") has " + str(len(candidates)) + " Date/DateTime columns "
            + str(candidates) + " -- ambiguous for cutoff-aware rollup; pass child_time_cols={" + repr(name)
            + ": '<name>'} to disambiguate.")


def _resolve_child_time_column(child_concept, child_time_cols):
    override = (child_time_cols or {}).get(child_concept._concept_name)
    if override is not None:
        return child_concept.properties[override].column_name
    for _, prop in _own_scalar_properties(child_concept):
        if prop.target_type in _DATETIME_TYPES:
            return prop.column_name
    return None


def check_flatten_supported(model, root_concept, max_depth=1, cutoff_col=None, child_time_cols=None, windows=None):
    """Every reason why `root_concept` cannot be flattened into one row per entity; empty when it can."""
    if max_depth not in (1, 2):
        raise NotImplementedError(_DEPTH_MESSAGE)
    if max_depth == 2 and cutoff_col is not None:
        raise NotImplementedError(_DEPTH_CUTOFF_MESSAGE)
    reasons = []
    root_name = root_concept._concept_name
    if len(root_concept.identify_by) > 1:
        reasons.append(root_name + " has a composite primary key (" + str(list(root_concept.identify_by.keys()))
                       + ") -- flattening only supports a single-column PK.")
    if _has_many_to_many(root_concept):
        reasons.append(root_name + " itself has a many-to-many (JoinTable) relationship -- flattening only supports "
                       "1:N/N:1 schemas.")
    if _targeted_by_many_to_many(model, root_concept):
        reasons.append(root_name + " is the target of a many-to-many (JoinTable) relationship declared on another "
                       "concept -- flattening only supports 1:N/N:1 schemas.")
    for parent, _, via in _parent_edges(model, root_concept):
        if parent is root_concept:
            reasons.append(root_name + "." + str(via) + " is a self-referential FK (parent side).")
    child_edges = _child_edges(model, root_concept)
    for child, _, via in child_edges:
        if child is root_concept:
            reasons.append(root_name + "." + str(via) + " is a self-referential FK (child side).")
        elif _has_many_to_many(child):
            reasons.append(child._concept_name + " (a child of " + root_name + " via " + str(via)
                           + ") has a many-to-many (JoinTable) relationship -- flattening only supports 1:N/N:1 "
                           "schemas.")
    if max_depth == 2:
        for child, _, child_via in child_edges:
            grandchild_edges = _child_edges(model, child)
            if not grandchild_edges:
                continue
            child_name = child._concept_name
            if len(child.identify_by) > 1:
                reasons.append(child_name + " (a child of " + root_name + " via " + str(child_via)
                               + ") has a composite primary key -- depth-2 rollup requires a single-column PK on "
                               "the child.")
                continue
            for grandchild, _, gc_via in grandchild_edges:
                if grandchild is child:
                    reasons.append(child_name + "." + str(gc_via) + " is a self-referential FK (grandchild side, via "
                                   + root_name + "." + str(child_via) + ").")
                elif grandchild is root_concept:
                    reasons.append(child_name + "." + str(gc_via) + " (a grandchild edge of " + root_name + " via "
                                   + str(child_via) + ") points back to " + root_name + " itself -- a depth-2 "
                                   "rollup cycle back to root is not supported.")
                elif _has_many_to_many(grandchild):
                    reasons.append(grandchild._concept_name + " (a grandchild of " + root_name + " via "
                                   + str(child_via) + "." + str(gc_via) + ") has a many-to-many (JoinTable) "
                                   "relationship -- flattening only supports 1:N/N:1 schemas.")
    if cutoff_col is not None:
        if not _is_date_property(root_concept.properties.get(cutoff_col)):
            reasons.append("cutoff_col=" + repr(cutoff_col) + " is not a Date/DateTime property on " + root_name
                           + ".")
        for child, _, via in child_edges:
            reason = _child_time_column_reason(child, via, child_time_cols)
            if reason:
                reasons.append(reason)
    if windows:
        if cutoff_col is None:
            reasons.append("windows requires cutoff_col to also be set -- a lookback window is measured from the "
                           "cutoff, and has no effect without one.")
        for window in windows:
            reason = _window_duration_reason(model, window)
            if reason:
                reasons.append(reason)
    return reasons


# -- point-in-time rollups -------------------------------------------------------------------------------------------

def _cutoff_rollup_sql(model, child_concept, fk_column_name, time_column_name, prefix, numeric_props, rate_props,
                       categorical_props, q_root_table, q_root_pk, q_cutoff_col, windows):
    """One range join of the root's rows with their children at or before each row's cutoff, grouped per root key.

    A child row counts when its time is at or before the cutoff; a window keeps the rows strictly after the cutoff
    minus the window. Comparisons with a NULL cutoff or a NULL child time are never true, so a root row without a
    cutoff sees no child at all, whatever plan DuckDB picks. Window statistics are summed directly over the rows in
    the window, never as differences of running totals, so no large old value can swallow recent small ones."""
    q_fk = '"__c".' + quote_identifier(fk_column_name)
    q_time = '"__c".' + quote_identifier(time_column_name)
    q_cutoff = '"__r".' + q_cutoff_col
    filters = [("", None)]
    for window in windows or ():
        filters.append(("_last_" + _window_label(window),
                        q_time + " > " + q_cutoff + " - INTERVAL " + _sql_string_literal(window)))
    items = ['"__r".' + q_root_pk + ' AS "join_key"']
    for suffix, condition in filters:
        def agg(func, expr, name, condition=condition):
            where = "" if condition is None else " FILTER (WHERE " + condition + ")"
            items.append(func + "(" + expr + ")" + where + " AS " + quote_identifier(name))

        agg("COUNT", "*", prefix + "_count" + suffix)
        for _, prop in numeric_props:
            q_col = '"__c".' + quote_identifier(prop.column_name)
            base = prefix + "_" + prop.column_name
            agg("SUM", q_col, base + "_sum" + suffix)
            if condition is None:
                agg("COUNT", q_col, base + "_navg")
                agg("MIN", q_col, base + "_min")
                agg("MAX", q_col, base + "_max")
        for _, prop, true_value in rate_props:
            expr = _rate_bool_expr_sql('"__c".' + quote_identifier(prop.column_name), true_value)
            agg("SUM", expr, prefix + "_" + prop.column_name + "_rate_sum" + suffix)
        for _, prop, shares in categorical_props:
            q_col = '"__c".' + quote_identifier(prop.column_name)
            for value, _ in shares:
                agg("SUM", _category_share_expr_sql(q_col, value),
                    prefix + "_" + prop.column_name + "_share_" + str(value) + "_sum" + suffix)
    return ("SELECT " + ", ".join(items) + " FROM " + q_root_table + ' AS "__r" JOIN '
            + quote_identifier(child_concept.table_name) + ' AS "__c" ON ' + q_fk + ' = "__r".' + q_root_pk
            + " AND " + q_time + " <= " + q_cutoff + ' GROUP BY "__r".' + q_root_pk)


def _window_label(window):
    return "".join(ch for ch in window if ch.isalnum())


def _ratio(count_expr, sum_expr, name):
    return ("CASE WHEN " + count_expr + " > 0 THEN " + sum_expr + " / " + count_expr + " ELSE NULL END AS "
            + quote_identifier(name))


def _cutoff_child_block(model, child, fk_col, via, numeric, rate, categorical, count_col, q_root_alias, q_root_table,
                        q_root_pk, q_cutoff_col, child_time_cols, windows, select_cols, join_clauses):
    prefix = via
    time_col = _resolve_child_time_column(child, child_time_cols)
    rollup_sql = _cutoff_rollup_sql(model, child, fk_col, time_col, prefix, numeric, rate, categorical, q_root_table,
                                    q_root_pk, q_cutoff_col, windows)
    a = quote_identifier("agg_" + via)
    join_clauses.append("LEFT JOIN (" + rollup_sql + ") AS " + a + " ON " + q_root_alias + "." + q_root_pk + " = " + a
                        + '."join_key"')
    select_cols.append("COALESCE(" + a + "." + count_col + ", 0) AS " + count_col)

    def passthrough(name):
        q = quote_identifier(name)
        return a + "." + q + " AS " + q

    for _, prop in numeric:
        base = prefix + "_" + prop.column_name
        select_cols += [passthrough(base + "_sum"), passthrough(base + "_min"), passthrough(base + "_max")]
        select_cols.append(_ratio(a + "." + quote_identifier(base + "_navg"), a + "." + quote_identifier(base + "_sum"),
                                  base + "_avg"))
    for _, prop, _ in rate:
        base = prefix + "_" + prop.column_name
        select_cols.append(_ratio(a + "." + count_col, a + "." + quote_identifier(base + "_rate_sum"), base + "_rate"))
    for _, prop, shares in categorical:
        for value, _ in shares:
            base = prefix + "_" + prop.column_name + "_share_" + str(value)
            select_cols.append(_ratio(a + "." + count_col, a + "." + quote_identifier(base + "_sum"), base))
    for window in windows or ():
        label = _window_label(window)

        def windowed(name, label=label):
            return "COALESCE(" + a + "." + quote_identifier(name + "_last_" + label) + ", 0)"

        w_count = windowed(prefix + "_count")
        select_cols.append(w_count + " AS " + quote_identifier(prefix + "_count_last_" + label))
        for _, prop in numeric:
            base = prefix + "_" + prop.column_name
            w_sum = windowed(base + "_sum")
            select_cols.append(w_sum + " AS " + quote_identifier(base + "_sum_last_" + label))
            select_cols.append(_ratio(w_count, w_sum, base + "_avg_last_" + label))
        for _, prop, _ in rate:
            base = prefix + "_" + prop.column_name
            select_cols.append(_ratio(w_count, windowed(base + "_rate_sum"), base + "_rate_last_" + label))
        for _, prop, shares in categorical:
            for value, _ in shares:
                base = prefix + "_" + prop.column_name + "_share_" + str(value)
                select_cols.append(_ratio(w_count, windowed(base + "_sum"), base + "_last_" + label))


# -- the flattened SELECT and its view -------------------------------------------------------------------------------

def _date_items(q_alias, column_name, out_base):
    return ["EXTRACT(" + part + " FROM " + q_alias + "." + quote_identifier(column_name) + ") AS "
            + quote_identifier(out_base + "_" + part) for part in _DATE_PARTS]


def build_flatten_sql(model, root_concept, max_depth=1, max_columns=None, categorical_topk=None,
                      min_category_share=0.01, cutoff_col=None, child_time_cols=None, windows=None):
    """The SELECT with one row per row of the root's table, carrying its own, its parents' and its children's
    features."""
    token = _build_answers.set({})
    try:
        return _build_flatten_sql(model, root_concept, max_depth, max_columns, categorical_topk, min_category_share,
                                  cutoff_col, child_time_cols, windows)
    finally:
        _build_answers.reset(token)


def _build_flatten_sql(model, root_concept, max_depth, max_columns, categorical_topk, min_category_share,
                       cutoff_col, child_time_cols, windows):
    reasons = check_flatten_supported(model, root_concept, max_depth=max_depth, cutoff_col=cutoff_col,
                                      child_time_cols=child_time_cols, windows=windows)
    if reasons:
        raise FlattenError("; ".join(reasons))
    _check_count_option("max_columns", max_columns, 0)
    _check_count_option("categorical_topk", categorical_topk, 1)
    q_root_alias = quote_identifier("root")
    q_root_table = quote_identifier(root_concept.table_name)
    root_pk = get_pk_column(root_concept)
    q_root_pk = quote_identifier(root_pk)
    select_cols = [q_root_alias + "." + q_root_pk + " AS " + q_root_pk]
    join_clauses = []

    root_types = _column_sql_types(model, root_concept.table_name)
    for _, prop in _own_scalar_properties(root_concept):
        col = prop.column_name
        if col == root_pk:
            continue
        if prop.target_type in _DATETIME_TYPES:
            select_cols += _date_items(q_root_alias, col, col)
        else:
            select_cols += _emit_column_sql(model, root_concept.table_name, "root", col, "",
                                            root_types.get(col, ""))

    for parent, fk_col, via in _parent_edges(model, root_concept):
        alias = "parent_" + via
        q_parent_alias = quote_identifier(alias)
        parent_pk = get_pk_column(parent)
        join_clauses.append("LEFT JOIN " + quote_identifier(parent.table_name) + " AS " + q_parent_alias + " ON "
                            + q_root_alias + "." + quote_identifier(fk_col) + " = " + q_parent_alias + "."
                            + quote_identifier(parent_pk))
        parent_types = _column_sql_types(model, parent.table_name)
        for _, prop in _own_scalar_properties(parent):
            col = prop.column_name
            if col == parent_pk:
                continue
            if prop.target_type in _DATETIME_TYPES:
                select_cols += _date_items(q_parent_alias, col, via + "_" + col)
            else:
                select_cols += _emit_column_sql(model, parent.table_name, alias, col, via + "_",
                                                parent_types.get(col, ""))

    q_cutoff_col = None
    if cutoff_col is not None:
        q_cutoff_col = quote_identifier(root_concept.properties[cutoff_col].column_name)

    for child, fk_col, via in _child_edges(model, root_concept):
        prefix = via
        numeric, rate = _budgeted_child_agg_properties(model, child, max_columns)
        categorical = _categorical_agg_properties(model, child, categorical_topk, min_category_share)
        count_col = quote_identifier(prefix + "_count")
        if cutoff_col is not None:
            _cutoff_child_block(model, child, fk_col, via, numeric, rate, categorical, count_col, q_root_alias,
                                q_root_table, q_root_pk, q_cutoff_col, child_time_cols, windows, select_cols, join_clauses)
            continue
        grandchildren = _grandchild_rollup_metadata(model, child, max_columns) if max_depth == 2 else []
        options = dict(max_columns=max_columns, categorical_topk=categorical_topk,
                       min_category_share=min_category_share)
        if grandchildren:
            sub = _child_aggregate_sql_with_grandchildren(model, child, fk_col, prefix, grandchildren, **options)
        else:
            sub = _child_aggregate_sql(model, child, fk_col, prefix, **options)
        a = quote_identifier("agg_" + via)
        join_clauses.append("LEFT JOIN (" + sub + ") AS " + a + " ON " + q_root_alias + "." + q_root_pk + " = " + a
                            + '."join_key"')
        select_cols.append("COALESCE(" + a + "." + count_col + ", 0) AS " + count_col)

        def passthrough(name):
            q = quote_identifier(name)
            return a + "." + q + " AS " + q

        for _, prop in numeric:
            for stat in ("min", "max", "avg", "sum"):
                select_cols.append(passthrough(prefix + "_" + prop.column_name + "_" + stat))
        for _, prop, _ in rate:
            select_cols.append(passthrough(prefix + "_" + prop.column_name + "_rate"))
        for _, prop, shares in categorical:
            for value, _ in shares:
                select_cols.append(passthrough(prefix + "_" + prop.column_name + "_share_" + str(value)))
        for gc_via, _, _, gc_numeric in grandchildren:
            gc_prefix = prefix + "_" + gc_via
            gc_count = quote_identifier(gc_prefix + "_count")
            select_cols.append("COALESCE(" + a + "." + gc_count + ", 0) AS " + gc_count)
            for _, prop in gc_numeric:
                base = gc_prefix + "_" + prop.column_name
                select_cols += [passthrough(base + "_min"), passthrough(base + "_max"), passthrough(base + "_sum")]
                select_cols.append("CASE WHEN " + a + "." + quote_identifier(base + "_navg") + " > 0 THEN " + a + "."
                                   + quote_identifier(base + "_sum") + " / " + a + "."
                                   + quote_identifier(base + "_navg") + " ELSE NULL END AS "
                                   + quote_identifier(base + "_avg"))

    return ("SELECT " + ",\n       ".join(select_cols) + "\nFROM " + q_root_table + " AS " + q_root_alias + "\n"
            + "\n".join(join_clauses))


def create_flatten_view(model, root_concept, view_name, max_depth=1, max_columns=None, categorical_topk=None,
                        min_category_share=0.01, cutoff_col=None, child_time_cols=None, windows=None):
    """Creates or replaces the view `view_name` over the flattened SELECT and returns the name as given."""
    sql = build_flatten_sql(model, root_concept, max_depth=max_depth, max_columns=max_columns,
                            categorical_topk=categorical_topk, min_category_share=min_category_share,
                            cutoff_col=cutoff_col, child_time_cols=child_time_cols, windows=windows)
    model.con.execute("CREATE OR REPLACE VIEW " + quote_identifier(view_name) + " AS " + sql + ";")
    return view_name
