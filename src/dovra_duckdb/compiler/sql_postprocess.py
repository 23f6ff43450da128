"""Text rewrites of the SQL that `lumo_compile_ast` returns, before `compile_query` hands it out or caches it.

Aggregate conditions left in a WHERE move to HAVING, negations over a cross product become NOT EXISTS, correlated
NOT EXISTS over a bridge table becomes an explicit ANTI JOIN, and parameter markers become DuckDB named parameters.
lumo normally emits the final shapes itself, so these rewrites usually find nothing to do.

Every scan here runs over a masked twin of the text: string literals and quoted identifiers keep their length and
their quote characters, but their contents can match no keyword, parenthesis, comma or AND. A value that a user put
into a literal therefore never becomes SQL. Positions found on the mask are cut from the original text.
"""
import functools
import re

from ..proxy_lexer import _skip_literal

_WHERE_RE = re.compile(r"\bWHERE\b", re.I)
_GROUP_BY_RE = re.compile(r"\bGROUP\s+BY\b", re.I)
_HAVING_RE = re.compile(r"\bHAVING\b", re.I)
_OR_RE = re.compile(r"\bOR\b", re.I)
_TRAILING_CLAUSE_RES = (
    re.compile(r"\bQUALIFY\b", re.I),
    re.compile(r"\bORDER\s+BY\b", re.I),
    re.compile(r"\bLIMIT\b", re.I),
)
_NESTED_BLOCK_WORDS = ("SELECT", "UNION", "WITH")
_AGGREGATE_MARKERS = ("COUNT(", "SUM(", "AVG(", "MIN(", "MAX(", "ANY_VALUE(", "ALL_DIFFERENT(")
_UNION_ALL_RE = re.compile(r"\bUNION\s+ALL\b", re.I)
_PARAM_RE = re.compile(r"['\"]__LUMO_PARAM_(\w+)__['\"]")
_ALLOWED_IN_RE = re.compile(r'\."allowed_in"')

_FROM_KEYWORD_RE = re.compile(r"\bFROM\s+", re.I)
_WHERE_AFTER_BLANK_RE = re.compile(r"\s+WHERE\b", re.I)
_STAR_RE = re.compile(r"\*")
_AGG_OVER_NUMBER_RE = re.compile(
    r"\b(?:count|sum|min|max|avg|product|stddev_samp|stddev_pop|var_pop|var_samp|median|mode|entropy"
    r"|approx_count_distinct|string_agg)\s*\(\s*[0-9]", re.I)
_ALIASED_ENTRY_RE = re.compile(r'"(\w+)"\s+AS\s+"(\w+)"', re.I)
_WHERE_CONTENT_RE = re.compile(r"WHERE\s+(.*?)(?:\s+GROUP\s+BY\b|\s+ORDER\s+BY\b|\s*$)", re.I | re.S)
_GROUP_BY_LIST_RE = re.compile(r"\bGROUP\s+BY\s+(.*?)(?:\s+ORDER\s+BY\b|\s+HAVING\b|\s*$)", re.I | re.S)

_ANTI_MARKER = 'NOT(EXISTS (SELECT 1 FROM "'
_ANTI_SUBQUERY_RE = re.compile(r'EXISTS \(SELECT 1 FROM "(\w+)" WHERE (.*)\)\Z', re.S)
_TRAILING_RE = re.compile(r"\b(GROUP BY|HAVING|QUALIFY|ORDER BY|LIMIT)\b", re.I)
_CONJUNCT_SEPARATOR = " AND "
# Where a literal can begin: the lexer is asked only at these characters.
_QUOTE_START_RE = re.compile(r"['\"$]")


# ---------------------------------------------------------------------------------------------------------------
# The masked twin
# ---------------------------------------------------------------------------------------------------------------

@functools.lru_cache(maxsize=64)
def _literal_spans(sql):
    """(start, end) of each string literal and quoted identifier, quotes included, in text order.

    Cached: every rewrite scans the same text again, and the texts of large queries run to tens of kilobytes.
    """
    spans = []
    n = len(sql)
    m = _QUOTE_START_RE.search(sql)
    while m is not None:
        i = m.start()
        lit = _skip_literal(sql, i)
        if lit is None:
            m = _QUOTE_START_RE.search(sql, i + 1)
            continue
        spans.append((i, lit[0]))
        m = _QUOTE_START_RE.search(sql, lit[0]) if lit[0] < n else None
    return tuple(spans)


@functools.lru_cache(maxsize=64)
def _mask(sql):
    """The same-length twin of `sql` in which no literal or quoted identifier content can match a pattern.

    Identifier contents become 'x' so that the quoted-name patterns still find identifiers (their names are then
    read from the original text); string literal contents become '?'.
    """
    pieces = []
    last = 0
    for start, end in _literal_spans(sql):
        fill = "x" if sql[start] == '"' else "?"
        inner_start = start + 1 if sql[start] in ("'", '"') else start
        inner_end = end - 1 if end - 1 > inner_start and sql[end - 1] == sql[start] else end
        pieces.append(sql[last:inner_start])
        pieces.append(fill * (inner_end - inner_start))
        last = inner_end
    pieces.append(sql[last:])
    return "".join(pieces)


def _depths(masked):
    """The parenthesis depth at which each character stands; a parenthesis stands outside the level it delimits."""
    depths = []
    depth = 0
    for ch in masked:
        if ch == ")":
            depth -= 1
        depths.append(depth)
        if ch == "(":
            depth += 1
    return depths


def _identifiers(sql, start=0, end=None):
    """The names of the double-quoted identifiers lying wholly in sql[start:end], in order."""
    end = len(sql) if end is None else end
    names = []
    for s, e in _literal_spans(sql):
        if s >= start and e <= end and sql[s] == '"' and e - s >= 2 and sql[e - 1] == '"':
            names.append(sql[s + 1:e - 1])
    return names


def _balanced(masked):
    """True when the parentheses of a masked span never close more than they opened and end even."""
    depth = 0
    for ch in masked:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth < 0:
                return False
    return depth == 0


def _has_top_level_or(masked):
    depths = _depths(masked)
    return any(depths[m.start()] == 0 for m in _OR_RE.finditer(masked))


def _conjunct_spans(masked, offset=0):
    """(start, end) spans of the AND-separated conjuncts at depth 0, stripped of surrounding white space."""
    spans = []
    depth = 0
    start = 0
    i, n = 0, len(masked)
    while i < n:
        ch = masked[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if depth == 0 and masked[i:i + 5].upper() == _CONJUNCT_SEPARATOR:
            spans.append((start, i))
            i += 5
            start = i
            continue
        i += 1
    if start < n:
        spans.append((start, n))
    stripped = []
    for s, e in spans:
        piece = masked[s:e]
        lead = len(piece) - len(piece.lstrip())
        if lead == len(piece):
            stripped.append((offset + s, offset + s))
            continue
        trail = len(piece) - len(piece.rstrip())
        stripped.append((offset + s + lead, offset + e - trail))
    return stripped


def _top_level_union_all_blocks(sql):
    """The text cut at each UNION ALL that stands at depth 0 outside literals (the keywords removed)."""
    masked = _mask(sql)
    depths = _depths(masked)
    blocks = []
    start = 0
    for m in _UNION_ALL_RE.finditer(masked):
        if depths[m.start()] == 0:
            blocks.append(sql[start:m.start()])
            start = m.end()
    blocks.append(sql[start:])
    return blocks


# ---------------------------------------------------------------------------------------------------------------
# Driver and WHERE/HAVING repair
# ---------------------------------------------------------------------------------------------------------------

def postprocess_sql(res_sql, parameter_names=frozenset()):
    """All text rewrites of lumo's SQL, in their fixed order; the markers of `parameter_names` become `$name`."""
    sql = res_sql
    if "allowed_in" in sql:
        sql = _patch_allowed_in(sql)
    sql = fix_where_having(sql)
    if "NOT(" in _mask(sql):
        blocks = _top_level_union_all_blocks(sql)
        if len(blocks) > 1:
            sql = " UNION ALL ".join(rewrite_not_exists(b) for b in blocks)
        else:
            sql = rewrite_not_exists(sql)
    if "NOT(EXISTS (SELECT 1 FROM" in _mask(sql):
        blocks = []
        for block in _top_level_union_all_blocks(sql):
            while "NOT(EXISTS (SELECT 1 FROM" in _mask(block):
                rewritten = rewrite_anti_semijoin_exists(block)
                if rewritten == block:
                    break
                block = rewritten
            blocks.append(block)
        sql = " UNION ALL ".join(blocks)
    return _named_parameters(sql, parameter_names)


def _patch_allowed_in(sql):
    # The column is read through a concatenation with the empty string; only a qualified column name counts, and
    # the quoted name must be one identifier of its own, not text inside a literal.
    masked = _mask(sql)
    spans = set(_literal_spans(sql))
    pieces = []
    last = 0
    for m in _ALLOWED_IN_RE.finditer(sql):
        if masked[m.start()] != "." or (m.start() + 1, m.end()) not in spans:
            continue
        pieces.append(sql[last:m.end()])
        pieces.append(" || ''")
        last = m.end()
    pieces.append(sql[last:])
    return "".join(pieces)


def _named_parameters(sql, names):
    """Each whole marker literal of a parameter in `names` becomes `$name`; the same text inside another literal, or
    as the whole of a string the query compares with, stays data."""
    if not names:
        return sql
    spans = set(_literal_spans(sql))
    pieces = []
    last = 0
    for m in _PARAM_RE.finditer(sql):
        if (m.start(), m.end()) not in spans or sql[m.start()] != sql[m.end() - 1] or m.group(1) not in names:
            continue
        pieces.append(sql[last:m.start()])
        pieces.append("$" + m.group(1))
        last = m.end()
    pieces.append(sql[last:])
    return "".join(pieces)


def fix_where_having(res_sql):
    """Move WHERE conjuncts that call an aggregate into a HAVING clause of the same grouped block."""
    sql = res_sql
    where_positions = [m.start() for m in _WHERE_RE.finditer(_mask(sql))]
    # From the last WHERE to the first: a rewrite changes only the text from its own position on.
    for w in reversed(where_positions):
        sql = _fix_one_where(sql, w)
    return sql


def _fix_one_where(sql, w):
    masked = _mask(sql)
    if _WHERE_RE.match(masked, w) is None:
        return sql
    g_match = _GROUP_BY_RE.search(masked, w)
    if g_match is None:
        return sql
    g = g_match.start()
    content_masked = masked[w + 5:g]
    upper = content_masked.upper()
    if any(word in upper for word in _NESTED_BLOCK_WORDS):
        return sql
    # A WHERE whose own block closes before the GROUP BY, or that holds a top-level OR, is not a plain list of
    # conjuncts of that block: splitting it at AND would change its meaning.
    if not _balanced(content_masked) or _has_top_level_or(content_masked):
        return sql

    gb_start = g_match.end()
    gb_masked = masked[gb_start:]
    depth = 0
    part_end = len(gb_masked)
    for i, ch in enumerate(gb_masked):
        if ch == "(":
            depth += 1
        elif ch == ")":
            if depth == 0:
                part_end = i
                break
            depth -= 1
        elif depth == 0 and gb_masked[i:i + 5].upper() == "UNION":
            part_end = i
            break
    part_masked = gb_masked[:part_end]
    part = sql[gb_start:gb_start + part_end]
    rest = sql[gb_start + part_end:]

    part_depths = _depths(part_masked)
    split_at = None
    for pattern in _TRAILING_CLAUSE_RES:
        found = [m.start() for m in pattern.finditer(part_masked) if part_depths[m.start()] == 0]
        if found:
            split_at = found[0]
            break
    grouping_masked = part_masked if split_at is None else part_masked[:split_at]
    grouping = part if split_at is None else part[:split_at]
    trailing = "" if split_at is None else part[split_at:]

    existing_having = None
    grouping_depths = _depths(grouping_masked)
    having = [m for m in _HAVING_RE.finditer(grouping_masked) if grouping_depths[m.start()] == 0]
    if having:
        existing_having = grouping[having[0].end():].strip()
        grouping = grouping[:having[0].start()]

    where_list, having_list = [], []
    for s, e in _conjunct_spans(content_masked, offset=w + 5):
        conjunct = sql[s:e]
        if any(marker in masked[s:e].upper() for marker in _AGGREGATE_MARKERS):
            having_list.append(conjunct)
        else:
            where_list.append(conjunct)
    if not having_list:
        return sql

    having_text = _CONJUNCT_SEPARATOR.join(having_list)
    if existing_having:
        # An existing HAVING may hold OR; it is joined as one operand.
        having_text = "(" + existing_having + ")" + _CONJUNCT_SEPARATOR + having_text
    new_tail = ""
    if where_list:
        new_tail += " WHERE " + _CONJUNCT_SEPARATOR.join(where_list)
    new_tail += " GROUP BY " + grouping.strip()
    new_tail += " HAVING " + having_text
    if trailing or rest:
        new_tail += " "
    new_tail += trailing + rest
    return sql[:w] + new_tail


def split_top_level_commas(s):
    """The pieces of `s` between commas outside parentheses and literals (pieces not stripped)."""
    masked = _mask(s)
    pieces = []
    depth = 0
    start = 0
    for i, ch in enumerate(masked):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "," and depth == 0:
            pieces.append(s[start:i])
            start = i + 1
    pieces.append(s[start:])
    return pieces


# ---------------------------------------------------------------------------------------------------------------
# NOT EXISTS and anti-join rewrites
# ---------------------------------------------------------------------------------------------------------------

def _top_level_from_where(masked):
    """(FROM match, end of the FROM list, start of WHERE) of the block's own FROM ... WHERE stretch, or None."""
    depths = _depths(masked)
    for f in _FROM_KEYWORD_RE.finditer(masked):
        if depths[f.start()] != 0:
            continue
        for wm in _WHERE_AFTER_BLANK_RE.finditer(masked, f.end()):
            where_at = wm.end() - 5
            if depths[where_at] == 0:
                return f, wm.start(), where_at
        return None
    return None


def _is_wrapped_negation(masked_conjunct):
    """True for `NOT( ... )` whose parenthesis opened after NOT closes at the very end."""
    if not masked_conjunct.upper().startswith("NOT("):
        return False
    depth = 0
    for i in range(3, len(masked_conjunct)):
        ch = masked_conjunct[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                return i == len(masked_conjunct) - 1
    return False


def rewrite_not_exists(sql_str):
    """A FROM alias named only inside negated conjuncts that also name another alias becomes NOT EXISTS."""
    sql = sql_str
    masked = _mask(sql)
    found = _top_level_from_where(masked)
    if found is None:
        return sql
    from_match, list_end, where_at = found
    from_list = sql[from_match.end():list_end]
    from_list_masked = masked[from_match.end():list_end]
    if "JOIN" in from_list_masked.upper():
        return sql
    select_part = sql[:from_match.start()]
    select_masked = masked[:from_match.start()]
    if _STAR_RE.search(select_masked) or _AGG_OVER_NUMBER_RE.search(select_masked):
        return sql

    where_text = sql[where_at:]
    where_masked = masked[where_at:]

    entries = [e.strip() for e in split_top_level_commas(from_list)]
    alias_map = {}
    for entry in entries:
        m = _ALIASED_ENTRY_RE.search(_mask(entry))
        if m is None:
            continue
        alias_map[entry[m.start(2):m.end(2)]] = (entry[m.start(1):m.end(1)], entry)

    content_match = _WHERE_CONTENT_RE.match(where_masked)
    if content_match is None:
        return sql
    c_start, c_end = content_match.span(1)
    content_masked = where_masked[c_start:c_end]
    if not _balanced(content_masked) or _has_top_level_or(content_masked):
        return sql
    spans = _conjunct_spans(content_masked, offset=c_start)

    negated = [(s, e) for s, e in spans if _is_wrapped_negation(where_masked[s:e])]
    outside = set(_identifiers(select_part))
    for s, e in spans:
        if (s, e) not in negated:
            outside.update(_identifiers(where_text, s, e))
    # Names after the WHERE content (GROUP BY, HAVING, ORDER BY ...) are uses outside the negation too: an alias
    # read there cannot leave the FROM list.
    outside.update(_identifiers(where_text, c_end))
    group_by = _GROUP_BY_LIST_RE.search(where_masked)
    if group_by is not None:
        outside.update(_identifiers(where_text, *group_by.span(1)))

    new_conjuncts = []
    removed = []
    for s, e in spans:
        conjunct = where_text[s:e]
        if (s, e) not in negated:
            new_conjuncts.append(conjunct)
            continue
        names = _identifiers(where_text, s, e)
        chosen = None
        for candidate in names:
            if candidate in outside or candidate not in alias_map:
                continue
            if any(n in alias_map for n in names if n != candidate):
                chosen = candidate
                break
        if chosen is None:
            new_conjuncts.append(conjunct)
            continue
        inner = conjunct[4:]
        if inner.endswith(")"):
            inner = inner[:-1]
        new_conjuncts.append("NOT EXISTS (SELECT 1 FROM " + alias_map[chosen][1] + " WHERE " + inner + ")")
        if chosen not in removed:
            removed.append(chosen)
    if not removed:
        return sql

    kept = [entry for entry in entries if not any(alias in _identifiers(entry) for alias in removed)]
    return (select_part + "FROM " + ", ".join(kept) + " WHERE " + _CONJUNCT_SEPARATOR.join(new_conjuncts)
            + where_text[c_end:])


def rewrite_anti_semijoin_exists(sql_str):
    """The first top-level `NOT(EXISTS (SELECT 1 FROM "T" WHERE c))` conjunct becomes `ANTI JOIN "T" ... ON (c)`."""
    sql = sql_str
    masked = _mask(sql)
    marker_at = masked.find(_ANTI_MARKER)
    if marker_at < 0:
        return sql
    depths = _depths(masked)
    if depths[marker_at] != 0:
        return sql
    open_at = marker_at + 3
    depth = 0
    close_at = None
    for i in range(open_at, len(masked)):
        if masked[i] == "(":
            depth += 1
        elif masked[i] == ")":
            depth -= 1
            if depth == 0:
                close_at = i
                break
    if close_at is None:
        return sql
    inner = sql[open_at + 1:close_at]
    shape = _ANTI_SUBQUERY_RE.match(masked[open_at + 1:close_at])
    if shape is None:
        return sql
    table = inner[shape.start(1):shape.end(1)]
    condition = inner[shape.start(2):shape.end(2)]

    found = _top_level_from_where(masked)
    if found is None:
        return sql
    from_match, list_end, where_at = found
    where_end = where_at + 5
    if where_end > marker_at:
        return sql
    # An anti join binds to the last item of a comma-separated FROM list, whose other items its ON condition
    # could then not see.
    from_masked = masked[from_match.end():list_end]
    from_depths = _depths(from_masked)
    if any(ch == "," and from_depths[i] == 0 for i, ch in enumerate(from_masked)):
        return sql

    # Every quoted name of the block counts as taken, so the new alias can collide with nothing.
    in_use = set(_identifiers(sql))
    counter = 1
    alias = table + "_anti" + str(counter)
    while alias in in_use:
        counter += 1
        alias = table + "_anti" + str(counter)
    condition = _realias(condition, table, alias)

    tail_at = len(sql)
    for m in _TRAILING_RE.finditer(masked, close_at + 1):
        if depths[m.start()] == 0:
            tail_at = m.start()
            break
    tail = sql[tail_at:]
    before = sql[where_end:marker_at]
    after = sql[close_at + 1:tail_at]
    before_masked = masked[where_end:marker_at]
    after_masked = masked[close_at + 1:tail_at]
    # Only a conjunct of the block's own WHERE may leave it: anything else (an OR, a CASE, an argument) would be
    # changed in meaning by pulling the negation out into the FROM clause.
    if _has_top_level_or(before_masked) or _has_top_level_or(after_masked):
        return sql
    before_ok = not before_masked.strip() or re.search(r"\bAND\s*$", before_masked) is not None
    after_ok = not after_masked.strip() or re.match(r"\s*AND\b", after_masked) is not None
    if not (before_ok and after_ok):
        return sql
    if before.rstrip().endswith("AND"):
        before = before.rstrip()[:-3]
    elif after.lstrip().startswith("AND"):
        after = after.lstrip()[3:]
    body = (before + after).strip()

    result = sql[:where_at] + 'ANTI JOIN "' + table + '" AS "' + alias + '" ON (' + condition + ") "
    if body:
        result += "WHERE " + body
    if tail:
        if body:
            result += " "
        result += tail
    return result


def _realias(condition, table, alias):
    """Each `"<table>".` identifier token of the condition becomes `"<alias>".`; the same text in a literal stays."""
    pieces = []
    last = 0
    for s, e in _literal_spans(condition):
        if condition[s:e] == '"' + table + '"' and condition[e:e + 1] == ".":
            pieces.append(condition[last:s])
            pieces.append('"' + alias + '"')
            last = e
    pieces.append(condition[last:])
    return "".join(pieces)
