"""Random rule programs over the world of world.py, and the builder that declares a program on a model.

A program is {"features": [names], "rules": [rule], "view": cond or None, "requires": [(name, cond)],
"reads": {name: read}}; a rule is {"head": head, "body": [condition]}. Terms, conditions, heads and reads are tuples:
    terms       ("lit", x) ("id", v) ("val", v) ("qty", i) ("w",) ("p", prop, v) ("+"|"-"|"*"|"least", t, t)
                ("abs", t) ("coalesce", t, t) ("dflt", t, t) the default `t | t` ("room"|"day"|"size", x) of a slot
                ("upper"|"len", t) ("left", t, n) of a text; ("dday"|"dmonth", t) of a date, ("ddiff", t, t) days between
    conditions  ("atom", rel, x, y) ("watom", x, y) ("owner", i, x) ("cmp", op, t, t) ("not_cmp", op, t, t)
                ("not_atom", rel, x, y) ("agg_cnt", rel, x, op, k) ("agg_sum_items", x, op, k)
                ("var", v) a value variable (bound by an atom of a many-valued property)
                ("not_matom", prop, x, t)  no value t among x's values of a many-valued property
                ("pick", x, y)  a row (x, y) of the concept "Pick", defined by a select over a derived relation
                ("gatom", rel, x, i, y) ("not_gatom", rel, x, i, y)  a row of a relationship over three concepts
                ("tatom", rel, x, y, d, u)  a row of a relationship with fields: d a day variable or ("lit", k), u a
                weight variable (bound to the row's weight, which may be missing)
    heads       ("mprop", name, x, t) one more value of a many-valued property  ("rel", name, x, y) ("prop", name, x, t) ("aggprop", name, x, fn, t[, "per"]) ("twin", "twin", x)
                ("fact", name, id, id) ("grel", name, x, i, y) ("gfact", name, id, iid, id)
                ("trel", name, x, y, day term, weight term)
    features    one per family of rules users write; "tower" stacks rules over rules over rules (tri over mix, two,
                oneway, odd, even and dbl, then deep counting tri per source), "lonely" puts a negation beside an
                aggregate over derived relations
    reads       ("chain", rel, cond or None)   a concept defined by a select over a derived relation
                ("report", prop, k)            per value of val, the count and sum of a derived property over k
                ("perq", rel, fn)              per source of a derived relation, count(b) or sum(b.val) of its targets
Node variables are "a", "b", "c"; slot variables "x", "y", "z"; item variables start with "i"; "w" is the weight of a
wedge atom. "hop" is a recursion gated by an aggregate (a head aggregate of a lower stratum, or a count in the body);
"slots" derives over slots, whose key is a text and a date. "seen" derives a property of many values (recursively),
and reads it under negation and in a head aggregate. "vrule" reads the concept "Pick", defined by a select over a
derived relation (or property), in a rule's body. "gift" derives a relationship over three concepts (who passes
which item to whom, recursively along one item, with facts and negation) and counts it per source; "ride" derives a
relationship with fields (a day and a weight) from one with fields, binding them to variables, comparing them,
joining two rows on their day, recursively, or writing them shifted. "label" derives slots' values from their text
and date by the standard library's functions, with defaults for missing sizes (`x.size | 0`), the days between a
slot and those after it aggregated per slot, and per node an aggregate of the days of the slots it books.
"cities" derives over cities, keyed by a text: cities tied by their residents' links (recursively), the residents
counted per city, and calm cities (a negation over the ties). "boss" derives a member of the subtype Boss from its
own member and the links Node declares (and Node's "lead" from bosses, through a variable over bosses); "promote"
makes nodes bosses by a rule (nodes only: a supertype's query is not asked about entities made only as a subtype).
"crown" derives a member Node declares through a variable over bosses (and, half the time, through one over
nodes too); "sub" reads a member Node derives through Boss: a boss is its node, whichever concept a rule names.
"""
import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, not_
from dovra_duckdb.std import datetime as ddt
from dovra_duckdb.std import math as dmath
from dovra_duckdb.std import strings as dstrings

from .world import (BOSS_PROPS, CITY_PROPS, CITY_RELS, CODES, DERIVED_RELS, GIFT_RELS, MULTI_PROPS, SLOT_PROPS,
                    SLOT_RELS, TRIP_RELS, day)

OPS = ["==", "!=", "<", "<=", ">", ">="]


def _lit(rng):
    return ("lit", rng.choice([-1, 0, 1, 3, 4]))


def _small_filter(rng, v):
    """A filter on node variable `v`, or None."""
    r = rng.random()
    if r < 0.4:
        return None
    if r < 0.7:
        return ("cmp", rng.choice(OPS), ("val", v), _lit(rng))
    if r < 0.85:
        return ("not_cmp", rng.choice(OPS), ("val", v), _lit(rng))
    return ("cmp", rng.choice(OPS), ("+", ("val", v), ("lit", rng.choice([1, 2]))), ("id", v))


def _with(body, f):
    return body + [f] if f is not None else body


def feature_rules(rng, feature, base=None):
    """The rules of one feature: the relations it derives and how (over base relation `base`, or one at random)."""
    base = base or rng.choice(["edge", "likes"])
    if feature == "reach":
        shape = rng.choice(["right", "left", "nonlinear", "right", "left"])
        rules = [{"head": ("rel", "reach", "a", "b"), "body": _with([("atom", base, "a", "b")], _small_filter(rng, "b"))}]
        if shape == "right":
            rules.append({"head": ("rel", "reach", "a", "c"), "body": [("atom", "reach", "a", "b"), ("atom", base, "b", "c")]})
        elif shape == "left":
            rules.append({"head": ("rel", "reach", "a", "c"), "body": [("atom", base, "a", "b"), ("atom", "reach", "b", "c")]})
        else:
            rules.append({"head": ("rel", "reach", "a", "c"), "body": [("atom", "reach", "a", "b"), ("atom", "reach", "b", "c")]})
        if rng.random() < 0.3:  # a filter inside the recursive rule
            rules[-1]["body"].append(rng.choice([("cmp", rng.choice(OPS), ("val", "c"), _lit(rng)),
                                                 ("cmp", rng.choice(["<", "!="]), ("id", "a"), ("id", "c")),
                                                 ("not_atom", "likes", "c", "a")]))
        if rng.random() < 0.25:  # a second base relation
            other = "likes" if base == "edge" else "edge"
            rules.insert(1, {"head": ("rel", "reach", "a", "b"), "body": [("atom", other, "a", "b")]})
        for _ in range(rng.choice([0, 0, 1, 2])):
            rules.append({"head": ("fact", "reach", rng.randint(1, 7), rng.randint(1, 7)), "body": []})
        return rules
    if feature == "parity":
        if rng.random() < 0.4:  # non-linear: odd.odd is even, even.odd is odd
            return [{"head": ("rel", "odd", "a", "b"), "body": [("atom", base, "a", "b")]},
                    {"head": ("rel", "even", "a", "c"), "body": [("atom", "odd", "a", "b"), ("atom", "odd", "b", "c")]},
                    {"head": ("rel", "odd", "a", "c"), "body": [("atom", "even", "a", "b"), ("atom", "odd", "b", "c")]}]
        return [{"head": ("rel", "odd", "a", "b"), "body": [("atom", base, "a", "b")]},
                {"head": ("rel", "even", "a", "c"), "body": [("atom", "odd", "a", "b"), ("atom", base, "b", "c")]},
                {"head": ("rel", "odd", "a", "c"), "body": [("atom", "even", "a", "b"), ("atom", base, "b", "c")]}]
    if feature == "two":
        r = rng.random()
        if r < 0.5:
            body = [("atom", "edge", "a", "b"), ("atom", "likes", "b", "c")]
            body = _with(body, rng.choice([None, ("cmp", rng.choice(OPS), ("+", ("val", "a"), ("val", "b")), _lit(rng)),
                                           ("cmp", "<", ("id", "a"), ("id", "c"))]))
        elif r < 0.8:
            body = [("atom", "edge", "a", "c"), ("not_cmp", rng.choice(OPS), ("val", "c"), _lit(rng))]
        elif r < 0.9:
            body = [("atom", "edge", "a", "b"), ("atom", "edge", "b", "c"), ("not_atom", "likes", "a", "c")]
        else:  # negation over a derived relation of a lower stratum, which writes change too
            body = [("atom", base, "a", "c"), ("not_atom", rng.choice(["reach", "odd"]), "c", "a")]
        return [{"head": ("rel", "two", "a", "c"), "body": body}]
    if feature == "oneway":
        return feature_rules(rng, "reach") + [
            {"head": ("rel", "oneway", "a", "b"), "body": [("atom", base, "a", "b"), ("not_atom", "reach", "b", "a")]}]
    if feature == "dbl":
        val = rng.choice([("*", ("val", "a"), ("lit", 2)), ("+", ("val", "a"), ("id", "a")), ("lit", 7)])
        body = rng.choice([[("cmp", rng.choice(OPS), ("val", "a"), _lit(rng))], [("atom", "edge", "a", "b")],
                           [("cmp", ">", ("id", "a"), ("lit", 2))]])
        return [{"head": ("prop", "dbl", "a", val), "body": body}]
    if feature == "big":
        body = rng.choice([[("cmp", rng.choice(OPS), ("val", "a"), _lit(rng))],
                           [("atom", "likes", "a", "b"), ("cmp", ">", ("val", "b"), ("val", "a"))],
                           [("not_cmp", rng.choice(OPS), ("val", "a"), _lit(rng))]])
        return [{"head": ("prop", "big", "a", ("lit", True)), "body": body}]
    if feature == "hub":
        return [{"head": ("prop", "hub", "a", ("lit", True)),
                 "body": [("agg_cnt", rng.choice([base, base, "reach"]), "a", rng.choice([">=", ">"]),
                           rng.choice([1, 2]))]}]
    if feature == "rich":
        return [{"head": ("prop", "rich", "a", ("lit", True)),
                 "body": [("agg_sum_items", "a", rng.choice([">", ">=", "<"]), rng.choice([0, 4, 8]))]}]
    if feature == "insum":
        return [{"head": ("aggprop", "insum", "b", rng.choice(["sum", "max", "min"]), ("val", "a")),
                 "body": [("atom", base, "a", "b")]}]
    if feature == "indeg":
        return [{"head": ("aggprop", "indeg", "b", "count", ("id", "a")), "body": [("atom", base, "a", "b")]}]
    if feature == "total":
        return [{"head": ("aggprop", "total", "a", rng.choice(["sum", "count", "max"]), ("qty", "i")),
                 "body": [("owner", "i", "a")]}]
    if feature in ("dist", "prob", "wide"):
        seed_val, step, fn = {"dist": (0.0, "+", "min"), "prob": (1.0, "*", "max"), "wide": (1e9, "least", "max")}[feature]
        seeds = rng.sample(range(1, 8), rng.choice([1, 1, 2]))
        rules = [{"head": ("prop", feature, "a", ("lit", seed_val)), "body": [("cmp", "==", ("id", "a"), ("lit", s))]}
                 for s in seeds]
        rules.append({"head": ("aggprop", feature, "b", fn, (step, ("p", feature, "a"), ("w",))),
                      "body": _with([("watom", "a", "b")], _small_filter(rng, "b") if rng.random() < 0.3 else None)})
        if rng.random() < 0.2:  # seeds chosen by a value
            rules.insert(0, {"head": ("prop", feature, "a", ("lit", seed_val)),
                             "body": [("cmp", ">=", ("val", "a"), ("lit", 5))]})
        if feature == "dist" and rng.random() < 0.4:
            rules.append({"head": ("prop", "near", "a", ("lit", True)),
                          "body": [("cmp", "<=", ("p", "dist", "a"), ("lit", rng.choice([0.5, 1.0, 2.0])))]})
        return rules
    if feature == "twin":
        body = rng.choice([[("cmp", rng.choice(OPS), ("val", "a"), _lit(rng))],
                           [("cmp", rng.choice(OPS), ("val", "a"), _lit(rng))],
                           [("atom", "reach", "a", "b")]])  # entities made from a derived relation
        return [{"head": ("twin", "twin", "a"), "body": body}]
    if feature == "score":  # std functions and arithmetic in the head, over facts or derived members
        val = rng.choice([("abs", ("-", ("val", "a"), ("lit", 3))), ("coalesce", ("val", "a"), ("id", "a")),
                          ("-", ("*", ("val", "a"), ("val", "a")), ("id", "a")),
                          ("abs", ("coalesce", ("p", "dbl", "a"), ("lit", -4))),
                          ("+", ("dflt", ("p", "dbl", "a"), ("lit", 0)), ("dflt", ("val", "a"), ("lit", 1)))])
        body = rng.choice([[("cmp", rng.choice(OPS), ("val", "a"), _lit(rng))], [("atom", base, "a", "b")],
                           [("atom", "reach", "a", "b")], [("cmp", ">", ("p", "dbl", "a"), ("lit", 0))],
                           [("not_cmp", "==", ("val", "a"), ("lit", 3))]])
        return [{"head": ("prop", "score", "a", val), "body": body}]
    if feature == "mix":  # a closure joined with a plain relation and filtered
        body = [("atom", "reach", "a", "b"), ("atom", "likes", "b", "c")]
        body = _with(body, rng.choice([None, ("cmp", rng.choice(OPS), ("val", "c"), _lit(rng)),
                                       ("not_atom", "edge", "a", "c"), ("cmp", "!=", ("id", "a"), ("id", "c"))]))
        rules = [{"head": ("rel", "mix", "a", "c"), "body": body}]
        if rng.random() < 0.4:
            rules.append({"head": ("rel", "mix", "a", "b"),
                          "body": [("atom", "edge", "a", "b"), ("cmp", ">", ("val", "a"), ("val", "b"))]})
        return rules
    if feature == "fan":  # an aggregate per group in the head, over a derived or a plain relation
        fn = rng.choice(["count", "sum", "max", "min"])
        rel = rng.choice(["reach", base, "two"])
        val = rng.choice([("val", "b"), ("val", "b"), ("dflt", ("val", "b"), ("lit", 0))])
        return [{"head": ("aggprop", "fan", "a", fn, ("id", "b") if fn == "count" else val, "per"),
                 "body": _with([("atom", rel, "a", "b")], _small_filter(rng, "b") if rng.random() < 0.3 else None)}]
    if feature == "tower":  # rules over rules over rules, and a count per source of the top one
        body = rng.choice([[("atom", "mix", "a", "b"), ("atom", "two", "b", "c")],
                           [("atom", "oneway", "a", "b"), ("atom", "reach", "b", "c"), ("not_atom", "two", "a", "c")],
                           [("atom", "reach", "a", "c"), ("cmp", ">", ("p", "dbl", "a"), _lit(rng))],
                           [("atom", "odd", "a", "b"), ("atom", "reach", "b", "c"), ("not_atom", "even", "a", "c")]])
        rules = [{"head": ("rel", "tri", "a", "c"), "body": body}]
        if rng.random() < 0.4:  # recursive over what lower strata derive
            rules.append({"head": ("rel", "tri", "a", "c"),
                          "body": [("atom", "tri", "a", "b"), ("atom", "two", "b", "c")]})
        deep = [("atom", "tri", "a", "b")]
        deep = _with(deep, rng.choice([None, ("cmp", ">=", ("coalesce", ("p", "score", "b"), ("lit", 0)), _lit(rng)),
                                       ("not_atom", "reach", "b", "a")]))
        rules.append({"head": ("aggprop", "deep", "a", "count", ("id", "b"), "per"), "body": deep})
        return rules
    if feature == "lonely":  # negation beside an aggregate, both over derived relations
        rules = [{"head": ("prop", "lone", "a", ("lit", True)),
                  "body": [("agg_cnt", rng.choice(["reach", "tri", "edge", "two"]), "a", rng.choice(["<", "<=", ">"]),
                            rng.choice([1, 2])),
                           ("not_atom", rng.choice(["two", "odd", "likes", "tri"]), "a", "a")]}]
        if rng.random() < 0.5:  # a second rule giving the same value, from a derived property
            rules.append({"head": ("prop", "lone", "a", ("lit", True)),
                          "body": [("cmp", rng.choice(["==", ">"]), ("coalesce", ("p", "deep", "a"), ("lit", 0)),
                                    ("lit", rng.choice([0, 1])))]})
        return rules
    if feature == "hop":  # a recursion gated by an aggregate of a lower stratum or over the base relation
        k = rng.choice([1, 2])
        gate = rng.choice([("cmp", ">=", ("coalesce", ("p", "indeg", "c"), ("lit", 0)), ("lit", k)),
                           ("agg_cnt", rng.choice([base, "reach"]), "c", ">=", k),
                           ("cmp", "<", ("p", "fan", "c"), ("lit", rng.choice([2, 5])))])
        rules = [{"head": ("rel", "hop", "a", "c"), "body": [("atom", base, "a", "c")]}]
        if rng.random() < 0.5:
            rules.append({"head": ("rel", "hop", "a", "c"), "body": [("atom", "hop", "a", "b"), ("atom", base, "b", "c"), gate]})
        else:
            rules.append({"head": ("rel", "hop", "a", "c"), "body": [("atom", base, "a", "b"), ("atom", "hop", "b", "c"), gate]})
        return rules
    if feature == "vrule":  # a rule over a concept defined by a select that reads a derived relation
        body = _with([("pick", "a", "b")], rng.choice([None, ("not_atom", "edge", "b", "a"), ("cmp", ">", ("id", "a"), ("id", "b"))]))
        return [{"head": ("rel", "vrel", "a", "b"), "body": body}]
    if feature == "seen":  # a property of many values: the values a node sees along its links, and what reads them
        rules = [{"head": ("mprop", "seen", "a", ("val", "b")), "body": [("atom", base, "a", "b")]}]
        if rng.random() < 0.6:  # recursive: the values its targets see, below a bound
            rules.append({"head": ("mprop", "seen", "a", ("var", "v")),
                          "body": [("atom", base, "a", "b"), ("atom", "seen", "b", "v"),
                                   ("cmp", rng.choice(["<", "!="]), ("var", "v"), _lit(rng))]})
        if rng.random() < 0.5:
            rules.append({"head": ("prop", "blind", "a", ("lit", True)),
                          "body": [("cmp", ">", ("val", "a"), ("lit", -100)), ("not_matom", "seen", "a", ("val", "a"))]})
        if rng.random() < 0.5:
            rules.append({"head": ("aggprop", "nseen", "a", rng.choice(["count", "sum", "max"]), ("var", "v"), "per"),
                          "body": [("atom", "seen", "a", "v")]})
        return rules
    if feature == "slots":  # rules over a concept keyed by a text and a date
        first = [("atom", "follows", "x", "y")]
        first = _with(first, rng.choice([None, ("cmp", rng.choice(OPS), ("size", "y"), _lit(rng)),
                                         ("cmp", "==", ("room", "x"), ("room", "y")),
                                         ("cmp", "<", ("day", "x"), ("day", "y")),
                                         ("cmp", rng.choice(["<=", ">"]), ("day", "y"), ("lit", day(rng.randint(1, 4))))]))
        rules = [{"head": ("rel", "later", "x", "y"), "body": first}]
        if rng.random() < 0.5:
            rules.append({"head": ("rel", "later", "x", "z"), "body": [("atom", "later", "x", "y"), ("atom", "follows", "y", "z")]})
        else:
            rules.append({"head": ("rel", "later", "x", "z"), "body": [("atom", "follows", "x", "y"), ("atom", "later", "y", "z")]})
        if rng.random() < 0.6:
            rules.append({"head": ("rel", "gap", "x", "y"),
                          "body": [("atom", "follows", "x", "y"), ("not_atom", "later", "y", "x"),
                                   ("cmp", "!=", ("room", "y"), ("lit", rng.choice(["a", "o'k"])))]})
        if rng.random() < 0.5:
            rules.append({"head": ("aggprop", "nlater", "x", "count", ("id", "y"), "per"),
                          "body": [("atom", "later", "x", "y")]})
        if rng.random() < 0.5:
            rules.append({"head": ("rel", "sees", "a", "y"),
                          "body": _with([("atom", "books", "a", "x"), ("atom", "later", "x", "y")],
                                        rng.choice([None, ("cmp", ">", ("val", "a"), _lit(rng))]))})
        return rules
    if feature == "gift":  # a relationship over three concepts: who passes which item on to whom
        first = _with([("gatom", "gives", "a", "i", "b")],
                      rng.choice([None, None, ("cmp", rng.choice(OPS), ("val", "b"), _lit(rng)),
                                  ("not_gatom", "gives", "b", "i", "a"), ("cmp", ">", ("qty", "i"), _lit(rng))]))
        rules = [{"head": ("grel", "passes", "a", "i", "b"), "body": first}]
        if rng.random() < 0.6:  # recursive along one item
            rules.append({"head": ("grel", "passes", "a", "i", "c"),
                          "body": _with([("gatom", "passes", "a", "i", "b"), ("gatom", "gives", "b", "i", "c")],
                                        rng.choice([None, ("cmp", "!=", ("id", "a"), ("id", "c"))]))})
        for _ in range(rng.choice([0, 0, 1, 2])):
            rules.append({"head": ("gfact", "passes", rng.randint(1, 7), rng.randint(1, 5), rng.randint(1, 7)),
                          "body": []})
        if rng.random() < 0.5:  # counted per source, beside a negation over the three-concept relation
            body = _with([("gatom", "passes", "a", "i", "b")],
                         rng.choice([None, ("not_gatom", "gives", "a", "i", "b")]))
            rules.append({"head": ("aggprop", "npass", "a", "count", ("id", "b"), "per"), "body": body})
        return rules
    if feature == "ride":  # a relationship with fields (a day and a weight) derived from one
        shape = rng.choice(["copy", "shift", "day", "join", "recursive"])
        if shape == "copy":
            return [{"head": ("trel", "ride", "a", "b", ("var", "d"), ("var", "u")),
                     "body": _with([("tatom", "trip", "a", "b", "d", "u")],
                                   rng.choice([None, ("cmp", rng.choice(OPS), ("var", "u"), ("lit", 0.5)),
                                               ("cmp", "<", ("var", "d"), ("lit", 3)),
                                               ("cmp", rng.choice(OPS), ("val", "a"), _lit(rng))]))}]
        if shape == "shift":
            return [{"head": ("trel", "ride", "a", "b", ("+", ("var", "d"), ("lit", 1)), ("*", ("var", "u"), ("lit", 2))),
                     "body": [("tatom", "trip", "a", "b", "d", "u")]}]
        if shape == "day":
            return [{"head": ("trel", "ride", "a", "b", ("lit", 0), ("var", "u")),
                     "body": [("tatom", "trip", "a", "b", ("lit", rng.randint(1, 3)), "u")]}]
        if shape == "join":  # two trips on one day
            return [{"head": ("trel", "ride", "a", "c", ("var", "d"), ("lit", 0.5)),
                     "body": _with([("tatom", "trip", "a", "b", "d", "u"), ("tatom", "trip", "b", "c", "d", "t")],
                                   rng.choice([None, ("cmp", "<", ("id", "a"), ("id", "c"))]))}]
        return [{"head": ("trel", "ride", "a", "b", ("var", "d"), ("lit", 1.0)),
                 "body": [("tatom", "trip", "a", "b", "d", "u")]},
                {"head": ("trel", "ride", "a", "c", ("var", "d"), ("lit", 1.0)),
                 "body": [("tatom", "ride", "a", "b", "d", "u"), ("tatom", "trip", "b", "c", "d", "t")]}]
    if feature == "label":  # text and date functions and defaults, over slots and the nodes that book them
        flt = rng.choice([None, ("cmp", rng.choice(OPS), ("dday", ("day", "x")), ("lit", rng.randint(1, 4))),
                          ("cmp", "==", ("left", ("room", "x"), 1), ("lit", rng.choice(["a", "o"]))),
                          ("cmp", rng.choice(OPS), ("len", ("room", "x")), ("lit", rng.choice([1, 3])))])
        tag = rng.choice([("upper", ("room", "x")), ("left", ("room", "x"), 1), ("upper", ("left", ("room", "x"), 2))])
        rules = [{"head": ("prop", "tag", "x", tag), "body": _with([], flt)}]
        if rng.random() < 0.6:  # a default for a missing size
            wk = rng.choice([("+", ("dday", ("day", "x")), ("dflt", ("size", "x"), ("lit", 0))),
                             ("*", ("dflt", ("size", "x"), ("lit", 1)), ("dmonth", ("day", "x"))),
                             ("dflt", ("-", ("size", "x"), ("dday", ("day", "x"))), ("lit", -9))])
            rules.append({"head": ("prop", "wk", "x", wk),
                          "body": _with([], rng.choice([None, ("cmp", "!=", ("p", "tag", "x"), ("lit", "A"))]))})
        if rng.random() < 0.6:  # days between a slot and those after it, aggregated per slot
            rules.append({"head": ("aggprop", "span", "x", rng.choice(["max", "min", "sum"]),
                                   ("ddiff", ("day", "x"), ("day", "y")), "per"),
                          "body": _with([("atom", rng.choice(["follows", "later"]), "x", "y")],
                                        rng.choice([None, ("cmp", "!=", ("upper", ("room", "y")), ("lit", "A")),
                                                    ("cmp", ">", ("len", ("room", "y")), ("lit", 1))]))})
        if True:  # per node, an aggregate of the days of the slots it books (read by requirements)
            fn = rng.choice(["min", "max", "count", "sum"])
            rules.append({"head": ("aggprop", "first", "a", fn,
                                   ("id", "x") if fn == "count" else ("dday", ("day", "x")), "per"),
                          "body": _with([("atom", "books", "a", "x")],
                                        rng.choice([None, ("cmp", "==", ("left", ("room", "x"), 1), ("lit", "o")),
                                                    ("cmp", ">=", ("dflt", ("size", "x"), ("lit", 0)), ("lit", 1)),
                                                    ("cmp", "==", ("p", "tag", "x"), ("lit", "A"))]))})
        return rules
    if feature == "cities":  # rules over a concept keyed by a text
        first = [("lives", "a", "k"), ("lives", "b", "l"), ("atom", base, "a", "b")]
        first = _with(first, rng.choice([None, ("cmp", "!=", ("code", "k"), ("code", "l")),
                                         ("cmp", rng.choice(OPS), ("pop", "l"), _lit(rng)),
                                         ("cmp", "!=", ("code", "l"), ("lit", rng.choice(CODES)))]))
        rules = [{"head": ("rel", "ties", "k", "l"), "body": first}]
        if rng.random() < 0.5:
            rules.append({"head": ("rel", "ties", "k", "q"),
                          "body": [("atom", "ties", "k", "l"), ("atom", "ties", "l", "q")]})
        if rng.random() < 0.6:  # residents counted per city
            fn = rng.choice(["count", "sum", "max"])
            rules.append({"head": ("aggprop", "crowd", "k", fn, ("id", "a") if fn == "count" else ("val", "a"), "per"),
                          "body": _with([("lives", "a", "k")], _small_filter(rng, "a"))})
        if rng.random() < 0.6:  # cities tied to none of themselves
            rules.append({"head": ("prop", "calm", "k", ("lit", True)),
                          "body": _with([("not_atom", "ties", "k", "k")],
                                        rng.choice([None, ("cmp", ">=", ("pop", "k"), _lit(rng))]))})
        return rules
    if feature == "boss":  # a member of the subtype, from its own member and the links Node declares
        body = rng.choice([[("cmp", rng.choice(OPS), ("perk", "s"), _lit(rng))],
                           [("atom", base, "s", "b")],
                           [("atom", base, "s", "b"), ("cmp", ">", ("val", "b"), _lit(rng))],
                           [("atom", "reach", "s", "b"), ("not_atom", base, "b", "s")]])
        rules = [{"head": ("prop", "star", "s", ("lit", True)), "body": body}]
        if rng.random() < 0.5:  # a relationship of nodes derived from bosses, through a variable over bosses
            rules.append({"head": ("rel", "lead", "s", "b"),
                          "body": _with([("atom", rng.choice([base, "reach"]), "s", "b")],
                                        rng.choice([None, ("cmp", ">", ("perk", "s"), _lit(rng))]))})
        return rules
    if feature == "crown":  # a member Node declares, derived through bosses (and through nodes)
        rules = [{"head": ("prop", "crown", "s", ("lit", True)),
                  "body": rng.choice([[("cmp", rng.choice(OPS), ("perk", "s"), _lit(rng))],
                                      [("atom", base, "s", "b"), ("cmp", ">", ("val", "b"), _lit(rng))]])}]
        if rng.random() < 0.5:
            rules.append({"head": ("prop", "crown", "a", ("lit", True)),
                          "body": [("cmp", rng.choice(OPS), ("val", "a"), _lit(rng))]})
        return rules
    if feature == "promote":  # nodes made bosses by a rule
        body = rng.choice([[("cmp", rng.choice([">=", ">", "=="]), ("val", "a"), _lit(rng))],
                           [("atom", base, "a", "b"), ("cmp", ">", ("val", "b"), ("val", "a"))]])
        return [{"head": ("promote", "promote", "a"), "body": body}]
    if feature == "hops":  # a hop count carried along a relation from seeds: the fewest hops from any seed
        seeds = rng.sample(range(1, 8), rng.choice([1, 1, 2]))
        rules = [{"head": ("prop", "hops", "a", ("lit", 0)), "body": [("cmp", "==", ("id", "a"), ("lit", s))]}
                 for s in seeds]
        rules.append({"head": ("aggprop", "hops", "b", "min", ("+", ("p", "hops", "a"), ("lit", 1))),
                      "body": _with([("atom", base, "a", "b")], _small_filter(rng, "b") if rng.random() < 0.3 else None)})
        if rng.random() < 0.5:  # what reads the count: far nodes, or those not near
            rules.append({"head": ("prop", "far", "a", ("lit", True)),
                          "body": [rng.choice([("cmp", ">=", ("p", "hops", "a"), ("lit", rng.choice([1, 2]))),
                                               ("not_cmp", "<=", ("p", "hops", "a"), ("lit", 1)),
                                               ("not_cmp", "==", ("p", "hops", "a"), ("lit", 0)),
                                               ("cmp", ">=", ("dflt", ("p", "hops", "a"), ("lit", 99)), ("lit", 2))])]})
        return rules
    if feature == "busy":  # an aggregate of a relation's targets per node, with a condition on the targets
        def agg():
            flt = rng.choice([None, ("cmp", rng.choice(OPS), ("val", "e"), _lit(rng)), ("not_atom", "likes", "e", "a"),
                              ("cmp", "!=", ("id", "e"), ("id", "a"))])
            return ("aggv", rng.choice(["count", "sum", "min", "max"]), rng.choice([base, base, "reach", "two", "hop"]),
                    "a", flt)
        rules = []
        if rng.random() < 0.7:  # compared in a rule's condition, or asked whether any target passes
            _, _, rel, _, flt = agg()
            rules.append({"head": ("prop", "busy", "a", ("lit", True)),
                          "body": rng.choice([[("cmp", rng.choice([">=", ">", "<", "=="]), agg(), _lit(rng))],
                                              [("exist", rng.choice([True, False]), rel, "a", flt)],
                                              [("exist", True, rel, "a", flt), ("cmp", "!=", ("val", "a"), _lit(rng))]])})
        if not rules or rng.random() < 0.6:  # the value of a rule's head, for every node
            rules.append({"head": ("prop", "topv", "a", agg()),
                          "body": _with([], rng.choice([None, None, ("cmp", ">", ("id", "a"), ("lit", 2))]))})
        return rules
    if feature == "grade":  # a case chain in a rule's head: the first arm whose condition holds and value is present
        def arm():
            c = rng.choice([("cmp", rng.choice(OPS), ("val", "a"), _lit(rng)),
                            ("cmp", rng.choice(OPS), ("p", rng.choice(["dbl", "hops", "topv"]), "a"), _lit(rng)),
                            ("not_cmp", "==", ("val", "a"), _lit(rng)), ("cmp", ">", ("id", "a"), ("lit", 3))])
            t = rng.choice([("lit", rng.choice([10, 20, 30])), ("val", "a"), ("*", ("val", "a"), ("lit", 2)),
                            ("p", rng.choice(["dbl", "hops"]), "a")])
            return c, t
        arms = tuple(arm() for _ in range(rng.choice([1, 2, 3])))
        default = rng.choice([None, ("lit", 0), ("lit", -1), ("dflt", ("val", "a"), ("lit", 5))])
        if default is None and len(arms) < 2:
            default = ("lit", 0)
        return [{"head": ("cprop", "grade", "a", arms, default),
                 "body": _with([], rng.choice([None, None, ("cmp", "!=", ("id", "a"), ("lit", 2))]))}]
    if feature == "roll":  # per node, an aggregate of what rules derive for the nodes a derived relation reaches
        src = rng.choice(["grade", "hops", "topv", "dbl"])
        body = [("atom", rng.choice(["reach", "two", "hop", base]), "a", "b")]
        body = _with(body, rng.choice([None, ("not_cmp", "==", ("p", "busy", "b"), ("lit", True)),
                                       ("cmp", "==", ("p", "far", "b"), ("lit", True)),
                                       ("not_atom", "oneway", "a", "b")]))
        fn = rng.choice(["sum", "max", "min", "count"])
        return [{"head": ("aggprop", "roll", "a", fn, ("id", "b") if fn == "count" else ("p", src, "b"), "per"),
                 "body": _with(body, ("cmp", ">=", ("p", src, "b"), _lit(rng)) if fn == "count" else None)}]
    if feature == "town":  # a city's value from its residents' derived values, read back by its residents
        src = rng.choice(["total", "dbl", "hops", "topv"])
        fn = rng.choice(["sum", "max", "min"])
        rules = [{"head": ("aggprop", "wealth", "k", fn, ("p", src, "a"), "per"), "body": [("lives", "a", "k")]}]
        if rng.random() < 0.7:
            rules.append({"head": ("prop", "rtown", "a", ("lit", True)),
                          "body": [("lives", "a", "k"), ("cmp", rng.choice([">", ">=", "<"]), ("p", "wealth", "k"),
                                                         _lit(rng))]})
        return rules
    if feature == "mean":  # an average per node of its targets' values, and a rule comparing a node with it
        val = rng.choice([("val", "b"), ("dflt", ("val", "b"), ("lit", 0)), ("+", ("val", "b"), ("id", "b"))])
        rel = rng.choice([base, "reach", "two"])
        if rng.random() < 0.6:
            rules = [{"head": ("aggprop", "mean", "a", "avg", val, "per"),
                      "body": _with([("atom", rel, "a", "b")], _small_filter(rng, "b") if rng.random() < 0.3 else None)}]
        else:  # for every node, the average over its targets that pass a condition, with a default where none does
            flt = rng.choice([None, ("cmp", rng.choice(OPS), ("val", "e"), _lit(rng)), ("not_atom", "likes", "e", "a")])
            avg = ("aggv", "avg", rel, "a", flt)
            rules = [{"head": ("prop", "mean", "a", rng.choice([avg, ("dflt", avg, ("lit", rng.choice([0, -1])))])),
                      "body": _with([], rng.choice([None, ("cmp", ">", ("id", "a"), ("lit", 2))]))}]
        if rng.random() < 0.7:
            rules.append({"head": ("prop", "above", "a", ("lit", True)),
                          "body": [rng.choice([("cmp", ">", ("val", "a"), ("p", "mean", "a")),
                                               ("not_cmp", ">=", ("p", "mean", "a"), _lit(rng)),
                                               ("cmp", "<", ("dflt", ("p", "mean", "a"), ("lit", 0)), ("lit", 2)),
                                               ("cmp", ">=", ("*", ("p", "mean", "a"), ("lit", 2)), ("val", "a"))])]})
        return rules
    if feature == "many":  # many rules over one base table
        return [r for f in ("dbl", "big", "hub", "indeg", "insum", "score") for r in feature_rules(rng, f, base)]
    raise ValueError(feature)


# The feature whose rules derive a member that another feature's rules read.
MAKER = {"reach": "reach", "odd": "parity", "even": "parity", "two": "two", "dbl": "dbl", "indeg": "indeg",
         "score": "score", "mix": "mix", "insum": "insum", "fan": "fan", "tri": "tower", "deep": "tower",
         "oneway": "oneway", "lone": "lonely", "hop": "hop", "seen": "seen", "vrel": "vrule", "passes": "gift",
         "npass": "gift", "ride": "ride", "later": "slots", "gap": "slots", "tag": "label", "first": "label", "hops": "hops", "topv": "busy", "total": "total", "wealth": "town",
         "grade": "grade", "busy": "busy", "far": "hops", "roll": "roll", "mean": "mean", "crown": "crown"}


def _read_members(rules):
    out = set()

    def walk(x):
        if isinstance(x, tuple):
            if x and x[0] in ("atom", "not_atom", "agg_cnt", "gatom", "not_gatom", "tatom") and \
                    x[1] in DERIVED_RELS + SLOT_RELS + MULTI_PROPS + GIFT_RELS + TRIP_RELS:
                out.add(x[1])
            if x and x[0] == "p":
                out.add(x[1])
            if x and x[0] == "aggv" and x[2] in DERIVED_RELS:
                out.add(x[2])
            if x and x[0] == "exist" and x[2] in DERIVED_RELS:
                out.add(x[2])
            for y in x[1:]:
                walk(y)

    for r in rules:
        for c in r["body"]:
            walk(c)
        walk(r["head"])
    return out


FEATURES = ["reach", "parity", "two", "oneway", "dbl", "big", "hub", "rich", "insum", "indeg", "total", "dist",
            "prob", "wide", "twin", "view", "require", "score", "mix", "fan", "many", "chain", "report", "perq",
            "tower", "lonely", "hop", "slots", "slots", "seen", "seen", "vrule", "vrule", "gift", "gift", "ride",
            "ride", "label", "label", "cities", "cities", "boss", "boss", "promote", "hops", "hops", "busy", "busy",
            "grade", "grade", "town", "town", "roll", "roll", "mean", "mean", "crown", "crown", "sub", "sub"]


def program(rng, features=None):
    feats = features or rng.sample(FEATURES, rng.choice([1, 2, 2, 3, 4]))
    feats = list(dict.fromkeys(feats))
    if "oneway" in feats and "reach" in feats:
        feats = [f for f in feats if f != "reach"]
    if "many" in feats:  # its rules are those of these features
        feats = [f for f in feats if f not in ("dbl", "big", "hub", "indeg", "insum", "score")]
    prog = {"features": feats, "rules": [], "view": None, "requires": [], "reads": {}}
    if "boss" in feats and "promote" not in feats and rng.random() < 0.3:  # bosses made by a rule read in one
        feats.append("promote")
    if "vrule" in feats:
        prog["pick"] = (rng.choice(["reach", "reach", "two", "mix", "odd"]),
                        rng.choice([None, ("cmp", rng.choice(OPS), ("val", "b"), _lit(rng)),
                                    ("cmp", ">=", ("p", rng.choice(["dbl", "indeg"]), "a"), _lit(rng))]))
    for f in feats:
        if f in ("chain", "report", "perq", "sub"):
            continue
        if f == "view":
            prog["view"] = ("cmp", rng.choice(OPS), ("val", "a"), _lit(rng))
        elif f == "require":
            for n in range(rng.choice([1, 2])):
                # derived targets' violations follow writes
                target = rng.choice(["val", "val", "dbl", "indeg", "deep", "score", "first", "grade", "hops", "topv",
                                     "roll"])
                term = ("val", "a") if target == "val" else ("p", target, "a")
                prog["requires"].append((f"req_{n}", ("cmp", rng.choice([">=", ">", "!=", "<="]), term,
                                                      ("lit", rng.choice([-2, 0, 1, 6, 20])))))
        else:
            prog["rules"] += feature_rules(rng, f)
    for f in feats:  # reads of derived members by queries
        if f == "chain":
            rel = rng.choice(["reach", "reach", "mix", "two", "tri"])
            flt = rng.choice([None, ("cmp", rng.choice(OPS), ("val", "b"), _lit(rng))])
            prog["reads"]["chain"] = ("chain", rel, flt)
        elif f == "report":
            prop = rng.choice(["dbl", "score", "indeg", "fan", "deep", "grade", "topv", "hops"])
            prog["reads"]["report"] = ("report", prop, rng.choice([-1, 0, 2]))
        elif f == "sub":
            prog["reads"]["sub"] = ("sub", rng.choice(["crown", "dbl", "score", "indeg", "total", "grade"]))
        elif f == "perq":
            prog["reads"]["perq"] = ("perq", rng.choice(["reach", "reach", "mix", "odd", "tri"]),
                                     rng.choice(["count", "sum"]))
    # Every derived member read is derived: the rules of its feature join the program.
    while True:
        held = {r["head"][1] for r in prog["rules"]}
        wanted = _read_members(prog["rules"]) | {t[1] for t in prog["reads"].values()} | \
            {c[2][1] for _, c in prog["requires"] if c[2][0] == "p"} | ({prog["pick"][0]} | _read_members([{"head": (), "body": [prog["pick"][1]] if prog["pick"][1] else []}])
               if "pick" in prog else set())
        missing = sorted(wanted - held)
        if not missing:
            break
        maker = MAKER[missing[0]]
        if maker == "reach" and "oneway" in feats:
            maker = "oneway"
        # a member derived already keeps its rules: only those of the members still missing join
        prog["rules"] += [r for r in feature_rules(rng, maker) if r["head"][1] not in held]
        if maker not in feats:
            feats = feats + [maker]
    prog["features"] = feats
    return prog


def members(prog):
    """The derived members the program's rules write, and "view"/"twin" when it has them."""
    out = []
    for r in prog["rules"]:
        name = r["head"][1]
        if name not in out:
            out.append(name)
    if prog["view"] is not None:
        out.append("view")
    return out + sorted(prog.get("reads", {}))


class Builder:
    """Declares a program on a world's model."""

    def __init__(self, world):
        self.world_rows = lambda: world.rows
        self.m = world.model
        self.N = world.concepts["Node"]
        self.I = world.concepts["Item"]
        self.T = world.concepts["Twin"]
        self.S = world.concepts["Slot"]
        self.C = world.concepts["City"]
        self.B = world.concepts["Boss"]
        self.vars = {"a": self.N.ref("a"), "b": self.N.ref("b"), "c": self.N.ref("c"), "i": self.I.ref("i"),
                     "x": self.S.ref("x"), "y": self.S.ref("y"), "z": self.S.ref("z"), "v": Integer.ref("v"),
                     "d": Integer.ref("d"), "u": Float.ref("u"), "t": Float.ref("t"), "k": self.C.ref("k"),
                     "l": self.C.ref("l"), "q": self.C.ref("q"), "s": self.B.ref("s"), "e": self.N.ref("e")}
        self.w = Float.ref("w")

    def v(self, name):
        return self.vars[name]

    def term(self, t):
        k = t[0]
        if k == "lit":
            return t[1]
        if k == "id":
            return self.v(t[1]).id
        if k == "val":
            return self.v(t[1]).val
        if k in ("qty", "room", "day", "size", "code", "pop", "perk"):
            return getattr(self.v(t[1]), k)
        if k == "w":
            return self.w
        if k == "var":
            return self.v(t[1])
        if k == "p":
            return getattr(self.v(t[2]), t[1])
        if k == "abs":
            return dmath.abs(self.term(t[1]))
        if k in ("upper", "len", "dday", "dmonth"):
            return {"upper": dstrings.upper, "len": dstrings.length, "dday": ddt.day, "dmonth": ddt.month}[k](
                self.term(t[1]))
        if k == "left":
            return dstrings.left(self.term(t[1]), t[2])
        if k == "ddiff":
            return ddt.date_diff("day", self.term(t[1]), self.term(t[2]))
        if k == "aggv":  # an aggregate of x's targets e along a relation, with a condition on them
            _, fn, rel, x, flt = t
            e, x = self.v("e"), self.v(x)
            agg = getattr(dd, fn)(e if fn == "count" else e.val).per(x)
            return agg.where(getattr(x, rel)(e), *([self.cond(flt)] if flt is not None else []))
        x, y = self.term(t[1]), self.term(t[2])
        if k == "+":
            return x + y
        if k == "-":
            return x - y
        if k == "*":
            return x * y
        if k == "coalesce":
            return dmath.coalesce(x, y)
        if k == "dflt":
            return x | y
        return dd.least(x, y)

    @staticmethod
    def compare(op, x, y):
        return {"==": lambda: x == y, "!=": lambda: x != y, "<": lambda: x < y, "<=": lambda: x <= y,
                ">": lambda: x > y, ">=": lambda: x >= y}[op]()

    def cond(self, c):
        k = c[0]
        if k == "atom":
            return getattr(self.v(c[2]), c[1])(self.v(c[3]))
        if k == "watom":
            return self.N.wedge(self.v(c[1]), self.v(c[2]), self.w)
        if k == "owner":
            return self.v(c[1]).owner == self.v(c[2])
        if k == "lives":
            return self.v(c[1]).home == self.v(c[2])
        if k == "cmp":
            return self.compare(c[1], self.term(c[2]), self.term(c[3]))
        if k == "not_cmp":
            return not_(self.compare(c[1], self.term(c[2]), self.term(c[3])))
        if k == "not_atom":
            return not_(getattr(self.v(c[2]), c[1])(self.v(c[3])))
        if k == "not_matom":
            return not_(getattr(self.v(c[2]), c[1])(self.term(c[3])))
        if k in ("gatom", "not_gatom"):
            atom = getattr(self.v(c[2]), c[1])(self.v(c[3]), self.v(c[4]))
            return atom if k == "gatom" else not_(atom)
        if k == "tatom":
            d = self.term(c[4]) if isinstance(c[4], tuple) else self.v(c[4])
            return getattr(self.v(c[2]), c[1])(self.v(c[3]), d, self.v(c[5]))
        if k == "exist":  # (not_)exists of x's targets e along a relation that pass a condition
            _, neg, rel, x, flt = c
            e, x = self.v("e"), self.v(x)
            test = (dd.not_exists if neg else dd.exists)(e).per(x)
            return test.where(getattr(x, rel)(e), *([self.cond(flt)] if flt is not None else []))
        if k == "agg_cnt":
            d = self.N.ref("d")
            x = self.v(c[2])
            return self.compare(c[3], dd.count(d).per(x).where(getattr(x, c[1])(d)), c[4])
        if k == "agg_sum_items":
            j = self.I.ref("j")
            x = self.v(c[1])
            return self.compare(c[2], dd.sum(j.qty).per(x).where(j.owner == x), c[3])
        raise ValueError(c)

    def head(self, h):
        k = h[0]
        if k == "rel":
            return getattr(self.v(h[2]), h[1])(self.v(h[3]))
        if k == "grel":
            return getattr(self.v(h[2]), h[1])(self.v(h[3]), self.v(h[4]))
        if k == "trel":
            return getattr(self.v(h[2]), h[1])(self.v(h[3]), self.term(h[4]), self.term(h[5]))
        if k in ("prop", "mprop"):
            return getattr(self.v(h[2]), h[1])(self.term(h[3]))
        if k == "aggprop":
            fn = h[3]
            arg = self.v(h[4][1]) if fn == "count" else self.term(h[4])
            agg = getattr(dd, fn)(arg)
            if h[5:] == ("per",):
                agg = agg.per(self.v(h[2]))
            return getattr(self.v(h[2]), h[1])(agg)
        if k == "promote":
            return self.B.new(id=self.v(h[2]).id)
        if k == "cprop":  # arms `where(cond).select(value)` joined by `|`, then the default
            m = self.m
            arms = [m.where(self.cond(c)).select(self.term(t)) for c, t in h[3]]
            if h[4] is not None:
                arms.append(self.term(h[4]))
            chain = arms[0]
            for x in arms[1:]:
                chain = chain | x
            return getattr(self.v(h[2]), h[1])(chain)
        if k == "twin":
            x = self.v(h[2])
            return self.T.new(tid=x.id + 100, origin=x.id)
        raise ValueError(h)

    def declare(self, prog):
        m = self.m
        self.prog_reads = prog.get("reads", {})
        if "pick" in prog:  # declared before the rules that read it
            rel, flt = prog["pick"]
            a, b = self.v("a"), self.v("b")
            P = m.Concept("Pick")
            m.define(P, m.where(*([getattr(a, rel)(b)] + ([self.cond(flt)] if flt else []))).select(
                a.id.alias("nid"), b.id.alias("tid")))
            self.P = P.ref("p")
        for r in prog["rules"]:
            h = r["head"]
            if h[0] == "fact":
                m.define_facts(getattr(self.N, h[1])(self.N.lookup(id=h[2]), self.N.lookup(id=h[3])))
                continue
            if h[0] == "gfact":
                m.define_facts(getattr(self.N, h[1])(self.N.lookup(id=h[2]), self.I.lookup(iid=h[3]),
                                                     self.N.lookup(id=h[4])))
                continue
            body = [x for c in r["body"] for x in (self.pick(c) if c[0] == "pick" else [self.cond(c)])]
            if not body:
                body = [self.v(h[2])]
            m.where(*body).define(self.head(h))
        if prog["view"] is not None:
            V = m.Concept("BigN")
            a = self.v("a")
            m.define(V, m.where(self.cond(prog["view"])).select(a.id.alias("nid")))
            self.V = V
        for name, c in prog["requires"]:
            m.require(self.concept_cond(c), name=name)
        if "chain" in prog.get("reads", {}):
            _, rel, flt = prog["reads"]["chain"]
            a, b = self.v("a"), self.v("b")
            C = m.Concept("Chain")
            body = [getattr(a, rel)(b)] + ([self.cond(flt)] if flt is not None else [])
            m.define(C, m.where(*body).select(a.id.alias("nid"), b.id.alias("tid")))
            self.Chain = C

    def pick(self, c):
        return [self.P.nid == self.v(c[1]).id, self.P.tid == self.v(c[2]).id]

    def concept_cond(self, c):
        """A condition over variable "a" written over the concept itself, as requirements are."""
        saved = self.vars["a"]
        self.vars["a"] = self.N
        try:
            return self.cond(c)
        finally:
            self.vars["a"] = saved

    # ---- reads -------------------------------------------------------------------------------------------------
    def query(self, member):
        """A query that reads `member`, and the SQL that reads its stored table (None for the view)."""
        m, a, b = self.m, self.v("a"), self.v("b")
        if member in DERIVED_RELS:
            return (lambda: m.where(getattr(a, member)(b)).select(a.id.alias("s"), b.id.alias("t")),
                    f"SELECT source_id, target_id FROM rel_node_{member}_node")
        if member in GIFT_RELS:
            i = self.v("i")
            return (lambda: m.where(getattr(a, member)(i, b)).select(a.id.alias("s"), i.iid.alias("i"),
                                                                     b.id.alias("t")),
                    f"SELECT source_id, CAST(field_1 AS INTEGER), target_id FROM rel_node_{member}_node")
        if member in TRIP_RELS:
            d, u = self.v("d"), self.v("u")
            return (lambda: m.where(getattr(a, member)(b, d, u)).select(a.id.alias("s"), b.id.alias("t"), d, u),
                    f"SELECT source_id, target_id, day, w FROM rel_node_{member}_node")
        x, y = self.v("x"), self.v("y")
        ends = "SELECT {} FROM rel_{}_{}_slot r{} JOIN slot t ON t.id = r.target_id"
        if member in ("later", "gap"):
            return (lambda: m.where(getattr(x, member)(y)).select(x.room, x.day, y.room.alias("r2"), y.day.alias("d2")),
                    ends.format("s.room, s.day, t.room, t.day", "slot", member, " JOIN slot s ON s.id = r.source_id"))
        if member == "sees":
            return (lambda: m.where(a.sees(y)).select(a.id, y.room, y.day), ends.format("r.source_id, t.room, t.day",
                                                                                        "node", member, ""))
        if member in MULTI_PROPS:
            v = self.v("v")
            return (lambda: m.where(getattr(a, member)(v)).select(a.id.alias("s"), v.alias("t")),
                    f"SELECT source_id, {member} FROM rel_node_{member}")
        if member in SLOT_PROPS:
            return (lambda: m.select(self.S.room, self.S.day, getattr(self.S, member)),
                    f"SELECT room, day, {member} FROM slot")
        if member == "chain":
            return (lambda: m.select(self.Chain.nid, self.Chain.tid), None)
        if member == "report":
            _, prop, k = self.prog_reads["report"]
            p = getattr(a, prop)
            return (lambda: m.where(p > k, a.val >= -2).select(
                a.val.alias("v"), dd.count(a).per(a.val).alias("n"), dd.sum(p).per(a.val).alias("s")), None)
        if member == "perq":
            _, rel, fn = self.prog_reads["perq"]
            agg = dd.count(b) if fn == "count" else dd.sum(b.val)
            return (lambda: m.where(getattr(a, rel)(b)).select(a.id.alias("s"), agg.per(a).alias("n")), None)
        if member == "twin":
            return (lambda: m.select(self.T.tid, self.T.origin), "SELECT tid, origin FROM twin")
        if member in CITY_RELS:
            k, l = self.v("k"), self.v("l")
            return (lambda: m.where(getattr(k, member)(l)).select(k.code.alias("s"), l.code.alias("t")),
                    f"SELECT source_id, target_id FROM rel_city_{member}_city")
        if member in CITY_PROPS:
            return (lambda: m.select(self.C.code, getattr(self.C, member)), f"SELECT code, {member} FROM city")
        if member in BOSS_PROPS:
            return (lambda: m.select(self.B.id, getattr(self.B, member)), f"SELECT id, {member} FROM boss")
        if member == "sub":
            prop = self.prog_reads["sub"][1]
            return (lambda: m.select(self.B.id, getattr(self.B, prop)), f"SELECT id, {prop} FROM boss")
        if member == "promote":
            return (lambda: m.select(self.B.id), "SELECT id FROM boss")
        if member == "view":
            return (lambda: m.select(self.V.nid), None)
        return (lambda: m.select(self.N.id, getattr(self.N, member)), f"SELECT id, {member} FROM node")
