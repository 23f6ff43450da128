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


def _negated_long_navigation_beside_a_row_count(desc):
    """count() alone, over filters that read a navigation of two or more steps only under a negation."""
    if desc[0] != "q" or any(c[:3] != ("agg", "count", None) for c in desc[2]):
        return False
    negated = [n for f in desc[1] if f[0] in ("not", "notsql") for n in nodes(f)]
    return any(n[0] == "nav" and len(n[2]) >= 3 for n in negated)


KNOWN_OPEN = [
    Known(
        "negated-long-navigation-beside-count",
        _negated_long_navigation_beside_a_row_count,
        "count() with no argument beside a filter that reads o.buyer.employer.name only under a negation: lumo "
        "quantifies the navigation's last step inside the negation but not the steps it starts from, and refuses "
        "(\"variable o is used only inside an aggregate but read outside it\"); a one-step navigation is right",
        ("q", (("notsql", ("cmp", "==", ("fn", "length", (("nav", "o", ("buyer", "employer", "name")),)),
                           ("lit", 4))),), (("agg", "count", None, (), ()),), None, False),
    ),
]


def known_open(desc, scope="query"):
    """The first known-open entry of that scope whose shape the description has, or None."""
    for entry in KNOWN_OPEN:
        if entry.scope == scope and entry.matches(desc):
            return entry
    return None
