"""TPC-H through the model, against the official query text on the same connection.

    python bench/tpch/run.py            # scale factor 0.1
    python bench/tpch/run.py --sf 1     # scale factor 1
    python bench/tpch/run.py --answers  # check the answers only, no timing
    python bench/tpch/run.py --user     # the formulations users write (user_queries.py) in place of queries.py
    python bench/tpch/run.py --both     # both sets, one after the other

The data comes from `tpchgen-cli` (`pip install '.[bench]'`), generated once per scale factor under
bench/tpch/data/ (or $TPCH_DATA). Every query's answer is checked against the official text's; then both are run in
turn, warmed up, and the medians compared: ours is the whole road (the query built anew, `to_df()`, plan-cache hit),
the baseline `execute(sql).df()` on the model's own connection.
"""
import argparse
import contextlib
import io
import math
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from official import official_sql  # noqa: E402
import queries  # noqa: E402
import user_queries  # noqa: E402
from queries import REWRITTEN  # noqa: E402
from schema import build_model, generate, load_data  # noqa: E402

QUERIES = range(1, 23)


def data_dir(scale_factor):
    root = os.environ.get("TPCH_DATA") or os.path.join(HERE, "data")
    return os.path.join(root, "sf" + str(scale_factor))


def open_model(scale_factor, directory=None):
    """A fresh model over freshly loaded tables; returns (model, concepts)."""
    from dovra_duckdb import Model

    directory = generate(scale_factor, directory or data_dir(scale_factor))
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    load_data(m.con, directory)
    return m, build_model(m)


def _cell(value):
    if value is None:
        return None
    if hasattr(value, "item") and not isinstance(value, (str, bytes)):
        value = value.item()
    if isinstance(value, float) and math.isnan(value):
        return None
    if hasattr(value, "isoformat"):
        return value.isoformat()[:10] if getattr(value, "hour", 0) == 0 else value.isoformat()
    if isinstance(value, (int, float)) or type(value).__name__ == "Decimal":
        return float(value)
    return value


def _rows(df):
    rows = [tuple(_cell(v) for v in row) for row in df.itertuples(index=False, name=None)]
    return sorted(rows, key=lambda r: tuple((x is None, round(x, 4) if isinstance(x, float) else str(x)) for x in r))


def _same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-6)
    return a == b


def check_answer(m, T, number, scale_factor, build=queries.build):
    """None when query `number` gives the official answer, else a description of the first difference."""
    got = build(number, m, T, scale_factor).to_df()
    expected = m.con.__dict__.get("_con", m.con).execute(official_sql(number, scale_factor)).df()
    if list(got.columns) != list(expected.columns):
        return f"columns {list(got.columns)} != {list(expected.columns)}"
    ours, theirs = _rows(got), _rows(expected)
    if len(ours) != len(theirs):
        return f"{len(ours)} rows, expected {len(theirs)}"
    for i, (a, b) in enumerate(zip(ours, theirs)):
        if len(a) != len(b) or not all(_same(x, y) for x, y in zip(a, b)):
            return f"row {i}: {a} != {b}"
    return None


def _median_pair(ours, theirs, repeat):
    for _ in range(2):
        ours()
        theirs()
    a, b = [], []
    for _ in range(repeat):
        start = time.perf_counter()
        ours()
        a.append(time.perf_counter() - start)
        start = time.perf_counter()
        theirs()
        b.append(time.perf_counter() - start)
    return statistics.median(a), statistics.median(b)


FORMULATIONS = {"bench": (queries.build, ""), "user": (user_queries.build, "u")}


def run_set(m, T, sf, name, args):
    """Checks and times one set of formulations; returns its wrong answers as (query, problem)."""
    build, suffix = FORMULATIONS[name]
    raw = m.con.__dict__.get("_con", m.con)
    failures = []
    ratios = []
    print(f"TPC-H at scale factor {sf}, {name} formulations")
    print(f"{'query':<6} {'answer':<8} {'ours ms':>10} {'SQL ms':>10} {'ratio':>7}  note")
    for number in args.queries:
        label = f"Q{number}{suffix}"
        try:
            problem = check_answer(m, T, number, sf, build)
        except Exception as error:  # a formulation the compiler refuses is a finding, not the end of the run
            problem = f"{type(error).__name__}: {str(error).splitlines()[0][:120]}"
        note = "exact LIKE rewrite" if number in REWRITTEN and name == "bench" else ""
        if problem:
            failures.append((label, problem))
        if args.answers or problem:
            print(f"{label:<6} {'WRONG' if problem else 'ok':<8} {'':>10} {'':>10} {'':>7}  {problem or note}")
            continue
        sql = official_sql(number, sf)
        ours, theirs = _median_pair(lambda: build(number, m, T, sf).to_df(), lambda: raw.execute(sql).df(),
                                    args.repeat)
        ratios.append(ours / theirs)
        print(f"{label:<6} {'ok':<8} {ours * 1000:>10.2f} {theirs * 1000:>10.2f} {ours / theirs:>7.2f}  {note}")
    if ratios:
        geo = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
        print(f"geometric mean ratio {geo:.2f}, worst {max(ratios):.2f} ({name} formulations)")
    return failures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sf", type=float, default=0.1, help="scale factor (default 0.1)")
    parser.add_argument("--answers", action="store_true", help="check the answers only")
    parser.add_argument("--user", action="store_true", help="only the formulations of user_queries.py")
    parser.add_argument("--both", action="store_true", help="queries.py's formulations, then user_queries.py's")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("queries", nargs="*", type=int, default=list(QUERIES))
    args = parser.parse_args(argv)
    sf = int(args.sf) if float(args.sf).is_integer() else args.sf
    m, T = open_model(sf)
    names = ["bench", "user"] if args.both else ["user"] if args.user else ["bench"]
    failures = []
    for name in names:
        failures += run_set(m, T, sf, name, args)
    if failures:
        print(f"{len(failures)} wrong answer(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
