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


def _columns(desc):
    if desc[0] == "set":
        return _columns(desc[2]) + _columns(desc[3])
    return [c[2] if c[0] == "alias" else c for c in desc[2]]


def _queries(desc):
    if desc[0] == "set":
        return _queries(desc[2]) + _queries(desc[3])
    return [desc]


def _has(node, tag):
    return any(n[0] == tag for n in nodes(node))


def own_filter_aggregate_beside_a_column(desc):
    return any(any(c[0] == "agg" and c[4] for c in _columns(q)) and any(c[0] != "agg" for c in _columns(q))
               for q in _queries(desc))


def aggregate_over_a_navigation(desc):
    return any(c[0] == "agg" and not c[4] and c[2] is not None and _has(c[2], "nav") for c in _columns(desc))


def aggregate_only_variable_under_or_or_not(desc):
    return any(all(c[0] == "agg" and not c[4] for c in _columns(q)) and
               any(_has(f, "or") or _has(f, "not") or _has(f, "notsql") for f in q[1]) for q in _queries(desc))


def membership_column_with_a_missing_item(desc):
    return any(c[0] == "isin" and None in c[2] for c in _columns(desc))


def distinct_with_two_aggregates(desc):
    return any(q[4] and sum(c[0] == "agg" for c in _columns(q)) >= 2 for q in _queries(desc))


def negated_value_bridge(desc):
    return any(n[0] in ("not", "notsql") and _has(n[1], "tag") for n in nodes(desc))


def two_value_variables_of_one_bridge(desc):
    return len({n[2][1] for n in nodes(desc) if n[0] == "tag" and n[2][0] == "tv"}) >= 2


def aggregate_of_a_per_group_aggregate(desc):
    return any(c[0] == "agg" and c[2] is not None and c[2][0] == "agg" and not c[2][4] for c in _columns(desc))


def bare_member_in_an_own_filter(desc):
    for n in nodes(desc):
        if n[0] == "exists" and any(_has(f, "pres") for f in n[3]):
            return True
        if n[0] == "agg" and any(_has(f, "pres") for f in n[4]):
            return True
        if n[0] == "case" and any(_has(k, "pres") for conds, _ in n[1] for k in conds):
            return True
    return False


def _default_name(c):
    if c[0] == "m":
        return c[2]
    if c[0] == "nav":
        return c[2][-1]
    if c[0] == "var":
        return c[1]
    return "val"


def repeated_column_name(desc):
    for q in _queries(desc):
        plain = [c for c in q[2] if c[0] != "alias"]
        if len(q[2]) > 1 or q[4]:
            names = [_default_name(c) for c in plain]
            if len(names) != len(set(names)):
                return True
    return False


def navigation_from_a_local_variable(desc):
    for n in _negations(desc):
        local = {m[2] for m in nodes(n[1]) if m[0] == "knows"}
        if any(m[0] == "nav" and m[1] in local for m in nodes(n[1])):
            return True
    for n in nodes(desc):
        if n[0] == "exists":
            local = n[2]
            if any(m[0] == "nav" and m[1] == local for f in n[3] for m in nodes(f)):
                return True
        if n[0] == "agg" and n[4]:
            if any(m[0] == "nav" and m[1] != "p" for f in n[4] for m in nodes(f)):
                return True
    return False


def navigation_in_a_case_condition(desc):
    return any(n[0] == "case" and any(_has(k, "nav") for conds, _ in n[1] for k in conds) for n in nodes(desc))


def _negations(desc):
    return [n for n in nodes(desc) if n[0] in ("not", "notsql")]


def negated_equality_through_a_navigation(desc):
    return any(n[0] == "not" and n[1][0] == "cmp" and n[1][1] == "==" and _has(n[1][2], "nav")
               for n in _negations(desc))


def double_negation_over_a_navigation(desc):
    return any(any(m[0] in ("not", "notsql") and _has(m[1], "nav") for m in nodes(n[1])) for n in _negations(desc))


def long_navigation_under_a_negation(desc):
    scopes = [n[1] for n in _negations(desc)] + [n[1:] for n in nodes(desc) if n[0] == "or"]
    return any(m[0] == "nav" and len(m[2]) >= 3 for scope in scopes for m in nodes(scope))


def navigation_in_a_nested_disjunction(desc):
    return any(n[0] == "or" and any(arm[0] == "or" and _has(arm, "nav") for arm in n[1:]) for n in nodes(desc))


def negated_disjunction_with_a_navigation(desc):
    return any(_has(n[1], "or") and _has(n[1], "nav") for n in _negations(desc))


def negation_over_a_navigation_in_a_disjunct(desc):
    return any(n[0] == "or" and any(m[0] in ("not", "notsql") and _has(m[1], "nav") for m in nodes(n[1:]))
               for n in nodes(desc))


def _bob_with_qty():
    rows = issue_rows()
    rows["person"][2] = dict(rows["person"][2], qty=5)
    return rows


def _order_without_buyer():
    rows = issue_rows()
    rows["order"][2] = dict(rows["order"][2], buyer=None)
    return rows


def _q(filters, columns, cut=None, distinct=False):
    return ("q", tuple(filters), tuple(columns), cut, distinct)


_P, _F, _C, _O = ("var", "p"), ("var", "f"), ("var", "c"), ("var", "o")
_PID, _NAME = ("m", "p", "pid"), ("m", "p", "name")

KNOWN_OPEN = [
    Known("own-filter-aggregate-merges-rows", own_filter_aggregate_beside_a_column,
          "a per-entity aggregate with its own .where turns the query into SELECT DISTINCT: equal rows merge",
          _q([], [_NAME, ("agg", "count", _F, (_P,), (("knows", "p", "f"),))])),
    Known("aggregate-over-a-navigation-per-row", aggregate_over_a_navigation,
          "an aggregate over a navigated member is computed per row, not once (or per group)",
          _q([], [("agg", "max", ("nav", "o", ("buyer", "age")), (), ())])),
    Known("aggregate-only-variable-under-or-or-not", aggregate_only_variable_under_or_or_not,
          "a variable read only by aggregates whose filters sit under | or not_ is not filtered: the filters become "
          "uncorrelated EXISTS tests",
          _q([("or", ("cmp", "==", ("m", "p", "age"), ("lit", 40)), ("cmp", "==", ("m", "p", "qty"), ("lit", 5)))],
             [("agg", "count", _P, (), ())])),
    Known("negated-value-bridge", negated_value_bridge,
          "not_ of a value-bridge membership means 'has some other value'; with a value variable it is refused",
          _q([("not", ("tag", "p", ("lit", "early")))], [_PID])),
    Known("two-value-variables-of-one-bridge", two_value_variables_of_one_bridge,
          "two value variables of one value bridge share one join (or one is left unbound)",
          _q([("tag", "p", ("tv", "t1")), ("tag", "p", ("tv", "t2")), ("cmp", "<", ("tv", "t1"), ("tv", "t2"))],
             [_PID, ("tv", "t1"), ("tv", "t2")])),
    Known("aggregate-of-a-per-group-aggregate", aggregate_of_a_per_group_aggregate,
          "an aggregate of a per-group aggregate runs over the joined rows, not over the groups",
          _q([("cmp", "==", ("m", "p", "employer"), _C)], [("agg", "sum", ("agg", "count", _P, (_C,), ()), (), ())])),
    Known("bare-member-in-an-own-filter", bare_member_in_an_own_filter,
          "a bare non-Boolean member in an aggregate's or exists' own .where, or in a case arm, is read as a truth "
          "value instead of 'has a value'",
          _q([], [_PID, ("case", (((("pres", ("m", "p", "qty")),), ("lit", "has")),), ("lit", "none"))])),
    Known("negated-equality-through-a-navigation", negated_equality_through_a_navigation,
          "not_ of an equality through a navigation drops the entities without the navigation",
          _q([("not", ("cmp", "==", ("nav", "p", ("employer", "name")), ("lit", "Bolt")))], [_PID])),
    Known("membership-column-with-a-missing-item", membership_column_with_a_missing_item,
          "p.age.isin([40, None]) as a column gives FALSE where SQL's IN gives NULL: the None is dropped",
          _q([], [_PID, ("isin", ("m", "p", "age"), (40, None))])),
    Known("distinct-with-two-aggregates", distinct_with_two_aggregates,
          "distinct(c.name, count(p).per(c), count(o).per(c)) over two references fails with DuckDB's 'must appear "
          "in the GROUP BY clause'",
          _q([], [("m", "c", "name"),
                  ("agg", "count", _P, (_C,), (("cmp", "==", ("m", "p", "employer"), _C),)),
                  ("agg", "count", _O, (_C,), (("cmp", "==", ("nav", "o", ("buyer", "employer")), _C),))],
             distinct=True)),
    Known("repeated-column-name", repeated_column_name,
          "two unaliased columns with one default name are named x, x in the SQL of to_sql and x, x_1 in to_df",
          _q([], [_PID, _PID]), scope="names"),
    # Found by this tester, beside the reported faults.
    Known("navigation-from-a-local-variable", navigation_from_a_local_variable,
          "a navigation from a variable of an exists', an aggregate's own filters or a negation is refused: "
          "'variable \"f\" is used only inside an aggregate but read outside it'",
          _q([("exists", False, "f", (("knows", "p", "f"), ("cmp", "==", ("nav", "f", ("employer", "name")),
                                                                  ("lit", "Acme"))))], [_PID])),
    Known("navigation-in-a-nested-disjunction", navigation_in_a_nested_disjunction,
          "in a | (b | c), a navigation in b is quantified over the whole of (b | c): rows without the navigation "
          "lose c",
          _q([("or", ("cmp", "==", _PID, ("lit", 30)), ("or", ("cmp", "<", ("nav", "p", ("employer", "name")),
                                                                  ("lit", "Acme")), ("cmp", "<", _PID, ("lit", 30))))],
             [_PID])),
    Known("negated-disjunction-with-a-navigation", negated_disjunction_with_a_navigation,
          "not_(a | b) with a navigation in b is NOT EXISTS over the whole disjunction: an entity without the "
          "navigation passes even where a holds",
          _q([("not", ("or", ("cmp", "<=", ("m", "p", "qty"), ("lit", 20)),
                       ("cmp", ">", ("nav", "p", ("employer", "name")), ("lit", "Bolt"))))], [_PID]),
          rows=_bob_with_qty),
    Known("negation-over-a-navigation-in-a-disjunct", negation_over_a_navigation_in_a_disjunct,
          "not_(x) over a navigation inside a disjunct becomes EXISTS(NOT x): (p.pid < 0) | not_(p.employer.name < "
          "'Cy') loses the people without an employer that not_(p.employer.name < 'Cy') alone gives",
          _q([("or", ("cmp", "<", _PID, ("lit", 0)),
                      ("not", ("cmp", "<", ("nav", "p", ("employer", "name")), ("lit", "Cy"))))], [_PID])),
    Known("double-negation-over-a-navigation", double_negation_over_a_navigation,
          "not_(not_(x)) over a navigation is not x: the inner negation is written null-inclusive inside the outer "
          "NOT EXISTS, so entities without the navigation pass",
          _q([("not", ("not", ("cmp", "==", ("nav", "p", ("employer", "name")), ("lit", "Acme"))))], [_PID])),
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
