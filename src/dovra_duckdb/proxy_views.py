"""Incremental-view upkeep after a write: the RETURNING road, weighted views, base-rule seeds and the warnings
for writes that left a view behind."""
import functools
import re
import warnings

from . import column_cache as _column_cache
from . import durable_schema as _durable_schema
from . import proxy_classify as _classify
from . import unfollowed_writes as _unfollowed
from .proxy_lexer import (
    _has_comment_or_returning_outside_literals,
    _matches_outside_literals,
    _split_top_level_where,
    _strip_leading_ctes,
)
from .proxy_patterns import (
    _BARE_FROM_RE,
    _FIVM_ANY_WRITE_TARGET_RE,
    _FIVM_CREATE_VIEW_NAME_RE,
    _FIVM_CREATE_VIEW_RE,
    _FIVM_NON_BOOLEAN_TEXT,
    _FIVM_RETURNING_TARGET_RE,
    _FIVM_UNRECOVERED_TEXT,
    _FIVM_UPDATE_TARGET_RE,
    _FIVM_UPSERT_DO_UPDATE_RE,
    _INSERT_OR_REPLACE_RE,
    _TRANSACTION_END_RE,
    _TRANSACTION_WORD_RE,
    _WRITE_STATEMENT_RE,
)
from .interrupts import reraise_interrupt
from .loader_helpers import quote_identifier, sql_string_literal


class ViewUpkeep:
    """The connection proxy's incremental-view upkeep (mixed into ``ConnectionProxy``)."""

    def _fivm_table_columns(self, table_name):
        model = self.__dict__.get("_model")
        if model is None:
            return None
        return _column_cache.get_columns(model, table_name)

    def _invalidate_fivm_view_memo(self):
        self.__dict__.pop("_fivm_views_memo", None)
        self.__dict__.pop("_fivm_all_views_memo", None)
        self.__dict__.pop("_fivm_appending_views_memo", None)
        self.__dict__.pop("_quiet_writes_memo", None)  # verdicts drawn from the lists above

    # -- incremental-view maintenance ----------------------------------------------------------------------------
    # INSERT, DELETE and UPDATE on a table with Boolean views, weighted views or base-rule seeds take the RETURNING
    # road: DuckDB reports the written rows (and a pre-read the rows an UPDATE replaces), and each is propagated to
    # every view of the table. Other writes go by the text road below, or are reported as not maintained.

    def _fivm_views_for(self, table_name, function_name, memo_key):
        memo = self.__dict__.get(memo_key)
        if memo is None:
            memo = self.__dict__[memo_key] = {}
        key = table_name.lower()
        if key in memo:
            return memo[key]
        try:
            self._keep_open_results()  # the lookup must not replace a result the caller has yet to read
            row = self.__dict__["_con"].execute("SELECT " + function_name + "(?)", [table_name]).fetchone()
        except Exception:
            reraise_interrupt()
            return []
        answer = list(row[0]) if row is not None and row[0] else []
        memo[key] = answer
        return answer

    def _fivm_boolean_views_for(self, table_name):
        """The views that take a written row of the table as it stands: Boolean views, and natural views over one
        SELECT (a row the proxy reports counts once)."""
        return self._fivm_views_for(table_name, "lumo_fivm_row_views_for_table", "_fivm_views_memo")

    def _fivm_all_views_for(self, table_name):
        return self._fivm_views_for(table_name, "lumo_fivm_views_for_table", "_fivm_all_views_memo")

    def _fivm_returning_target(self, query_str):
        """The write target to recover rows for by RETURNING; None when the statement does not take that road."""
        target = _returning_target(query_str)
        if target is None:
            return None
        table, op_type, schema, alias = target
        return (table, op_type, self._fivm_boolean_views_for(table), schema, alias)

    def _fivm_any_statement_is_intercepted(self, parts):
        """True when a statement of a multi-statement text needs the statement-by-statement road."""
        for part in parts:
            try:
                if self._fivm_rows_wanted(self._fivm_returning_target(part)):
                    return True
            except Exception:
                reraise_interrupt()
                continue
        return False

    def _fivm_rows_matching_update(self, stmt, table, args, schema, alias):
        """The rows an UPDATE is about to change; None declines the RETURNING road."""
        before, predicate, placeholders = _split_top_level_where(stmt)
        if before is None:
            return None
        if next(_matches_outside_literals(_BARE_FROM_RE, before), None) is not None:
            return None
        params = args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else args
        target = (quote_identifier(schema) + "." if schema else "") + quote_identifier(table)
        if alias:
            target += " AS " + quote_identifier(alias)
        raw = self.__dict__["_con"]
        try:
            if predicate is None:
                return raw.execute("SELECT * FROM " + target).fetchall()
            sql = "SELECT * FROM " + target + " WHERE " + predicate
            if not params:
                return raw.execute(sql).fetchall()
            if len(params) < placeholders:
                return None
            return raw.execute(sql, list(params)[placeholders:]).fetchall()
        except Exception:
            reraise_interrupt()
            return None

    def _fivm_propagate_rows(self, table, op_type, rows, views):
        if not rows:
            return None
        columns = self._fivm_table_columns(table)
        if columns is None or any(len(row) != len(columns) for row in rows):
            return None
        self._fivm_propagate_boolean(table, [(op_type, [None if v is None else str(v) for v in row]) for row in rows],
                                     views)
        return None

    def _fivm_propagate_boolean(self, table_name, changes, view_names):
        """Hand ``changes`` (sign, row texts), in their order, to every view of ``view_names``: one statement for a
        batch of rows, whatever their number, each row to each view in turn."""
        if not view_names or not changes:
            return
        raw = self.__dict__["_con"]
        self._keep_open_results()
        views = list(view_names)
        step = max(1, _PROPAGATED_PER_STATEMENT // len(views))
        for start in range(0, len(changes), step):
            batch = changes[start:start + step]
            # This form reports a refused row in its result: an error would doom the caller's open transaction.
            try:
                reports = raw.execute(
                    "SELECT v, lumo_fivm_propagate(v, ?, s, r, 'true', false) FROM (SELECT unnest(CAST(? AS VARCHAR[]))"
                    " AS v, unnest(CAST(? AS INTEGER[])) AS s, unnest(CAST(? AS VARCHAR[][])) AS r)",
                    [table_name, [v for _ in batch for v in views], [sign for sign, _ in batch for _ in views],
                     [row for _, row in batch for _ in views]]).fetchall()
            except Exception as exc:
                reraise_interrupt()
                for view in views:
                    self._record_fivm_propagation_failure(view, table_name, exc)
                return
            for view, report in reports:
                if report is not None:
                    self._record_fivm_propagation_failure(view, table_name, _refusal(report))

    def _record_fivm_propagation_failure(self, view_name, table_name, exc, caught_up_at_read=False):
        model = self.__dict__.get("_model")
        registered = vars(model).get("_fivm_bridge_registered") if model is not None else None
        if registered and str(view_name).lower() in {str(v).lower() for v in registered}:
            # A view of the model's own bridge is rebuilt from its base tables at the next evaluation, unless its read
            # brings it to them itself.
            if not caught_up_at_read:
                _unfollowed.note_unfollowed_write(model, views=[view_name])
            return
        detail = type(exc).__name__ + ": " + str(exc)
        try:
            if model is not None:
                failures = getattr(model, "fivm_propagation_failures", None)
                if failures is None:
                    failures = model.fivm_propagation_failures = []
                if len(failures) < 100:
                    failures.append({"view": view_name, "table": table_name, "error": detail})
        except Exception:
            reraise_interrupt()
            pass
        warned = self.__dict__.setdefault("_fivm_warned", set())
        key = (view_name, table_name, type(exc).__name__)
        if key in warned:
            return
        warned.add(key)
        state = (" and is brought to its rows in full at its next read (" if caught_up_at_read else
                 " and is now out of step with it (")
        warnings.warn("lumo: F-IVM view " + repr(view_name) + " was not maintained for a write to " + repr(table_name)
                      + state + detail + "). Further failures for this view/table are recorded in "
                      "model.fivm_propagation_failures rather than warned again.", RuntimeWarning, stacklevel=2)

    # -- appends the views take in at their next read ---------------------------------------------------------------
    # A plain INSERT, outside any transaction the proxy knows of, into a table whose every view is a Boolean one that
    # follows its tables takes no rows back and propagates nothing: such a view's read finds the rows appended since
    # it last read and takes them in by the road a reported row takes. Before a further statement of the proxy's that
    # may write otherwise or open a transaction, the views of the tables so written take the rows in, so that what
    # that statement reports meets views that follow their tables (a view that does not would be brought to its
    # tables' rows in full).

    def _fivm_appending_views_for(self, table_name):
        return self._fivm_views_for(table_name, "lumo_fivm_appending_views_for_table", "_fivm_appending_views_memo")

    def _fivm_views_take_appends(self, text, table):
        """Whether the write ``text`` to ``table`` (lower case) is a plain INSERT whose views all take the appended
        rows at their next read, and nothing else wants its rows."""
        if self.__dict__.get("_maybe_in_transaction") or _durable_schema.threshold_kept(self.__dict__):
            return False
        try:
            target = _returning_target(text)
            if (target is None or target[1] != 1 or target[0].lower() != table
                    or _INSERT_OR_REPLACE_RE.match(_strip_leading_ctes(text))):
                return False
            views = self._fivm_all_views_for(table)
            appending = {view.lower() for view in self._fivm_appending_views_for(table)}
            if not views or any(view.lower() not in appending for view in views):
                return False
            model = self.__dict__.get("_model")
            return not (self._fivm_weighted_entries(table) or self._fivm_reseed_entries(table)
                        or (model is not None and table in (vars(model).get("_fivm_weighted_node_tables") or ())))
        except Exception:
            reraise_interrupt()
            return False

    def _fivm_note_unreported_append(self, table):
        self.__dict__.setdefault("_fivm_unreported_appends", set()).add(table)

    def _fivm_take_in_appends(self, text=None):
        """The views of the tables written by unreported appends read once, which takes the rows in; not before a
        ``text`` that only reads (a read of a view takes them in itself)."""
        if not self.__dict__.get("_fivm_unreported_appends") or (text is not None and _classify.only_reads(text)):
            return
        tables = self.__dict__.pop("_fivm_unreported_appends")
        raw = self.__dict__["_con"]
        self._keep_open_results()
        for table in sorted(tables):
            for view in self._fivm_all_views_for(table):
                try:
                    raw.execute("SELECT count(*) FROM lumo_fivm_view(" + sql_string_literal(view) + ")").fetchall()
                except Exception:
                    reraise_interrupt()  # the view's own read reports what is wrong with it

    def _note_transaction_statements(self, text):
        """Whether the statements of ``text`` leave a transaction open, as far as the proxy can tell (a BEGIN on the
        raw connection it never sees)."""
        if not _TRANSACTION_WORD_RE.search(text):
            return
        parsed = _classify.statements(text)
        for statement in parsed or ():
            if statement.kind == "transaction":
                self.__dict__["_maybe_in_transaction"] = not _TRANSACTION_END_RE.match(statement.text)

    # -- weighted views and base-rule seeds ------------------------------------------------------------------------
    # The incremental-view bridge records, per edge table, the weighted views fed by it and, per concept table, the
    # constant base rules whose rows seed a view. Writes to those tables take the RETURNING road, so the rows sent
    # are the rows DuckDB wrote (and, for an UPDATE, the rows it replaced), never rows guessed from the text.

    def _fivm_weighted_entries(self, table):
        """The weighted-view entries over ``table``, one per view (a view registered again keeps its last entry)."""
        meta = getattr(self.__dict__.get("_model"), "_fivm_weighted_bridge_meta", None)
        if not meta:
            return []
        by_view = {}
        for entry in meta.get(table.lower()) or ():
            by_view[entry["fivm_name"]] = entry
        return list(by_view.values())

    def _fivm_reseed_entries(self, table):
        """The base-rule seed entries over ``table``, without the repeats a second registration appends."""
        meta = getattr(self.__dict__.get("_model"), "_fivm_base_rule_reseed_meta", None)
        if not meta:
            return []
        seen = set()
        entries = []
        for entry in meta.get(table.lower()) or ():
            key = (entry["fivm_name"], str(entry["pk_col"]).lower(), str(entry["filter_literal"]),
                   str(entry["payload"]))
            if key not in seen:
                seen.add(key)
                entries.append(entry)
        return entries

    def _fivm_rows_wanted(self, target):
        """True when a write with this RETURNING target has views or seeds to keep from its rows."""
        if target is None:
            return False
        table, op_type, views = target[:3]
        if views or self._fivm_weighted_entries(table):
            return True
        return op_type == 1 and bool(self._fivm_reseed_entries(table))

    def _fivm_weighted_intercept(self, query_str, params, written=None):
        """Send the written rows of an edge table to its weighted views; the names of the views kept (lower case).

        ``written`` is (table, op_type, rows, old rows) from the RETURNING road, None when the statement did not
        take it: such a write is not maintained, and the warning reports it.
        """
        if written is None:
            return set()
        table, op_type, rows, old_rows = written
        entries = self._fivm_weighted_entries(table)
        if not entries:
            return set()
        columns = self._fivm_table_columns(table)
        if columns is None:
            return set()
        if op_type == 0:
            batches = ((-1, old_rows), (1, rows))
        else:
            batches = ((op_type, rows),)
        if any(len(row) != len(columns) for _, batch in batches for row in batch):
            return set()
        for sign, batch in batches:
            if batch:
                self._fivm_propagate_weighted(table, sign, [[None if v is None else str(v) for v in row]
                                                            for row in batch], columns, entries)
        return {str(e["fivm_name"]).lower() for e in entries
                if str(e["weight_col"]).lower() in [c.lower() for c in columns]}

    def _fivm_propagate_weighted(self, table_name, op_type, rows, table_cols, views):
        """Hand ``rows`` (row texts, one sign) to each weighted view: a few statements for a batch of rows."""
        lower_cols = [c.lower() for c in table_cols]
        raw = self.__dict__["_con"]
        self._keep_open_results()
        for entry in views:
            weight_col = str(entry["weight_col"]).lower()
            # An edge without a weight lies on no weighted path, nor does one whose end is no stored node (a node
            # written later rebuilds the view): the view is told of the row without a payload, so that it still
            # follows the table's rows.
            if weight_col in lower_cols:
                weights = [row[lower_cols.index(weight_col)] for row in rows]
                ends = self._fivm_edge_ends_are_nodes(entry, lower_cols, rows)
                weights = [w if ok else None for w, ok in zip(weights, ends)]
            else:
                weights = [None] * len(rows)
            view = entry["fivm_name"]
            for start in range(0, len(rows), _PROPAGATED_PER_STATEMENT):
                try:
                    reports = raw.execute(
                        "SELECT lumo_fivm_propagate(?, ?, ?, r, w, false) FROM (SELECT unnest(CAST(? AS VARCHAR[][]))"
                        " AS r, unnest(CAST(? AS VARCHAR[])) AS w)",
                        [view, table_name, op_type, rows[start:start + _PROPAGATED_PER_STATEMENT],
                         weights[start:start + _PROPAGATED_PER_STATEMENT]]).fetchall()
                except Exception as exc:
                    reraise_interrupt()
                    self._record_fivm_propagation_failure(view, table_name, exc)
                    break
                for (report,) in reports:
                    if report is not None:
                        self._record_fivm_propagation_failure(view, table_name, _refusal(report))

    def _fivm_edge_ends_are_nodes(self, entry, lower_cols, rows):
        """For each of ``rows`` (row texts of an edge table), whether both its ends are stored nodes: one statement."""
        ends_meta = getattr(self.__dict__.get("_model"), "_fivm_weighted_edge_ends", None) or {}
        ends_of = ends_meta.get(entry["fivm_name"])
        if not ends_of:
            return [True] * len(rows)
        node_table, pk_col = ends_of["node_table"], ends_of["pk_col"]
        columns = []
        for key in (ends_of["source_key"], ends_of["target_key"]):
            if str(key).lower() not in lower_cols:
                return [False] * len(rows)
            columns.append(lower_cols.index(str(key).lower()))

        key = quote_identifier(pk_col)
        # The key's own type on the constant side, so that a key index serves the lookup. The type is one the
        # bridge read off the concept's identity field: a plain SQL type name.
        key_type = str(ends_of.get("pk_sql_type") or "VARCHAR")
        if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_ ]*(\([0-9, ]+\))?", key_type):
            key_type = "VARCHAR"
        wanted = sorted({row[i] for row in rows for i in columns if row[i] is not None})
        stored = set()
        if wanted:
            stored = {text for (text,) in self.__dict__["_con"].execute(
                "SELECT e FROM unnest(CAST(? AS VARCHAR[])) AS t(e) WHERE TRY_CAST(e AS " + key_type + ") IN (SELECT "
                + key + " FROM " + quote_identifier(node_table) + ")", [wanted]).fetchall()}
        return [all(row[i] is not None and row[i] in stored for i in columns) for row in rows]

    def _fivm_base_rule_reseed_intercept(self, query_str, params, written=None):
        """Seed a weighted view for each row an INSERT wrote whose key a constant base rule names."""
        if written is None or written[1] != 1 or not written[2]:
            return None
        table, _, rows, _ = written
        entries = self._fivm_reseed_entries(table)
        if not entries:
            return None
        columns = self._fivm_table_columns(table)
        if columns is None:
            return None
        lower_cols = [c.lower() for c in columns]
        raw = self.__dict__["_con"]
        self._keep_open_results()
        for row in rows:
            if len(row) != len(columns):
                return None
            for entry in entries:
                pk_col = str(entry["pk_col"]).lower()
                if pk_col not in lower_cols:
                    continue
                key = row[lower_cols.index(pk_col)]
                if key is None or str(key) != str(entry["filter_literal"]):
                    continue
                view = entry["fivm_name"]
                try:
                    report = raw.execute("SELECT lumo_fivm_propagate(?, ?, 1, ?, ?, false)",
                                         [view, view, [str(key)], str(entry["payload"])]).fetchone()[0]
                except Exception as exc:
                    reraise_interrupt()
                    self._record_fivm_propagation_failure(view, table, exc)
                    continue
                if report is not None:
                    self._record_fivm_propagation_failure(view, table, _refusal(report))
        return None

    def _warn_if_fivm_write_was_not_intercepted(self, query_str, intercepted, maintained=()):
        """Record (and warn once about) the views a write left unchanged: Boolean views whose rows were not
        recovered, and every view of another semiring, which a plain write carries no payload for, unless it is
        among ``maintained`` (lower-cased names of the weighted views that this write's rows were sent to)."""
        for table in _written_targets(query_str):
            if not table:
                continue
            try:
                boolean_views = self._fivm_boolean_views_for(table)
                all_views = self._fivm_all_views_for(table)
                if not intercepted:
                    # A Boolean view that knows where its tables stood is brought to them at its next read, as after
                    # a write on the raw connection (inside a transaction too, to the rows the transaction sees); the
                    # record stays, the warning says so.
                    following = {str(v).lower() for v in self._fivm_appending_views_for(table)}
                    for view in boolean_views:
                        self._record_fivm_propagation_failure(view, table, RuntimeError(_FIVM_UNRECOVERED_TEXT),
                                                              caught_up_at_read=str(view).lower() in following)
                boolean_names = {str(v).lower() for v in boolean_views}
                for view in all_views:
                    if str(view).lower() not in boolean_names and str(view).lower() not in maintained:
                        self._record_fivm_propagation_failure(view, table, RuntimeError(_FIVM_NON_BOOLEAN_TEXT))
            except Exception:
                reraise_interrupt()
                continue
        return None

    def _warn_if_fivm_view_created_over_populated_tables(self, query_str):
        """Warn when a Boolean view was just created over base tables that already hold rows: a new view starts
        empty, and only fivm_bulk_load brings those rows in."""
        if not _FIVM_CREATE_VIEW_RE.search(query_str):
            return None
        view_names = _FIVM_CREATE_VIEW_NAME_RE.findall(query_str)
        if not view_names:
            return None

        created = {name.lower() for name in view_names}
        populated = []
        for (table_name,) in self._con.execute(
                "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()").fetchall():
            if table_name.lower() in created:
                continue
            try:
                covering = self._con.execute("SELECT lumo_fivm_boolean_views_for_table(?)", [table_name]).fetchone()[0]
            except Exception:
                reraise_interrupt()
                continue
            if not covering or not any(str(v).lower() in created for v in covering):
                continue
            try:
                rows = self._con.execute("SELECT count(*) FROM " + quote_identifier(table_name)).fetchone()[0]
            except Exception:
                reraise_interrupt()
                continue
            if rows:
                populated.append((table_name, rows))
        if not populated:
            return None
        detail = ", ".join(name + " (" + str(rows) + " rows)" for name, rows in sorted(populated))
        tables = sorted(name for name, _ in populated)
        view = sorted(created)[0]
        warnings.warn(
            "lumo: F-IVM view(s) " + repr(sorted(created)) + " were created over base tables that already hold rows -- "
            + detail + ". F-IVM is incremental, so those rows were never propagated and the view starts EMPTY rather "
            "than matching its own query. Seed it with dovra_duckdb.fivm.fivm_bulk_load, once per base table: "
            + "; ".join("fivm_bulk_load(con, " + repr(view) + ", " + repr(t) + ")" for t in tables)
            + " (pass payload_column= for a non-Boolean semiring). This warning is what distinguishes a view that was "
            "never seeded from one that has diverged.", UserWarning, stacklevel=2)
        return None


# A statement text is read once for what follows from its text alone: the same text (a parameterised write run many
# times) asks again only which views its table has.
_TEXTS_KEPT = 4096


@functools.lru_cache(maxsize=_TEXTS_KEPT)
def _returning_target(query_str):
    """(table, op type, schema, alias) of a write that may take the RETURNING road; None for any other text."""
    if _has_comment_or_returning_outside_literals(query_str):
        return None
    text = _strip_leading_ctes(query_str)
    match = _FIVM_RETURNING_TARGET_RE.match(text)
    if match:
        if _FIVM_UPSERT_DO_UPDATE_RE.search(text):
            return None
        return match.group(3), 1 if match.group(1) else -1, None, None
    match = _FIVM_UPDATE_TARGET_RE.match(text)
    if not match:
        return None
    return match.group(2), 0, match.group(1), match.group(3) or match.group(4)


@functools.lru_cache(maxsize=_TEXTS_KEPT)
def _written_targets(query_str):
    """The tables an INSERT, UPDATE or DELETE text names as written (empty for any other text)."""
    if not _WRITE_STATEMENT_RE.match(_strip_leading_ctes(query_str).lstrip()):
        return ()
    tables = set()
    for match in _matches_outside_literals(_FIVM_ANY_WRITE_TARGET_RE, query_str):
        tables.add(match.group(1) or match.group(2) or match.group(3))
    return tuple(sorted(t for t in tables if t))


# Rows (times views) handed to the views in one statement: a write of any size takes a few statements.
_PROPAGATED_PER_STATEMENT = 8192


def _refusal(report):
    """The extension's report of a row it refused, as the error recorded for the view."""
    import duckdb

    return duckdb.InvalidInputException(report)
