"""Benchmark: flattening a customer table with one million child orders into one feature row per customer.

Reports the time to build the flat view (one grouped rollup per child), the point-in-time view (a range join of each
customer with its orders up to the cutoff) and the point-in-time view with two lookback windows, each read whole into
a table, and the ratio of each to the same features written by hand as one plain range join (medians of five
alternating runs).
Run: python bench/predictive_flatten.py [orders]
"""
import statistics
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
    rounds = 5
    for name, options in (("flat", {}), ("cutoff", {"cutoff_col": "cutoff"}),
                          ("cutoff+windows", {"cutoff_col": "cutoff", "windows": ["30 days", "90 days"]})):
        view = "bench_" + name.replace("+", "_")
        ours, hand = [], []
        # Alternating runs, medians: the machine's load shifts between runs, not within a pair.
        for _ in range(rounds):
            start = time.perf_counter()
            create_flatten_view(m, Customer, view, categorical_topk=3, **options)
            m.con.execute(f'CREATE OR REPLACE TEMP TABLE "read_{view}" AS SELECT * FROM "{view}"')
            ours.append(time.perf_counter() - start)
            assert m.con.execute(f'SELECT COUNT(*) FROM "read_{view}"').fetchone()[0] == customers
            start = time.perf_counter()
            m.con.execute(f'CREATE OR REPLACE TEMP TABLE "hand_{view}" AS ' + _hand_written(name))
            hand.append(time.perf_counter() - start)
        ratios = sorted(a / b for a, b in zip(ours, hand))
        print(f"{name:>15}: {statistics.median(ours):6.2f} s for {orders} orders, {customers} customers; by hand "
              f"{statistics.median(hand):6.2f} s (x{statistics.median(ours) / statistics.median(hand):.2f}; "
              f"pairwise ratios {', '.join(f'{r:.2f}' for r in ratios)})")


def _hand_written(name):
    """The same features as one plain query: a grouped join, up to each cutoff where there is one."""
    cutoff = name != "flat"
    stats = ['COUNT(o.id)', 'SUM(o.amount)', 'MIN(o.amount)', 'MAX(o.amount)', 'AVG(o.amount)',
             'AVG(o.paid::INTEGER)'] + [f"AVG((o.status = '{s}')::INTEGER)" for s in ("lost", "new", "paid")]
    if name == "cutoff+windows":
        for days in (30, 90):
            within = f"o.\"at\" > c.cutoff - INTERVAL '{days} days'"
            stats += [f"COUNT(o.id) FILTER (WHERE {within})", f"SUM(o.amount) FILTER (WHERE {within})",
                      f"AVG(o.amount) FILTER (WHERE {within})", f"AVG(o.paid::INTEGER) FILTER (WHERE {within})"]
            stats += [f"AVG((o.status = '{s}')::INTEGER) FILTER (WHERE {within})" for s in ("lost", "new", "paid")]
    on = "o.customer_id = c.id" + (' AND o."at" <= c.cutoff' if cutoff else "")
    return ("SELECT c.id, year(c.cutoff), month(c.cutoff), dayofweek(c.cutoff), " + ", ".join(stats)
            + ' FROM customer c LEFT JOIN "order" o ON ' + on + " GROUP BY c.id, c.cutoff")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000)
