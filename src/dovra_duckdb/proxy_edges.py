"""Edge mirroring: two-column writes read off statement text are sent to the extension's graph cache."""
from .proxy_lexer import _count_placeholders, _is_single_statement, _split_top_level_where
from .proxy_patterns import _INSERT_PATTERN, _INSERT_SELECT_PATTERN, _UPDATE_FROM_PATTERN, _UPDATE_PATTERN
from .interrupts import reraise_interrupt


_ADD_EDGE = "SELECT lumo_add_edge(?, ?, ?, ?, ?)"


class EdgeMirror:
    """The connection proxy's edge mirroring (mixed into ``ConnectionProxy``)."""

    def _mirror_edge_write(self, query_str, params, args, kwargs):
        """Tell the extension's graph cache about a two-column write; True when one of the four shapes matched.

        The extension decides whether the named table is an edge relation; for any other table the call is a no-op.
        """
        m = _INSERT_PATTERN.search(query_str)
        if m:
            values = [_clean_mirror_value(v) for v in m.group(4).split(",")]
            if len(values) == 2:
                val1, val2 = _resolve_placeholders(values[0], values[1], params)
                self._send_edge(m.group(1), m.group(2), m.group(3), val1, val2)
            return True
        m = _UPDATE_PATTERN.search(query_str)
        if m:
            set_val = _clean_mirror_value(m.group(3))
            where_val = m.group(5).strip().rstrip(";").strip("'\"")
            set_val, where_val = _resolve_placeholders(set_val, where_val, params)
            self._send_edge(m.group(1), m.group(2), m.group(4), set_val, where_val)
            return True
        m = _INSERT_SELECT_PATTERN.search(query_str)
        if m:
            self._mirror_insert_select(query_str, m, args, kwargs)
            return True
        m = _UPDATE_FROM_PATTERN.search(query_str)
        if m:
            self._mirror_update_from(query_str, m, args, kwargs)
            return True
        return False

    def _send_edge(self, table, col1, col2, val1, val2):
        rows = [[table, col1, col2, val1, val2], [table, col2, col1, val2, val1]]
        try:
            # One statement prepared once and run for each direction in turn; the call accepts any texts.
            self._run_bookkeeping_rows(_ADD_EDGE, rows)
            return
        except Exception:
            reraise_interrupt()
        # Each direction on its own, so that one refused still lets the other through; a second call for a pair
        # already sent is harmless.
        for row in rows:
            try:
                self._run_bookkeeping(_ADD_EDGE, row)
            except Exception:
                reraise_interrupt()
                pass

    def _mirror_set_form(self, statements, args, kwargs):
        for sql in statements:
            try:
                self._run_bookkeeping(sql, *args, **kwargs)
            except Exception:
                reraise_interrupt()
                pass

    def _mirror_insert_select(self, query_str, m, args, kwargs):
        # The mirror reads the INSERT's own source rows: the whole FROM clause, with the caller's parameters. That
        # is only sound when the statement is exactly this INSERT (nothing before it, no second statement after),
        # since its parameters must all belong to the FROM clause and no other statement may run again.
        if m.start() != 0 or not _is_single_statement(query_str) or _count_placeholders(query_str[:m.start(6)]) != 0:
            return
        from .loader_helpers import quote_identifier, sql_string_literal

        table, col1, col2 = m.group(1), m.group(2), m.group(3)
        src_col, tgt_col = _clean_mirror_value(m.group(4)), _clean_mirror_value(m.group(5))
        from_clause = query_str[m.start(6):].rstrip().rstrip(";").rstrip()
        statements = [
            "SELECT lumo_add_edge(" + ", ".join((sql_string_literal(table), sql_string_literal(a),
                                                  sql_string_literal(b))) + ", CAST(" + quote_identifier(x)
            + " AS VARCHAR), CAST(" + quote_identifier(y) + " AS VARCHAR)) FROM " + from_clause
            for a, b, x, y in ((col1, col2, src_col, tgt_col), (col2, col1, tgt_col, src_col))
        ]
        self._mirror_set_form(statements, args, kwargs)

    def _mirror_update_from(self, query_str, m, args, kwargs):
        # Only the source rows that the UPDATE matched: its own WHERE clause, with the caller's parameters, decides
        # through EXISTS over the updated table, so a plain scan of the FROM table never sends unrelated pairs.
        if m.start() != 0 or not _is_single_statement(query_str):
            return
        _, predicate, before = _split_top_level_where(query_str)
        if predicate is None or before != 0:
            return
        from .loader_helpers import quote_identifier, sql_string_literal

        table, set_col, val_col, from_table, pk_col, src_col = m.groups()
        predicate = predicate.strip().rstrip(";").rstrip()
        tail = (" FROM " + from_table + " WHERE EXISTS (SELECT 1 FROM " + quote_identifier(table)
                + " WHERE " + predicate + ")")
        statements = [
            "SELECT lumo_add_edge(" + ", ".join((sql_string_literal(table), sql_string_literal(a),
                                                  sql_string_literal(b))) + ", CAST(" + quote_identifier(x)
            + " AS VARCHAR), CAST(" + quote_identifier(y) + " AS VARCHAR))" + tail
            for a, b, x, y in ((pk_col, set_col, src_col, val_col), (set_col, pk_col, val_col, src_col))
        ]
        self._mirror_set_form(statements, args, kwargs)


def _clean_mirror_value(text):
    """A value or column read off statement text: surrounding blanks, then surrounding quote characters, removed."""
    return text.strip().strip("'\"")


def _resolve_placeholders(first, second, params):
    """Fill ``?`` from the statement's parameters, in order of appearance."""
    if first == "?" and second == "?" and len(params) >= 2:
        return str(params[0]), str(params[1])
    if first == "?" and len(params) >= 1:
        return str(params[0]), second
    if second == "?" and len(params) >= 1:
        return first, str(params[0])
    return first, second
