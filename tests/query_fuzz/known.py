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


def long_navigation_under_a_negation(desc):
    scopes = [n[1] for n in _negations(desc)] + [n[1:] for n in nodes(desc) if n[0] == "or"]
    return any(m[0] == "nav" and len(m[2]) >= 3 for scope in scopes for m in nodes(scope))


def negation_over_a_navigation_in_a_disjunct(desc):
    return any(n[0] == "or" and any(m[0] in ("not", "notsql") and _has(m[1], "nav") for m in nodes(n[1:]))
               for n in nodes(desc))


def _order_without_buyer():
    rows = issue_rows()
    rows["order"][2] = dict(rows["order"][2], buyer=None)
    return rows


def _q(filters, columns, cut=None, distinct=False):
    return ("q", tuple(filters), tuple(columns), cut, distinct)


_PID = ("m", "p", "pid")

KNOWN_OPEN = [
    Known("negation-over-a-navigation-in-a-disjunct", negation_over_a_navigation_in_a_disjunct,
          "not_(x) over a navigation inside a disjunct becomes EXISTS(NOT x): (p.pid < 0) | not_(p.employer.name < "
          "'Cy') loses the people without an employer that not_(p.employer.name < 'Cy') alone gives",
          _q([("or", ("cmp", "<", _PID, ("lit", 0)),
                      ("not", ("cmp", "<", ("nav", "p", ("employer", "name")), ("lit", "Cy"))))], [_PID])),
    Known("long-navigation-under-a-negation", long_navigation_under_a_negation,
          "under not_ or in a disjunct, a navigation of two or more steps joins its first steps into the outer "
          "query: an order without a buyer vanishes from not_(o.buyer.employer.name > 'B') and from "
          "(o.buyer.employer.name == 'Acme') | (o.oid == 3)",
          _q([("not", ("cmp", ">", ("nav", "o", ("buyer", "employer", "name")), ("lit", "B")))], [("m", "o", "oid")]),
          rows=_order_without_buyer),
    Known("navigation-in-a-case-condition", navigation_in_a_case_condition,
          "a navigation in a case arm's condition joins the whole query: rows without it vanish instead of taking "
          "the next arm",
          _q([], [_PID, ("case", (((("cmp", "==", ("nav", "p", ("employer", "name")), ("lit", "Acme")),),
                                  ("lit", "a0")),), ("lit", "z"))])),
]


def known_open(desc, scope="query"):
    """The first known-open entry of that scope whose shape the description has, or None."""
    for entry in KNOWN_OPEN:
        if entry.scope == scope and entry.matches(desc):
            return entry
    return None
