"""The whole query road (build, compile, run, fetch) against the same query written by hand in SQL.

Both run on the same DuckDB connection and the same data: ours through `Query.to_df()`, the baseline as
`execute(sql).df()` on the model's raw connection. Each case is timed cold (the shared catalog was cleared, so the
model re-synchronises and lumo compiles afresh), with a plan-cache hit just after each cold read, and in a plain
loop of repeated reads. At 10 rows the statements cost next to nothing, and "fixed" is the road's cost per call (the
query built, its plan found and confirmed, the answer fetched into a frame). The goal: a cached query within 1.2
times the hand-written SQL at 1 million rows. Set-up stays outside the timed part; both roads are warmed up, then run in
turn, and the medians are compared; "fixed" is the difference of the medians, the road's own cost per query.
"""
import contextlib
import io
import statistics
import sys
import time

REPEAT = 15
SIZES = (10, 10_000, 1_000_000)


def _model(rows):
    from dovra_duckdb import Model, Integer, String

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Person = m.Concept("Person")
    Person.name = m.Property(f"{Person} has name {String}")
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.city = m.Property(f"{Person} lives in {String}")
    City = m.Concept("City")
    City.title = m.Property(f"{City} has title {String}")
    Person.home = m.Property(f"{Person} has home {City:home}")
    m.con.execute("INSERT INTO city (id, title) SELECT 'c' || i, 'city' || i FROM range(50) t(i)")
    m.con.execute(f"INSERT INTO person (id, name, age, city, home_id) SELECT CAST(i AS VARCHAR), 'n' || i, i % 90, "
                  f"'city' || (i % 50), 'c' || (i % 50) FROM range({rows}) t(i)")
    return m, (Person, City)


def _cases(m, concepts):
    from dovra_duckdb import count, sum, top

    Person, City = concepts
    return {
        "filter and project": (
            lambda: m.where(Person.age > 80, Person.city == "city7").select(Person.name, Person.age),
            "SELECT name, age FROM person WHERE age > 80 AND city = 'city7'",
        ),
        "count and sum per key": (
            lambda: m.select(Person.city, count(Person).per(Person.city).alias("n"),
                             sum(Person.age).per(Person.city).alias("s")),
            "SELECT city, count(*) AS n, sum(age) AS s FROM person GROUP BY city",
        ),
        "join": (
            lambda: m.where(Person.home.title == "city7").select(Person.name),
            "SELECT p.name FROM person p JOIN city c ON c.id = p.home_id WHERE c.title = 'city7'",
        ),
        "top 10": (
            lambda: m.where(top(10, Person.age, Person.name)).select(Person.name, Person.age),
            "SELECT name, age FROM person ORDER BY age DESC, name DESC LIMIT 10",
        ),
    }


def _median(samples):
    return statistics.median(samples)


def _time(fn, before=None):
    if before is not None:
        before()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def run_size(rows):
    from dovra_duckdb.compiler.catalog_sync import invalidate_sync_epoch

    m, concepts = _model(rows)
    raw = m.con.__dict__.get("_con", m.con)
    for name, (build, hand_sql) in _cases(m, concepts).items():
        ours = lambda: build().to_df()  # noqa: E731 -- the whole road, the query built anew each time
        theirs = lambda: raw.execute(hand_sql).df()  # noqa: E731
        expected = theirs()
        got = ours()
        assert sorted(map(tuple, got.values.tolist())) == sorted(map(tuple, expected.values.tolist())), name
        assert len(got) == len(expected), name
        for _ in range(3):
            ours()
            theirs()
        cold, hit, again, base = [], [], [], []
        for _ in range(REPEAT):
            cold.append(_time(ours, before=invalidate_sync_epoch))
            hit.append(_time(ours))
            base.append(_time(theirs))
        # A plain repeated loop: nothing between two reads but the hand-written query.
        for _ in range(REPEAT):
            again.append(_time(ours))
            base.append(_time(theirs))
        b = _median(base)
        for label, samples in (("cold", cold), ("cached", hit), ("repeated", again)):
            ours_median = _median(samples)
            print(f"{rows:>9} rows  {name:<22} {label:<8} ours {ours_median * 1000:9.2f} ms   "
                  f"hand-written SQL {b * 1000:9.2f} ms   fixed {(ours_median - b) * 1000:7.2f} ms   "
                  f"ratio {ours_median / b:6.2f}")


def main():
    sizes = [int(a) for a in sys.argv[1:]] or SIZES
    for rows in sizes:
        run_size(rows)


if __name__ == "__main__":
    main()
