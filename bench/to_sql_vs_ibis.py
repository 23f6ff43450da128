"""A cached `Query.to_sql()` against Ibis's `to_sql` of the same query, both building the query anew each time.

The query: people over an age in one city, their name and age, and a count of people per city beside it. Ours is
timed with a plan-cache hit (the first build compiled it); Ibis compiles its expression to DuckDB's dialect on every
call. Ibis comes from the bench extra (`pip install '.[bench]'`); without it the case is reported as skipped.
"""
import contextlib
import io
import statistics
import time

REPEAT = 200


def _ours():
    from dovra_duckdb import Integer, Model, String, count

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Person = m.Concept("Person")
    Person.name = m.Property(f"{Person} has name {String}")
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.city = m.Property(f"{Person} lives in {String}")
    return {
        "filter and project": lambda: m.where(Person.age > 80, Person.city == "city7").select(Person.name,
                                                                                               Person.age),
        "grouped count": lambda: m.select(Person.city, count(Person).per(Person.city).alias("n")),
    }


def _theirs(ibis):
    person = ibis.table({"id": "string", "name": "string", "age": "int64", "city": "string"}, name="person")
    return {
        "filter and project": lambda: person.filter((person.age > 80) & (person.city == "city7")).select(
            "name", "age"),
        "grouped count": lambda: person.group_by("city").aggregate(n=person.id.nunique()),
    }


def _median(fn):
    for _ in range(10):
        fn()
    samples = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    try:
        import ibis
    except ImportError:
        print("to_sql against Ibis: skipped (ibis-framework is not installed: pip install '.[bench]')")
        return
    ours, theirs = _ours(), _theirs(ibis)
    for name in ours:
        a = _median(lambda: ours[name]().to_sql())
        b = _median(lambda: ibis.to_sql(theirs[name](), dialect="duckdb"))
        print(f"{name:<20} cached to_sql {a * 1000:8.3f} ms   Ibis to_sql {b * 1000:8.3f} ms   "
              f"ratio {a / b:6.3f} (goal <= 0.1)")


if __name__ == "__main__":
    main()
