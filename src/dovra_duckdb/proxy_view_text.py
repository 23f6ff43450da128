"""The text road of incremental-view upkeep: rows of a write that DuckDB could not report, read off its text."""
import re

from .proxy_lexer import (
    _is_single_statement,
    _matches_outside_literals,
    _read_literal,
    _split_sql_tuples,
    _split_top_level_and,
    _split_top_level_commas,
    _without_comments_and_returning,
)
from .proxy_patterns import (
    _FIVM_DELETE_PATTERN,
    _FIVM_EQUALITY_PATTERN,
    _FIVM_INSERT_PATTERN,
    _FIVM_INSERT_SELECT_PATTERN,
    _FIVM_UPDATE_PATTERN,
    _INSERT_OR_REPLACE_RE,
    _WRITE_STATEMENT_RE,
)
from .interrupts import reraise_interrupt


class ViewTextRoad:
    """Rows read off a write's text for its Boolean views (mixed into ``ConnectionProxy``)."""

    # -- the text road -------------------------------------------------------------------------------------------
    # A write whose rows DuckDB could not report (a passthrough, a comment, a RETURNING clause of the caller's own)
    # is read off its text: one statement of a plain shape whose values are all literals or parameters. The rows it
    # names are then checked against the table as the write left it, and each is sent with the sign of what the
    # table now shows, so a row that an INSERT OR IGNORE skipped or an UPDATE or DELETE did not find is never
    # asserted. Anything else is declined, and the write is reported as not maintained (see the warning below).

    def _fivm_intercept(self, query_str, params):
        """Maintain the table's Boolean views from the statement text; True when the rows could be read."""
        if not _WRITE_STATEMENT_RE.match(query_str):
            return False  # every shape below opens with its keyword; spare other statements the scan
        query_str = _without_comments_and_returning(query_str)
        if query_str is None or not _is_single_statement(query_str):
            return False
        m = _FIVM_INSERT_PATTERN.match(query_str)
        if m:
            if _INSERT_OR_REPLACE_RE.match(query_str):
                return False  # the rows it replaced are not in the text
            return self._fivm_text_insert_values(m, params)
        m = _FIVM_INSERT_SELECT_PATTERN.match(query_str)
        if m:
            if _INSERT_OR_REPLACE_RE.match(query_str):
                return False
            return self._fivm_text_insert_select(m, params)
        m = _FIVM_DELETE_PATTERN.match(query_str)
        if m:
            table = m.group(1)
            views = self._fivm_boolean_views_for(table)
            if not views:
                return False
            conjuncts = _split_top_level_and(m.group(2))
            parsed = None if conjuncts is None else self._fivm_parse_equalities(conjuncts, params, 0)
            if parsed is None or parsed[1] != len(params):
                return False
            return self._fivm_send_text_rows(table, views, [parsed[0]])
        m = _FIVM_UPDATE_PATTERN.match(query_str)
        if m:
            table = m.group(1)
            views = self._fivm_boolean_views_for(table)
            if not views:
                return False
            parsed = self._fivm_parse_equalities(_split_top_level_commas(m.group(2)), params, 0)
            if parsed is None:
                return False
            set_map, next_idx = parsed
            conjuncts = _split_top_level_and(m.group(3))
            where = None if conjuncts is None else self._fivm_parse_equalities(conjuncts, params, next_idx)
            if where is None or where[1] != len(params):
                return False
            # The old row is known only when the WHERE clause pins every column; the new row is it with the SET
            # values. Both are sent: the old one leaves the view, the new one enters it.
            old_row = where[0]
            new_row = dict(old_row)
            for column, value in set_map.items():
                if column not in old_row:
                    return False
                new_row[column] = value
            return self._fivm_send_text_rows(table, views, [old_row, new_row])
        return False

    def _fivm_text_insert_values(self, m, params):
        table = m.group(1)
        views = self._fivm_boolean_views_for(table)
        if not views:
            return False
        tuples = _split_sql_tuples(m.group(3))
        if not tuples:
            return False
        columns = self._fivm_table_columns(table)
        if columns is None:
            return False
        names = self._fivm_insert_names(m.group(2), columns)
        if names is None:
            return False
        rows = []
        idx = 0
        for items in tuples:
            if len(items) != len(names):
                return False
            row = {}
            for name, item in zip(names, items):
                ok, value, idx = _read_literal(item, params, idx)
                if not ok:
                    return False
                row[name] = value
            rows.append(row)
        if idx != len(params):
            return False
        return self._fivm_send_text_rows(table, views, rows, inserted=True)

    @staticmethod
    def _fivm_insert_names(col_list_raw, columns):
        """The lower-cased columns an INSERT names, in its order (all of them without a list); None when unreadable."""
        lower = [c.lower() for c in columns]
        if col_list_raw is None:
            return lower
        names = [n.strip().strip('"').lower() for n in col_list_raw.split(",")]
        if len(set(names)) != len(names) or not set(names) <= set(lower):
            return None
        return names

    def _fivm_text_insert_select(self, m, params):
        table = m.group(1)
        views = self._fivm_boolean_views_for(table)
        if not views:
            return False
        select = m.group(3)
        # Read again after the INSERT, a SELECT over the target table would see the rows just written.
        word = re.compile(r"(?<![A-Za-z0-9_$])" + re.escape(table) + r"(?![A-Za-z0-9_$])", re.I)
        if next(_matches_outside_literals(word, select), None) is not None or '"' + table.lower() in select.lower():
            return False
        columns = self._fivm_table_columns(table)
        if columns is None:
            return False
        names = self._fivm_insert_names(m.group(2), columns)
        if names is None:
            return False
        self._keep_open_results()
        try:
            fetched = self.__dict__["_con"].execute(select, list(params)).fetchall() if params else \
                self.__dict__["_con"].execute(select).fetchall()
        except Exception:
            reraise_interrupt()
            return False
        rows = []
        for values in fetched:
            if len(values) != len(names):
                return False
            rows.append({n: None if v is None else str(v) for n, v in zip(names, values)})
        return self._fivm_send_text_rows(table, views, rows, inserted=True)

    def _fivm_send_text_rows(self, table, views, rows, inserted=False):
        """Send rows read off a statement, each with the sign of its presence in the table now; False declines.

        Every row must name exactly the table's columns. Only a row that an INSERT wrote may leave a column out,
        which then holds NULL when the table gives it no default (and is unknown otherwise).
        """
        columns = self._fivm_table_columns(table)
        if columns is None:
            return False
        lower = [c.lower() for c in columns]
        types = self._fivm_column_types(table)
        if types is None or len(types) != len(columns):
            return False
        defaults = None
        ordered = []
        for row in rows:
            if not set(row) <= set(lower):
                return False
            if len(row) != len(lower):
                if not inserted:
                    return False
                if defaults is None:
                    defaults = self._fivm_columns_with_default(table)
                if defaults is None or any(c not in row and c in defaults for c in lower):
                    return False
            ordered.append([row.get(c) for c in lower])
        signs = []
        for values in ordered:
            present = self._fivm_row_present(table, columns, types, values)
            if present is None:
                return False
            signs.append(1 if present else -1)
        self._fivm_propagate_boolean(table, list(zip(signs, ordered)), views)
        return True

    def _fivm_column_types(self, table):
        from .loader_helpers import quote_identifier

        self._keep_open_results()
        try:
            description = self.__dict__["_con"].execute("SELECT * FROM " + quote_identifier(table) + " LIMIT 0"
                                                        ).description
        except Exception:
            reraise_interrupt()
            return None
        return [str(d[1]) for d in description]

    def _fivm_columns_with_default(self, table):
        self._keep_open_results()
        try:
            rows = self.__dict__["_con"].execute(
                "SELECT lower(column_name) FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
                "AND schema_name = current_schema() AND column_default IS NOT NULL", [table]).fetchall()
        except Exception:
            reraise_interrupt()
            return None
        return {r[0] for r in rows}

    def _fivm_row_present(self, table, columns, types, values):
        """Whether the table holds the row now; None when a value does not convert to its column's type.

        The conversions are tried, not forced: a failed conversion at run time would doom an open transaction.
        """
        from .loader_helpers import quote_identifier

        casts = ["TRY_CAST($" + str(i + 1) + " AS " + t + ")" for i, t in enumerate(types)]
        converted = " AND ".join("($" + str(i + 1) + " IS NULL OR " + cast + " IS NOT NULL)"
                                 for i, cast in enumerate(casts))
        condition = " AND ".join(quote_identifier(c) + " IS NOT DISTINCT FROM " + cast
                                 for c, cast in zip(columns, casts))
        self._keep_open_results()
        try:
            found = self.__dict__["_con"].execute(
                "SELECT " + converted + ", EXISTS (SELECT 1 FROM " + quote_identifier(table) + " WHERE " + condition
                + ")", values).fetchone()
        except Exception:
            reraise_interrupt()
            return None
        return bool(found[1]) if found[0] else None

    def _fivm_parse_equalities(self, conjuncts, params, start_idx):
        """(lower-cased column -> value, next parameter index) for ``column = value`` fragments; None otherwise."""
        col_to_val = {}
        idx = start_idx
        for fragment in conjuncts:
            m = _FIVM_EQUALITY_PATTERN.match(fragment)
            if not m:
                return None
            ok, value, idx = _read_literal(m.group(2), params, idx)
            if not ok:
                return None
            column = m.group(1).lower()
            if column in col_to_val:
                return None  # a = 1 AND a = 2 pins no row
            col_to_val[column] = value
        return col_to_val, idx
