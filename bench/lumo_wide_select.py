"""The `lumo_query_` road against running the compiled SQL directly, for a wide select list.

A replacement scan that handed the SQL text to query(...) bound every column under the whole AST as its binding
name: 8,000 select items took seconds there against a fraction of a second directly. Prints both medians and the
ratio road / direct (near 1 is the goal). Run: python bench/lumo_wide_select.py [items] [repeats]
"""
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from lumo_support import connect_with_lumo  # noqa: E402


def median_time(fn, repeat):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    items = int(sys.argv[1]) if len(sys.argv) > 1 else 8000
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    con = connect_with_lumo()
    con.execute("CREATE TABLE person AS SELECT CAST(i AS VARCHAR) AS id, i % 90 AS age FROM range(1000) t(i)")
    con.execute("SELECT lumo_register_concept('Person', 'person', 'id', '')").fetchall()
    con.execute("SELECT lumo_register_property('Person', 'age', 'age')").fetchall()
    select = "".join(f"[7,a{i},,[1,age,p]]" for i in range(items))
    ast = f"[9,,,[10,,,{select}][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]"
    sql = con.execute("SELECT lumo_compile_ast(?)", [ast]).fetchone()[0]
    road = f'SELECT * FROM "lumo_query_{ast}"'
    con.execute(road).fetchall()  # warm the compile cache
    direct_s = median_time(lambda: con.execute(sql).fetchall(), repeat)
    road_s = median_time(lambda: con.execute(road).fetchall(), repeat)
    print(f"wide select ({items} items): direct {direct_s:.3f}s, lumo_query_ road {road_s:.3f}s, "
          f"ratio {road_s / direct_s:.2f}")


if __name__ == "__main__":
    main()
