"""Runs generated queries on every road, compares them with the reference evaluator, and shrinks what differs.

    python -m query_fuzz [N] [SEED] [FAMILY,...]     (from tests/; `make fuzz-queries N=... SEED=...`)
"""
import collections
import random
import sys
import time

from . import ir
from .gen import FAMILIES, Gen2
from .known import known_open
from .world import World, random_rows

QUERIES_PER_WORLD = 40


def _rows_of_frame(df):
    return [tuple(ir.normal(v, nan_missing=True) for v in row) for row in df.itertuples(index=False, name=None)]


# The roads that hand back a data frame, where a missing float and NaN are one value.
FRAME_ROADS = {"to_df", "to_dict", "read_back"}
NO_PARAMS = "ValueError: Query has parameters, but no 'params' dict was passed to to_df()."


ALL_ROADS = ("to_df", "to_dict", "to_sql", "read_back")


def roads(world, desc, names=ALL_ROADS):
    """{road: (column names, rows)} of the query on each named road, or {road: "error: ..."}."""
    m = world.model
    out = {}

    def attempt(name, fn):
        try:
            out[name] = fn()
        except Exception as exc:  # a refusal on one road is an answer to compare
            out[name] = "error: " + (type(exc).__name__ + ": " + str(exc)).splitlines()[0][:160]

    bare = desc[0] == "noparams"
    builder = ir.Builder(world)
    query = builder.query(desc[1] if bare else desc)
    # Run without parameters when the query has none, or when the check of a missing value is the point.
    params = None if bare or not builder.params else dict(builder.params)

    def fresh():
        return query

    def to_df():
        df = fresh().to_df(params) if params is not None else fresh().to_df()
        return list(df.columns), _rows_of_frame(df)

    def to_dict():
        records = fresh().to_dict(params) if params is not None else fresh().to_dict()
        return (list(records[0]) if records else None), \
            [tuple(ir.normal(v, nan_missing=True) for v in r.values()) for r in records]

    def to_sql():
        cursor = m.con.execute(fresh().to_sql(), params) if params is not None else m.con.execute(fresh().to_sql())
        return [d[0] for d in cursor.description], [tuple(ir.normal(v) for v in r) for r in cursor.fetchall()]

    def read_back():
        m.use_cpp_compiler = False
        try:
            df = fresh().to_df(params) if params is not None else fresh().to_df()
        finally:
            m.use_cpp_compiler = True
        return list(df.columns), _rows_of_frame(df)

    for name in names:
        attempt(name, locals()[name])
    return out


def _bag(rows):
    return sorted(rows, key=repr)


def check(world, desc, names=ALL_ROADS, compare_names=True):
    """None when every named road equals the evaluator, else a one-line reason. The roads' column names are
    compared with each other unless `compare_names` is off. A description the evaluator cannot answer raises
    `ir.Unsupported`."""
    if desc[0] == "noparams":
        # A parameter without its value: every road that runs the query refuses it (the SQL text is no run).
        for road, answer in roads(world, desc, [n for n in names if n != "to_sql"]).items():
            if answer != "error: " + NO_PARAMS:
                return f"{road} gave {answer if isinstance(answer, str) else answer[1][:8]}, expected {NO_PARAMS}"
        return None
    raw, ordered = ir.Evaluator(world.rows).query(desc)
    got = roads(world, desc, names)
    first_names = None
    for road, answer in got.items():
        if isinstance(answer, str):
            return f"{road}: {answer}"
        expected = [tuple(ir.normal(v, nan_missing=road in FRAME_ROADS) for v in r) for r in raw]
        names, rows = answer
        if compare_names and names is not None and road != "to_dict":
            if first_names is None:
                first_names = (road, names)
            elif names != first_names[1]:
                return f"column names differ: {first_names[0]} {first_names[1]} vs {road} {names}"
        same = rows == expected if ordered else _bag(rows) == _bag(expected)
        if not same:
            return f"{road} gave {_bag(rows)[:8] if not ordered else rows[:8]}, expected " \
                   f"{_bag(expected)[:8] if not ordered else expected[:8]}"
    return None


# ---------------------------------------------------------------------------------------------------------------
# Metamorphic checks: no oracle needed

def _simple_atom(f):
    return f[0] == "cmp" and f[2][0] == "m" and f[3][0] == "lit"


def metamorphic(world, desc):
    """A comparison p splits the rows into p, not_sql(p) and p's value missing; a true filter changes nothing."""
    if desc[0] != "q" or desc[3] is not None or desc[4] or any(ir._is_aggregate(c) for c in desc[2]):
        return None
    if any(c[0] in ("rank", "win", "case", "alias") for c in desc[2]):
        return None
    atoms = [f for f in desc[1] if _simple_atom(f)]
    if not atoms:
        return None
    p = atoms[0]
    rest = tuple(f for f in desc[1] if f is not p)
    base = ("q", rest, desc[2], None, False)

    def rows(d):
        return _bag(_rows_of_frame(ir.Builder(world).query(d).to_df()))

    try:
        whole = rows(base)
        parts = rows(("q", rest + (p,), desc[2], None, False)) + \
            rows(("q", rest + (("notsql", p),), desc[2], None, False)) + \
            rows(("q", rest + (("not", ("pres", p[2])),), desc[2], None, False))
        true_filter = ("or", ("or", p, ("notsql", p)), ("not", ("pres", p[2])))
        padded = rows(("q", rest + (true_filter,), desc[2], None, False))
    except Exception as exc:
        return "metamorphic: error " + str(exc).splitlines()[0][:160]
    if _bag(parts) != whole:
        return f"metamorphic: p, not_sql(p) and p-missing give {_bag(parts)[:8]}, the whole gives {whole[:8]}"
    if padded != whole:
        return f"metamorphic: a true filter gives {padded[:8]}, the whole gives {whole[:8]}"
    return None


# ---------------------------------------------------------------------------------------------------------------
# Shrinking

def _smaller_descs(d):
    """Descriptions one step smaller than `d`."""
    if not isinstance(d, tuple):
        return
    if d and d[0] == "q":
        _, fs, cols, cut, distinct = d
        for i in range(len(fs)):
            yield ("q", fs[:i] + fs[i + 1:], cols, cut, distinct)
        if len(cols) > 1:
            for i in range(len(cols)):
                yield ("q", fs, cols[:i] + cols[i + 1:], cut, distinct)
        if cut is not None and cut[0] != "order_by" and len(cut[2]) > 1:
            for i in range(len(cut[2])):
                yield ("q", fs, cols, (cut[0], cut[1], cut[2][:i] + cut[2][i + 1:]) + cut[3:], distinct)
        for i, f in enumerate(fs):
            for g in _smaller_formulas(f):
                yield ("q", fs[:i] + (g,) + fs[i + 1:], cols, cut, distinct)
        for i, c in enumerate(cols):
            if c[0] == "alias":
                yield ("q", fs, cols[:i] + (c[2],) + cols[i + 1:], cut, distinct)
            if c[0] == "agg" and c[4]:
                for j in range(len(c[4])):
                    yield ("q", fs, cols[:i] + (c[:4] + (c[4][:j] + c[4][j + 1:],),) + cols[i + 1:], cut, distinct)
            # A lone arm without a default is no case chain but an embedded query: keep a chain a chain.
            if c[0] == "case" and len(c[1]) > (1 if c[2] is not None else 2):
                for j in range(len(c[1])):
                    yield ("q", fs, cols[:i] + (("case", c[1][:j] + c[1][j + 1:], c[2]),) + cols[i + 1:], cut,
                           distinct)
    elif d and d[0] == "set":
        for i, member in ((2, d[2]), (3, d[3])):
            for s in _smaller_descs(member):
                yield d[:i] + (s,) + d[i + 1:]


def _smaller_formulas(f):
    if f[0] in ("and", "or"):
        yield f[1]
        yield f[2]
        for g in _smaller_formulas(f[1]):
            yield (f[0], g, f[2])
        for g in _smaller_formulas(f[2]):
            yield (f[0], f[1], g)
    elif f[0] in ("not", "notsql"):
        for g in _smaller_formulas(f[1]):
            yield (f[0], g)
    elif f[0] == "exists":
        for i in range(len(f[3])):
            yield f[:3] + (f[3][:i] + f[3][i + 1:],)


def _without(rows, table, i):
    """`rows` less one row; what pointed at a removed entity goes with it, or loses the reference."""
    out = {k: list(v) for k, v in rows.items()}
    gone = out[table].pop(i)
    if table == "company":
        out["person"] = [dict(p, employer=None) if p["employer"] == gone["cid"] else p for p in out["person"]]
    if table == "person":
        out["order"] = [dict(o, buyer=None) if o["buyer"] == gone["pid"] else o for o in out["order"]]
        out["knows"] = [k for k in out["knows"] if gone["pid"] not in k]
        out["tags"] = [t for t in out["tags"] if t[0] != gone["pid"]]
    if table == "order":
        out["line"] = [ln for ln in out["line"] if ln["okey"] != gone["oid"]]
    return out


def _smaller_rows(rows):
    for table in ("knows", "tags", "line", "order", "person", "company"):
        for i in range(len(rows[table])):
            yield _without(rows, table, i)


def _reason_class(reason):
    """Wrong rows, or an error and the start of its message: a smaller case must fail the same way."""
    if reason is None:
        return None
    if ": error: " in reason:
        return "error " + reason.split(": error: ", 1)[1][:40]
    return reason.split(" ", 1)[0] if reason.startswith(("metamorphic", "column")) else "rows"


def _fails(world, desc, rows, kind):
    world.load(rows)
    try:
        return check(world, desc, compare_names=known_open(desc, "names") is None) if kind == "check" \
            else metamorphic(world, desc)
    except (ir.Unsupported, KeyError):
        return None  # a smaller description the evaluator does not answer is not taken


def shrink(world, desc, rows, kind="check", budget=400):
    """A smaller description and smaller rows that still fail, with the last reason."""
    reason = _fails(world, desc, rows, kind)
    cls = _reason_class(reason)
    progress = True
    while progress and budget > 0:
        progress = False
        # A smaller query first, then fewer rows.
        candidates = [(d, rows) for d in _smaller_descs(desc)] + [(desc, r) for r in _smaller_rows(rows)]
        for cand_desc, cand_rows in candidates[:budget]:
            budget -= 1
            r = _fails(world, cand_desc, cand_rows, kind)
            if r is not None and _reason_class(r) == cls:
                desc, rows, reason, progress = cand_desc, cand_rows, r, True
                break
    world.load(rows)
    return desc, rows, reason


def _rows_text(rows):
    parts = []
    for table in ("company", "person", "order", "line"):
        if rows[table]:
            parts.append(f"{table}: " + "; ".join(
                ", ".join(f"{k}={v}" for k, v in r.items()) for r in rows[table]))
        else:
            parts.append(f"{table}: (empty)")
    parts.append(f"knows: {rows['knows']}")
    parts.append(f"tags: {rows['tags']}")
    for table in ("pnode", "cnode", "follows", "owns"):
        parts.append(f"{table}: {rows.get(table, [])}")
    return "\n    ".join(parts)


def repro(desc, rows, reason):
    return f"  query: {desc!r}\n  rows:\n    {_rows_text(rows)}\n  reason: {reason}"


# ---------------------------------------------------------------------------------------------------------------
# Batches

class Report:
    def __init__(self):
        self.ran = collections.Counter()
        self.known = collections.Counter()
        self.unsupported = collections.Counter()
        self.mismatches = []  # (family, desc, rows, reason)
        self.known_mismatches = collections.Counter()
        self.known_differ = collections.Counter()
        self.names_skipped = collections.Counter()

    def summary(self):
        lines = ["family             ran  known-open(skipped)  known-open differing  mismatches  unsupported"]
        bad = collections.Counter(f for f, *_ in self.mismatches)
        for fam in sorted(set(self.ran) | set(self.known)):
            lines.append(f"{fam:<16}{self.ran[fam]:>6}  {self.known[fam]:>19}  {self.known_differ[fam]:>20}  "
                         f"{bad[fam]:>10}  {self.unsupported[fam]:>11}")
        lines.append(f"total           {sum(self.ran.values()):>6}  {sum(self.known.values()):>19}  "
                     f"{sum(self.known_differ.values()):>20}  {len(self.mismatches):>10}")
        if self.names_skipped:
            lines.append("not compared on one road or by column names (known-open): " + ", ".join(
                f"{k} {v}" for k, v in sorted(self.names_skipped.items())))
        return "\n".join(lines)


def run_batch(n, seed, world=None, families=None, check_known=False, shrink_budget=400, report=None, log=None,
              every_road=1, progress=None):
    """Run `n` generated queries from `seed`; known-open shapes are skipped and counted (run and counted
    separately when `check_known` is set)."""
    world = world or World()
    report = report or Report()
    families = families or sorted(FAMILIES)
    rng = random.Random(seed)
    rows = None
    for i in range(n):
        if progress and i and i % 2000 == 0:
            progress(f"{i} queries, {len(report.mismatches)} mismatches")
        if i % QUERIES_PER_WORLD == 0:
            rows = random_rows(rng)
            world.load(rows)
        family = families[i % len(families)]
        desc = FAMILIES[family](Gen2(rng))
        entry = known_open(desc)
        if entry is not None:
            report.known[family] += 1
            if not check_known:
                continue
            try:
                if check(world, desc, compare_names=False) is not None:
                    report.known_mismatches[entry.name] += 1
                    report.known_differ[family] += 1
            except ir.Unsupported:
                report.unsupported[family] += 1
            continue
        report.ran[family] += 1
        # to_dict and the read-back road on every `every_road`-th query, to_df and the SQL of to_sql on all.
        names = ALL_ROADS if i % every_road == 0 else ("to_df", "to_sql")
        road_entry = known_open(desc, "read_back")
        if road_entry is not None and "read_back" in names:
            # The read-back road's own known fault: the other roads are still compared.
            names = tuple(n for n in names if n != "read_back")
            report.names_skipped[road_entry.name] += 1
        names_entry = known_open(desc, "names")
        if names_entry is not None:
            report.names_skipped[names_entry.name] += 1
        try:
            reason = check(world, desc, names, compare_names=names_entry is None)
        except ir.Unsupported:
            report.unsupported[family] += 1
            continue
        kind = "check"
        if reason is None and family == "filters":
            reason, kind = metamorphic(world, desc), "metamorphic"
        if reason is not None:
            small_desc, small_rows, small_reason = shrink(world, desc, rows, kind, shrink_budget)
            world.load(rows)
            report.mismatches.append((family, small_desc, small_rows, small_reason or reason))
            if log:
                log(f"MISMATCH [{family}] query #{i}\n" + repro(small_desc, small_rows, small_reason or reason))
    return report


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 1000
    seed = int(argv[2]) if len(argv) > 2 else 1
    families = argv[3].split(",") if len(argv) > 3 else None
    unknown = set(families or ()) - set(FAMILIES)
    if unknown:
        print(f"no such family: {', '.join(sorted(unknown))}; the families are {', '.join(sorted(FAMILIES))}")
        return 2
    started = time.time()
    report = Report()
    try:
        run_batch(n, seed, families=families, check_known=True, report=report, log=lambda text: print(text, flush=True),
                  progress=lambda text: print(text, file=sys.stderr, flush=True))
    except KeyboardInterrupt:
        n = sum(report.ran.values()) + sum(report.known.values())
        print("interrupted")
    print(report.summary())
    if report.known_mismatches:
        print("known-open shapes that still differ: " + ", ".join(
            f"{k} ({v})" for k, v in sorted(report.known_mismatches.items())))
    print(f"{n} queries, seed {seed}, {time.time() - started:.0f} s")
    return 1 if report.mismatches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
