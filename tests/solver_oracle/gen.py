"""Random small optimisation models of the shapes users write: items in groups with weights, values and kinds; an
item decision (continuous, integer or binary, bounded or not, over every item, over one kind, or over the items of a
subtype) and an optional per-group decision; constraints per group, over all items (filtered or not), per item
(under a condition or not), on counts and on a subtype; an objective to minimise or maximise with a constant; and a
change of the data between two solves. A drawn model is plain data: run.py builds it through the public API and
ref.py answers it on its own."""

OPS = ("<=", ">=", "==")


def draw(rng):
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
        upper = rng.choice([3, 5, 10, None, None])
        if lower is not None and upper is not None and upper < lower:
            upper = lower + 2
    domain = rng.choice(["all", "all", "all", "kind", "sub"])
    kind = rng.choice("ab")
    if (domain == "sub" and not special) or (domain == "kind" and all(it[5] != kind for it in items)):
        domain = "all"  # a decision without instances is refused before solving
    spec = {
        "groups": groups, "items": items, "special": special,
        "x": {"type": xtype, "lower": lower, "upper": upper, "domain": domain, "kind": kind},
        "y": None, "constraints": [],
    }
    if domain != "sub" and rng.random() < 0.4:
        spec["y"] = {"type": rng.choice(["bin", "cont"])}
    for _ in range(rng.randint(0, 4)):
        spec["constraints"].append(_constraint(rng, spec))
    spec["objective"] = {
        "sense": rng.choice(["minimize", "maximize"]),
        "coef": rng.choice(["v", "w", "one"]),
        "ycoef": rng.choice([None, "fixed"]) if spec["y"] else None,
        "const": rng.choice([0, 0, 3, -2.5]),
    }
    spec["change"] = _change(rng, spec)
    return spec


def _constraint(rng, spec):
    kinds = ["group", "total", "each", "count"]
    if spec["y"]:
        kinds.append("link")
    k = rng.choice(kinds)
    op = rng.choice(OPS if k != "link" else ("<=",))
    c = {"k": k, "op": op, "coef": rng.choice(["w", "one", "v"]), "keyed": rng.random() < 0.5,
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
    """A write to the data between the first and the second solve: (table, column, key, new value)."""
    what = rng.choice(["cap", "v", "ub", "w"])
    if what == "cap":
        return ("grp", "cap", "gid", rng.choice(spec["groups"])[0], float(rng.randint(0, 12)))
    return ("item", what, "code", rng.choice(spec["items"])[0], float(rng.randint(-2, 8)))
