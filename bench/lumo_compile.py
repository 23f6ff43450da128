"""lumo's compile time for representative ASTs, cold and from the compile cache, against running the query.

Each case prints the median cold compile, the median cache hit, the median run of the compiled SQL, and the ratio
of a cache hit to the run (a hit should cost a small fraction of running the query).
"""
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from lumo_support import connect_with_lumo  # noqa: E402

ROWS = 200_000
REPEAT = 30

CASES = {
    "filter": "[9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,][13,,,[0,p,Person]][15,,,]]",
    "grouped aggregate": (
        "[9,,,[10,,,[7,c,,[1,city,p]][7,n,,[6,count,,[0,p,Person][12,,,[1,city,p]]]]][11,,,][12,,,[1,city,p]]"
        "[13,,,[0,p,Person]][15,,,]]"),
    "join and having": (
        "[9,,,[10,,,[7,who,,[1,customer,o]][7,spent,,[6,sum,,[1,amount,o][12,,,[1,customer,o]]]]]"
        "[11,,,[2,%3E,,[6,sum,,[1,amount,o][12,,,[1,customer,o]]][5,,100]]][12,,,[1,customer,o]]"
        "[13,,,[0,o,Order]][15,,,]]"),
    "rank": (
        "[9,,,[10,,,[1,name,p][6,rank,,[12,,,[1,city,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]][11,,,]"
        "[12,,,][13,,,[0,p,Person]][15,,,]]"),
    "top-k": (
        "[9,,,[10,,,[1,name,p]][11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,,[0,p,Person]][15,,,]"
        "[16,,,[5,limit,10][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]]"),
}


def median_time(fn, before=None):
    samples = []
    for _ in range(REPEAT):
        if before:
            before()
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    con = connect_with_lumo()
    con.execute(f"""CREATE TABLE person AS SELECT CAST(i AS VARCHAR) AS id, 'n' || i AS name, i % 90 AS age,
                    'city' || (i % 50) AS city FROM range({ROWS}) t(i)""")
    con.execute(f"""CREATE TABLE "order" AS SELECT CAST(i AS VARCHAR) AS id, CAST(i % {ROWS} AS VARCHAR) AS customer,
                    i % 97 AS amount FROM range({ROWS * 2}) t(i)""")
    con.execute("SELECT lumo_register_concept(c, t, 'id', '') FROM (VALUES ('Person', 'person'), ('Order', 'order')) v(c, t)").fetchall()
    con.execute("""SELECT lumo_register_property(c, p, p) FROM (VALUES ('Person', 'name'), ('Person', 'age'),
                   ('Person', 'city'), ('Order', 'amount')) v(c, p)""").fetchall()
    con.execute("SELECT lumo_register_relationship('Order', 'customer', 'Person', 'FK:customer')").fetchall()

    def invalidate():
        # any registration moves the catalog version, so the next compile is cold
        con.execute("SELECT lumo_register_constraint('bench', 'SELECT 1 AS violation')").fetchall()

    print(f"{'case':<20} {'cold ms':>9} {'cached ms':>10} {'run ms':>9} {'hit/run':>8}")
    for name, ast in CASES.items():
        compile_once = lambda: con.execute("SELECT lumo_compile_ast(?)", [ast]).fetchall()  # noqa: E731
        sql = compile_once()[0][0]
        assert sql, f"{name}: lumo could not compile the case"
        cold = median_time(compile_once, invalidate)
        compile_once()
        cached = median_time(compile_once)
        run = median_time(lambda: con.execute(sql).fetchall())
        print(f"{name:<20} {cold * 1e3:9.3f} {cached * 1e3:10.3f} {run * 1e3:9.3f} {cached / run:8.3f}")


if __name__ == "__main__":
    main()
