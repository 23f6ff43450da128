"""Runs generated queries on every road and compares each with the reference evaluator.

    python -m query_oracle [N] [SEED] [SHAPE,...] [--world=1|2|3|4|5|both|reports|nested|hier|shop]      (from tests/)

The first world (world.py) is people, departments and orders keyed by integers; the second (world2.py) holds the
keys of text and of two columns, a subtype, relationships with value fields and over three concepts, and members
derived by rules. With both, each world drawn is one or the other at random. The third (world3.py, gen3.py) is a
hierarchy two levels deep, a concept union and optional references; its questions carry their own answers. Worlds 4
and 5 are the first and the second asked the reports of gen_reports (several aggregates of different kinds per keys, compared, cut, in set operations);
with reports, each world drawn is one or the other.
"""
import collections
import datetime
import decimal
import math
import random

import dovra_duckdb as dv

from .gen import Builder, Gen
from .known import KNOWN_OPEN_DUCKDB_WRONG_ROWS, known_open
from .oracle import Evaluator, column_kinds, normal
from . import world as world1
from . import world2
from .gen2 import Evaluator2, Gen2
from .gen_reports import ReportsGen, ReportsGen2

QUERIES_PER_WORLD = 30
# to_df, to_dict, the SQL text of to_sql run on the model's connection, the road that compiles first and reads the
# answer back as JSON text, and (on a sample) the rows stored as a concept defined from the query and read again.
ROADS = ("to_df", "to_dict", "to_sql", "read_back", "stored")
STORED_SAMPLE = 0.25
# How often a query whose answer has no rows is kept, and how many times it may be drawn again otherwise.
KEEP_EMPTY = 0.3
REDRAWS = 2


def _rows_of_frame(df):
    return [tuple(row) for row in df.itertuples(index=False, name=None)]


def roads(world, q, first_is_concept=True, stored=True, dtypes=None):
    """{road: rows} of the query on each road, or {road: "error: ..."}. The query is built afresh for each road.
    `dtypes`, when given, gets {road: [column dtype]} of the frame roads that answered rows."""
    m = world.model
    out = {}
    params = {}
    dtypes = {} if dtypes is None else dtypes

    def frame_rows(road, df):
        if len(df.index) and df.columns.is_unique:
            # (a name shown twice is left out: the JSON text keeps one column of each name)
            dtypes[road] = [str(t) for t in df.dtypes]
        return _rows_of_frame(df)

    def build(named=False):
        b = Builder(world, first_is_concept, named)
        built = b.query(q)
        params.update(b.params)
        return built

    def to_df():
        return frame_rows("to_df", build().to_df(params or None))

    def to_dict():
        return [tuple(r.values()) for r in build().to_dict(params or None)]

    def to_sql():
        text = build().to_sql()
        return (m.con.execute(text, params) if params else m.con.execute(text)).fetchall()

    def read_back():
        m.use_cpp_compiler = False
        try:
            return frame_rows("read_back", build().to_df(params or None))
        finally:
            m.use_cpp_compiler = True

    def stored_rows():
        # The query's rows as the rows of a concept of their own (its columns c0, c1, ...), read by a query of
        # the concept's values: one row per row of the query.
        built = build(named=True)
        concept = (built if hasattr(built, "to_concept") else dv.concat(built)).to_concept()
        cols = [getattr(concept, n) for n in concept.properties]
        return _rows_of_frame(m.select(*cols).to_df(params or None))

    ways = [("to_df", to_df), ("to_dict", to_dict), ("to_sql", to_sql), ("read_back", read_back)]
    for name, fn in ways + ([("stored", stored_rows)] if stored else []):
        try:
            out[name] = fn()
        except Exception as exc:  # a refusal is an answer to compare
            out[name] = "error: " + (type(exc).__name__ + ": " + str(exc)).splitlines()[0][:200]
    return out


def _bag(rows):
    return sorted((tuple(normal(v) for v in r) for r in rows), key=repr)


def compare(got, expected, ordered):
    """None when `got` is an answer the evaluator allows, else a short reason."""
    if ordered is not None and ordered[0] == "any":
        # Any `k` rows of the answer: as many as there are up to k, each an answer row.
        rest = list(_bag(expected))
        for row in _bag(got):
            if row not in rest:
                return f"gave {row} beyond the answer {_bag(expected)[:6]}"
            rest.remove(row)
        if len(got) != min(ordered[1], len(expected)):
            return f"gave {len(got)} rows, expected {min(ordered[1], len(expected))}"
        return None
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


def _kind(v):
    """The kind of one answer cell: None (missing), 'nan', 'bool', 'int', 'float', 'decimal', 'str', 'date' or the
    type's name."""
    try:
        import pandas as pd
        if v is None or v is pd.NA or v is pd.NaT:
            return None
    except ImportError:
        if v is None:
            return None
    if hasattr(v, "item") and not isinstance(v, (str, bytes)):
        v = v.item()
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, int):
        return "int"
    if isinstance(v, float):
        return "nan" if math.isnan(v) else "float"
    if isinstance(v, decimal.Decimal):
        return "decimal"
    if isinstance(v, str):
        return "str"
    if isinstance(v, (datetime.date, datetime.datetime)):
        return "date"
    return type(v).__name__


# Kinds a road may give for a column of each kind, beside a missing value. The SQL text answers with the column's
# own type (an exact decimal as a Decimal); a data frame holds integers with a missing value (and DuckDB's wide
# sums) and decimals as floats, and to_dict's nullable columns turn whole floats into integers, so on those roads a
# number may be either; a decimal wider than a float holds comes back as the decimal itself.
_NUMBER = {"int", "float"}
ALLOWED = {
    "to_sql": {"int": {"int"}, "float": {"float"}, "decimal": {"decimal"}, "str": {"str"}, "bool": {"bool"},
               "date": {"date"}},
    "to_dict": {"int": _NUMBER, "float": _NUMBER, "decimal": _NUMBER | {"decimal"}, "str": {"str"}, "bool": {"bool"},
                "date": {"date"}},
    "frame": {"int": _NUMBER | {"nan"}, "float": _NUMBER | {"nan"}, "decimal": _NUMBER | {"nan", "decimal"},
              "str": {"str", "nan"}, "bool": {"bool", "nan"}, "date": {"date", "nan"}},
}


def type_fault(road, got, kinds, nan_columns=()):
    """A short reason when a cell of `got` has a kind the road may not give for its column's kind, else None. A
    column in `nan_columns` may hold a float that is not a number (0 / 0)."""
    allowed = ALLOWED.get(road, ALLOWED["frame"])
    for row in got:
        for i, (v, want) in enumerate(zip(row, kinds)):
            k = _kind(v)
            if k == "nan" and i in nan_columns:
                continue
            if k is not None and want is not None and k not in allowed[want]:
                return f"column {i} ({want}) holds {v!r} ({k})"
    return None


def check(world, q, evaluator=None, first_is_concept=True, stored=True, answer=None):
    """None when every road agrees with the evaluator, values and kinds, else {road: reason}. `answer` is the
    evaluator's (rows, ordered) when it has been asked already."""
    expected, ordered = answer or (evaluator or Evaluator(world.rows)).query(q)
    kinds = column_kinds(q)
    nan_columns = {i for row in expected for i, v in enumerate(row) if isinstance(v, float) and math.isnan(v)}
    bad = {}
    dtypes = {}
    for road, got in roads(world, q, first_is_concept, stored, dtypes).items():
        if isinstance(got, str):
            bad[road] = got
            continue
        if road == "stored" and ordered is not None and ordered[0] != "any":
            # Rows read back have no order: the same bag, of the sort keys alone where a cut may keep either of
            # tied rows.
            k, keys = ordered
            cut = (lambda rows: [r[:len(keys)] for r in rows]) if k is not None else (lambda rows: rows)
            reason = compare(cut(got), cut(expected), None)
        else:
            reason = compare(got, expected, ordered)
        reason = reason or type_fault(road, got, kinds, nan_columns)
        if reason:
            bad[road] = reason
    if "read_back" not in bad and len(dtypes) == 2 and dtypes["to_df"] != dtypes["read_back"]:
        # One answer, one frame: the compiler's road types each column as the default road does.
        bad["read_back"] = f"column types {dtypes['read_back']}, the default road's {dtypes['to_df']}"
    return bad or None


def known_duckdb_wrong_rows(world, q, evaluator, first_is_concept, stored=False):
    """The name of the known DuckDB fault whose optimizer, turned off alone, makes every road answer as the
    evaluator does, or None."""
    con = world.model.con
    for name, (optimizer, _) in KNOWN_OPEN_DUCKDB_WRONG_ROWS.items():
        con.execute(f"SET disabled_optimizers = '{optimizer}'")
        try:
            if check(world, q, evaluator, first_is_concept, stored) is None:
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


# (4 and 5: the first and second world's rows, asked the reports of gen_reports; "reports": either; the third world
# runs on its own, see main)
WORLDS = {1: (world1.World, world1.random_rows, Evaluator, Gen), 2: (world2.World, world2.random_rows, Evaluator2, Gen2),
          4: (world1.World, world1.random_rows, Evaluator, ReportsGen), 5: (world2.World, world2.random_rows, Evaluator2, ReportsGen2)}


def run(n, seed, shapes=None, verbose=True, world=1):
    """`world` is 1, 2, 4, 5, "both" (1 or 2 at random) or "reports" (4 or 5 at random)."""
    which = world
    rng = random.Random(seed)
    tally = collections.Counter()
    empty = collections.Counter()  # queries whose answer has no rows, per shape
    mismatches = []
    done = 0
    while done < n:
        World, random_rows, Ev, G = WORLDS[rng.choice([1, 2]) if which == "both" else
                                           rng.choice([4, 5]) if which == "reports" else which]
        world = World(random_rows(rng))
        ev = Ev(world.rows)
        gen = G(rng)
        try:
            for _ in range(min(QUERIES_PER_WORLD, n - done)):
                for _ in range(REDRAWS + 1):
                    # A query with no rows says little about the rows it would give: most are drawn again.
                    shape, q = gen.query(rng.choice(shapes) if shapes else None)
                    if isinstance(gen, ReportsGen2):
                        shape = "w5:" + shape
                    elif isinstance(gen, Gen2):
                        shape = "w2:" + shape
                    elif isinstance(gen, ReportsGen):
                        shape = "w4:" + shape
                    answer = ev.query(q)
                    if answer[0] or rng.random() < KEEP_EMPTY:
                        break
                fic = rng.random() < 0.7
                # (a set operation filtering a query of two variables is not stored: see KNOWN_OPEN_WRONG_ROWS)
                stored = rng.random() < STORED_SAMPLE and not (
                    len(q.get("vars", ())) > 1 and any(f[0] == "setq" for f in q.get("filters", ())))
                bad = check(world, q, ev, fic, stored, answer)
                done += 1
                tally[shape] += 1
                empty[shape] += not answer[0]
                duckdb_fault = bad and not known_open(bad) and known_duckdb_wrong_rows(world, q, ev, fic, stored)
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
    tally.empty = empty
    return done, tally, mismatches


def main(argv):
    flags = [a for a in argv if a.startswith("--")]
    argv = [a for a in argv if not a.startswith("--")]
    n = int(argv[0]) if argv else 200
    seed = int(argv[1]) if len(argv) > 1 else 1
    shapes = argv[2].split(",") if len(argv) > 2 else None
    world = 1
    for f in flags:
        if f.startswith("--world="):
            world = f.split("=", 1)[1]
            world = world if world in ("both", "reports", "nested", "hier", "shop") else int(world)
    if world == "nested":
        # Nested and combined questions (gen_nested), carrying their own answers.
        from .gen_nested import main as main_nested
        return main_nested(argv)
    if world == "hier":
        # Typed keys of several fields, a deeper hierarchy with a diamond, derived members (gen_hier).
        from .gen_hier import main as main_hier
        return main_hier(argv)
    if world == "shop":
        # A shop as a new user models it, asked the questions users write after the guide (gen_shop).
        from .gen_shop import main as main_shop
        return main_shop(argv)
    if world == 3:
        # The third world's questions carry their own answers (gen3).
        from .gen3 import main as main3
        return main3(argv)
    done, tally, mismatches = run(n, seed, shapes, world=world)
    by_shape = collections.Counter(s for s, *_ in mismatches)
    empty = tally.empty
    print(f"{done} queries, {len(mismatches)} mismatches ({100.0 * len(mismatches) / max(done, 1):.1f}%), "
          f"{sum(empty.values())} with no rows ({100.0 * sum(empty.values()) / max(done, 1):.1f}%)")
    for shape in sorted(tally):
        print(f"  {shape:22s} {tally[shape]:5d} run, {by_shape[shape]:4d} mismatched, {empty[shape]:4d} empty")
    classes = collections.Counter(classify(b) for _, _, b, _, _ in mismatches)
    for c, k in classes.most_common():
        print(f"  {k:5d}  {c}")
    return 1 if mismatches else 0
