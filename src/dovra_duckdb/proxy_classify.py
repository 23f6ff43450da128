"""What each statement of a text is, as DuckDB's own parser tells it, asked once per text.

Comments before a statement, several statements in one string, a write behind a WITH clause, quoted or
schema-qualified names: the parser reads them all as DuckDB will run them, so every consumer of a statement's kind
(the rules' dirty marks, the edge mirror, the views' and the read checks' bookkeeping) asks here instead of matching
the text. TRUNCATE is a DELETE to the parser; a PREPARE only names a statement; an EXECUTE, a CALL or a text the
parser refuses may do anything and is taken as writing.
"""
import functools
import threading

import duckdb

from .interrupts import reraise_interrupt

_TEXTS_KEPT = 4096

# Kinds that change no row of any table. SELECT may still call an extension function that writes from a connection
# of its own: those calls are the write epochs' to find (write_epochs.extension_calls).
_READING_KINDS = frozenset({"select", "explain", "prepare", "relation", "logical_plan", "pragma"})
# Kinds that change rows of tables: DML (TRUNCATE parses as DELETE), COPY ... FROM, and the statements whose effect
# the kind does not tell (EXECUTE runs a prepared statement of any kind; CALL runs a table function).
_ROW_WRITING_KINDS = frozenset({"insert", "update", "delete", "merge_into", "copy", "execute", "call",
                                "copy_database"})
_DML_KINDS = frozenset({"insert", "update", "delete", "merge_into"})

_PARSER: list = []
_PARSER_LOCK = threading.Lock()


def _parser():
    """A private in-memory connection whose parser reads texts; it never runs one."""
    if not _PARSER:
        _PARSER.append(duckdb.connect(":memory:"))
    return _PARSER[0]


class Statement(tuple):
    """One statement of a text: its kind (DuckDB's statement type, lower-case: "insert", "merge_into", ...) and its
    own text as the parser cut it out."""

    __slots__ = ()

    def __new__(cls, kind, text):
        return tuple.__new__(cls, (kind, text))

    @property
    def kind(self):
        return self[0]

    @property
    def text(self):
        return self[1]


@functools.lru_cache(maxsize=_TEXTS_KEPT)
def statements(text):
    """The statements of `text` in order, each a Statement; None when the parser refuses the text."""
    try:
        with _PARSER_LOCK:
            parsed = _parser().extract_statements(str(text))
    except Exception:
        reraise_interrupt()
        return None
    return tuple(Statement(str(s.type).rsplit(".", 1)[-1].lower(), s.query) for s in parsed)


def kinds(text):
    """The set of statement kinds in `text`; None when the parser refuses it."""
    parsed = statements(text)
    return None if parsed is None else frozenset(s.kind for s in parsed)


@functools.lru_cache(maxsize=_TEXTS_KEPT)
def writes_rows(text):
    """Whether running `text` may change rows of a table (DDL apart): True for INSERT, UPDATE, DELETE, TRUNCATE,
    MERGE, COPY, EXECUTE, CALL anywhere in it, whatever precedes them, and for a text the parser refuses."""
    found = kinds(text)
    return found is None or not found.isdisjoint(_ROW_WRITING_KINDS)


def is_dml(text):
    """Whether `text` holds an INSERT, UPDATE, DELETE (TRUNCATE too) or MERGE statement."""
    found = kinds(text)
    return found is not None and not found.isdisjoint(_DML_KINDS)


def only_reads(text):
    """Whether every statement of `text` is of a kind that changes nothing (a SELECT and its like)."""
    found = kinds(text)
    return found is not None and bool(found) and found <= _READING_KINDS
