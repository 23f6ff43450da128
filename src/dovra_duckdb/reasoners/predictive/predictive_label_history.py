"""Leakage-safe label-history features for the tabular estimator's data view.

For each root row: how many other rows of the same entity key already had a known label at the row's cutoff, and
the mean of those labels. A label is known only from its resolved time, its own row's cutoff plus the resolution
horizon, and a row never counts its own label.
"""
from dataclasses import dataclass

from ... import types as dovra_types
from ...compiler.utils import get_pk_column
from ...loader_helpers import quote_identifier
from .predictive_flatten import _DATETIME_TYPES, _sql_string_literal
from ...interrupts import reraise_interrupt

_SUPPORTED_AGGS = {"count", "mean"}
_LABEL_TYPES = (dovra_types.Integer, dovra_types.Float, dovra_types.Boolean)


@dataclass
class LabelHistoryConfig:
    """Which entity key groups the rows, how long after a row's cutoff its label becomes known, and which
    statistics to emit."""

    key_col: str
    resolution_horizon: str
    aggs: tuple = ("count", "mean")

    def __post_init__(self):
        if not self.resolution_horizon:
            raise ValueError("LabelHistoryConfig.resolution_horizon is mandatory -- no default.")
        import duckdb

        try:
            with duckdb.connect() as con:
                not_negative = con.execute("SELECT INTERVAL " + _sql_string_literal(self.resolution_horizon)
                                           + " >= INTERVAL '0 seconds'").fetchone()[0]
        except Exception as exc:
            reraise_interrupt()
            raise ValueError("LabelHistoryConfig.resolution_horizon " + repr(self.resolution_horizon)
                             + " could not be parsed as a duration (e.g. '30 days').") from exc
        if not not_negative:
            raise ValueError(
                "LabelHistoryConfig.resolution_horizon " + repr(self.resolution_horizon) + " must not be NEGATIVE. A "
                "negative horizon moves the cutoff forward, so the history window would include labels from the "
                "row's own future -- the leak this parameter exists to avoid.")
        rejected = set(self.aggs) - _SUPPORTED_AGGS
        if rejected:
            raise ValueError("LabelHistoryConfig.aggs supports only " + str(sorted(_SUPPORTED_AGGS)) + ", got "
                             + str(sorted(rejected)) + ".")


def _resolve_label_history_columns(root_concept, config, target_col, cutoff_col):
    properties = root_concept.properties
    name = root_concept._concept_name
    key = properties.get(config.key_col)
    if key is None:
        raise ValueError("label_history: " + repr(config.key_col) + " is not a property on " + name + ".")
    cutoff = properties.get(cutoff_col)
    if cutoff is None or cutoff.target_type not in _DATETIME_TYPES:
        raise ValueError("label_history: cutoff_col " + repr(cutoff_col) + " is not a Date/DateTime property on "
                         + name + ".")
    target = properties.get(target_col)
    if target is None:
        raise ValueError(
            "label_history: target property " + repr(target_col) + " must be a real, already-materialized column on "
            + name + " -- history features aggregate OTHER rows' own historical values of it, which only makes sense "
            "if it's actually stored there.")
    if target.target_type not in _LABEL_TYPES:
        raise ValueError("label_history: target property " + repr(target_col) + " on " + name + " is neither "
                         "numeric nor Boolean -- the label mean needs a numeric or Boolean label.")
    return key.column_name, target.column_name, cutoff.column_name


def _known_label(q_target):
    """A row's label is known when it is a number: NULL is missing, and so are NaN and the infinities, which would
    turn its own mean and every later mean of its key into NaN or infinity."""
    return "(" + q_target + " IS NOT NULL AND isfinite(" + q_target + "::DOUBLE))"


def _label_history_cumulative_sql(model, root_concept, key_col_physical, target_col_physical, cutoff_col_physical,
                                  resolution_horizon):
    q_table = quote_identifier(root_concept.table_name)
    q_key = quote_identifier(key_col_physical)
    q_target = quote_identifier(target_col_physical)
    q_cutoff = quote_identifier(cutoff_col_physical)
    resolved = "(" + q_cutoff + " + INTERVAL " + _sql_string_literal(resolution_horizon) + ")"
    window = "(PARTITION BY " + q_key + " ORDER BY " + resolved + ")"
    return ("SELECT " + q_key + ' AS "join_key", ' + resolved
            + ' AS "__cutoff_time", COUNT(*) OVER ' + window
            + ' AS "__running_count", SUM(' + q_target + "::DOUBLE) OVER " + window
            + ' AS "__running_sum" FROM ' + q_table + " WHERE " + _known_label(q_target) + " AND " + q_cutoff
            + " IS NOT NULL")


def _asof_join_sql(q_root_alias, q_root_join_col, root_time_expr_sql, cum_sql, q_agg_alias):
    return ("ASOF LEFT JOIN (" + cum_sql + ") AS " + q_agg_alias + " ON " + q_root_alias + "." + q_root_join_col
            + " = " + q_agg_alias + '."join_key" AND ' + root_time_expr_sql + " >= " + q_agg_alias
            + '."__cutoff_time"')


def label_history_join_clauses_and_columns(model, root_concept, config, target_col, cutoff_col, flat_alias, prefix):
    """The two join clauses and the select fragments that add prefix_count and prefix_mean to a data view whose
    flatten-view source stands under `flat_alias`."""
    key, target, cutoff = _resolve_label_history_columns(root_concept, config, target_col, cutoff_col)
    q_pk = quote_identifier(get_pk_column(root_concept))
    q_flat = quote_identifier(flat_alias)
    q_root = quote_identifier(prefix + "_root")
    q_hist = quote_identifier(prefix + "_hist")
    q_table = quote_identifier(root_concept.table_name)
    q_key = quote_identifier(key)
    q_cutoff = quote_identifier(cutoff)
    q_target = quote_identifier(target)
    cum = _label_history_cumulative_sql(model, root_concept, key, target, cutoff, config.resolution_horizon)
    join_clauses = [
        "LEFT JOIN " + q_table + " AS " + q_root + " ON " + q_flat + "." + q_pk + " = " + q_root + "." + q_pk,
        _asof_join_sql(q_root, q_key, q_root + "." + q_cutoff, cum, q_hist),
    ]
    own_resolved = "(" + q_root + "." + q_cutoff + " + INTERVAL " + _sql_string_literal(config.resolution_horizon) + ")"
    # A row with no key joins no history, so there is nothing of its own to take back out.
    own = ("(" + q_root + "." + q_key + " IS NOT NULL AND " + _known_label(q_root + "." + q_target) + " AND "
           + own_resolved + " <= " + q_root + "." + q_cutoff + ")")
    # DuckDB's ASOF join may pair a NULL cutoff with the key's last entry, depending on the plan: a row without a
    # cutoff knows no history, so its statistics are decided here rather than by the join.
    known = q_root + "." + q_cutoff + " IS NOT NULL"
    count = ("(CASE WHEN " + known + " THEN COALESCE(" + q_hist + '."__running_count"' + ", 0) - CASE WHEN " + own
             + " THEN 1 ELSE 0 END ELSE 0 END)")
    total = ("(CASE WHEN " + known + " THEN COALESCE(" + q_hist + '."__running_sum"' + ", 0) - CASE WHEN " + own
             + " THEN " + q_root + "." + q_target + "::DOUBLE ELSE 0 END END)")
    fragments = []
    if "count" in config.aggs:
        fragments.append(count + " AS " + quote_identifier(prefix + "_count"))
    if "mean" in config.aggs:
        fragments.append("CASE WHEN " + count + " > 0 THEN " + total + " / " + count + " ELSE NULL END AS "
                         + quote_identifier(prefix + "_mean"))
    return join_clauses, fragments
