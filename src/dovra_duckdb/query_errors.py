"""DuckDB's errors, said again in the terms of the query the user wrote.

A value that cannot be compared with a member (text against a number, a number against text) fails inside DuckDB
with a conversion error that quotes the compiled query. The error is raised again naming the member, its type and
the value, with DuckDB's own text kept below.
"""
import re
from .interrupts import reraise_interrupt

_CONVERT = re.compile(r"Could not convert string '(?P<value>(?:[^']|'')*)' to (?P<sql>\w+)"
                      r"(?: when casting from source column (?P<column>\w+))?")
_COMPARISONS = frozenset(("=", "!=", "<", "<=", ">", ">="))


def explain_query_error(query, exc):
    """`exc` said in the query's terms when it is a conversion error of a member compared with a value; `exc`
    unchanged otherwise."""
    found = _CONVERT.search(str(exc))
    if found is None:
        return exc
    for member, value in _member_comparisons(query):
        text = found["value"].replace("''", "'")
        column = found["column"]
        if column is None and isinstance(value, str) and value == text:
            return _explained(exc, member, value)
        if column is not None and not isinstance(value, str) and _column_of(member) == column:
            return _explained(exc, member, value)
    return exc


def _explained(exc, member, value):
    concept = getattr(getattr(member, "concept_ref", None), "_concept_name", None) \
        or getattr(getattr(getattr(member, "concept_ref", None), "concept", None), "_concept_name", "?")
    target = getattr(getattr(member, "prop_obj", None), "target_type", None)
    kind = getattr(target, "name", None) or "its own type"
    wanted = "text" if kind == "String" else ("an " if kind[:1] in "AEIOU" else "a ") + kind + " value"
    # DuckDB's first line says what failed; the lines after it quote the compiled query, which the user never wrote.
    duckdb_says = str(exc).split("\n")[0]
    message = (f"{concept}.{member.name} holds {kind} values and was compared with {value!r}, which is not "
               f"{wanted}: compare it with {wanted} (or convert one side first). DuckDB said: {duckdb_says}")
    try:
        return type(exc)(message)
    except Exception:
        reraise_interrupt()
        return exc


def _column_of(member):
    prop = getattr(member, "prop_obj", None)
    return getattr(prop, "column_name", None) or getattr(member, "name", None)


def _member_comparisons(query):
    """(member reference, literal) for each comparison of a member with a plain value anywhere in the query."""
    from .expression import PropertyReference, walk

    pairs = []
    for node in walk(query, into_queries=True):
        fields = getattr(node, "__dict__", {})
        if fields.get("op") in _COMPARISONS:
            left, right = fields.get("left"), fields.get("right")
            for member, value in ((left, right), (right, left)):
                if isinstance(member, PropertyReference) and isinstance(value, (str, int, float)):
                    pairs.append((member, value))
    return pairs
