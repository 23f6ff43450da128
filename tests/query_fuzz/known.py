"""Shapes whose wrong answers are known and being mended elsewhere.

The fixed batch skips a query of such a shape and counts it; the long run runs it and reports it apart. An entry
whose `scope` is "names" skips only the comparison of column names between the roads, not the rows. Each entry has
a predicate on the generated description, one line on what goes wrong, and a minimal repro on the hand-made world
(`world.issue_rows`). Remove an entry once its repro gives the right answer: the test of the list says when.
"""
from dataclasses import dataclass
from typing import Callable, Optional

from .ir import PATH_REL, _multi_steps
from .world import issue_rows


@dataclass(frozen=True)
class Known:
    name: str
    matches: Callable
    description: str
    repro: tuple
    scope: str = "query"
    rows: Optional[Callable] = None  # the repro's world, when the reported one does not show the fault

    def repro_rows(self):
        return (self.rows or issue_rows)()


def nodes(node):
    """Every tuple node under `node`, itself included."""
    if isinstance(node, tuple):
        if node and isinstance(node[0], str):
            yield node
        for child in node:
            if isinstance(child, tuple):
                yield from nodes(child)


def _columns(desc):
    return [c[2] if c[0] == "alias" else c for c in desc[2]] if desc[0] == "q" else []


def _many_valued(node):
    """Whether `node` holds a navigation that may reach many values (a many-to-many step or a value bridge)."""
    return any(n[0] == "nav" and any(_multi_steps(n)) for n in nodes(node))


def _exists_beside_aggregate(desc):
    cols = _columns(desc)
    return desc[0] == "q" and any(f[0] == "exists" for f in desc[1]) and \
        any(c[0] == "agg" and not c[3] and not c[4] for c in cols)


def _many_valued_in_own_where(desc):
    return any(n[0] == "agg" and any(g[0] in ("not", "or") and _many_valued(g) for w in n[4] for g in nodes(w))
               for n in nodes(desc))


def _case_value_navigates(desc):
    return any(n[0] == "case" and any(val[0] == "nav" for _, val in n[1]) for n in nodes(desc))


def _case_condition_bridges(desc):
    return any(n[0] == "case" and any(g[0] == "tag" or _many_valued(g) for conds, _ in n[1] for g in nodes(conds))
               for n in nodes(desc))


def _per_keys(cols):
    return {k for c in cols if c[0] == "agg" and not c[4] for k in c[3]}


def _shown_beside_per(desc):
    cols = _columns(desc)
    keys = _per_keys(cols)
    return bool(keys) and any(c[0] != "agg" and c not in keys for c in cols)


def _navigation_named_twice(desc):
    cols = _columns(desc)
    return any(c[0] == "nav" and c in _per_keys(cols) for c in cols)


def _parameter_unchecked(desc):
    return desc[0] == "noparams" and any(n[0] in ("agg", "isin", "case") and any(g[0] == "par" for g in nodes(n))
                                         for n in nodes(desc[1]))


def _read_back_datetime_nan(desc):
    """DateTime values, or an ordering by a Float, read back through the library's own post-processing."""
    for n in nodes(desc):
        if n[0] == "m" and n[2] == "placed":
            return True
        if n[0] == "rank" and any(k[0] == ("m", "o", "amount") for k in n[2]):
            return True
    return desc[0] == "q" and desc[3] is not None and any(k[0] == ("m", "o", "amount") for k in desc[3][2])


def _path_crosses_concepts(desc):
    return desc[0] == "rpq" and isinstance(desc[1], str) and any(PATH_REL[r] != desc[1] for r in desc[2][1])


def _path_literal_start(desc):
    return desc[0] == "rpq" and not isinstance(desc[1], str)


KNOWN_OPEN = [
    Known("exists-beside-aggregate", _exists_beside_aggregate,
          "an exists/not_exists filter is lifted out of an aggregate without per: the count ignores it, or no row "
          "comes back when it fails (issue 52 item 1)",
          ("q", (("exists", False, "f", (("knows", "p", "f"), ("cmp", "==", ("m", "f", "pid"), ("lit", 2)))),),
           (("agg", "count", ("var", "p"), (), ()),), None, False)),
    Known("many-valued-in-own-where", _many_valued_in_own_where,
          "not_ or | over a many-to-many navigation or a value bridge inside an aggregate's own where joins the "
          "link inside the aggregate (issue 52 item 2)",
          ("q", (), (("m", "c", "cid"), ("agg", "count", ("var", "p"), (("var", "c"),), (
              ("cmp", "==", ("m", "p", "employer"), ("var", "c")),
              ("not", ("cmp", ">", ("nav", "p", ("knows", "age")), ("lit", 35)))))), None, False),
          rows=lambda: dict(issue_rows(), knows=[(1, 2), (1, 3)])),
    Known("case-value-navigates", _case_value_navigates,
          "a navigation in a case arm's value removes the row where it reaches nothing, instead of falling "
          "through to the next arm (issue 52 item 3)",
          ("q", (), (("m", "p", "pid"), ("case", (((("pres", ("m", "p", "name")),),
                                                 ("nav", "p", ("employer", "name"))),), ("lit", "none"))), None, False)),
    Known("case-condition-bridges", _case_condition_bridges,
          "a value-bridge or many-to-many comparison in a case arm's condition joins the outer query "
          "(issue 52 item 4)",
          ("q", (), (("m", "p", "pid"), ("case", (((("tag", "p", ("lit", "vip")),), ("lit", "has")),),
                                               ("lit", "none"))), None, False)),
    Known("shown-beside-per", _shown_beside_per,
          "a member read through the per variable, shown beside a per-aggregate, is not grouped by: DuckDB's "
          "GROUP BY error (issue 52 item 6)",
          ("q", (("cmp", "==", ("m", "p", "employer"), ("var", "c")),),
           (("m", "c", "name"), ("agg", "sum", ("m", "p", "age"), (("var", "c"),), ())), None, False)),
    Known("navigation-named-twice", _navigation_named_twice,
          "a navigation shown and named again as an aggregate's per key is joined twice: DuckDB's GROUP BY error "
          "(issue 52 item 6)",
          ("q", (), (("nav", "p", ("employer", "name")),
                     ("agg", "count", ("var", "p"), (("nav", "p", ("employer", "name")),), ())), None, False)),
    Known("parameter-unchecked", _parameter_unchecked,
          "a parameter in an aggregate's where, an isin list or a case condition runs without its value "
          "(issue 52 item 7)",
          ("noparams", ("q", (), (("agg", "count", ("var", "p"), (), (
              ("cmp", "==", ("m", "p", "name"), ("par", "name", "Ann")),)),), None, False))),
    Known("path-crosses-concepts", _path_crosses_concepts,
          "a walk takes a node of one concept for the node of another concept with the same key (issue 52 item 9)",
          ("rpq", "PNode", ("plus", ("follows", "owns")), "ALL_SHORTEST", ("src", "dst", "length"))),
    Known("path-literal-start", _path_literal_start,
          "a start value that is no row of its concept still gives a zero-length path (issue 52 item 9)",
          ("rpq", ("lit", "PNode", (1, 9)), ("star", ("follows",)), "REACHABLE", ("src", "dst"))),
    Known("read-back-datetime-nan", _read_back_datetime_nan,
          "use_cpp_compiler=False gives DateTime values as text and orders NaN unlike DuckDB (issue 52 item 8)",
          ("q", (), (("m", "o", "oid"), ("m", "o", "placed")), None, False), scope="read_back"),
]


def known_open(desc, scope="query"):
    """The first known-open entry of that scope whose shape the description has, or None."""
    for entry in KNOWN_OPEN:
        if entry.scope == scope and entry.matches(desc):
            return entry
    return None
