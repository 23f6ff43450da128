"""Benchmark: flattening a customer table with one million child orders into one feature row per customer.

Reports the time to build and read the flat view (one grouped rollup per child), the point-in-time view (running
totals picked by an ASOF join at each customer's cutoff) and the point-in-time view with two lookback windows, and
the ratio of each to the flat view.
Run: python bench/predictive_flatten.py [orders]
"""
import sys
import time

from dovra_duckdb import Boolean, Date, DateTime, Float, Integer, Model, String
from dovra_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view


def main(orders=1_000_000):
    customers = max(orders // 10, 1)
    m = Model()
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Customer.cutoff = m.Property(f"{Customer} has {Date:cutoff}")
    Order = m.Concept("Order", identify_by={"id": Integer})
    Order.customer = m.Property(f"{Order} placed by {Customer:customer}")
    Order.amount = m.Property(f"{Order} has {Float:amount}")
    Order.paid = m.Property(f"{Order} has {Boolean:paid}")
    Order.status = m.Property(f"{Order} has {String:status}")
    Order.at = m.Property(f"{Order} has {DateTime:at}")
    m.con.execute(f"INSERT INTO customer SELECT i, DATE '2023-01-01' + CAST(i % 365 AS INTEGER) "
                  f"FROM range({customers}) t(i)")
    m.con.execute(f"""INSERT INTO "order" SELECT i, i % {customers}, (i * 7919 % 1000) / 10.0, i % 3 = 0,
                      ['new', 'paid', 'shipped', 'lost'][1 + i % 4],
                      TIMESTAMP '2022-06-01' + INTERVAL (i % 700) DAY FROM range({orders}) t(i)""")
    runs = {}
    for name, options in (("flat", {}), ("cutoff", {"cutoff_col": "cutoff"}),
                          ("cutoff+windows", {"cutoff_col": "cutoff", "windows": ["30 days", "90 days"]})):
        start = time.perf_counter()
        create_flatten_view(m, Customer, "bench_" + name.replace("+", "_"), categorical_topk=3, **options)
        rows = m.con.execute(f'SELECT COUNT(*) FROM "bench_{name.replace("+", "_")}"').fetchone()[0]
        runs[name] = time.perf_counter() - start
        assert rows == customers
    for name, seconds in runs.items():
        print(f"{name:>15}: {seconds:6.2f} s for {orders} orders, {customers} customers "
              f"(x{seconds / runs['flat']:.2f} of flat)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
