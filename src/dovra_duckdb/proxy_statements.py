"""What a statement's text lets the connection proxy skip, decided once per text.

Two shapes are recognised, each by an allow-list over the quote-aware lexer; anything else takes the proxy's full
road. A plain read (one statement that writes no table and calls nothing that could) needs none of the bookkeeping
after a statement. A plain write (one INSERT ... VALUES, or one UPDATE or DELETE over ``column = value`` conditions,
every value a literal or a placeholder) reads no table but the one it writes, so it need not wait for dirty rules
unless that table is one the rules derive. Both verdicts depend on the text alone, so the query road's statements,
which repeat, are classified once.
"""
import functools
import re

from . import durable_schema as _durable_schema
from . import proxy_classify as _classify
from . import write_epochs as _write_epochs
from .proxy_lexer import (
    _is_schema_only_ddl,
    _is_single_statement,
    _split_sql_tuples,
    _split_top_level_and,
    _split_top_level_commas,
    _without_comments_and_returning,
)
from .proxy_patterns import (
    _COLUMN_SAFE_LEADING_RE,
    _FIVM_DELETE_PATTERN,
    _FIVM_EQUALITY_PATTERN,
    _FIVM_INSERT_PATTERN,
    _FIVM_UPDATE_PATTERN,
    _FIVM_VIEW_REGISTRATION_RE,
    _INSERT_PATTERN,
    _INSERT_SELECT_PATTERN,
    _LUMO_CLEAR_CATALOG_RE,
    _NUMBER_LITERAL_RE,
    _ROLLBACK_RE,
    _STRING_LITERAL_RE,
    _UPDATE_FROM_PATTERN,
    _UPDATE_PATTERN,
    _WRITE_STATEMENT_RE,
)
from .interrupts import reraise_interrupt

_TEXTS_KEPT = 1024
_COLUMN_NAME_RE = re.compile(r'\s*(?:"[A-Za-z0-9_-]+"|[A-Za-z_][A-Za-z0-9_]*)\s*\Z')
# One row of plain literals (numbers, strings without a quote inside, NULL, TRUE, FALSE, placeholders) inserted into a
# table named plainly, with no column list: see literal_shape.
_PLAIN_LITERAL = r"(?:[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?|'[^']*'|null|true|false|\?)"
_LITERAL_ROW_INSERT_RE = re.compile(
    r'\s*(insert\s+into\s+(?:"[A-Za-z0-9_]+"|[A-Za-z_][A-Za-z0-9_]*)\s+values\s*)(\(\s*' + _PLAIN_LITERAL
    + r"(?:\s*,\s*" + _PLAIN_LITERAL + r")*\s*\))\s*;?\s*\Z", re.I)
# In a row the pattern above accepted, each literal is a string or one run of characters that are no space, comma,
# parenthesis or quote: a simpler pattern finds them.
_ROW_LITERAL_RE = re.compile(r"'[^']*'|[^\s,()']+")


@functools.lru_cache(maxsize=_TEXTS_KEPT)
def plain_read(text):
    """True for one statement that only reads: no write, no extension call that may write, no catalog change.

    Such a statement leaves the column cache, the write epochs, the incremental views and the graph cache as they
    were, so the proxy runs it without the bookkeeping that follows a statement.
    """
    if _ROLLBACK_RE.match(text) or not _COLUMN_SAFE_LEADING_RE.match(text) or _is_schema_only_ddl(text):
        return False
    if plain_write_target(text) is not None:
        return False  # a write, told without the parser
    parsed = _classify.statements(text)
    if parsed is None or len(parsed) != 1 or not _classify.only_reads(text):
        return False
    if _FIVM_VIEW_REGISTRATION_RE.search(text) or _LUMO_CLEAR_CATALOG_RE.search(text):
        return False
    try:
        return _write_epochs.written_tables(text) == set()
    except Exception:
        reraise_interrupt()
        return False


def _plain_value(token):
    text = token.strip()
    return (text == "?" or text.lower() in ("null", "true", "false") or bool(_STRING_LITERAL_RE.match(text))
            or bool(_NUMBER_LITERAL_RE.match(text)))


def _plain_equalities(fragments):
    if not fragments:
        return False
    for fragment in fragments:
        match = _FIVM_EQUALITY_PATTERN.match(fragment)
        if match is None or not _plain_value(match.group(2)):
            return False
    return True


@functools.lru_cache(maxsize=_TEXTS_KEPT)
def plain_write_target(text):
    """The lower-case name of the one table a plain write touches; None for any other statement."""
    cleaned = _without_comments_and_returning(text)
    if cleaned is None or not _is_single_statement(cleaned):
        return None
    cleaned = cleaned.strip().rstrip(";").strip()
    match = _FIVM_INSERT_PATTERN.match(cleaned)
    if match:
        columns = match.group(2)
        if columns is not None and not all(_COLUMN_NAME_RE.match(c) for c in columns.split(",")):
            return None
        rows = _split_sql_tuples(match.group(3))
        if not rows or not all(_plain_value(v) for row in rows for v in row):
            return None
        return match.group(1).lower()
    match = _FIVM_DELETE_PATTERN.match(cleaned)
    if match:
        return match.group(1).lower() if _plain_equalities(_split_top_level_and(match.group(2))) else None
    match = _FIVM_UPDATE_PATTERN.match(cleaned)
    if match:
        settings = _split_top_level_commas(match.group(2))
        if not _plain_equalities(settings) or not _plain_equalities(_split_top_level_and(match.group(3))):
            return None
        return match.group(1).lower()
    return None


_EDGE_SHAPES = (_INSERT_PATTERN, _UPDATE_PATTERN, _INSERT_SELECT_PATTERN, _UPDATE_FROM_PATTERN)


@functools.lru_cache(maxsize=_TEXTS_KEPT)
def quiet_write_target(text):
    """The lower-case name of the one table a plain write touches, when its text asks for nothing after it but what
    the write itself does (the rules' dirty mark, the write epochs): no shape the graph cache's edge mirror reads, no
    extension call, no column or schema change. None for any other statement. Whether an incremental view or a seed
    reads the table is the proxy's to ask, each time: it changes with the views.
    """
    target = _quiet_target(text)
    if target is None or any(shape.search(text.strip()) for shape in _EDGE_SHAPES):
        return None
    return target


@functools.lru_cache(maxsize=_TEXTS_KEPT)
def mirrored_write_target(text):
    """For a plain write that asks for nothing after it but what ``quiet_write_target`` allows and the edge mirror
    (a two-column INSERT ... VALUES, or a one-column UPDATE over one equality, both read off its own text): the
    lower-case name of its table. None for any other statement."""
    target = _quiet_target(text)
    if target is None or not (_INSERT_PATTERN.search(text.strip()) or _UPDATE_PATTERN.search(text.strip())):
        return None
    # The shapes whose mirror reads rows of other tables are never quiet.
    if _INSERT_SELECT_PATTERN.search(text.strip()) or _UPDATE_FROM_PATTERN.search(text.strip()):
        return None
    return target


def _quiet_target(text):
    target = plain_write_target(text)
    if target is None or not _COLUMN_SAFE_LEADING_RE.match(text) or not _WRITE_STATEMENT_RE.match(text):
        return None
    if "lumo_" in text.lower() or _durable_schema.alters_a_table(text):
        return None
    return target


def literal_shape(text):
    """For one INSERT of one row of plain literals, the text with each literal as a placeholder; None for any other
    text. Every verdict above draws the same from each text of one shape: none depends on a literal's value (the
    name of an extension call in a string aside, which such a text never holds)."""
    if text.lstrip()[:6].lower() != "insert":
        return None  # the common case of a read, told without the pattern
    match = _LITERAL_ROW_INSERT_RE.match(text)
    if match is None or "lumo_" in text.lower():
        return None
    return match.group(1) + _ROW_LITERAL_RE.sub("?", match.group(2))


def derived_tables(model):
    """The lower-case names of every table the model's rules or computed members may write, or None when one cannot
    be told.

    A rule writes the tables of the relations in its head (a join table, or a column of a concept's table) and, for
    a rule that creates entities, the tables of the concept created and of the concepts it extends. The answer is
    kept until the rules or the concepts change.
    """
    from .model_rules import computed_tables

    rules = tuple(getattr(model, "datalog_rules", None) or ())
    concepts = tuple((getattr(model, "_concepts", None) or {}).items())
    shape = rules + (None,) + tuple(concept for _, concept in concepts)
    kept = model.__dict__.get("_derived_tables")
    if kept is not None and len(kept[0]) == len(shape) and all(a is b for a, b in zip(kept[0], shape)):
        tables = kept[1]
    else:
        tables = _derived_tables(rules, concepts)
        model.__dict__["_derived_tables"] = (shape, tables)
    computed = computed_tables(model)
    return tables | computed if tables is not None and computed else tables


def read_sees_no_derived_data(model, raw, text):
    """Whether the plain read ``text`` reads only base tables that the model's dirty rules never write.

    Such a read does not wait for the rules (after an interrupted evaluation, a count of a base table would otherwise
    run the whole evaluation again); they stay dirty and settle before the next statement that may see what they
    derive. A view, an extension call or a name that is not a table of the database may read derived rows.
    """
    if not getattr(model, "datalog_dirty", False) or getattr(model, "_pending_rules", None) or "lumo_" in text:
        return False
    if not getattr(model, "datalog_rules", None):
        return False  # nothing to settle: settling costs nothing, and this check a statement of its own
    derived = derived_tables(model)
    if derived is None:
        return False
    read = {name.lower() for name in raw.get_table_names(text)}
    if read & derived or _reads_unnamed_relations(raw, read, text):
        return False
    tables = {name for (name,) in raw.execute("SELECT DISTINCT lower(table_name) FROM duckdb_tables()").fetchall()}
    return read <= tables


_FROM_RE = re.compile(r"\b(?:from|join)\b", re.I)


def reads_derived_data(model, raw, text, written=None):
    """Whether the plain read ``text`` may see a row or a column that the rules write (or of ``written``, {table:
    columns, or None for whole rows}, where given): told by the relations and the column names of DuckDB's parse
    tree of it. Each relation it names must be a stored table (a view or a name of the text's own may read anything)
    and each column name a column of those tables, none of those the rules write there (a star, or a name that may
    stand for a whole row, reads every column)."""
    from .compiler.datalog_helpers import derived_columns

    if "lumo_" in text:
        # A compiled query may read anything; an incremental view only what it keeps, derived when the rules
        # hand a relation of theirs to such views.
        calls = _write_epochs.extension_calls(text)
        if ("lumo_query_" in text.lower() or calls - {"lumo_fivm_view"}
                or vars(model).get("_fivm_bridge_registered")):
            return True
    written = derived_columns(model) if written is None else written
    if written is None:
        return True
    tree = _parse_tree_names(raw, text)
    if tree is None:
        return True
    relations, references = tree
    read = relations
    if not read <= _stored_tables(raw):
        return True
    touched = read & set(written)
    if not touched:
        return False
    if any(written[table] is None for table in touched) or references is None:
        return True
    known = {name for (name,) in raw.execute(
        "SELECT DISTINCT lower(column_name) FROM duckdb_columns() WHERE list_contains(?, lower(table_name))",
        [sorted(read)]).fetchall()}
    derived = set().union(*(written[table] for table in touched))
    return any(not (parts & known) or parts & derived for parts in references)


def statement_reads_derived_data(model, raw, text):
    """Whether the statement ``text``, a read or a write, may read a row or a column that the rules or computed
    members write: a plain read as ``reads_derived_data`` tells; a plain write by its target and the columns its
    equalities compare (an INSERT of literals reads none of its table, a foreign key's check reads the table it
    references); any other write by the tables DuckDB binds its reads to, and when those cannot be told, it may."""
    from .compiler.datalog_helpers import derived_columns

    if plain_read(text):
        return reads_derived_data(model, raw, text)
    derived = derived_tables(model)
    if derived is None:
        return True
    if not derived:
        return False
    found = _classify.kinds(text)
    if found is not None and found <= _READING_NO_ROWS:
        return False
    target = plain_write_target(text)
    if target is None:
        cleaned = (_without_comments_and_returning(text) or "").strip().rstrip(";").strip()
        query, into = _write_as_query(cleaned)
        # The query that reads what the write reads (a cut DuckDB's parser does not take as one query is judged
        # by the tables below).
        if query is not None and _parse_tree_names(raw, query) is not None:
            return reads_derived_data(model, raw, query) or bool(into) and _references_derived(raw, into, derived)
        try:
            read = {str(name).lower() for name in raw.get_table_names(text)}
        except Exception:
            reraise_interrupt()
            return True
        return bool(read & derived) or not read <= _stored_tables(raw)
    if target not in derived or _FIVM_INSERT_PATTERN.match(text.strip()):
        return _references_derived(raw, target, derived)
    written = derived_columns(model)
    columns = (written or {}).get(target)
    if columns is None:
        return True
    cleaned = _without_comments_and_returning(text).strip().rstrip(";").strip()
    match = _FIVM_DELETE_PATTERN.match(cleaned) or _FIVM_UPDATE_PATTERN.match(cleaned)
    conditions = _split_top_level_and(match.group(match.lastindex)) if match else None
    return conditions is None or any(_FIVM_EQUALITY_PATTERN.match(c).group(1).lower() in columns
                                     for c in conditions)


# An INSERT (without OR REPLACE or a conflict clause, which read the written table's keys) or a CREATE TABLE ... AS
# whose rows are those of one query, the query cut out.
_COPYING_WRITE_RE = re.compile(
    r"\s*(?:insert\s+into\s+([\w.\"]+)(?:\s*\([^)]*\))?|create\s+(?:or\s+replace\s+)?"
    r"(?:temp(?:orary)?\s+)?table\s+(?:if\s+not\s+exists\s+)?[\w.\"]+\s+as)\s+((?:select|with|from)\b.*)$",
    re.I | re.S)


# Kinds of statement that read no row of any table.
_READING_NO_ROWS = frozenset({"drop", "alter", "transaction", "set", "variable_set", "attach", "detach", "load"})
_UPDATE_RE = re.compile(r"update\s+([\w.\"]+(?:\s+(?:as\s+)?\w+)?)\s+set\s+(.*?)(?:\s+from\s+(.*?))?"
                        r"(?:\s+where\s+(.*))?$", re.I | re.S)
_DELETE_RE = re.compile(r"delete\s+from\s+([\w.\"]+(?:\s+(?:as\s+)?\w+)?)(?:\s+using\s+(.*?))?"
                        r"(?:\s+where\s+(.*))?$", re.I | re.S)


def _write_as_query(text):
    """(a SELECT that reads what the write ``text`` reads, the table an INSERT writes), cut from its text; (None,
    None) for a write of no such form. A wrong cut is a text DuckDB's parser refuses, or one that reads more."""
    copied = _COPYING_WRITE_RE.match(text)
    if copied is not None:
        return copied.group(2), (copied.group(1) or "").replace('"', "").split(".")[-1].lower()
    update = _UPDATE_RE.match(text)
    if update is not None and "(" not in update.group(2):  # a subquery among the values may hold a FROM of its own
        values = [part.split("=", 1)[1] for part in _split_top_level_commas(update.group(2)) if "=" in part]
        sources = ", ".join(filter(None, (update.group(1), update.group(3))))
        where = f" WHERE {update.group(4)}" if update.group(4) else ""
        return f"SELECT {', '.join(values) or '1'} FROM {sources}{where}", None
    if re.match(r"truncate\b", text, re.I):
        return "SELECT 1", None  # reads no row
    delete = _DELETE_RE.match(text)
    if delete is not None and not delete.group(2) and not delete.group(3):
        return "SELECT 1", None  # every row goes: none is read
    if delete is not None:
        sources = ", ".join(filter(None, (delete.group(1), delete.group(2))))
        return f"SELECT 1 FROM {sources}" + (f" WHERE {delete.group(3)}" if delete.group(3) else ""), None
    return None, None


def _references_derived(raw, table, derived):
    """Whether a write into ``table`` reads a derived table through a foreign key's check (it reads what the key
    references whole)."""
    return bool(derived - {table}) and raw.execute(
        "SELECT count(*) FROM duckdb_constraints() WHERE lower(table_name) = ? AND constraint_type = 'FOREIGN KEY'",
        [table]).fetchone()[0] > 0


def _stored_tables(raw):
    return {name for (name,) in raw.execute("SELECT DISTINCT lower(table_name) FROM duckdb_tables()").fetchall()}


def _parse_tree_names(raw, text):
    """(the lower-case names of the relations ``text`` reads by name, the lower-case parts of each of its column
    references, or None where it holds a star) from DuckDB's parse tree; None for a text its serialiser refuses."""
    import json

    try:
        tree = json.loads(raw.execute("SELECT json_serialize_sql(?)", [text]).fetchone()[0])
    except Exception:
        reraise_interrupt()
        return None
    if tree.get("error"):
        return None
    relations, found = set(), []
    pending = [tree]
    while pending:
        node = pending.pop()
        if isinstance(node, dict):
            kind = node.get("class")
            if kind == "STAR":
                found = None
            elif kind == "COLUMN_REF" and found is not None:
                found.append({str(part).lower() for part in node.get("column_names") or ()})
            elif node.get("type") == "BASE_TABLE" and "table_name" in node:
                relations.add(str(node.get("table_name") or "").lower())
            pending.extend(node.values())
        elif isinstance(node, list):
            pending.extend(node)
    return relations, found


def _reads_unnamed_relations(raw, read, text):
    """Whether a read whose tables DuckDB named as ``read`` may read relations it did not name: DuckDB names no view
    (nor a frame registered under a name), so a text that reads from something while it names no table may read
    any, once the database holds a view of its own (the system's views read no table)."""
    if read:
        return False
    stripped = _write_epochs._strip(str(text))
    if stripped is not None and _FROM_RE.search(stripped) is None:
        return False
    return raw.execute("SELECT count(*) FROM duckdb_views() WHERE NOT internal").fetchone()[0] > 0


def _derived_tables(rules, concepts):
    tables = set()
    for rule in rules:
        for member in getattr(rule, "head_properties", ()) or ():
            found = False
            for name, concept in concepts:
                own = vars(concept)  # a concept resolves unknown attribute names as new properties
                if not any(m is member for m in (own.get("properties") or {}).values()):
                    continue
                bridge = getattr(type(member), "bridge_for", None)
                mapping = bridge(member, name) if bridge else vars(member).get("mapped_to")
                if mapping is None and bridge is not None and vars(member).get("target_concept_name") is not None:
                    return None  # a relationship not stored yet: its table is unknown
                for table in (getattr(mapping, "table_name", None), own.get("table_name")):
                    if isinstance(table, str) and table:
                        tables.add(table.lower())
                        found = True
            if not found:
                return None
        for consequence in getattr(rule, "consequences", ()) or ():
            if type(consequence).__name__ != "EntityCreation":
                continue
            pending = [vars(consequence).get("_concept")]
            while pending:
                concept = pending.pop()
                if concept is None:
                    return None
                own = vars(concept)
                table = own.get("table_name")
                if not isinstance(table, str) or not table:
                    return None
                tables.add(table.lower())
                pending.extend(own.get("extends") or ())
    return frozenset(tables)


# Extension calls that only compile or read: a statement calling nothing else leaves lumo's catalog as it was. A
# read of an incremental view may bring the view to its tables, which is the view's store, never the catalog.
_COMPILE_NEUTRAL_CALLS = frozenset({
    "lumo_compile_ast", "lumo_last_compile_was_contradiction", "lumo_last_compiled_sql",
    "lumo_asserted_key_compile_count",
    "lumo_get_constraints", "lumo_fivm_views_for_table", "lumo_fivm_boolean_views_for_table",
    "lumo_fivm_row_views_for_table", "lumo_fivm_view", "lumo_write_count",
    "lumo_datalog_dependencies", "lumo_database_key", "lumo_networkit_version", "lumo_has_onnxruntime",
    "lumo_extension_version",
})


@functools.lru_cache(maxsize=_TEXTS_KEPT)
def compile_neutral(text):
    """True for a statement that cannot change what a query compiles to: a plain write, or a plain read whose only
    extension calls compile or read. Anything else (DDL, SET, registrations, transactions, any other call) may."""
    if plain_write_target(text) is not None:
        return True
    if not plain_read(text):
        return False
    return all(name.startswith("lumo_query_") or name in _COMPILE_NEUTRAL_CALLS
               for name in _write_epochs.extension_calls(text))
