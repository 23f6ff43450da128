"""Builds each drawn model (gen.py) through the public API, solves it, checks the answer against ref.py on every
road, changes the data, solves again and checks again.

    python -m solver_oracle [N] [SEED] [-v]      (from tests/)

Checked per solve: the termination status and the objective; the values written back into the decision's member,
read from the table, through queries (to_df, to_dict, the text of to_sql run on the connection) and through the
variable's solution values; that they meet every constraint, bound and integrality and reach the objective; that the
rows outside the decision's domain keep no value; and, when there is no solution, that no value is reported or
left written."""
import contextlib
import io
import math
import random
import sys
import traceback

import pandas as pd

from dovra_duckdb import Float, Integer, Model, String, count
from dovra_duckdb import sum as dsum
from dovra_duckdb.reasoners.prescriptive import Problem

from . import gen, ref

NOT_SOLVED = ("INFEASIBLE", "UNBOUNDED", "INFEASIBLE_OR_UNBOUNDED")


class Built:
    """The drawn model built through the public API: the model, its concepts and the problem."""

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
        self.dom_filters = [C.kind == x["kind"]] if x["domain"] == "kind" else []
        self.p = p = Problem(m)
        kw = {"type": x["type"]}
        if x["lower"] is not None:
            kw["lower"] = x["lower"]
        if x["upper"] is not None:
            kw["upper"] = x["upper"]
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
        return getattr(self.C, name)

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
        if k == "group":
            p.satisfy(self._cmp(self._sum(term, self._filters(c["filter"]), Group), c["op"], Group.cap),
                      keyed_by=keyed)
        elif k == "link":
            p.satisfy(self._cmp(self._sum(term, self._filters(c["filter"]), Group), c["op"], Group.cap * Group.y),
                      keyed_by=keyed)
        elif k == "count":
            fs = self._filters(c["filter"])
            cnt = count(C).per(Group).where(*(fs + [C.grp == Group]))
            p.satisfy(self._cmp(self._sum(C.x, fs, Group), c["op"], c["factor"] * cnt), keyed_by=keyed)
        elif k == "total":
            p.satisfy(self._cmp(self._sum(term, self._filters(c["filter"])), c["op"], c["rhs"]))
        elif k == "each":
            rhs = C.ub if c["rhs"] == "ub" else c["rhs"]
            scope = self.dom_filters + ([C.kind == c["cond"]] if c["cond"] else [])
            cond = self._cmp(C.x, c["op"], rhs)
            if scope:
                p.satisfy(m.where(*scope).require(cond))
            else:
                p.satisfy(cond, keyed_by={C.table_name: C} if c["keyed"] else None)

    def solve(self):
        with contextlib.redirect_stdout(io.StringIO()):
            self.p.solve()

    # --- reading the answer on every road -------------------------------------------------------------------
    def read(self):
        """{road: {column name: value}} of the written decision values."""
        m, C, Group = self.m, self.C, self.Group
        table = C.table_name
        out = {}
        out["table"] = {("x", k): v for k, v in m.con.execute(f"SELECT code, x FROM {table}").fetchall()}
        q = lambda: m.select(C.code, C.x)  # noqa: E731
        out["to_df"] = {("x", int(r[0])): _num(r[1]) for r in q().to_df().itertuples(index=False, name=None)}
        out["to_dict"] = {("x", r["code"]): _num(r["x"]) for r in q().to_dict()}
        out["to_sql"] = {("x", k): v for k, v in m.con.execute(q().to_sql()).fetchall()}
        if self.spec["y"]:
            ys = {("y", k): v for k, v in m.con.execute("SELECT gid, y FROM grp").fetchall()}
            gq = lambda: m.select(Group.gid, Group.y)  # noqa: E731
            ydf = {("y", int(r[0])): _num(r[1]) for r in gq().to_df().itertuples(index=False, name=None)}
            for road in out:
                out[road].update(ys if road in ("table", "to_sql") else ydf)
        return out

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
    dom_keys = {("x", it[0]) for it in ref.domain(spec)}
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
        outside = {k: v for k, v in base.items() if k[0] == "x" and k not in dom_keys and v is not None}
        if outside:
            bad.append(f"{label}: rows outside the decision's domain hold values {outside}")
        written = {k: v for k, v in base.items() if k in dom_keys or k[0] == "y"}
        broken = ref.violations(spec, written)
        if broken:
            bad.append(f"{label}: the written solution breaks {broken[:4]}")
        elif not _same(ref.objective(spec, written), want_obj):
            bad.append(f"{label}: the written solution scores {ref.objective(spec, written)}, want {want_obj}")
        vals, solved = built.read_values()
        want_vals = {k: v for k, v in written.items() if k[0] == "x"}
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


def apply_change(built):
    table, column, key, kval, value = built.spec["change"]
    built.m.con.execute(f"UPDATE {table} SET {column} = ? WHERE {key} = ?", [value, kval])
    if table == "item":
        built.m.con.execute(f"UPDATE special SET {column} = ? WHERE code = ?", [value, kval])
        idx = {"w": 2, "v": 3, "ub": 4}[column]
        built.spec["items"] = [tuple(value if j == idx and it[0] == kval else f for j, f in enumerate(it))
                               for it in built.spec["items"]]
    else:
        built.spec["groups"] = [(g, value if g == kval else cap, fx) for g, cap, fx in built.spec["groups"]]


def one(spec, rng):
    """The mismatches of one drawn model over its two solves."""
    built = None
    try:
        built = Built(spec, rng)
        built.solve()
        bad = check(built, "first solve")
        apply_change(built)
        built.solve()
        bad += check(built, f"after {spec['change']}")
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
