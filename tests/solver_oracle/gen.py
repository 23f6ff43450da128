"""Random small optimisation models of the shapes users write: items in groups with weights, values and kinds; an
item decision (continuous, integer or binary, bounded or not, over every item, over one kind, or over the items of a
subtype) and an optional per-group decision; constraints per group, over all items (filtered or not), per item
(under a condition or not), on counts and on a subtype; an objective to minimise or maximise with a constant; and a
change of the data between two solves. A drawn model is plain data: run.py builds it through the public API and
ref.py answers it on its own."""

OPS = ("<=", ">=", "==")


def draw(rng):
    roll = rng.random()
    if roll < 0.3:
        return draw_routes(rng)
    if roll < 0.45:
        return draw_assign(rng)
    return draw_items(rng)


def draw_assign(rng):
    """An assignment over a weighted two-concept property kept in a bridge table: a binary decision per (worker,
    task) pair, every task (but an excluded one) taken once, each worker within a capacity."""
    workers = [(f"w{i}", float(rng.randint(1, 5)), float(rng.randint(0, 2))) for i in range(rng.randint(1, 3))]
    tasks = [(f"t{i}", float(rng.randint(1, 6))) for i in range(rng.randint(1, 4))]
    spec = {"family": "assign", "workers": workers, "tasks": tasks,
            "excluded": rng.choice([None, None, rng.choice(tasks)[0]]),
            "task_op": rng.choice(["==", ">="]), "sense": rng.choice(["minimize", "maximize"])}
    if spec["excluded"] is not None and len(tasks) == 1:
        spec["excluded"] = None
    what = rng.choice(["rate", "effort", "cap"])
    if what == "effort":
        spec["change"] = ("task", "effort", "tid", rng.choice(tasks)[0], float(rng.randint(1, 6)))
    else:
        spec["change"] = ("worker", what, "wid", rng.choice(workers)[0],
                          float(rng.randint(1, 5) if what == "rate" else rng.randint(0, 2)))
    return spec


def draw_items(rng):
    n_groups = rng.randint(1, 4)
    groups = [(g + 1, float(rng.randint(0, 12)), float(rng.randint(-3, 6))) for g in range(n_groups)]
    items = []
    for i in range(rng.randint(1, 7)):
        items.append((i + 1, rng.randint(1, n_groups), float(rng.randint(0, 5)), float(rng.randint(-4, 8)),
                      float(rng.randint(0, 4)), rng.choice("ab")))
    special = sorted(rng.sample([it[0] for it in items], rng.randint(0, len(items))))
    xtype = rng.choice(["cont", "int", "bin"])
    lower = upper = None
    if xtype != "bin":
        lower = rng.choice([0, 0, 0, 1, -2, None])
        upper = rng.choice([3, 5, 10, None, None, "ub"])
        if lower is not None and upper not in (None, "ub") and upper < lower:
            upper = lower + 2
    domain = rng.choice(["all", "all", "all", "kind", "sub", "path"])
    kind = rng.choice("ab")
    least = float(rng.randint(0, 8))
    caps = {g[0]: g[1] for g in groups}
    if ((domain == "sub" and not special) or (domain == "kind" and all(it[5] != kind for it in items))
            or (domain == "path" and all(caps[it[1]] < least for it in items))):
        domain = "all"  # a decision without instances is refused before solving
    spec = {
        "family": "items", "groups": groups, "items": items, "special": special,
        "x": {"type": xtype, "lower": lower, "upper": upper, "domain": domain, "kind": kind, "least": least},
        "y": None, "constraints": [],
    }
    if domain != "sub" and rng.random() < 0.4:
        spec["y"] = {"type": rng.choice(["bin", "cont"])}
    for _ in range(rng.randint(0, 4)):
        spec["constraints"].append(_constraint(rng, spec))
    spec["objective"] = {
        "sense": rng.choice(["minimize", "maximize"]),
        "coef": rng.choice(["v", "w", "one", "path"]),
        "ycoef": rng.choice([None, "fixed"]) if spec["y"] else None,
        "const": rng.choice([0, 0, 3, -2.5]),
    }
    spec["change"] = _change(rng, spec)
    return spec


def _constraint(rng, spec):
    kinds = ["group", "total", "each", "count", "balance", "affine"]
    if spec["y"]:
        kinds.append("link")
    k = rng.choice(kinds)
    op = rng.choice(OPS if k != "link" else ("<=",))
    c = {"k": k, "op": op, "coef": rng.choice(["w", "one", "v", "path"]), "keyed": rng.random() < 0.5,
         "filter": rng.choice([None, None, "a", "b"])}
    if k == "total":
        c["rhs"] = float(rng.randint(-2, 15))
    elif k == "each":
        c["rhs"] = rng.choice(["ub", 2.0, 0.0])
        c["op"] = rng.choice(["<=", ">="])
        c["cond"] = rng.choice([None, "a", "b"])
    elif k == "count":
        # the sum of the decision over the items of a group, against the number of them (times a factor)
        c["factor"] = float(rng.choice([1, 2]))
    return c


def _change(rng, spec):
    """A write to the data between the first and the second solve: (table, column, key, new value), or ("insert",
    new item row) or ("delete", key)."""
    what = rng.choice(["cap", "v", "ub", "w", "insert", "delete"])
    if what == "cap":
        return ("grp", "cap", "gid", rng.choice(spec["groups"])[0], float(rng.randint(0, 12)))
    if what == "insert":
        code = max(it[0] for it in spec["items"]) + 1
        return ("insert", (code, rng.choice(spec["groups"])[0], float(rng.randint(0, 5)), float(rng.randint(-4, 8)),
                           float(rng.randint(0, 4)), spec["x"]["kind"] if spec["x"]["domain"] == "kind" else
                           rng.choice("ab")))
    if what == "delete" and len(_domain_codes(spec)) > 1:
        return ("delete", rng.choice(spec["items"])[0])
    return ("item", what if what != "delete" else "v", "code", rng.choice(spec["items"])[0],
            float(rng.randint(-2, 8)))


def _domain_codes(spec):
    x = spec["x"]
    return [it[0] for it in spec["items"] if (x["domain"] != "kind" or it[5] == x["kind"])
            and (x["domain"] != "sub" or it[0] in spec["special"])]


def draw_routes(rng):
    """A transport or assignment model: sources with supplies (and an optional opening decision), sinks with
    demands, routes between some of them with costs and capacities, and a flow decision per route."""
    sources = [(f"s{i}", float(rng.randint(0, 10)), float(rng.randint(0, 6))) for i in range(rng.randint(1, 3))]
    sinks = [(f"k{i}", float(rng.randint(0, 6))) for i in range(rng.randint(1, 3))]
    pairs = [(s[0], k[0]) for s in sources for k in sinks]
    chosen = [p for p in pairs if rng.random() < 0.8] or [rng.choice(pairs)]
    routes = [(r + 1, s, k, float(rng.randint(1, 9)), float(rng.randint(0, 6))) for r, (s, k) in enumerate(chosen)]
    ftype = rng.choice(["cont", "int", "bin"])
    spec = {
        "family": "routes", "sources": sources, "sinks": sinks, "routes": routes,
        "flow": {"type": ftype, "upper": rng.choice(["cap", None, 4.0]) if ftype != "bin" else None},
        "open": rng.random() < 0.35,
        "demand_op": rng.choice([">=", ">=", "==", "<="]),
        "expensive": rng.choice([None, None, float(rng.randint(3, 8))]),
        "total": rng.choice([None, None, float(rng.randint(2, 15))]),
        "sense": rng.choice(["minimize", "minimize", "maximize"]),
        "const": rng.choice([0, 0, 1.5]),
    }
    what = rng.choice(["supply", "demand", "cost", "insert", "delete"])
    if what == "supply":
        spec["change"] = ("source", "supply", "sid", rng.choice(sources)[0], float(rng.randint(0, 10)))
    elif what == "demand":
        spec["change"] = ("sink", "demand", "kid", rng.choice(sinks)[0], float(rng.randint(0, 6)))
    elif what == "insert":
        s, k = rng.choice(pairs)
        spec["change"] = ("insert", (len(routes) + 1, s, k, float(rng.randint(1, 9)), float(rng.randint(0, 6))))
    elif what == "delete" and len(routes) > 1:
        spec["change"] = ("delete", rng.choice(routes)[0])
    else:
        spec["change"] = ("route", "cost", "rid", rng.choice(routes)[0], float(rng.randint(1, 9)))
    return spec
