"""Shapes whose wrong answers are known and being mended elsewhere.

The fixed batch skips a query of such a shape and counts it; the long run runs it and reports it apart. An entry
whose `scope` is "names" skips only the comparison of column names between the roads, not the rows. Each entry has
a predicate on the generated description, one line on what goes wrong, and a minimal repro on the hand-made world
(`world.issue_rows`). Remove an entry once its repro gives the right answer: the test of the list says when.
"""
from dataclasses import dataclass
from typing import Callable, Optional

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


def _has(node, tag):
    return any(n[0] == tag for n in nodes(node))


def navigation_in_a_case_condition(desc):
    return any(n[0] == "case" and any(_has(k, "nav") for conds, _ in n[1] for k in conds) for n in nodes(desc))


def _negations(desc):
    return [n for n in nodes(desc) if n[0] in ("not", "notsql")]


def negated_value_variable_of_a_bridge(desc):
    return any(any(m[0] == "tag" and m[2][0] == "tv" for m in nodes(n[1])) for n in _negations(desc))


def count_of_an_unrelated_reference_per_group(desc):
    return any(c[0] == "agg" and isinstance(c[2], tuple) and c[2][:1] == ("var",) and c[3] and c[2] not in c[3]
               and not c[4] for c in nodes(desc))


def distinct_with_two_aggregates(desc):
    return any(n[0] == "q" and n[4] and sum(c[0] == "agg" for c in n[2]) >= 2 for n in nodes(desc))


def _two_companies_named_alike():
    rows = issue_rows()
    rows["company"] = [dict(c, name="Acme") for c in rows["company"]]
    return rows


def _orders_empty():
    rows = issue_rows()
    rows["order"] = []
    return rows


def _q(filters, columns, cut=None, distinct=False):
    return ("q", tuple(filters), tuple(columns), cut, distinct)


_PID = ("m", "p", "pid")

KNOWN_OPEN = [
    Known("navigation-in-a-case-condition", navigation_in_a_case_condition,
          "a navigation in a case arm's condition joins the whole query: rows without it vanish instead of taking "
          "the next arm",
          _q([], [_PID, ("case", (((("cmp", "==", ("nav", "p", ("employer", "name")), ("lit", "Acme")),),
                                  ("lit", "a0")),), ("lit", "z"))])),
    Known("negated-value-variable-of-a-bridge", negated_value_variable_of_a_bridge,
          "not_(p.tags(t)) with a value variable met only there is refused ('value variable t is not bound') where "
          "it means 'has no tag'",
          _q([("not", ("tag", "p", ("tv", "t")))], [_PID])),
    Known("distinct-with-two-aggregates-over-equal-names", distinct_with_two_aggregates,
          "distinct(c.name, count(p).per(c).where(...), count(o).per(c).where(...)): the split rewrite stitches its "
          "parts on the projected name, so two companies of one name cross their counts",
          _q([], [("m", "c", "name"),
                  ("agg", "count", ("var", "p"), (("var", "c"),), (("cmp", "==", ("m", "p", "employer"), ("var", "c")),)),
                  ("agg", "count", ("var", "o"), (("var", "c"),),
                   (("cmp", "==", ("nav", "o", ("buyer", "employer")), ("var", "c")),))], distinct=True),
          rows=_two_companies_named_alike),
    Known("count-of-an-unrelated-reference-per-group", count_of_an_unrelated_reference_per_group,
          "count(o).per(c) without its own where: with nothing relating o to c it gives 0 per company when there are no orders, where the "
          "rows of c and o together (none) give no group",
          _q([], [("agg", "count", ("var", "o"), (("var", "c"),), ())]), rows=_orders_empty),
]


def known_open(desc, scope="query"):
    """The first known-open entry of that scope whose shape the description has, or None."""
    for entry in KNOWN_OPEN:
        if entry.scope == scope and entry.matches(desc):
            return entry
    return None
