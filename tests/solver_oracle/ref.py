"""The answer to a drawn model (gen.py), worked out here without the library: the constraint matrix is built from
the drawn data by the meaning of each constraint, and HiGHS (highspy) is called on it directly. Also the check that
a set of values meets every row, bound and integrality."""
import highspy

INF = highspy.kHighsInf
TOL = 1e-6


def domain(spec):
    """The items (rows of the drawn data) that carry a decision, in key order."""
    if spec.get("family") == "routes":
        return spec["routes"]
    if spec.get("family") == "assign":
        return [((w[0], t[0]),) for w in spec["workers"] for t in spec["tasks"] if t[0] != spec["excluded"]]
    x = spec["x"]
    items = spec["items"]
    if x["domain"] == "kind":
        return [it for it in items if it[5] == x["kind"]]
    if x["domain"] == "sub":
        return [it for it in items if it[0] in spec["special"]]
    if x["domain"] == "path":
        caps = {g[0]: g[1] for g in spec["groups"]}
        return [it for it in items if caps[it[1]] >= x["least"]]
    return list(items)


def _coef(item, coef, spec):
    if coef == "path":
        return {g[0]: g[2] for g in spec["groups"]}[item[1]]
    return {"w": item[2], "v": item[3], "one": 1.0}[coef]


def _passes(item, filt):
    return filt is None or item[5] == filt


def program(spec):
    if spec.get("family") == "routes":
        return program_routes(spec)
    if spec.get("family") == "assign":
        return program_assign(spec)
    return program_items(spec)


def program_routes(spec):
    """The transport model: a flow per route, and an opening per source when asked."""
    f = spec["flow"]
    cols = []
    for rid, _, _, _, cap in spec["routes"]:
        if f["type"] == "bin":
            cols.append((("flow", rid), 0.0, 1.0, True))
        else:
            hi = cap if f["upper"] == "cap" else INF if f["upper"] is None else f["upper"]
            cols.append((("flow", rid), 0.0, hi, f["type"] == "int"))
    if spec["open"]:
        cols += [(("open", s[0]), 0.0, 1.0, True) for s in spec["sources"]]
    rows = []
    for sid, supply, _ in spec["sources"]:
        coefs = {("flow", r[0]): 1.0 for r in spec["routes"] if r[1] == sid}
        if spec["open"]:
            coefs[("open", sid)] = -supply
            rows.append((coefs, "<=", 0.0, ("supply", sid)))
        else:
            rows.append((coefs, "<=", supply, ("supply", sid)))
    for kid, demand in spec["sinks"]:
        coefs = {("flow", r[0]): 1.0 for r in spec["routes"] if r[2] == kid}
        rows.append((coefs, spec["demand_op"], demand, ("demand", kid)))
    if spec["expensive"] is not None:
        for r in spec["routes"]:
            if r[3] > spec["expensive"]:
                rows.append(({("flow", r[0]): 1.0}, "==", 0.0, ("expensive", r[0])))
    if spec["total"] is not None:
        rows.append(({("flow", r[0]): 1.0 for r in spec["routes"]}, "<=", spec["total"], ("total", None)))
    if spec["sense"] == "minimize":
        cost = {("flow", r[0]): r[3] for r in spec["routes"]}
        if spec["open"]:
            cost.update({("open", s[0]): s[2] for s in spec["sources"]})
    else:
        cost = {("flow", r[0]): 1.0 for r in spec["routes"]}
    return cols, rows, (spec["sense"], cost, float(spec["const"]))


def program_assign(spec):
    pairs = [d[0] for d in domain(spec)]
    cols = [(("a", p), 0.0, 1.0, True) for p in pairs]
    rows = []
    for tid, _ in spec["tasks"]:
        if tid != spec["excluded"]:
            rows.append(({("a", p): 1.0 for p in pairs if p[1] == tid}, spec["task_op"], 1.0, ("task", tid)))
    for wid, _, cap in spec["workers"]:
        rows.append(({("a", p): 1.0 for p in pairs if p[0] == wid}, "<=", cap, ("worker", wid)))
    rate = {w[0]: w[1] for w in spec["workers"]}
    effort = {t[0]: t[1] for t in spec["tasks"]}
    cost = {("a", p): rate[p[0]] * effort[p[1]] for p in pairs}
    return cols, rows, (spec["sense"], cost, 0.0)


def program_items(spec):
    """(columns, rows, objective): columns are (name, lower, upper, integer); rows (coefficients by column name,
    low, high, label); objective (sense, cost by column name, constant)."""
    dom = domain(spec)
    x, y = spec["x"], spec["y"]
    cols = []
    for it in dom:
        if x["type"] == "bin":
            cols.append((("x", it[0]), 0.0, 1.0, True))
        else:
            lo = -INF if x["lower"] is None else float(x["lower"])
            hi = INF if x["upper"] is None else it[4] if x["upper"] == "ub" else float(x["upper"])
            cols.append((("x", it[0]), lo, hi, x["type"] == "int"))
    if y:
        for g in spec["groups"]:
            cols.append((("y", g[0]), 0.0, 1.0, y["type"] == "bin"))
    rows = []
    for n, c in enumerate(spec["constraints"]):
        k, op = c["k"], c["op"]
        if k in ("group", "link", "count"):
            for gid, cap, _ in spec["groups"]:
                members = [it for it in dom if it[1] == gid and _passes(it, c["filter"])]
                coefs = {("x", it[0]): (1.0 if k == "count" else _coef(it, c["coef"], spec)) for it in members}
                if k == "link":
                    coefs[("y", gid)] = coefs.get(("y", gid), 0.0) - cap
                    rows.append((coefs, op, 0.0, (n, gid)))
                elif k == "count":
                    rows.append((coefs, op, c["factor"] * len(members), (n, gid)))
                else:
                    rows.append((coefs, op, cap, (n, gid)))
        elif k == "balance":
            # the kind-a items of a group against its kind-b items
            for gid, _, _ in spec["groups"]:
                coefs = {}
                for it in dom:
                    if it[1] == gid and _passes(it, c["filter"]):
                        coefs[("x", it[0])] = _coef(it, c["coef"], spec) * (1.0 if it[5] == "a" else -1.0)
                rows.append((coefs, op, 0.0, (n, gid)))
        elif k == "affine":
            # 2 x + w  op  ub + 3, item by item
            for it in dom:
                rows.append(({("x", it[0]): 2.0}, op, it[4] + 3.0 - it[2], (n, it[0])))
        elif k == "total":
            coefs = {("x", it[0]): _coef(it, c["coef"], spec) for it in dom if _passes(it, c["filter"])}
            rows.append((coefs, op, c["rhs"], (n, None)))
        elif k == "each":
            for it in dom:
                if _passes(it, c["cond"]):
                    rhs = it[4] if c["rhs"] == "ub" else c["rhs"]
                    rows.append(({("x", it[0]): 1.0}, op, rhs, (n, it[0])))
    o = spec["objective"]
    cost = {("x", it[0]): _coef(it, o["coef"], spec) for it in dom}
    if o["ycoef"]:
        for gid, _, fixed in spec["groups"]:
            cost[("y", gid)] = fixed
    return cols, rows, (o["sense"], cost, float(o["const"]))


def _bounds(op, rhs):
    return {"<=": (-INF, rhs), ">=": (rhs, INF), "==": (rhs, rhs)}[op]


def _run(cols, rows, cost, sense, const):
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    lp = highspy.HighsLp()
    index_of = {c[0]: j for j, c in enumerate(cols)}
    lp.num_col_, lp.num_row_ = len(cols), len(rows)
    lp.col_cost_ = [float(cost.get(c[0], 0.0)) for c in cols]
    lp.col_lower_ = [c[1] for c in cols]
    lp.col_upper_ = [c[2] for c in cols]
    lp.offset_ = const
    lows, highs = [], []
    start, index, value = [0], [], []
    for coefs, op, rhs, _ in rows:
        lo, hi = _bounds(op, rhs)
        lows.append(lo)
        highs.append(hi)
        for name, v in coefs.items():
            if v:
                index.append(index_of[name])
                value.append(float(v))
        start.append(len(index))
    lp.row_lower_, lp.row_upper_ = lows, highs
    lp.a_matrix_.format_ = highspy.MatrixFormat.kRowwise
    lp.a_matrix_.start_, lp.a_matrix_.index_, lp.a_matrix_.value_ = start, index, value
    if any(c[3] for c in cols):
        lp.integrality_ = [highspy.HighsVarType.kInteger if c[3] else highspy.HighsVarType.kContinuous
                           for c in cols]
    lp.sense_ = highspy.ObjSense.kMaximize if sense == "maximize" else highspy.ObjSense.kMinimize
    h.passModel(lp)
    h.run()
    st = h.getModelStatus()
    names = {highspy.HighsModelStatus.kOptimal: "OPTIMAL", highspy.HighsModelStatus.kInfeasible: "INFEASIBLE",
             highspy.HighsModelStatus.kUnbounded: "UNBOUNDED",
             highspy.HighsModelStatus.kUnboundedOrInfeasible: "INFEASIBLE_OR_UNBOUNDED",
             highspy.HighsModelStatus.kModelEmpty: "OPTIMAL"}
    return names.get(st, str(st)), h.getInfo().objective_function_value


def solve(spec):
    """(status, objective): status OPTIMAL, INFEASIBLE or UNBOUNDED (a model that is feasible and unbounded)."""
    cols, rows, (sense, cost, const) = program(spec)
    if not cols:
        feasible = all(_holds(0.0, op, rhs) for _, op, rhs, _ in rows)
        return ("OPTIMAL", const) if feasible else ("INFEASIBLE", None)
    status, obj = _run(cols, rows, cost, sense, const)
    if status in ("UNBOUNDED", "INFEASIBLE_OR_UNBOUNDED"):
        feasible, _ = _run(cols, rows, {}, "minimize", 0.0)
        status = "UNBOUNDED" if feasible == "OPTIMAL" else "INFEASIBLE"
    if status == "OPTIMAL" and not cols:
        obj = const
    return status, (obj if status == "OPTIMAL" else None)


def _holds(activity, op, rhs):
    if op == "<=":
        return activity <= rhs + TOL
    if op == ">=":
        return activity >= rhs - TOL
    return abs(activity - rhs) <= TOL


def violations(spec, values):
    """The rows, bounds and integrality the values (by column name) break, as short texts."""
    cols, rows, _ = program(spec)
    bad = []
    for name, lo, hi, integer in cols:
        v = values.get(name)
        if v is None:
            bad.append(f"{name} has no value")
            continue
        if v < lo - TOL or v > hi + TOL:
            bad.append(f"{name}={v} outside [{lo}, {hi}]")
        if integer and abs(v - round(v)) > TOL:
            bad.append(f"{name}={v} not integral")
    for coefs, op, rhs, label in rows:
        activity = sum(c * (values.get(name) or 0.0) for name, c in coefs.items())
        if not _holds(activity, op, rhs):
            bad.append(f"row {label}: {activity} {op} {rhs}")
    return bad


def objective(spec, values):
    _, _, (_, cost, const) = program(spec)
    return const + sum(c * (values.get(name) or 0.0) for name, c in cost.items())
