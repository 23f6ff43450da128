"""Runs generated queries on every road and compares each with the reference evaluator.

    python -m query_oracle [N] [SEED] [SHAPE,...]      (from tests/)
"""
import collections
import random
import sys

from .gen import Builder, Gen
from .known import KNOWN_OPEN_DUCKDB_WRONG_ROWS, known_open
from .oracle import Evaluator, normal
from .world import World, random_rows

QUERIES_PER_WORLD = 30
ROADS = ("to_df", "to_dict", "to_sql", "read_back")


def _rows_of_frame(df):
    return [tuple(row) for row in df.itertuples(index=False, name=None)]


def roads(world, q, first_is_concept=True):
    """{road: rows} of the query on each road, or {road: "error: ..."}. The query is built afresh for each road."""
    m = world.model
    out = {}
    params = {}

    def build():
        b = Builder(world, first_is_concept)
        built = b.query(q)
        params.update(b.params)
        return built

    def to_df():
        return _rows_of_frame(build().to_df(params or None))

    def to_dict():
        return [tuple(r.values()) for r in build().to_dict(params or None)]

    def to_sql():
        text = build().to_sql()
        return (m.con.execute(text, params) if params else m.con.execute(text)).fetchall()

    def read_back():
        m.use_cpp_compiler = False
        try:
            return _rows_of_frame(build().to_df(params or None))
        finally:
            m.use_cpp_compiler = True

    for name, fn in (("to_df", to_df), ("to_dict", to_dict), ("to_sql", to_sql), ("read_back", read_back)):
        try:
            out[name] = fn()
        except Exception as exc:  # a refusal is an answer to compare
            out[name] = "error: " + (type(exc).__name__ + ": " + str(exc)).splitlines()[0][:200]
    return out


def _bag(rows):
    return sorted((tuple(normal(v) for v in r) for r in rows), key=repr)


def compare(got, expected, ordered):
    """None when `got` is an answer the evaluator allows, else a short reason."""
    if ordered is None:
        if _bag(got) != _bag(expected):
            return f"gave {_bag(got)[:6]}, expected {_bag(expected)[:6]}"
        return None
    k, keys = ordered
    nk = len(keys)
    g = [tuple(normal(v) for v in r) for r in got]
    e = [tuple(normal(v) for v in r) for r in expected]
    if len(g) != len(e):
        return f"gave {len(g)} rows {g[:6]}, expected {len(e)}: {e[:6]}"
    if [r[:nk] for r in g] != [r[:nk] for r in e]:
        return f"sort keys {[r[:nk] for r in g][:6]}, expected {[r[:nk] for r in e][:6]}"
    if k is None:  # every row, ordered: the same bag
        if sorted(g, key=repr) != sorted(e, key=repr):
            return f"gave {g[:6]}, expected {e[:6]}"
    return None


def check(world, q, evaluator=None, first_is_concept=True):
    """None when every road agrees with the evaluator, else {road: reason}."""
    expected, ordered = (evaluator or Evaluator(world.rows)).query(q)
    bad = {}
    for road, got in roads(world, q, first_is_concept).items():
        if isinstance(got, str):
            bad[road] = got
            continue
        reason = compare(got, expected, ordered)
        if reason:
            bad[road] = reason
    return bad or None


def known_duckdb_wrong_rows(world, q, evaluator, first_is_concept):
    """The name of the known DuckDB fault whose optimizer, turned off alone, makes every road answer as the
    evaluator does, or None."""
    con = world.model.con
    for name, (optimizer, _) in KNOWN_OPEN_DUCKDB_WRONG_ROWS.items():
        con.execute(f"SET disabled_optimizers = '{optimizer}'")
        try:
            if check(world, q, evaluator, first_is_concept) is None:
                return name
        finally:
            con.execute("RESET disabled_optimizers")
    return None


def classify(bad):
    """A short class name of a mismatch, for the tally."""
    reasons = list(bad.values())
    if all(r.startswith("error") for r in reasons):
        return "error: " + reasons[0][7:60]
    return "wrong rows on " + ",".join(sorted(bad))


def run(n, seed, shapes=None, verbose=True):
    rng = random.Random(seed)
    tally = collections.Counter()
    mismatches = []
    done = 0
    while done < n:
        world = World(random_rows(rng))
        ev = Evaluator(world.rows)
        gen = Gen(rng)
        try:
            for _ in range(min(QUERIES_PER_WORLD, n - done)):
                shape, q = gen.query(rng.choice(shapes) if shapes else None)
                fic = rng.random() < 0.7
                bad = check(world, q, ev, fic)
                done += 1
                tally[shape] += 1
                duckdb_fault = bad and not known_open(bad) and known_duckdb_wrong_rows(world, q, ev, fic)
                if bad and known_open(bad):
                    tally["known-open " + known_open(bad)] += 1
                elif duckdb_fault:
                    tally["known-open " + duckdb_fault] += 1
                elif bad:
                    mismatches.append((shape, q, bad, world.rows, fic))
                    if verbose:
                        print(f"MISMATCH [{shape}] {classify(bad)}\n  query: {q}\n  rows: {world.rows}\n  " +
                              "\n  ".join(f"{k}: {v}" for k, v in bad.items()), flush=True)
        finally:
            world.close()
    return done, tally, mismatches


def main(argv):
    n = int(argv[0]) if argv else 200
    seed = int(argv[1]) if len(argv) > 1 else 1
    shapes = argv[2].split(",") if len(argv) > 2 else None
    done, tally, mismatches = run(n, seed, shapes)
    by_shape = collections.Counter(s for s, *_ in mismatches)
    print(f"{done} queries, {len(mismatches)} mismatches ({100.0 * len(mismatches) / max(done, 1):.1f}%)")
    for shape in sorted(tally):
        print(f"  {shape:14s} {tally[shape]:5d} run, {by_shape[shape]:4d} mismatched")
    classes = collections.Counter(classify(b) for _, _, b, _, _ in mismatches)
    for c, k in classes.most_common():
        print(f"  {k:5d}  {c}")
    return 1 if mismatches else 0
