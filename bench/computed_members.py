"""The cost of keeping a computed member's stored column current: an unchanged read, and a one-row write followed by
a read.

A concept of N rows has a member computed from another (``level`` = ``tier`` or "basic"), its column written by the
define. Timed, each a median over the loop: a read of the stored column through ``model.con`` with nothing written
since (the member confirms DuckDB's commit mark and writes nothing), and one row's input updated followed by that
read (the member's statement runs again first, and writes the rows whose value moved). The read's answer is checked
against the definition each time. Run: python bench/computed_members.py [rows] [loop]
"""
import contextlib
import io
import statistics
import sys
import time


def _model(rows):
    import pandas as pd

    from dovra_duckdb import Integer, Model, String

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    C = m.Concept("Cust", identify_by={"id": Integer})
    C.tier = m.Property(f"{C} has {String:tier}")
    C.level = m.Property(f"{C} has {String:level}")
    data = m.data(pd.DataFrame({"id": range(rows), "tier": [None if i % 3 else "gold" for i in range(rows)]}))
    m.define(C.new(id=data.id, tier=data.tier))
    m.define(C.level(C.tier | "basic"))
    m.flush_and_evaluate()
    return m


def _median(step, loop):
    times = []
    for i in range(loop):
        start = time.perf_counter()
        step(i)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def main(rows=20_000, loop=200):
    m = _model(rows)
    read = "SELECT count(*) FILTER (level IS DISTINCT FROM coalesce(tier, 'basic')), count(*) FROM cust"

    def checked_read(_):
        stale, total = m.con.execute(read).fetchone()
        if stale or total != rows:
            raise SystemExit(f"wrong answer: {stale} stale rows of {total}")

    for _ in range(20):
        checked_read(0)
    unchanged = _median(checked_read, loop)

    def write_and_read(i):
        m.con.execute("UPDATE cust SET tier = ? WHERE id = ?", [f"t{i}", (i * 37) % rows])
        checked_read(i)

    written = _median(write_and_read, loop)
    print(f"{rows} rows: unchanged read {unchanged:7.3f} ms   one-row write + read {written:7.3f} ms")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
