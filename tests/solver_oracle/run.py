"""Builds each drawn model (gen.py) through the public API, solves it, checks the answer against ref.py on every
road, changes the data, solves again and checks again.

    python -m solver_oracle [N] [SEED] [--only=I]      (from tests/; --only runs the I-th drawn model alone)

Three families: items in groups (gen.draw_items), transport (draw_routes), and assignments over a bridge
table (draw_assign). Checked per solve: the termination status and the objective; the values written back into
the decision's member, read from the table, through queries (to_df, to_dict, the text of to_sql run on the
connection) and through the variable's solution values; that they meet every constraint, bound and integrality
and reach the objective; that the rows outside the decision's domain keep no value; the keys each keyed constraint
reports; and, when there is no solution, that no value is reported or left written. Between the two solves the
data changes on one of the write roads (ROADS)."""
import contextlib
import io
import math
import random
import traceback

import pandas as pd

from dovra_duckdb import Float, Integer, Model, String, count
from dovra_duckdb import sum as dsum
from dovra_duckdb.reasoners.prescriptive import Problem

from . import gen, ref

NOT_SOLVED = ("INFEASIBLE", "UNBOUNDED", "INFEASIBLE_OR_UNBOUNDED")


class Built:
    """The drawn model built through the public API: the model, its concepts and the problem."""
    main, extra = "x", "y"

    def __init__(self, spec, rng):
        self.spec = spec
        with contextlib.redirect_stdout(io.StringIO()):
            self.m = m = Model()
        x = spec["x"]
        xdecl = Integer if x["type"] != "cont" and rng.random() < 0.5 else Float
        self.Group = Group = m.Concept("Grp", identify_by={"gid": Integer})
        Group.cap = m.Property(f"{Group} has {Float:cap}")
        Group.fixed = m.Property(f"{Group} has {Float:fixed}")
        Group.y = m.Property(f"{Group} has {Float:y}")
        self.Item = Item = m.Concept("Item", identify_by={"code": Integer})
        Item.grp = m.Property(f"{Item} in {Group}")
        Item.w = m.Property(f"{Item} has {Float:w}")
        Item.v = m.Property(f"{Item} has {Float:v}")
        Item.ub = m.Property(f"{Item} has {Float:ub}")
        Item.kind = m.Property(f"{Item} has {String:kind}")
        Item.x = m.Property(f"{Item} has " + format(xdecl, "x"))
        self.Special = m.Concept("Special", extends=[Item])
        con = m.con
        con.executemany("INSERT INTO grp (gid, cap, fixed) VALUES (?, ?, ?)", spec["groups"])
        con.executemany("INSERT INTO item (code, grp_id, w, v, ub, kind) VALUES (?, ?, ?, ?, ?, ?)", spec["items"])
        sub = [it for it in spec["items"] if it[0] in spec["special"]]
        if sub:
            con.executemany("INSERT INTO special (code, grp_id, w, v, ub, kind) VALUES (?, ?, ?, ?, ?, ?)", sub)
        self.C = C = self.Special if x["domain"] == "sub" else Item
        self.dom_filters = ([C.kind == x["kind"]] if x["domain"] == "kind" else
                            [C.grp.cap >= x["least"]] if x["domain"] == "path" else [])
        self.keyed = []
        self.p = p = Problem(m)
        kw = {"type": x["type"]}
        if x["lower"] is not None:
            kw["lower"] = x["lower"]
        if x["upper"] is not None:
            kw["upper"] = C.ub if x["upper"] == "ub" else x["upper"]
        if self.dom_filters:
            kw["where"] = list(self.dom_filters)
        self.xvar = p.solve_for(C.x, **kw)
        self.yvar = None
        if spec["y"]:
            self.yvar = p.solve_for(Group.y, type=spec["y"]["type"], lower=0, upper=1)
        for c in spec["constraints"]:
            self._constraint(c)
        o = spec["objective"]
        expr = self._sum(self._coef(o["coef"]) * C.x if o["coef"] != "one" else C.x, [])
        if o["ycoef"]:
            expr = expr + dsum(Group.fixed * Group.y)
        if o["const"]:
            expr = expr + o["const"]
        (p.minimize if o["sense"] == "minimize" else p.maximize)(expr)

    def _coef(self, name):
        return self.C.grp.fixed if name == "path" else getattr(self.C, name)

    def _filters(self, filt):
        return self.dom_filters + ([self.C.kind == filt] if filt else [])

    def _sum(self, term, filters, per=None):
        agg = dsum(term)
        if per is not None:
            agg = agg.per(per)
        fs = list(filters) + ([self.C.grp == per] if per is not None else [])
        return agg.where(*fs) if fs else agg

    @staticmethod
    def _cmp(left, op, right):
        return left <= right if op == "<=" else left >= right if op == ">=" else left == right

    def _constraint(self, c):
        C, Group, p, m = self.C, self.Group, self.p, self.m
        term = C.x if c["coef"] == "one" else self._coef(c["coef"]) * C.x
        k = c["k"]
        keyed = {"grp": Group} if c["keyed"] and k in ("group", "link", "count") else None
        made = None
        if k == "group":
            made = p.satisfy(self._cmp(self._sum(term, self._filters(c["filter"]), Group), c["op"], Group.cap),
                             keyed_by=keyed)
        elif k == "link":
            made = p.satisfy(self._cmp(self._sum(term, self._filters(c["filter"]), Group), c["op"],
                                       Group.cap * Group.y), keyed_by=keyed)
        elif k == "count":
            fs = self._filters(c["filter"])
            cnt = count(C).per(Group).where(*(fs + [C.grp == Group]))
            made = p.satisfy(self._cmp(self._sum(C.x, fs, Group), c["op"], c["factor"] * cnt), keyed_by=keyed)
        if made is not None and keyed:
            self.keyed.append((made, "grp", lambda spec: {str(g[0]) for g in spec["groups"]}))
        elif k == "balance":
            fs = self._filters(c["filter"])
            a = self._sum(term, fs + [C.kind == "a"], Group)
            b = self._sum(term, fs + [C.kind == "b"], Group)
            p.satisfy(self._cmp(a, c["op"], b))
        elif k == "affine":
            cond = self._cmp(2 * C.x + C.w, c["op"], C.ub + 3)
            p.satisfy(m.where(*self.dom_filters).require(cond) if self.dom_filters else cond)
        elif k == "total":
            p.satisfy(self._cmp(self._sum(term, self._filters(c["filter"])), c["op"], c["rhs"]))
        elif k == "each":
            rhs = C.ub if c["rhs"] == "ub" else c["rhs"]
            scope = self.dom_filters + ([C.kind == c["cond"]] if c["cond"] else [])
            cond = self._cmp(C.x, c["op"], rhs)
            if scope:
                p.satisfy(m.where(*scope).require(cond))
            else:
                made = p.satisfy(cond, keyed_by={C.table_name: C} if c["keyed"] else None)
                if c["keyed"]:
                    self.keyed.append((made, C.table_name, lambda spec: {str(it[0]) for it in ref.domain(spec)}))

    def solve(self):
        with contextlib.redirect_stdout(io.StringIO()):
            self.p.solve()

    # --- reading the answer on every road -------------------------------------------------------------------
    def read(self):
        """{road: {column name: value}} of the written decision values."""
        m, C, Group = self.m, self.C, self.Group
        roads = _roads(m, "x", f"SELECT code, x FROM {C.table_name}", lambda: m.select(C.code, C.x))
        if self.spec["y"]:
            _merge(roads, _roads(m, "y", "SELECT gid, y FROM grp", lambda: m.select(Group.gid, Group.y)))
        return roads

    def read_values(self):
        """The decision's solution 0 through ProblemVariable.values in a query, and its solved_values."""
        v = Float.ref()
        df = self.m.where(self.xvar.values(0, v)).select(self.C.code, v).to_df()
        vals = {("x", int(r[0])): _num(r[1]) for r in df.itertuples(index=False, name=None)}
        solved = {("x", int(k)): v for k, v in self.xvar.solved_values.items()}
        return vals, solved

    def close(self):
        with contextlib.suppress(Exception):
            self.m.con.close()


def _roads(m, name, table_sql, q):
    """{road: {(name, key): value}} of the rows (keys..., value) read from the table and by query `q` (built afresh for
    each road) through to_df, to_dict and the text of to_sql run on the connection."""
    def entries(rows):
        out = {}
        for row in rows:
            keys = [k.item() if hasattr(k, "item") else k for k in row[:-1]]
            out[(name, keys[0] if len(keys) == 1 else tuple(keys))] = _num(row[-1])
        return out

    return {"table": entries(m.con.execute(table_sql).fetchall()),
            "to_df": entries(q().to_df().itertuples(index=False, name=None)),
            "to_dict": entries(tuple(r.values()) for r in q().to_dict()),
            "to_sql": entries(m.con.execute(q().to_sql()).fetchall())}


def _merge(roads, more):
    for road, values in more.items():
        roads[road].update(values)
    return roads


def _num(v):
    if v is None or v is pd.NA:
        return None
    try:
        f = float(v)
    except (TypeError, ValueError):
        return v
    return None if math.isnan(f) else f


def _same(a, b):
    if a is None or b is None:
        return a is None and b is None
    return abs(a - b) <= 1e-6 * max(1.0, abs(a), abs(b))


def check(built, label):
    """The mismatches of the last solve against the reference, as texts."""
    spec = built.spec
    want_status, want_obj = ref.solve(spec)
    p = built.p
    got_status = p.termination_status()
    info = p.solve_info()
    bad = []
    main, extra = built.main, built.extra
    dom_keys = {(main, it[0]) for it in ref.domain(spec)}
    if want_status == "OPTIMAL":
        if got_status != "OPTIMAL":
            return [f"{label}: status {got_status}, want OPTIMAL (objective {want_obj})"]
        if not _same(info.objective_value, want_obj):
            bad.append(f"{label}: objective {info.objective_value}, want {want_obj}")
        roads = built.read()
        base = roads["table"]
        for road, vals in roads.items():
            if road != "table" and any(not _same(vals.get(k), base.get(k)) for k in set(vals) | set(base)):
                bad.append(f"{label}: road {road} reads {sorted(vals.items())}, the table {sorted(base.items())}")
        outside = {k: v for k, v in base.items() if k[0] == main and k not in dom_keys and v is not None}
        if outside:
            bad.append(f"{label}: rows outside the decision's domain hold values {outside}")
        written = {k: v for k, v in base.items() if k in dom_keys or k[0] == extra}
        broken = ref.violations(spec, written)
        if broken:
            bad.append(f"{label}: the written solution breaks {broken[:4]}")
        elif not _same(ref.objective(spec, written), want_obj):
            bad.append(f"{label}: the written solution scores {ref.objective(spec, written)}, want {want_obj}")
        for made, column, want in built.keyed:
            keys = {str(k) for k, in built.m.con.execute(f'SELECT "{column}" FROM "{made.table_name}"').fetchall()}
            if keys != want(spec):
                bad.append(f"{label}: constraint {made.name} reports keys {sorted(keys)}, want {sorted(want(spec))}")
        vals, solved = built.read_values()
        want_vals = {k: v for k, v in written.items() if k[0] == main}
        for name, got in (("values()", vals), ("solved_values", solved)):
            if set(got) != set(want_vals) or any(not _same(got[k], want_vals[k]) for k in got):
                bad.append(f"{label}: {name} {sorted(got.items())}, written {sorted(want_vals.items())}")
    else:
        accepted = (want_status, "INFEASIBLE_OR_UNBOUNDED")
        if got_status not in accepted:
            return [f"{label}: status {got_status}, want {want_status}"]
        if info.objective_value is not None:
            bad.append(f"{label}: objective {info.objective_value} reported without a solution")
        base = built.read()["table"]
        left = {k: v for k, v in base.items() if v is not None}
        if left:
            bad.append(f"{label}: values left written without a solution {left}")
        if built.xvar.solved_values:
            bad.append(f"{label}: solved_values kept without a solution")
    return bad


ROADS = ("proxy", "raw", "cursor", "prepare", "transaction", "open")


class Writer:
    """Writes the change's statements on one road: the model's connection, the raw connection, a cursor, a prepared
    statement, a transaction committed at once, or one left open across the next solve (committed after it)."""

    def __init__(self, built, road):
        self.m, self.road = built.m, road
        self.cur = built.m.con.cursor() if road in ("cursor", "transaction") else None
        self.n = 0
        if road == "transaction":
            self.cur.execute("BEGIN")
        elif road == "open":
            self.m.con.execute("BEGIN")

    def execute(self, sql, params):
        road = self.road
        if road == "raw":
            self.m.con._con.execute(sql, params)
        elif road in ("cursor", "transaction"):
            self.cur.execute(sql, params)
        elif road == "prepare":
            self.n += 1
            name = f"oracle_w{self.n}"
            self.m.con.execute(f"PREPARE {name} AS " + _numbered(sql))
            self.m.con.execute(f"EXECUTE {name}(" + ", ".join(_literal(p) for p in params) + ")")
            self.m.con.execute(f"DEALLOCATE {name}")
        else:
            self.m.con.execute(sql, params)

    def done(self):
        if self.road == "transaction":
            self.cur.execute("COMMIT")

    def after_solve(self):
        if self.road == "open":
            self.m.con.execute("COMMIT")


def _numbered(sql):
    out, n = [], 0
    for ch in sql:
        if ch == "?":
            n += 1
            out.append(f"${n}")
        else:
            out.append(ch)
    return "".join(out)


def _literal(v):
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return repr(float(v)) if isinstance(v, float) else str(v)


def apply_change(built, road="proxy"):
    w = Writer(built, road)
    _apply_change(built, w)
    w.done()
    return w


def _apply_change(built, w):
    change = built.spec["change"]
    if built.spec.get("family") == "routes":
        return apply_route_change(built, change, w)
    if built.spec.get("family") == "assign":
        table, column, key, kval, value = change
        w.execute(f"UPDATE {table} SET {column} = ? WHERE {key} = ?", [value, kval])
        if table == "task":
            built.spec["tasks"] = [(t, value if t == kval else e) for t, e in built.spec["tasks"]]
        else:
            i = 1 if column == "rate" else 2
            built.spec["workers"] = [tuple(value if j == i and wk[0] == kval else f for j, f in enumerate(wk))
                                     for wk in built.spec["workers"]]
        return
    spec, con = built.spec, w
    if change[0] == "insert":
        row = change[1]
        con.execute("INSERT INTO item (code, grp_id, w, v, ub, kind) VALUES (?, ?, ?, ?, ?, ?)", list(row))
        spec["items"] = spec["items"] + [row]
        if spec["x"]["domain"] == "sub":
            con.execute("INSERT INTO special (code, grp_id, w, v, ub, kind) VALUES (?, ?, ?, ?, ?, ?)", list(row))
            spec["special"] = spec["special"] + [row[0]]
        return
    if change[0] == "delete":
        con.execute("DELETE FROM item WHERE code = ?", [change[1]])
        con.execute("DELETE FROM special WHERE code = ?", [change[1]])
        spec["items"] = [it for it in spec["items"] if it[0] != change[1]]
        spec["special"] = [c for c in spec["special"] if c != change[1]]
        return
    table, column, key, kval, value = change
    con.execute(f"UPDATE {table} SET {column} = ? WHERE {key} = ?", [value, kval])
    if table == "item":
        con.execute(f"UPDATE special SET {column} = ? WHERE code = ?", [value, kval])
        idx = {"w": 2, "v": 3, "ub": 4}[column]
        built.spec["items"] = [tuple(value if j == idx and it[0] == kval else f for j, f in enumerate(it))
                               for it in built.spec["items"]]
    else:
        built.spec["groups"] = [(g, value if g == kval else cap, fx) for g, cap, fx in built.spec["groups"]]


def apply_route_change(built, change, con):
    spec = built.spec
    if change[0] == "insert":
        con.execute("INSERT INTO route (rid, src_id, dst_id, cost, cap) VALUES (?, ?, ?, ?, ?)", list(change[1]))
        spec["routes"] = spec["routes"] + [change[1]]
    elif change[0] == "delete":
        con.execute("DELETE FROM route WHERE rid = ?", [change[1]])
        spec["routes"] = [r for r in spec["routes"] if r[0] != change[1]]
    else:
        table, column, key, kval, value = change
        con.execute(f"UPDATE {table} SET {column} = ? WHERE {key} = ?", [value, kval])
        if table == "source":
            spec["sources"] = [(s, value if s == kval else sup, oc) for s, sup, oc in spec["sources"]]
        elif table == "sink":
            spec["sinks"] = [(k, value if k == kval else d) for k, d in spec["sinks"]]
        else:
            spec["routes"] = [(r, s, k, value if r == kval else c, cap) for r, s, k, c, cap in spec["routes"]]


class BuiltAssign(Built):
    """An assignment over a weighted two-concept property built through the public API."""
    main, extra = "a", None

    def __init__(self, spec, rng):
        from dovra_duckdb import JoinTable

        self.spec = spec
        with contextlib.redirect_stdout(io.StringIO()):
            self.m = m = Model()
        Worker = m.Concept("Worker", identify_by={"wid": String})
        Task = m.Concept("Task", identify_by={"tid": String})
        Worker.rate = m.Property(f"{Worker} has {Float:rate}")
        Worker.cap = m.Property(f"{Worker} has {Float:cap}")
        Task.effort = m.Property(f"{Task} has {Float:effort}")
        Worker.assign = m.Property(f"{Worker} assigned to {Task} with {Float:weight}",
                                   mapped_to=JoinTable("assign", "worker_id", "task_id"))
        self.Worker, self.Task = Worker, Task
        m.con.executemany("INSERT INTO worker (wid, rate, cap) VALUES (?, ?, ?)", spec["workers"])
        m.con.executemany("INSERT INTO task (tid, effort) VALUES (?, ?)", spec["tasks"])
        self.p = p = Problem(m)
        t = Task.ref()
        where = [t.tid != spec["excluded"]] if spec["excluded"] is not None else None
        self.xvar = p.solve_for(Worker.assign(t, Float.ref()), type="bin", where=where)
        self.yvar = None
        D = self.D = self.xvar.base_concept
        per_task = dsum(D.value).per(Task).where(D.task_id == Task)
        cond = self._cmp(per_task, spec["task_op"], 1)
        if spec["excluded"] is not None:
            p.satisfy(m.where(Task.tid != spec["excluded"]).require(cond))
        else:
            p.satisfy(cond)
        made = p.satisfy(dsum(D.value).per(Worker).where(D.worker_id == Worker) <= Worker.cap,
                         keyed_by={"worker": Worker})
        self.keyed = [(made, "worker", lambda spec: {w[0] for w in spec["workers"]})]
        (p.minimize if spec["sense"] == "minimize" else p.maximize)(
            dsum(D.value * D.worker_id.rate * D.task_id.effort))

    def read(self):
        m, Worker = self.m, self.Worker
        task, weight = self.Task.ref(), Float.ref()
        return _roads(m, "a", "SELECT worker_id, task_id, weight FROM assign",
                      lambda: m.where(Worker.assign(task, weight)).select(Worker.wid, task.tid, weight))

    def read_values(self):
        v = Float.ref()
        D = self.D
        df = self.m.where(self.xvar.values(0, v)).select(D.worker_id.wid, D.task_id.tid, v).to_df()
        vals = {("a", (r[0], r[1])): _num(r[2]) for r in df.itertuples(index=False, name=None)}
        solved = {}
        for k, val in self.xvar.solved_values.items():
            w, t = k.split("_", 1)
            solved[("a", (w, t))] = val
        return vals, solved


class BuiltRoutes(Built):
    """A transport model built through the public API."""
    main, extra = "flow", "open"

    def __init__(self, spec, rng):
        self.spec = spec
        with contextlib.redirect_stdout(io.StringIO()):
            self.m = m = Model()
        f = spec["flow"]
        Source = m.Concept("Source", identify_by={"sid": String})
        Sink = m.Concept("Sink", identify_by={"kid": String})
        Route = m.Concept("Route", identify_by={"rid": Integer})
        Source.supply = m.Property(f"{Source} has {Float:supply}")
        Source.opening = m.Property(f"{Source} has {Float:opening}")
        Source.open = m.Property(f"{Source} has {Integer:open}")
        Sink.demand = m.Property(f"{Sink} has {Float:demand}")
        Route.src = m.Property(f"{Route} from {Source}")
        Route.dst = m.Property(f"{Route} to {Sink}")
        Route.cost = m.Property(f"{Route} has {Float:cost}")
        Route.cap = m.Property(f"{Route} has {Float:cap}")
        Route.flow = m.Property(f"{Route} has " + format(Float if f["type"] == "cont" or rng.random() < 0.5
                                                          else Integer, "flow"))
        self.Source, self.Sink, self.Route = Source, Sink, Route
        m.con.executemany("INSERT INTO source (sid, supply, opening) VALUES (?, ?, ?)", spec["sources"])
        m.con.executemany("INSERT INTO sink (kid, demand) VALUES (?, ?)", spec["sinks"])
        m.con.executemany("INSERT INTO route (rid, src_id, dst_id, cost, cap) VALUES (?, ?, ?, ?, ?)",
                          spec["routes"])
        self.p = p = Problem(m)
        kw = {"type": f["type"]}
        if f["type"] != "bin":
            kw["lower"] = 0
            if f["upper"] is not None:
                kw["upper"] = Route.cap if f["upper"] == "cap" else f["upper"]
        self.xvar = p.solve_for(Route.flow, **kw)
        self.yvar = p.solve_for(Source.open, type="bin") if spec["open"] else None
        out = dsum(Route.flow).per(Source).where(Route.src == Source)
        made = p.satisfy(out <= Source.supply * Source.open if spec["open"] else out <= Source.supply,
                         keyed_by={"source": Source})
        self.keyed = [(made, "source", lambda spec: {s[0] for s in spec["sources"]})]
        into = dsum(Route.flow).per(Sink).where(Route.dst == Sink)
        p.satisfy(self._cmp(into, spec["demand_op"], Sink.demand))
        if spec["expensive"] is not None:
            p.satisfy(m.where(Route.cost > spec["expensive"]).require(Route.flow == 0))
        if spec["total"] is not None:
            p.satisfy(dsum(Route.flow) <= spec["total"])
        if spec["sense"] == "minimize":
            expr = dsum(Route.cost * Route.flow)
            if spec["open"]:
                expr = expr + dsum(Source.opening * Source.open)
        else:
            expr = dsum(Route.flow)
        if spec["const"]:
            expr = expr + spec["const"]
        (p.minimize if spec["sense"] == "minimize" else p.maximize)(expr)

    def read(self):
        m, Route, Source = self.m, self.Route, self.Source
        roads = _roads(m, "flow", "SELECT rid, flow FROM route", lambda: m.select(Route.rid, Route.flow))
        if self.spec["open"]:
            _merge(roads, _roads(m, "open", "SELECT sid, open FROM source", lambda: m.select(Source.sid, Source.open)))
        return roads

    def read_values(self):
        v = Float.ref()
        df = self.m.where(self.xvar.values(0, v)).select(self.Route.rid, v).to_df()
        vals = {("flow", int(r[0])): _num(r[1]) for r in df.itertuples(index=False, name=None)}
        solved = {("flow", int(k)): v for k, v in self.xvar.solved_values.items()}
        return vals, solved


def one(spec, rng):
    """The mismatches of one drawn model over its two solves."""
    built = None
    try:
        built = {"routes": BuiltRoutes, "assign": BuiltAssign}.get(spec.get("family"), Built)(spec, rng)
        built.solve()
        bad = check(built, "first solve")
        road = rng.choice(ROADS)
        w = apply_change(built, road)
        label = f"after {spec['change']} written on {road}"
        if road == "open":
            # A solve inside the caller's open transaction is refused, and leaves it open: it goes ahead once the
            # transaction is committed.
            before = built.read()["table"]
            try:
                built.solve()
                bad.append(f"{label}: solved inside an open transaction")
            except ValueError as e:
                if "open transaction" not in str(e):
                    bad.append(f"{label}: {e}")
            if built.read()["table"] != before:
                bad.append(f"{label}: the refused solve wrote values")
            w.after_solve()
        if not ref.domain(spec):
            try:
                built.solve()
            except ValueError as e:
                return bad if "0 variable instances" in str(e) else bad + [f"{label}: {e}"]
            return bad + [f"{label}: a decision without instances was solved ({built.p.termination_status()})"]
        built.solve()
        bad += check(built, label)
        return bad
    except Exception as e:  # noqa: BLE001 - an error is a finding like any other
        return [f"error {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}\n"
                + "".join(traceback.format_exc().splitlines(True)[-4:])]
    finally:
        if built is not None:
            built.close()


def run(n, seed, verbose=False, only=None):
    """(models run, [(index, spec, mismatches)])."""
    rng = random.Random(seed)
    found = []
    for i in range(n):
        spec = gen.draw(rng)
        sub_rng = random.Random(rng.random())
        if only is not None and i != only:
            continue
        bad = one(spec, sub_rng)
        if bad:
            found.append((i, spec, bad))
            if verbose:
                print(f"#{i} {spec}\n  " + "\n  ".join(bad), flush=True)
    return n, found


def main(argv):
    args = [a for a in argv if not a.startswith("-")]
    n = int(args[0]) if args else 50
    seed = int(args[1]) if len(args) > 1 else 1
    only = [int(a.split("=")[1]) for a in argv if a.startswith("--only=")]
    done, found = run(n, seed, verbose=True, only=only[0] if only else None)
    print(f"{len(found)} of {done} models mismatched")
    return 1 if found else 0
