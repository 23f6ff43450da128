"""Questions written the way users write them, each beside the SQL a competent user would write by hand.

A small shop: categories, products, customers (each reporting to a manager, each with a few friends), orders and
order lines; the order lines number as many rows as the argument gives (`python bench/user_shapes.py [rows...]`),
with a twentieth as many customers and a quarter as many orders. The questions use the public surface as the guide
shows it: navigation chains, many-valued relationships in filters and projections, aggregates per entity beside the
entity and in filters, per-group averages, anti-joins, top-k and rank per group, distinct counts, `|` defaults and
case chains, string and date functions, unions, a parameterised query run 100 times, a property derived by rules,
paths over "reports to", and one question written twice (navigation, then explicit variables with equalities); then
the same kinds of question said the other ways a new user says them (a count against 0 for exists, per() for a
grouped query, a cut by an aggregate, embedded queries inside embedded queries); and more questions as users write
them after a first read of the guide (filters on aggregates of navigations, defaults, shares of a total, the latest
row per entity, the best item per group, string and case group keys, an aggregate of an aggregate per entity); and
reports: an entity's key beside its navigations and aggregates under filters, the best rows per group, exists beside
not exists, optional members with defaults, counts through a relationship per group; and the questions of a new
user's first week, from the guide's examples (see `_newcomer_cases`), the rules behind them included: a closure with
a condition and a count per customer as a property; then those of the second and third weeks (`_second_week_cases`,
`_third_week_cases`): among them spend bands as a group key, a distinct count cut by a threshold, and the customers
who bought every product of a set; and those of the fourth (`_fourth_week_cases`): shares over a window, lag, the
best per group with ties, a median per group, an OR across navigations, a string group key, the smallest per group.

Both roads run on the same connection: ours through `to_df()` with the query built anew each time, the baseline as
`execute(sql).df()` on the model's raw connection. Answers are checked equal (sorted rows, floats rounded) before
timing. Each case is timed cold (the model's compiled plans dropped, its catalog re-synchronised, lumo compiling
afresh), with a cached read just after, the hand-written SQL between; medians are compared. A case that reads what
rules derive is timed a third way ("rules"): just after its rules' inputs are marked changed, so that the read
evaluates them first; and a fourth ("write"): just after one row was inserted into a table its rules read, on the raw
connection, the first read after a real write. The goal: cached within 1.2 times the SQL.
"""
import contextlib
import datetime
import io
import math
import statistics
import sys
import time

REPEAT = 7
# The cases that read members rules derive, timed also at the rules' first evaluation after a write.
# Each is timed also at the first read after one row was written into a table its rules read ("write"), the road a
# user takes: an INSERT on the raw connection, then the question.
RULE_READS = {"property derived by a rule": "order", "everyone under a manager (rules)": "customer",
              "derived property read through navigation": "order",
              "new: VIPs counted per city (rule-derived)": "order", "new: the chain of gold managers (rules)": "customer",
              "new: customers with many orders (count by a rule)": "order"}
SIZES = (10_000, 1_000_000)
PARAM_RUNS = 100


def _model(rows):
    from dovra_duckdb import Boolean, Date, Float, Integer, Model, String, count, sum

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Category = m.Concept("Category", identify_by={"catid": Integer})
    Category.name = m.Property(f"{Category} is named {String:name}")
    Product = m.Concept("Product", identify_by={"pid": Integer})
    Product.name = m.Property(f"{Product} is named {String:name}")
    Product.price = m.Property(f"{Product} costs {Float:price}")
    Product.category = m.Property(f"{Product} belongs to {Category:category}")
    Customer = m.Concept("Customer", identify_by={"cid": Integer})
    Customer.name = m.Property(f"{Customer} is named {String:name}")
    Customer.city = m.Property(f"{Customer} lives in {String:city}")
    Customer.signup = m.Property(f"{Customer} signed up on {Date:signup}")
    Customer.tier = m.Property(f"{Customer} has tier {String:tier}")
    Customer.manager = m.Property(f"{Customer} reports to {Customer:manager}")
    Customer.friend = m.Relationship(f"{Customer} is a friend of {Customer:friend}")
    Customer.manages = m.Relationship(f"{Customer} manages {Customer:report}")
    Order = m.Concept("Order", identify_by={"oid": Integer})
    Order.customer = m.Property(f"{Order} is placed by {Customer:customer}")
    Order.odate = m.Property(f"{Order} is placed on {Date:odate}")
    Order.status = m.Property(f"{Order} has status {String:status}")
    Order.total = m.Property(f"{Order} totals {Float:total}")
    Line = m.Concept("OrderLine", identify_by={"lid": Integer})
    Line.order = m.Property(f"{Line} belongs to {Order:order}")
    Line.product = m.Property(f"{Line} is for {Product:product}")
    Line.quantity = m.Property(f"{Line} has quantity {Integer:quantity}")
    Line.price = m.Property(f"{Line} is sold at {Float:price}")

    # Derived by rules: a customer who spent more than 3000 is a VIP; "under" is the transitive "reports to".
    Customer.vip = m.Property(f"{Customer} is a VIP {Boolean:vip}")
    Customer.under = m.Relationship(f"{Customer} works under {Customer:boss}")
    o = Order.ref()
    m.where(sum(o.total).per(Customer).where(o.customer == Customer) > 3000).define(Customer.vip(True))
    a, b, c = Customer.ref(), Customer.ref(), Customer.ref()
    m.where(a.manager == b).define(a.under(b))
    m.where(a.under(b), b.manager == c).define(a.under(c))
    # A chain of gold managers (a closure with a condition), and the count of orders as a property of the customer.
    Customer.gold_boss = m.Relationship(f"{Customer} answers to the gold {Customer:gold_boss}")
    m.where(a.manager == b, b.tier == "gold").define(a.gold_boss(b))
    m.where(a.gold_boss(b), b.manager == c, c.tier == "gold").define(a.gold_boss(c))
    Customer.norders = m.Property(f"{Customer} has placed {Integer:norders} orders")
    m.where(o.customer == Customer).define(Customer.norders(count(o).per(Customer).where(o.customer == Customer)))

    customers, orders, products = max(rows // 20, 50), max(rows // 4, 100), max(rows // 500, 100)
    raw = m.con.__dict__.get("_con", m.con)
    raw.execute("INSERT INTO category SELECT i, 'cat' || i FROM range(20) t(i)")
    raw.execute(f"INSERT INTO product SELECT i, 'product ' || i, 1 + (hash(i) % 10000) / 100.0, i % 20 "
                f"FROM range({products}) t(i)")
    raw.execute(f"""INSERT INTO customer (cid, name, city, signup, tier, manager_id)
        SELECT i, chr(65 + (i % 26)::INTEGER) || chr(97 + ((i // 26) % 26)::INTEGER) || 'e-' || i, 'city' || (i % 100),
               DATE '2020-01-01' + (hash(i * 3) % 1500)::INTEGER,
               CASE i % 3 WHEN 0 THEN 'gold' WHEN 1 THEN NULL ELSE 'silver' END,
               CASE WHEN i = 0 THEN NULL ELSE (i - 1) // 8 END
        FROM range({customers}) t(i)""")
    raw.execute(f"""INSERT INTO rel_customer_friend_customer
        SELECT DISTINCT i, hash(i * 3 + k) % {customers} FROM range({customers}) t(i), range(3) u(k)
        WHERE hash(i * 3 + k) % {customers} <> i""")
    raw.execute("INSERT INTO rel_customer_manages_customer SELECT manager_id, cid FROM customer "
                "WHERE manager_id IS NOT NULL")
    raw.execute(f"""INSERT INTO "order" (oid, customer_id, odate, status)
        SELECT i, hash(i) % {customers}, DATE '2022-01-01' + (hash(i * 7) % 1000)::INTEGER,
               CASE i % 10 WHEN 0 THEN 'returned' WHEN 1 THEN 'open' ELSE 'shipped' END
        FROM range({orders}) t(i)""")
    raw.execute(f"""INSERT INTO orderline (lid, order_id, product_id, quantity, price)
        SELECT i, i // 4 % {orders}, hash(i * 13) % {products}, 1 + hash(i * 17) % 10, p.price
        FROM range({rows}) t(i) JOIN product p ON p.pid = hash(i * 13) % {products}""")
    # A total is also told apart by its order's number, so that "the 3 largest" names the same orders on both roads.
    raw.execute("""UPDATE "order" SET total = s.total + oid * 1e-7 FROM (
        SELECT order_id, sum(quantity * price) AS total FROM orderline GROUP BY order_id) s
        WHERE s.order_id = "order".oid""")
    raw.execute("""UPDATE "order" SET total = 0 WHERE total IS NULL""")
    return m, (Category, Product, Customer, Order, Line)


def _cases(m, concepts):
    from dovra_duckdb import Parameter, avg, avg_over, count, desc, distinct, exists, not_exists, rank, sum, top, union
    from dovra_duckdb.std.datetime import date, month, year
    from dovra_duckdb.std.strings import contains, lower, startswith

    Category, Product, Customer, Order, Line = concepts
    raw = m.con.__dict__.get("_con", m.con)
    cases = {}

    def case(name, build, sql):
        cases[name] = (lambda: build().to_df(), lambda: raw.execute(sql).df())

    case("chain of 2 in filter",
         lambda: m.where(Line.order.customer.city == "city7").select(Line.lid, Line.quantity),
         """SELECT l.lid, l.quantity FROM orderline l JOIN "order" o ON o.oid = l.order_id
            JOIN customer c ON c.cid = o.customer_id WHERE c.city = 'city7'""")
    o, c = Order.ref(), Customer.ref()
    case("chain of 2, variables",
         lambda: m.where(Line.order == o, o.customer == c, c.city == "city7").select(Line.lid, Line.quantity),
         """SELECT l.lid, l.quantity FROM orderline l JOIN "order" o ON o.oid = l.order_id
            JOIN customer c ON c.cid = o.customer_id WHERE c.city = 'city7'""")
    case("chain of 3 in projection",
         lambda: m.where(Line.quantity >= 9, Line.order.odate >= date(2024, 6, 1)).select(
             Line.lid, Line.order.customer.name, Line.product.category.name),
         """SELECT l.lid, c.name, cat.name FROM orderline l JOIN "order" o ON o.oid = l.order_id
            JOIN customer c ON c.cid = o.customer_id JOIN product p ON p.pid = l.product_id
            JOIN category cat ON cat.catid = p.category_id WHERE l.quantity >= 9 AND o.odate >= DATE '2024-06-01'""")
    f = Customer.ref()
    case("exists over a many-valued relation",
         lambda: m.where(exists(f).where(Customer.friend(f), f.city == "city3")).select(Customer.cid, Customer.name),
         """SELECT c.cid, c.name FROM customer c WHERE EXISTS (SELECT 1 FROM rel_customer_friend_customer r
            JOIN customer f ON f.cid = r.target_id WHERE r.source_id = c.cid AND f.city = 'city3')""")
    case("many-valued relation in a projection",
         lambda: m.where(Customer.city == "city5").select(Customer.cid, Customer.friend.name),
         """SELECT c.cid, f.name FROM customer c JOIN rel_customer_friend_customer r ON r.source_id = c.cid
            JOIN customer f ON f.cid = r.target_id WHERE c.city = 'city5'""")
    o = Order.ref()
    case("aggregates per entity beside it",
         lambda: m.select(Customer.cid, Customer.name,
                          sum(o.total).per(Customer).where(o.customer == Customer).alias("spent"),
                          count(o).per(Customer).where(o.customer == Customer).alias("orders")),
         """SELECT c.cid, c.name, sum(o.total) AS spent, count(o.oid) AS orders FROM customer c
            LEFT JOIN "order" o ON o.customer_id = c.cid GROUP BY c.cid, c.name""")
    case("aggregate per entity in a filter",
         lambda: m.where(count(o).per(Customer).where(o.customer == Customer) > 9).select(
             Customer.cid, Customer.name),
         """SELECT c.cid, c.name FROM customer c JOIN "order" o ON o.customer_id = c.cid
            GROUP BY c.cid, c.name HAVING count(*) > 9""")
    # The grouped form, avg(...).per(...), beside the order's own columns groups the query and is refused with DuckDB's
    # GROUP BY error and the library's hint: the window form keeps every row.
    case("above the average of its group (avg_over)",
         lambda: m.where(Order.total > 2 * avg_over(Order.total).per(Order.customer.city)).select(
             Order.oid, Order.total),
         """WITH o AS (SELECT o.oid, o.total, c.city FROM "order" o JOIN customer c ON c.cid = o.customer_id)
            SELECT oid, total FROM o JOIN (SELECT city, avg(total) AS a FROM o GROUP BY city) g USING (city)
            WHERE total > 2 * a""")
    l2 = Line.ref()
    case("above the average of its group (variable)",
         lambda: m.where(Line.quantity > avg(l2.quantity).per(Line.product).where(l2.product == Line.product) + 4)
         .select(Line.lid, Line.quantity),
         """SELECT l.lid, l.quantity FROM orderline l JOIN (SELECT product_id, avg(quantity) AS a FROM orderline
            GROUP BY product_id) g ON g.product_id = l.product_id WHERE l.quantity > g.a + 4""")
    case("no orders (not_exists)",
         lambda: m.where(not_exists(o).where(o.customer == Customer)).select(Customer.cid, Customer.name),
         """SELECT c.cid, c.name FROM customer c
            WHERE NOT EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid)""")
    case("top 3 per group (.per)",
         lambda: m.where(top(3, Order.total).per(Order.customer)).select(Order.customer.cid, Order.oid, Order.total),
         """SELECT customer_id, oid, total FROM "order"
            QUALIFY row_number() OVER (PARTITION BY customer_id ORDER BY total DESC) <= 3
            ORDER BY customer_id, total DESC""")
    case("rank per group",
         lambda: m.where(Order.odate >= date(2024, 6, 1)).select(
             Order.oid, rank(desc(Order.total)).per(Order.customer).alias("r")),
         """SELECT oid, rank() OVER (PARTITION BY customer_id ORDER BY total DESC) AS r FROM "order"
            WHERE odate >= DATE '2024-06-01' ORDER BY customer_id, total DESC""")
    case("count distinct per group",
         lambda: m.select(Line.order.customer.cid, count(distinct(Line.product)).per(Line.order.customer).alias("n")),
         """SELECT o.customer_id, count(DISTINCT l.product_id) AS n FROM orderline l
            JOIN "order" o ON o.oid = l.order_id GROUP BY o.customer_id""")
    label = (m.where(Order.total > 1000).select("large") | m.where(Order.total > 200).select("medium") | "small")
    case("| default and case chain",
         lambda: m.where(Order.status == "open").select(Order.oid, label.alias("size"),
                                                        (Order.customer.tier | "basic").alias("tier")),
         """SELECT o.oid, CASE WHEN o.total > 1000 THEN 'large' WHEN o.total > 200 THEN 'medium' ELSE 'small' END,
            coalesce(c.tier, 'basic') FROM "order" o JOIN customer c ON c.cid = o.customer_id
            WHERE o.status = 'open'""")
    case("string functions in a filter",
         lambda: m.where(contains(lower(Customer.name), "ab"), startswith(Customer.city, "city1")).select(
             Customer.cid, Customer.name),
         """SELECT cid, name FROM customer WHERE contains(lower(name), 'ab') AND starts_with(city, 'city1')""")
    case("date parts in a filter",
         lambda: m.where(year(Order.odate) == 2023, month(Order.odate) == 6).select(Order.oid, Order.odate),
         """SELECT oid, odate FROM "order" WHERE year(odate) = 2023 AND month(odate) = 6""")
    case("union of two selects",
         lambda: union(m.where(Customer.city == "city1").select(Customer.cid, Customer.name),
                       m.where(Customer.tier == "gold", Customer.signup >= date(2023, 6, 1)).select(
                           Customer.cid, Customer.name)),
         """SELECT cid, name FROM customer WHERE city = 'city1' UNION
            SELECT cid, name FROM customer WHERE tier = 'gold' AND signup >= DATE '2023-06-01'""")
    case("property derived by a rule",
         lambda: m.where(Customer.vip == True).select(Customer.cid, Customer.name),  # noqa: E712
         """SELECT c.cid, c.name FROM customer c JOIN "order" o ON o.customer_id = c.cid GROUP BY c.cid, c.name
            HAVING sum(o.total) > 3000""")
    boss = Customer.ref()
    case("everyone under a manager (rules)",
         lambda: m.where(Customer.under(boss), boss.cid == 3).select(Customer.cid),
         """WITH RECURSIVE down(cid) AS (SELECT cid FROM customer WHERE manager_id = 3
            UNION SELECT c.cid FROM customer c JOIN down d ON c.manager_id = d.cid) SELECT cid FROM down""")

    def reports():
        walk = m.rpq(3, Customer.manages.plus(), selector="REACHABLE").paths()
        return m.select(walk.dst)

    case("everyone under a manager (path query)", reports,
         """WITH RECURSIVE down(cid) AS (SELECT target_id FROM rel_customer_manages_customer WHERE source_id = 3
            UNION SELECT r.target_id FROM rel_customer_manages_customer r JOIN down d ON r.source_id = d.cid)
            SELECT cid FROM down""")

    by_city = m.where(Customer.city == Parameter("city"), Customer.tier == "gold").select(Customer.cid, Customer.name)
    hand = "SELECT cid, name FROM customer WHERE city = $city AND tier = 'gold'"
    values = [f"city{i}" for i in range(PARAM_RUNS)]
    cases[f"parameterised, {PARAM_RUNS} values"] = (
        lambda: [by_city.to_df(params={"city": v}) for v in values],
        lambda: [raw.execute(hand, {"city": v}).df() for v in values])
    _more_cases(m, concepts, raw, case)
    _further_cases(m, concepts, case)
    _user_cases(m, concepts, case)
    _report_cases(m, concepts, case)
    _newcomer_cases(m, concepts, raw, case, cases)
    _second_week_cases(m, concepts, case)
    _third_week_cases(m, concepts, raw, cases, case)
    _fourth_week_cases(m, concepts, case)
    return cases


def _more_cases(m, concepts, raw, case):
    """More questions as a new user writes them from the guide, each given to `case` beside the SQL written by hand."""
    from dovra_duckdb import count, desc, exists, not_exists, rank, sum, top, union
    from dovra_duckdb.std.datetime import date, month, year
    from dovra_duckdb.std.strings import endswith, startswith

    Category, Product, Customer, Order, Line = concepts
    case("filter through two hops on two branches",
         lambda: m.where(Line.product.category.name == "cat3", Line.order.status == "open").select(
             Line.lid, Line.price),
         """SELECT l.lid, l.price FROM orderline l JOIN product p ON p.pid = l.product_id
            JOIN category cat ON cat.catid = p.category_id JOIN "order" o ON o.oid = l.order_id
            WHERE cat.name = 'cat3' AND o.status = 'open'""")
    per_city, threshold = count(Order).per(Order.customer.city), _median_orders_per_city(raw)
    case("count per group, groups over a threshold",
         lambda: m.where(per_city > threshold).select(Order.customer.city, per_city.alias("n")),
         f"""SELECT c.city, count(*) AS n FROM "order" o JOIN customer c ON c.cid = o.customer_id
            GROUP BY c.city HAVING count(*) > {threshold}""")
    case("top 2 per group via rank in a filter",
         lambda: m.where(rank(desc(Order.total)).per(Order.customer) <= 2).select(Order.oid, Order.total),
         """SELECT oid, total FROM "order" QUALIFY rank() OVER (PARTITION BY customer_id ORDER BY total DESC) <= 2""")
    case("string prefix and suffix through navigation",
         lambda: m.where(startswith(Line.product.name, "product 1"), endswith(Line.order.customer.name, "7")).select(
             Line.lid),
         """SELECT l.lid FROM orderline l JOIN product p ON p.pid = l.product_id JOIN "order" o ON o.oid = l.order_id
            JOIN customer c ON c.cid = o.customer_id WHERE starts_with(p.name, 'product 1') AND ends_with(c.name, '7')""")
    case("date range on a navigated date",
         lambda: m.where(Line.order.odate >= date(2023, 3, 1), Line.order.odate < date(2023, 3, 15)).select(
             Line.lid, Line.order.odate),
         """SELECT l.lid, o.odate FROM orderline l JOIN "order" o ON o.oid = l.order_id
            WHERE o.odate >= DATE '2023-03-01' AND o.odate < DATE '2023-03-15'""")
    case("many-valued relation exploded and counted",
         lambda: m.select(Customer.friend.city, count(Customer).per(Customer.friend.city).alias("n")),
         """SELECT f.city, count(DISTINCT r.source_id) AS n FROM rel_customer_friend_customer r
            JOIN customer f ON f.cid = r.target_id GROUP BY f.city""")
    f = Customer.ref()
    case("count of friends per customer",
         lambda: m.where(Customer.city == "city4").select(
             Customer.cid, count(f).per(Customer).where(Customer.friend(f)).alias("n")),
         """SELECT c.cid, count(r.target_id) AS n FROM customer c
            LEFT JOIN rel_customer_friend_customer r ON r.source_id = c.cid WHERE c.city = 'city4' GROUP BY c.cid""")
    case("count of friends of every customer",
         lambda: m.select(Customer.cid, count(f).per(Customer).where(Customer.friend(f)).alias("n")),
         """SELECT c.cid, count(r.target_id) AS n FROM customer c
            LEFT JOIN rel_customer_friend_customer r ON r.source_id = c.cid GROUP BY c.cid""")
    o = Order.ref()
    case("aggregate per entity for the entities of a filter",
         lambda: m.where(Customer.city == "city4").select(
             Customer.cid, sum(o.total).per(Customer).where(o.customer == Customer).alias("spent")),
         """SELECT c.cid, sum(o.total) AS spent FROM customer c LEFT JOIN "order" o ON o.customer_id = c.cid
            WHERE c.city = 'city4' GROUP BY c.cid""")

    def union_grouped():
        u = union(m.where(Order.status == "returned").select(Order.customer.city.alias("city"), Order.oid),
                  m.where(Order.total > 3000).select(Order.customer.city.alias("city"), Order.oid))
        return m.select(u[0], count(u[1]).per(u[0]).alias("n"))

    case("union of two selects, then counted per group", union_grouped,
         """WITH u AS (SELECT c.city, o.oid FROM "order" o JOIN customer c ON c.cid = o.customer_id
            WHERE o.status = 'returned' UNION SELECT c.city, o.oid FROM "order" o
            JOIN customer c ON c.cid = o.customer_id WHERE o.total > 3000)
            SELECT city, count(oid) AS n FROM u GROUP BY city""")
    case("exists on a relation beside a count per group",
         lambda: m.where(exists(f).where(Customer.friend(f), f.tier == "gold")).select(
             Customer.city, count(Customer).per(Customer.city).alias("n")),
         """SELECT c.city, count(*) AS n FROM customer c WHERE EXISTS (SELECT 1 FROM rel_customer_friend_customer r
            JOIN customer f ON f.cid = r.target_id WHERE r.source_id = c.cid AND f.tier = 'gold') GROUP BY c.city""")
    case("not_exists on a relation",
         lambda: m.where(not_exists(f).where(Customer.friend(f), f.city == Customer.city)).select(Customer.cid),
         """SELECT c.cid FROM customer c WHERE NOT EXISTS (SELECT 1 FROM rel_customer_friend_customer r
            JOIN customer f ON f.cid = r.target_id WHERE r.source_id = c.cid AND f.city = c.city)""")
    case("derived property read through navigation",
         lambda: m.where(Order.customer.vip == True, Order.status == "returned").select(  # noqa: E712
             Order.oid, Order.total),
         """SELECT o.oid, o.total FROM "order" o WHERE o.status = 'returned' AND o.customer_id IN (
            SELECT customer_id FROM "order" GROUP BY customer_id HAVING sum(total) > 3000)""")

    def embedded():
        big = m.where(Order.total > 2500).select(Order.customer.cid.alias("who"))
        return m.where(Customer.cid == big).select(Customer.cid, Customer.name)

    case("an embedded query as a set of keys", embedded,
         """SELECT c.cid, c.name FROM customer c WHERE c.cid IN (SELECT customer_id FROM "order" WHERE total > 2500)""")

    case("sum over a chain per category",
         lambda: m.select(Line.product.category.name,
                          sum(Line.quantity * Line.price).per(Line.product.category).alias("revenue")),
         """SELECT cat.name, sum(l.quantity * l.price) AS revenue FROM orderline l JOIN product p ON p.pid = l.product_id
            JOIN category cat ON cat.catid = p.category_id GROUP BY cat.catid, cat.name""")
    ym = (year(Order.odate), month(Order.odate))
    case("count per year and month",
         lambda: m.where(Order.status == "shipped").select(
             ym[0].alias("y"), ym[1].alias("m"), count(Order).per(*ym).alias("n")),
         """SELECT year(odate) AS y, month(odate) AS m, count(*) AS n FROM "order" WHERE status = 'shipped'
            GROUP BY ALL""")
    case("global top 10",
         lambda: m.where(top(10, Order.total)).select(Order.oid, Order.total),
         """SELECT oid, total FROM "order" ORDER BY total DESC LIMIT 10""")

    def many_starts():
        walk = m.rpq(list(range(0, 400, 8)), Customer.manages.plus(), selector="REACHABLE").paths()
        return m.select(walk.src, walk.dst)

    case("paths reachable from 50 starts", many_starts,
         """WITH RECURSIVE down(src, cid) AS (SELECT source_id, target_id FROM rel_customer_manages_customer
            WHERE source_id IN (SELECT range FROM range(0, 400, 8))
            UNION SELECT d.src, r.target_id FROM rel_customer_manages_customer r JOIN down d ON r.source_id = d.cid)
            SELECT src, cid FROM down""")


def _further_cases(m, concepts, case):
    """The same questions said the other ways a new user says them: a count against 0 for exists, a variable for a
    navigation, per() for a grouped query, a cut by an aggregate, embedded queries inside embedded queries."""
    from dovra_duckdb import avg, count, distinct, exists, sum, top

    Category, Product, Customer, Order, Line = concepts
    f, o, c = Customer.ref(), Order.ref(), Customer.ref()
    case("some friend, as a count above 0",
         lambda: m.where(count(f).per(Customer).where(Customer.friend(f)) > 0).select(Customer.cid),
         """SELECT cid FROM customer WHERE cid IN (SELECT source_id FROM rel_customer_friend_customer)""")
    case("no returned order, as a count equal to 0",
         lambda: m.where(count(o).per(Customer).where(o.customer == Customer, o.status == "returned") == 0).select(
             Customer.cid),
         """SELECT c.cid FROM customer c WHERE NOT EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid
            AND o.status = 'returned')""")
    case("exists with two conditions",
         lambda: m.where(exists(o).where(o.customer == Customer, o.status == "open", o.total > 2000)).select(
             Customer.cid, Customer.name),
         """SELECT cid, name FROM customer c WHERE EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid
            AND o.status = 'open' AND o.total > 2000)""")
    case("a navigation named by a variable",
         lambda: m.where(Order.customer == c, c.tier == "gold", Order.status == "open").select(Order.oid, c.name),
         """SELECT o.oid, c.name FROM "order" o JOIN customer c ON c.cid = o.customer_id
            WHERE c.tier = 'gold' AND o.status = 'open'""")
    case("sum per navigated group",
         lambda: m.select(Order.customer.city, sum(Order.total).per(Order.customer.city).alias("spent")),
         """SELECT c.city, sum(o.total) AS spent FROM "order" o JOIN customer c ON c.cid = o.customer_id
            GROUP BY c.city""")
    case("average per value of a column",
         lambda: m.select(Order.status, avg(Order.total).per(Order.status).alias("a")),
         """SELECT status, avg(total) AS a FROM "order" GROUP BY status""")
    case("count per category of the open orders' lines",
         lambda: m.where(Line.order.status == "open").select(
             Line.product.category.name, count(Line).per(Line.product.category).alias("n")),
         """SELECT cat.name, count(*) AS n FROM orderline l JOIN "order" o ON o.oid = l.order_id
            JOIN product p ON p.pid = l.product_id JOIN category cat ON cat.catid = p.category_id
            WHERE o.status = 'open' GROUP BY cat.catid, cat.name""")
    case("distinct values among the friends",
         lambda: m.select(Customer.cid, count(distinct(f.city)).per(Customer).where(Customer.friend(f)).alias("n")),
         """SELECT c.cid, count(DISTINCT f.city) AS n FROM customer c
            LEFT JOIN rel_customer_friend_customer r ON r.source_id = c.cid
            LEFT JOIN customer f ON f.cid = r.target_id GROUP BY c.cid""")
    spent = sum(Order.total).per(Order.customer.city)
    case("the 5 cities that spent most",
         lambda: m.where(top(5, spent)).select(Order.customer.city, spent.alias("spent")),
         """SELECT c.city, sum(o.total) AS spent FROM "order" o JOIN customer c ON c.cid = o.customer_id
            GROUP BY c.city ORDER BY spent DESC LIMIT 5""")

    def nested():
        big = m.where(Order.total > 2900).select(Order.customer.cid.alias("who"))
        cities = m.where(Customer.cid == big).select(Customer.city.alias("city"))
        return m.where(Customer.city == cities, Customer.tier == "gold").select(Customer.cid)

    case("an embedded query inside an embedded query", nested,
         """SELECT cid FROM customer WHERE tier = 'gold' AND city IN (SELECT city FROM customer
            WHERE cid IN (SELECT customer_id FROM "order" WHERE total > 2900))""")


def _user_cases(m, concepts, case):
    """Questions a new user writes after a first read of the guide: filters on aggregates of navigations, optional
    navigations with defaults, counts through a relationship with a filter on its target, shares of a total, the
    latest row per entity, anti-joins over a recent period, the best item per group, string and case group keys,
    distinct counts two hops away, an aggregate of an aggregate per entity."""
    from dovra_duckdb import avg, count, distinct, max, not_exists, sum, top
    from dovra_duckdb.std.datetime import date
    from dovra_duckdb.std.strings import left

    Category, Product, Customer, Order, Line = concepts
    f, o, line = Customer.ref(), Order.ref(), Line.ref()
    case("filter on a sum over a navigation",
         lambda: m.where(sum(line.quantity).per(Customer).where(line.order.customer == Customer) > 150).select(
             Customer.cid, Customer.name),
         """SELECT c.cid, c.name FROM customer c JOIN "order" o ON o.customer_id = c.cid
            JOIN orderline l ON l.order_id = o.oid GROUP BY c.cid, c.name HAVING sum(l.quantity) > 150""")
    # A default stands for a missing value, not for a missing manager: a navigation is required unless marked
    # optional, so the orders of the customer who reports to no one are not rows.
    case("two optional navigations with defaults",
         lambda: m.where(Order.status == "open").select(
             Order.oid, (Order.customer.tier | "basic").alias("tier"),
             (Order.customer.manager.name | "nobody").alias("manager")),
         """SELECT o.oid, coalesce(c.tier, 'basic'), coalesce(mg.name, 'nobody') FROM "order" o
            JOIN customer c ON c.cid = o.customer_id JOIN customer mg ON mg.cid = c.manager_id
            WHERE o.status = 'open'""")
    case("count through a relationship, filter on the target",
         lambda: m.where(Customer.city == "city2").select(
             Customer.cid, count(f).per(Customer).where(Customer.friend(f), f.tier == "gold").alias("n")),
         """SELECT c.cid, count(f.cid) AS n FROM customer c LEFT JOIN (rel_customer_friend_customer r
            JOIN customer f ON f.cid = r.target_id AND f.tier = 'gold') ON r.source_id = c.cid
            WHERE c.city = 'city2' GROUP BY c.cid""")
    case("more than 2 friends",
         lambda: m.where(count(f).per(Customer).where(Customer.friend(f)) > 2).select(Customer.cid),
         """SELECT c.cid FROM customer c JOIN rel_customer_friend_customer r ON r.source_id = c.cid
            JOIN customer f ON f.cid = r.target_id GROUP BY c.cid HAVING count(*) > 2""")
    case("share of the total per status",
         lambda: m.select(Order.status, (sum(Order.total).per(Order.status) * 100.0 / sum(o.total)).alias("pct")),
         """SELECT status, sum(total) * 100.0 / (SELECT sum(total) FROM "order") AS pct FROM "order"
            GROUP BY status""")
    case("the latest order per customer",
         lambda: m.where(Order.odate == max(o.odate).per(Order.customer).where(o.customer == Order.customer)).select(
             Order.customer.cid, Order.oid, Order.odate),
         """SELECT customer_id, oid, odate FROM "order"
            QUALIFY odate = max(odate) OVER (PARTITION BY customer_id)""")
    case("customers without an order in the last month",
         lambda: m.where(not_exists(o).where(o.customer == Customer, o.odate >= date(2024, 8, 27))).select(
             Customer.cid),
         """SELECT c.cid FROM customer c WHERE NOT EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid
            AND o.odate >= DATE '2024-08-27')""")
    revenue = sum(line.quantity * line.price).per(Product).where(line.product == Product)
    case("top product per category by revenue",
         lambda: m.where(top(1, revenue).per(Product.category)).select(Product.category.name, Product.name,
                                                                      revenue.alias("revenue")),
         """SELECT cat.name, p.name, r.revenue FROM product p JOIN category cat ON cat.catid = p.category_id
            JOIN (SELECT product_id, sum(quantity * price) AS revenue FROM orderline GROUP BY product_id) r
            ON r.product_id = p.pid
            QUALIFY row_number() OVER (PARTITION BY p.category_id ORDER BY r.revenue DESC) = 1
            ORDER BY p.category_id, r.revenue DESC""")
    initial = left(Customer.name, 1)
    case("count per initial letter",
         lambda: m.select(initial.alias("letter"), count(Customer).per(initial).alias("n")),
         """SELECT left(name, 1) AS letter, count(*) AS n FROM customer GROUP BY letter""")
    case("distinct categories per customer, two hops",
         lambda: m.select(Line.order.customer.cid,
                          count(distinct(Line.product.category)).per(Line.order.customer).alias("n")),
         """SELECT o.customer_id, count(DISTINCT p.category_id) AS n FROM orderline l
            JOIN "order" o ON o.oid = l.order_id JOIN product p ON p.pid = l.product_id GROUP BY o.customer_id""")
    size = m.where(Order.total > 1000).select("large") | m.where(Order.total > 200).select("medium") | "small"
    case("count per case label",
         lambda: m.select(size.alias("size"), count(Order).per(size).alias("n")),
         """SELECT CASE WHEN total > 1000 THEN 'large' WHEN total > 200 THEN 'medium' ELSE 'small' END AS size,
            count(*) AS n FROM "order" GROUP BY size""")
    spent = sum(o.total).per(Customer).where(o.customer == Customer)
    case("average per city of the spending per customer",
         lambda: m.select(Customer.city, avg(spent).per(Customer.city).alias("a")),
         """SELECT c.city, avg(s.spent) AS a FROM customer c JOIN (SELECT customer_id, sum(total) AS spent
            FROM "order" GROUP BY customer_id) s ON s.customer_id = c.cid GROUP BY c.city""")


def _report_cases(m, concepts, case):
    """Reports as users write them: an entity's key beside its navigations and its aggregates, under filters of its
    own and of what it navigates to; the best rows per group beside their navigations; exists beside not exists;
    optional members with defaults beside navigations; counts through a relationship per group."""
    from dovra_duckdb import count, exists, not_, not_exists, sum, top
    from dovra_duckdb.std.datetime import date

    Category, Product, Customer, Order, Line = concepts
    f, o, o2, line = Customer.ref(), Order.ref(), Order.ref(), Line.ref()
    case("report: order, customer and revenue of its lines",
         lambda: m.where(Order.status == "open").select(
             Order.oid, Order.customer.name,
             sum(line.quantity * line.price).per(Order).where(line.order == Order).alias("revenue")),
         """SELECT o.oid, c.name, sum(l.quantity * l.price) AS revenue FROM "order" o
            JOIN customer c ON c.cid = o.customer_id LEFT JOIN orderline l ON l.order_id = o.oid
            WHERE o.status = 'open' GROUP BY o.oid, c.name""")
    case("report: lines counted per order, filters on both",
         lambda: m.where(Order.customer.tier == "gold", Order.odate >= date(2024, 6, 1)).select(
             Order.oid, Order.customer.city, count(line).per(Order).where(line.order == Order).alias("lines")),
         """SELECT o.oid, c.city, count(l.lid) AS lines FROM "order" o JOIN customer c ON c.cid = o.customer_id
            LEFT JOIN orderline l ON l.order_id = o.oid WHERE c.tier = 'gold' AND o.odate >= DATE '2024-06-01'
            GROUP BY o.oid, c.city""")
    spent = sum(o.total).per(Customer).where(o.customer == Customer)
    case("report: customers over a spend, with the spend and the manager",
         lambda: m.where(spent > 12000, Customer.tier == "gold").select(
             Customer.cid, Customer.name, Customer.manager.name.alias("manager"), spent.alias("spent")),
         """SELECT c.cid, c.name, mg.name AS manager, sum(o.total) AS spent FROM customer c
            JOIN customer mg ON mg.cid = c.manager_id JOIN "order" o ON o.customer_id = c.cid
            WHERE c.tier = 'gold' GROUP BY c.cid, c.name, mg.name HAVING sum(o.total) > 12000""")
    case("report: a line's customer and the customer's order count",
         lambda: m.where(Line.quantity == 10, Line.price > 99).select(
             Line.lid, Line.order.customer.name,
             count(o).per(Line.order.customer).where(o.customer == Line.order.customer).alias("orders")),
         """SELECT l.lid, c.name, (SELECT count(*) FROM "order" x WHERE x.customer_id = c.cid) AS orders
            FROM orderline l JOIN "order" o ON o.oid = l.order_id JOIN customer c ON c.cid = o.customer_id
            WHERE l.quantity = 10 AND l.price > 99""")
    case("top 2 orders per city, with the customer",
         lambda: m.where(top(2, Order.total).per(Order.customer.city)).select(
             Order.customer.city, Order.oid, Order.total, Order.customer.name),
         """SELECT c.city, o.oid, o.total, c.name FROM "order" o JOIN customer c ON c.cid = o.customer_id
            QUALIFY row_number() OVER (PARTITION BY c.city ORDER BY o.total DESC) <= 2""")
    case("the largest order per city, with the customer",
         lambda: m.where(top(1, Order.total).per(Order.customer.city)).select(
             Order.customer.city, Order.oid, Order.total, Order.customer.name),
         """SELECT c.city, o.oid, o.total, c.name FROM "order" o JOIN customer c ON c.cid = o.customer_id
            QUALIFY row_number() OVER (PARTITION BY c.city ORDER BY o.total DESC) = 1""")
    case("exists beside not exists",
         lambda: m.where(exists(o).where(o.customer == Customer, o.status == "returned"),
                         not_exists(o2).where(o2.customer == Customer, o2.status == "open")).select(
             Customer.cid, Customer.name),
         """SELECT c.cid, c.name FROM customer c
            WHERE EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid AND o.status = 'returned')
            AND NOT EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid AND o.status = 'open')""")
    case("optional member with a default beside a navigation",
         lambda: m.where(Customer.city == "city9").select(
             Customer.cid, (Customer.tier | "basic").alias("tier"), Customer.manager.name.alias("manager")),
         """SELECT c.cid, coalesce(c.tier, 'basic') AS tier, mg.name AS manager FROM customer c
            JOIN customer mg ON mg.cid = c.manager_id WHERE c.city = 'city9'""")
    case("top 3 orders per city",
         lambda: m.where(top(3, Order.total).per(Order.customer.city)).select(
             Order.customer.city, Order.oid, Order.total),
         """SELECT c.city, o.oid, o.total FROM "order" o JOIN customer c ON c.cid = o.customer_id
            QUALIFY row_number() OVER (PARTITION BY c.city ORDER BY o.total DESC) <= 3""")

    def no_large_order():
        large = m.where(Order.total > 2500).select(Order.customer.cid.alias("who"))
        return m.where(not_(Customer.cid == large)).select(Customer.cid)

    case("no large order, as a negated embedded query", no_large_order,
         """SELECT c.cid FROM customer c WHERE NOT EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid
            AND o.total > 2500)""")
    case("friends counted per city",
         lambda: m.select(Customer.city, count(f).per(Customer.city).where(Customer.friend(f)).alias("n")),
         """SELECT c.city, count(DISTINCT r.target_id) AS n FROM customer c
            JOIN rel_customer_friend_customer r ON r.source_id = c.cid GROUP BY c.city""")
    case("orders' totals summed per city of their customers",
         lambda: m.select(Customer.city, sum(o.total).per(Customer.city).where(o.customer == Customer).alias("spent")),
         """SELECT c.city, sum(o.total) AS spent FROM customer c JOIN "order" o ON o.customer_id = c.cid
            GROUP BY c.city""")
    case("gold friends counted per customer beside the name",
         lambda: m.where(Customer.tier == "silver").select(
             Customer.cid, Customer.name, count(f).per(Customer).where(Customer.friend(f), f.tier == "gold")
             .alias("n")),
         """SELECT c.cid, c.name, count(f.cid) AS n FROM customer c LEFT JOIN (rel_customer_friend_customer r
            JOIN customer f ON f.cid = r.target_id AND f.tier = 'gold') ON r.source_id = c.cid
            WHERE c.tier = 'silver' GROUP BY c.cid, c.name""")


def _newcomer_cases(m, concepts, raw, case, cases):
    """Questions written from the guide's examples in a new user's first week, each the plain way the guide says it:
    distinct counts per group, OR across two relationships, prefixes and date ranges grouped by year and month, three
    hops of navigation, top-k with ties overall and per group, running totals and dense ranks, ratios and shares of
    per-group aggregates, `|` defaults inside aggregates and as a group key, a self-join through two refs, members
    derived by rules (a closure with a condition, a count per entity), paths over the friends (reachable, shortest,
    within two hops), a parameter re-run with several values, one query asked 100 times, and a large result read
    into a frame and into a dict."""
    from dovra_duckdb import (Parameter, avg, count, cumsum_asc, dense_rank, desc, distinct, exists, rank, sum,
                              union)
    from dovra_duckdb.std.datetime import date, month, year
    from dovra_duckdb.std.strings import contains, startswith

    Category, Product, Customer, Order, Line = concepts
    f, o, o2, line, line2 = Customer.ref(), Order.ref(), Order.ref(), Line.ref(), Line.ref()
    case("new: distinct customers per order status",
         lambda: m.select(Order.status, count(distinct(Order.customer)).per(Order.status).alias("n")),
         """SELECT status, count(DISTINCT customer_id) AS n FROM "order" GROUP BY status""")
    case("new: OR across two relationships",
         lambda: m.where((Line.product.category.name == "cat3") | (Line.order.customer.city == "city3")).select(
             Line.lid),
         """SELECT l.lid FROM orderline l JOIN product p ON p.pid = l.product_id
            JOIN category cat ON cat.catid = p.category_id JOIN "order" o ON o.oid = l.order_id
            JOIN customer c ON c.cid = o.customer_id WHERE cat.name = 'cat3' OR c.city = 'city3'""")
    ym = (year(Order.odate), month(Order.odate))
    case("new: name prefix and a date range, counted per year and month",
         lambda: m.where(startswith(Order.customer.name, "B"), Order.odate >= date(2023, 1, 1),
                         Order.odate < date(2024, 1, 1)).select(
             ym[0].alias("y"), ym[1].alias("m"), count(Order).per(*ym).alias("n"),
             sum(Order.total).per(*ym).alias("s")),
         """SELECT year(o.odate) AS y, month(o.odate) AS m, count(*) AS n, sum(o.total) AS s FROM "order" o
            JOIN customer c ON c.cid = o.customer_id WHERE starts_with(c.name, 'B')
            AND o.odate >= DATE '2023-01-01' AND o.odate < DATE '2024-01-01' GROUP BY ALL""")
    case("new: contains on a name, revenue per month",
         lambda: m.where(contains(Line.product.name, "77")).select(
             month(Line.order.odate).alias("m"),
             sum(Line.quantity * Line.price).per(month(Line.order.odate)).alias("revenue")),
         """SELECT month(o.odate) AS m, sum(l.quantity * l.price) AS revenue FROM orderline l
            JOIN product p ON p.pid = l.product_id JOIN "order" o ON o.oid = l.order_id
            WHERE contains(p.name, '77') GROUP BY ALL""")
    case("new: navigation three hops deep",
         lambda: m.where(Line.order.customer.manager.tier == "gold", Line.quantity == 10).select(
             Line.lid, Line.order.customer.manager.name.alias("boss")),
         """SELECT l.lid, mg.name AS boss FROM orderline l JOIN "order" o ON o.oid = l.order_id
            JOIN customer c ON c.cid = o.customer_id JOIN customer mg ON mg.cid = c.manager_id
            WHERE mg.tier = 'gold' AND l.quantity = 10""")
    case("new: the 5 latest sign-ups with ties",
         lambda: m.where(rank(desc(Customer.signup)) <= 5).select(Customer.cid, Customer.signup),
         """SELECT cid, signup FROM customer QUALIFY rank() OVER (ORDER BY signup DESC) <= 5""")
    case("new: the 2 latest sign-ups per city with ties",
         lambda: m.where(rank(desc(Customer.signup)).per(Customer.city) <= 2).select(
             Customer.city, Customer.cid, Customer.signup),
         """SELECT city, cid, signup FROM customer
            QUALIFY rank() OVER (PARTITION BY city ORDER BY signup DESC) <= 2""")
    case("new: exists over a relation with two conditions",
         lambda: m.where(exists(f).where(Customer.friend(f), f.tier == "gold", f.signup >= date(2023, 1, 1)))
         .select(Customer.cid),
         """SELECT c.cid FROM customer c WHERE EXISTS (SELECT 1 FROM rel_customer_friend_customer r
            JOIN customer f ON f.cid = r.target_id WHERE r.source_id = c.cid AND f.tier = 'gold'
            AND f.signup >= DATE '2023-01-01')""")
    case("new: VIPs counted per city (rule-derived)",
         lambda: m.where(Customer.vip == True).select(  # noqa: E712
             Customer.city, count(Customer).per(Customer.city).alias("n")),
         """SELECT c.city, count(*) AS n FROM customer c JOIN (SELECT customer_id FROM "order" GROUP BY customer_id
            HAVING sum(total) > 3000) v ON v.customer_id = c.cid GROUP BY c.city""")
    case("new: an order's total against its city's average",
         lambda: m.where(Order.total > avg(o.total).per(Order.customer.city).where(
             o.customer.city == Order.customer.city), Order.status == "returned").select(Order.oid),
         """WITH oc AS (SELECT o.oid, o.total, o.status, c.city FROM "order" o JOIN customer c ON c.cid = o.customer_id)
            SELECT oid FROM oc JOIN (SELECT city, avg(total) AS a FROM oc GROUP BY city) g USING (city)
            WHERE total > a AND status = 'returned'""")
    case("new: price per unit per product, a ratio of two sums",
         lambda: m.select(Line.product.pid, (sum(Line.quantity * Line.price).per(Line.product)
                                            / sum(Line.quantity).per(Line.product)).alias("unit")),
         """SELECT product_id, sum(quantity * price) / sum(quantity) AS unit FROM orderline GROUP BY product_id""")
    case("new: share of revenue per category",
         lambda: m.select(Line.product.category.name, (
             sum(Line.quantity * Line.price).per(Line.product.category) * 100.0
             / sum(line2.quantity * line2.price)).alias("pct")),
         """SELECT cat.name, sum(l.quantity * l.price) * 100.0 / (SELECT sum(quantity * price) FROM orderline) AS pct
            FROM orderline l JOIN product p ON p.pid = l.product_id JOIN category cat ON cat.catid = p.category_id
            GROUP BY cat.catid, cat.name""")
    case("new: running total of a customer's orders",
         lambda: m.where(Order.customer.city == "city8").select(
             Order.customer.cid, Order.oid, cumsum_asc(Order.total, Order.odate, Order.oid).per(Order.customer)
             .alias("running")),
         """SELECT o.customer_id, o.oid, sum(o.total) OVER (PARTITION BY o.customer_id ORDER BY o.odate, o.oid
            ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS running FROM "order" o
            JOIN customer c ON c.cid = o.customer_id WHERE c.city = 'city8'""")
    case("new: dense rank of products by price per category",
         lambda: m.select(Product.pid, dense_rank(desc(Product.price)).per(Product.category).alias("r")),
         """SELECT pid, dense_rank() OVER (PARTITION BY category_id ORDER BY price DESC) AS r FROM product""")
    case("new: a default inside an aggregate and as a group key",
         lambda: m.select((Customer.tier | "basic").alias("tier"),
                          count(Customer).per(Customer.tier | "basic").alias("n")),
         """SELECT coalesce(tier, 'basic') AS tier, count(*) AS n FROM customer GROUP BY ALL""")
    case("new: a default inside a sum per entity",
         lambda: m.where(Customer.city == "city6").select(
             Customer.cid, (sum(o.total).per(Customer).where(o.customer == Customer) | 0.0).alias("spent")),
         """SELECT c.cid, coalesce(sum(o.total), 0.0) AS spent FROM customer c LEFT JOIN "order" o
            ON o.customer_id = c.cid WHERE c.city = 'city6' GROUP BY c.cid""")
    case("new: union of customers from two relationships",
         lambda: union(m.where(Customer.friend(f), f.cid == 5).select(Customer.cid),
                       m.where(Customer.manager.cid == 5).select(Customer.cid)),
         """SELECT source_id FROM rel_customer_friend_customer WHERE target_id = 5 UNION
            SELECT cid FROM customer WHERE manager_id = 5""")
    a, b = Customer.ref(), Customer.ref()
    case("new: pairs of colleagues through two refs",
         lambda: m.where(a.manager == b.manager, a.city == b.city, a.cid < b.cid).select(a.cid, b.cid),
         """SELECT a.cid, b.cid FROM customer a JOIN customer b ON a.manager_id = b.manager_id AND a.city = b.city
            WHERE a.cid < b.cid""")
    case("new: products ordered more than 2000 times, per category",
         lambda: m.where(count(line).per(Product).where(line.product == Product) > 2000).select(
             Product.category.name, Product.pid),
         """SELECT cat.name, p.pid FROM product p JOIN category cat ON cat.catid = p.category_id
            WHERE p.pid IN (SELECT product_id FROM orderline GROUP BY product_id HAVING count(*) > 2000)""")
    boss = Customer.ref()
    case("new: the chain of gold managers (rules)",
         lambda: m.where(Customer.gold_boss(boss)).select(Customer.cid, boss.cid),
         """WITH RECURSIVE g(cid, boss) AS (SELECT c.cid, b.cid FROM customer c JOIN customer b ON b.cid = c.manager_id
            WHERE b.tier = 'gold' UNION SELECT g.cid, c.cid FROM g JOIN customer b ON b.cid = g.boss
            JOIN customer c ON c.cid = b.manager_id WHERE c.tier = 'gold') SELECT cid, boss FROM g""")
    case("new: customers with many orders (count by a rule)",
         lambda: m.where(Customer.norders >= 9).select(Customer.cid, Customer.norders),
         """SELECT customer_id, count(*) FROM "order" GROUP BY customer_id HAVING count(*) >= 9""")
    case("new: friends reachable from one customer",
         lambda: m.select(m.rpq(7, Customer.friend.plus(), selector="REACHABLE").paths().dst),
         """WITH RECURSIVE r(k) AS (SELECT target_id FROM rel_customer_friend_customer WHERE source_id = 7
            UNION SELECT e.target_id FROM rel_customer_friend_customer e JOIN r ON e.source_id = r.k) SELECT k FROM r""")

    def shortest():
        walk = m.rpq(7, Customer.friend.plus(), end=Customer.ref(), selector="ANY_SHORTEST").paths()
        return m.where(walk.dst == 1234).select(walk.length)

    case("new: shortest friend chain between two customers", shortest,
         """WITH RECURSIVE sp(node, dist) USING KEY (node) AS (
            SELECT target_id, 1 FROM rel_customer_friend_customer WHERE source_id = 7
            UNION SELECT e.target_id, sp.dist + 1 FROM sp JOIN rel_customer_friend_customer e ON e.source_id = sp.node
            WHERE NOT EXISTS (SELECT 1 FROM recurring.sp r WHERE r.node = e.target_id))
            SELECT dist FROM sp WHERE node = 1234""")
    case("new: friends within two hops",
         lambda: m.select(m.rpq(7, Customer.friend.repeat(1, 2), selector="REACHABLE").paths().dst),
         """SELECT target_id FROM rel_customer_friend_customer WHERE source_id = 7 UNION
            SELECT e.target_id FROM rel_customer_friend_customer d JOIN rel_customer_friend_customer e
            ON e.source_id = d.target_id WHERE d.source_id = 7""")
    by_q = m.where(Line.quantity >= Parameter("q")).select(
        Line.product.category.name, count(Line).per(Line.product.category).alias("n"))
    hand_q = """SELECT cat.name, count(*) AS n FROM orderline l JOIN product p ON p.pid = l.product_id
        JOIN category cat ON cat.catid = p.category_id WHERE l.quantity >= $q GROUP BY cat.catid, cat.name"""
    cases["new: a grouped query with a parameter, 10 values"] = (
        lambda: [by_q.to_df(params={"q": q}) for q in range(1, 11)],
        lambda: [raw.execute(hand_q, {"q": q}).df() for q in range(1, 11)])
    cases["new: one lookup asked 100 times"] = (
        lambda: [m.where(Customer.cid == 17).select(Customer.name, Customer.city).to_df() for _ in range(100)],
        lambda: [raw.execute("SELECT name, city FROM customer WHERE cid = 17").df() for _ in range(100)])
    case("new: every order line into a frame",
         lambda: m.select(Line.lid, Line.quantity, Line.price),
         """SELECT lid, quantity, price FROM orderline""")
    cases["new: every order line into a dict"] = (
        lambda: _frame_of_dict(m.select(Line.lid, Line.quantity, Line.price).to_dict()),
        lambda: _frame_of_dict(raw.execute("SELECT lid, quantity, price FROM orderline").df().to_dict("records")))


def _second_week_cases(m, concepts, case):
    """Questions of a new user's second week: a report of several aggregates per group, filters through three links,
    negation of a comparison and of a string test, a rank of an aggregate per group, a date range beside a threshold,
    a pattern match, an embedded query of entities, an optional manager, two anti-joins, several aggregates per
    entity beside it, and OR across two links each tested against a number."""
    from dovra_duckdb import avg, count, desc, max, not_, not_exists, rank, sum
    from dovra_duckdb.std.datetime import date
    from dovra_duckdb.std.strings import ilike, startswith

    Category, Product, Customer, Order, Line = concepts
    f, o = Customer.ref(), Order.ref()
    city = Order.customer.city
    case("week 2: a report of four aggregates per city",
         lambda: m.select(city, count(Order).per(city).alias("n"), sum(Order.total).per(city).alias("s"),
                          avg(Order.total).per(city).alias("a"), max(Order.total).per(city).alias("top")),
         """SELECT c.city, count(*) AS n, sum(o.total) AS s, avg(o.total) AS a, max(o.total) AS top FROM "order" o
            JOIN customer c ON c.cid = o.customer_id GROUP BY c.city""")
    case("week 2: lines filtered through three links",
         lambda: m.where(Line.order.customer.tier == "gold", Line.order.status == "open",
                         Line.product.category.name == "cat3").select(Line.lid, Line.order.customer.name),
         """SELECT l.lid, c.name FROM orderline l JOIN "order" o ON o.oid = l.order_id
            JOIN customer c ON c.cid = o.customer_id JOIN product p ON p.pid = l.product_id
            JOIN category cat ON cat.catid = p.category_id
            WHERE c.tier = 'gold' AND o.status = 'open' AND cat.name = 'cat3'""")
    case("week 2: negated comparison and negated prefix",
         lambda: m.where(not_(Order.status == "shipped"), not_(startswith(Order.customer.name, "A"))).select(
             Order.oid, Order.status),
         """SELECT o.oid, o.status FROM "order" o JOIN customer c ON c.cid = o.customer_id
            WHERE NOT (o.status = 'shipped') AND NOT starts_with(c.name, 'A')""")
    spent = sum(o.total).per(Customer).where(o.customer == Customer)
    case("week 2: the 3 biggest spenders per city",
         lambda: m.where(rank(desc(spent)).per(Customer.city) <= 3).select(Customer.city, Customer.cid,
                                                                           spent.alias("spent")),
         # A customer without orders has no spend, and no value ranks before every value in a descending key.
         """SELECT c.city, c.cid, s.spent FROM customer c LEFT JOIN (SELECT customer_id, sum(total) AS spent
            FROM "order" GROUP BY customer_id) s ON s.customer_id = c.cid
            QUALIFY rank() OVER (PARTITION BY c.city ORDER BY s.spent DESC NULLS FIRST) <= 3""")
    case("week 2: large orders of one quarter with their customer",
         lambda: m.where(Order.odate >= date(2023, 4, 1), Order.odate < date(2023, 7, 1), Order.total > 2000).select(
             Order.oid, Order.odate, Order.customer.name),
         """SELECT o.oid, o.odate, c.name FROM "order" o JOIN customer c ON c.cid = o.customer_id
            WHERE o.odate >= DATE '2023-04-01' AND o.odate < DATE '2023-07-01' AND o.total > 2000""")
    case("week 2: names matching a pattern, gold customers",
         lambda: m.where(ilike(Customer.name, "b%e-1%"), Customer.tier == "gold").select(Customer.cid, Customer.name),
         """SELECT cid, name FROM customer WHERE name ILIKE 'b%e-1%' AND tier = 'gold'""")

    def of_gold_customers():
        gold = m.where(Customer.tier == "gold", Customer.city == "city3").select(Customer.cid.alias("who"))
        return m.where(Order.customer.cid == gold, Order.status == "open").select(Order.oid, Order.total)

    case("week 2: orders of the customers an embedded query names", of_gold_customers,
         """SELECT oid, total FROM "order" WHERE status = 'open' AND customer_id IN (
            SELECT cid FROM customer WHERE tier = 'gold' AND city = 'city3')""")
    boss = Customer.ref().optional()
    case("week 2: customers and their manager, if any",
         lambda: m.where(Customer.city == "city0", Customer.manager == boss).select(Customer.cid, boss.name),
         """SELECT c.cid, mg.name FROM customer c LEFT JOIN customer mg ON mg.cid = c.manager_id
            WHERE c.city = 'city0'""")
    case("week 2: customers with neither a friend nor an order",
         lambda: m.where(not_exists(f).where(Customer.friend(f)), not_exists(o).where(o.customer == Customer)).select(
             Customer.cid),
         """SELECT c.cid FROM customer c WHERE NOT EXISTS (SELECT 1 FROM rel_customer_friend_customer r
            WHERE r.source_id = c.cid) AND NOT EXISTS (SELECT 1 FROM "order" o WHERE o.customer_id = c.cid)""")
    case("week 2: last order date, count and spend per gold customer",
         lambda: m.where(Customer.tier == "gold").select(
             Customer.cid, max(o.odate).per(Customer).where(o.customer == Customer).alias("last"),
             count(o).per(Customer).where(o.customer == Customer).alias("n"), spent.alias("spent")),
         """SELECT c.cid, max(o.odate) AS last, count(o.oid) AS n, sum(o.total) AS spent FROM customer c
            LEFT JOIN "order" o ON o.customer_id = c.cid WHERE c.tier = 'gold' GROUP BY c.cid""")
    case("week 2: lines of a large order or of a dear product",
         lambda: m.where((Line.order.total > 9000) | (Line.product.price > 99.5)).select(Line.lid),
         """SELECT l.lid FROM orderline l JOIN "order" o ON o.oid = l.order_id JOIN product p ON p.pid = l.product_id
            WHERE o.total > 9000 OR p.price > 99.5""")


def _third_week_cases(m, concepts, raw, cases, case):
    """Questions of a new user's third week: a distinct count per entity cut by a threshold, each city's share of its
    status's orders, orders numbered by date per customer, an anti-join through navigations with three conditions,
    spend buckets as a group key, months as a group key, a name filter beside aggregates per entity, the second
    largest per group, customers who bought every product of a set, customers all of whose friends meet a
    condition, and a report with two parameters run with several values."""
    from dovra_duckdb import Parameter, count, desc, distinct, exists, not_exists, rank, row_number, sum
    from dovra_duckdb.std.datetime import date, date_trunc
    from dovra_duckdb.std.strings import contains

    Category, Product, Customer, Order, Line = concepts
    o, line, p = Order.ref(), Line.ref(), Product.ref()
    kinds = count(distinct(line.product)).per(Customer).where(line.order.customer == Customer)
    case("week 3: customers who bought more than 26 distinct products",
         lambda: m.where(kinds > 26).select(Customer.cid, Customer.name, kinds.alias("n")),
         """SELECT c.cid, c.name, count(DISTINCT l.product_id) AS n FROM customer c JOIN "order" o
            ON o.customer_id = c.cid JOIN orderline l ON l.order_id = o.oid GROUP BY c.cid, c.name
            HAVING count(DISTINCT l.product_id) > 26""")
    city = Order.customer.city
    case("week 3: a city's share of the orders of each status",
         lambda: m.select(Order.status, city, (count(Order).per(Order.status, city) * 100.0
                                               / count(o).per(Order.status).where(o.status == Order.status))
                          .alias("pct")),
         """SELECT o.status, c.city, count(*) * 100.0 / (SELECT count(*) FROM "order" x WHERE x.status = o.status)
            AS pct FROM "order" o JOIN customer c ON c.cid = o.customer_id GROUP BY o.status, c.city""")
    case("week 3: a customer's orders numbered by date",
         lambda: m.where(Order.customer.tier == "gold", Order.odate >= date(2024, 1, 1)).select(
             Order.customer.cid, Order.oid, row_number(Order.odate, Order.oid).per(Order.customer).alias("k")),
         """SELECT o.customer_id, o.oid, row_number() OVER (PARTITION BY o.customer_id ORDER BY o.odate, o.oid) AS k
            FROM "order" o JOIN customer c ON c.cid = o.customer_id
            WHERE c.tier = 'gold' AND o.odate >= DATE '2024-01-01'""")
    case("week 3: gold customers who never bought many of a cat3 product",
         lambda: m.where(Customer.tier == "gold", not_exists(line).where(
             line.order.customer == Customer, line.product.category.name == "cat3", line.quantity >= 8)).select(
             Customer.cid),
         """SELECT c.cid FROM customer c WHERE c.tier = 'gold' AND NOT EXISTS (SELECT 1 FROM orderline l
            JOIN "order" o ON o.oid = l.order_id JOIN product p ON p.pid = l.product_id
            JOIN category cat ON cat.catid = p.category_id
            WHERE o.customer_id = c.cid AND cat.name = 'cat3' AND l.quantity >= 8)""")
    spent = sum(o.total).per(Customer).where(o.customer == Customer)
    bucket = m.where(spent > 20000).select("high") | m.where(spent > 8000).select("middle") | "low"
    case("week 3: customers counted per spend bucket",
         lambda: m.select(bucket.alias("bucket"), count(Customer).per(bucket).alias("n")),
         """SELECT CASE WHEN s > 20000 THEN 'high' WHEN s > 8000 THEN 'middle' ELSE 'low' END AS bucket,
            count(*) AS n FROM (SELECT c.cid, sum(o.total) AS s FROM customer c LEFT JOIN "order" o
            ON o.customer_id = c.cid GROUP BY c.cid) GROUP BY bucket""")
    months = date_trunc("month", Order.odate)
    case("week 3: revenue of shipped orders per month",
         lambda: m.where(Order.status == "shipped").select(
             months.alias("month"), sum(Order.total).per(months).alias("revenue"),
             count(Order).per(months).alias("n")),
         """SELECT date_trunc('month', odate) AS month, sum(total) AS revenue, count(*) AS n FROM "order"
            WHERE status = 'shipped' GROUP BY month""")
    revenue = sum(line.quantity * line.price).per(Product).where(line.product == Product)
    case("week 3: products named with 12, their revenue and line count",
         lambda: m.where(contains(Product.name, "12")).select(
             Product.pid, Product.name, revenue.alias("revenue"),
             count(line).per(Product).where(line.product == Product).alias("lines")),
         """SELECT p.pid, p.name, sum(l.quantity * l.price) AS revenue, count(*) AS lines FROM product p
            JOIN orderline l ON l.product_id = p.pid WHERE contains(p.name, '12') GROUP BY p.pid, p.name""")
    case("week 3: the second largest order per city",
         lambda: m.where(rank(desc(Order.total)).per(Order.customer.city) == 2).select(
             Order.customer.city, Order.oid, Order.total),
         """SELECT c.city, o.oid, o.total FROM "order" o JOIN customer c ON c.cid = o.customer_id
            QUALIFY rank() OVER (PARTITION BY c.city ORDER BY o.total DESC) = 2""")
    case("week 3: customers who bought each of the first cat3 products",
         lambda: m.where(not_exists(p).where(p.category.name == "cat3", p.pid < 30, not_exists(line).where(
             line.product == p, line.order.customer == Customer))).select(Customer.cid),
         """SELECT o.customer_id FROM orderline l JOIN "order" o ON o.oid = l.order_id
            JOIN product p ON p.pid = l.product_id JOIN category cat ON cat.catid = p.category_id
            WHERE cat.name = 'cat3' AND p.pid < 30 GROUP BY o.customer_id
            HAVING count(DISTINCT p.pid) = (SELECT count(*) FROM product p JOIN category cat
            ON cat.catid = p.category_id WHERE cat.name = 'cat3' AND p.pid < 30)""")
    report = m.where(Order.customer.city == Parameter("city"), Order.odate >= Parameter("since")).select(
        Order.customer.cid, count(Order).per(Order.customer).alias("n"), sum(Order.total).per(Order.customer)
        .alias("spent"))
    hand = """SELECT o.customer_id, count(*) AS n, sum(o.total) AS spent FROM "order" o
        JOIN customer c ON c.cid = o.customer_id WHERE c.city = $city AND o.odate >= $since GROUP BY o.customer_id"""
    runs = [{"city": f"city{i}", "since": datetime.date(2023, 1 + i % 12, 1)} for i in range(20)]
    cases["week 3: a report with two parameters, 20 values"] = (
        lambda: [report.to_df(params=r) for r in runs],
        lambda: [raw.execute(hand, r).df() for r in runs])
    f = Customer.ref()
    case("week 3: customers whose friends all signed up before 2022",
         lambda: m.where(exists(f).where(Customer.friend(f)),
                         not_exists(f).where(Customer.friend(f), f.signup >= date(2022, 1, 1))).select(Customer.cid),
         """SELECT c.cid FROM customer c WHERE EXISTS (SELECT 1 FROM rel_customer_friend_customer r
            WHERE r.source_id = c.cid) AND NOT EXISTS (SELECT 1 FROM rel_customer_friend_customer r
            JOIN customer f ON f.cid = r.target_id WHERE r.source_id = c.cid AND f.signup >= DATE '2022-01-01')""")


def _fourth_week_cases(m, concepts, case):
    """Questions of a new user's fourth week: each order's share of its customer's spend (a sum over the window),
    the previous order of each customer (lag), customers with no order in the last 90 days, the best-selling
    products per category with ties, the median order per city, distinct products per city two navigations away,
    an optional manager with defaults, an OR of conditions across navigations, a union of two query shapes, a string
    function in a group key, and the smallest orders per city."""
    from dovra_duckdb import bottom, count, desc, distinct, lag, median, not_exists, rank, sum, sum_over, union
    from dovra_duckdb.std.strings import left, upper

    Category, Product, Customer, Order, Line = concepts
    o, line = Order.ref(), Line.ref()
    case("week 4: each order's share of its customer's spend",
         lambda: m.where(Order.customer.city == "city5").select(
             Order.oid, (Order.total * 100.0 / sum_over(Order.total).per(Order.customer)).alias("pct")),
         """SELECT o.oid, o.total * 100.0 / sum(o.total) OVER (PARTITION BY o.customer_id) AS pct FROM "order" o
            JOIN customer c ON c.cid = o.customer_id WHERE c.city = 'city5'""")
    case("week 4: the previous order date of each customer's orders",
         lambda: m.where(Order.customer.tier == "gold", Order.customer.city == "city2").select(
             Order.oid, lag(Order.odate, Order.odate, Order.oid).per(Order.customer).alias("previous")),
         """SELECT o.oid, lag(o.odate) OVER (PARTITION BY o.customer_id ORDER BY o.odate, o.oid) AS previous
            FROM "order" o JOIN customer c ON c.cid = o.customer_id WHERE c.tier = 'gold' AND c.city = 'city2'""")
    case("week 4: customers with no order in the last 90 days",
         lambda: m.where(not_exists(o).where(o.customer == Customer, o.odate > datetime.date(2024, 9, 27) - datetime.timedelta(days=90))).select(
             Customer.cid, Customer.name),
         """SELECT c.cid, c.name FROM customer c WHERE NOT EXISTS (SELECT 1 FROM "order" o
            WHERE o.customer_id = c.cid AND o.odate > DATE '2024-09-27' - INTERVAL 90 DAY)""")
    revenue = sum(line.quantity * line.price).per(Product).where(line.product == Product)
    case("week 4: the best-selling products per category, ties kept",
         lambda: m.where(rank(desc(revenue)).per(Product.category) == 1).select(
             Product.category.name, Product.pid, revenue.alias("revenue")),
         """SELECT cat.name, p.pid, r.revenue FROM product p JOIN category cat ON cat.catid = p.category_id
            LEFT JOIN (SELECT product_id, sum(quantity * price) AS revenue FROM orderline GROUP BY product_id) r
            ON r.product_id = p.pid
            QUALIFY rank() OVER (PARTITION BY p.category_id ORDER BY r.revenue DESC NULLS FIRST) = 1""")
    city = Order.customer.city
    case("week 4: the median order per city",
         lambda: m.select(city, median(Order.total).per(city).alias("median")),
         """SELECT c.city, median(o.total) AS median FROM "order" o JOIN customer c ON c.cid = o.customer_id
            GROUP BY c.city""")
    case("week 4: distinct products bought per city",
         lambda: m.select(Line.order.customer.city,
                          count(distinct(Line.product)).per(Line.order.customer.city).alias("n")),
         """SELECT c.city, count(DISTINCT l.product_id) AS n FROM orderline l JOIN "order" o ON o.oid = l.order_id
            JOIN customer c ON c.cid = o.customer_id GROUP BY c.city""")
    boss = Customer.ref().optional()
    case("week 4: open orders with the manager's name and tier, if any",
         lambda: m.where(Order.status == "open", Order.customer.city == "city0",
                         Order.customer.manager == boss).select(
             Order.oid, (boss.name | "nobody").alias("manager"), (boss.tier | "basic").alias("tier")),
         """SELECT o.oid, coalesce(mg.name, 'nobody') AS manager, coalesce(mg.tier, 'basic') AS tier FROM "order" o
            JOIN customer c ON c.cid = o.customer_id LEFT JOIN customer mg ON mg.cid = c.manager_id
            WHERE o.status = 'open' AND c.city = 'city0'""")
    case("week 4: lines of a gold customer's returned order or of ten of a cat3 product",
         lambda: m.where(((Line.order.customer.tier == "gold") & (Line.order.status == "returned"))
                         | ((Line.product.category.name == "cat3") & (Line.quantity == 10))).select(Line.lid),
         """SELECT l.lid FROM orderline l JOIN "order" o ON o.oid = l.order_id JOIN customer c ON c.cid = o.customer_id
            JOIN product p ON p.pid = l.product_id JOIN category cat ON cat.catid = p.category_id
            WHERE (c.tier = 'gold' AND o.status = 'returned') OR (cat.name = 'cat3' AND l.quantity = 10)""")
    case("week 4: a union of customers by their orders and by their city",
         lambda: union(m.where(Order.status == "returned", Order.total > 5000).select(
             Order.customer.cid.alias("cid"), Order.customer.name.alias("name")),
             m.where(Customer.city == "city7", Customer.tier == "silver").select(Customer.cid, Customer.name)),
         """SELECT c.cid, c.name FROM "order" o JOIN customer c ON c.cid = o.customer_id
            WHERE o.status = 'returned' AND o.total > 5000
            UNION SELECT cid, name FROM customer WHERE city = 'city7' AND tier = 'silver'""")
    prefix = upper(left(Customer.name, 2))
    case("week 4: customers counted per name prefix and tier",
         lambda: m.select(prefix.alias("prefix"), (Customer.tier | "basic").alias("tier"),
                          count(Customer).per(prefix, Customer.tier | "basic").alias("n")),
         """SELECT upper(left(name, 2)) AS prefix, coalesce(tier, 'basic') AS tier, count(*) AS n FROM customer
            GROUP BY ALL""")
    case("week 4: the 3 smallest open orders per city",
         lambda: m.where(Order.status == "open", bottom(3, Order.total).per(Order.customer.city)).select(
             Order.customer.city, Order.oid, Order.total),
         """SELECT c.city, o.oid, o.total FROM "order" o JOIN customer c ON c.cid = o.customer_id
            WHERE o.status = 'open' QUALIFY row_number() OVER (PARTITION BY c.city ORDER BY o.total) <= 3""")


def _frame_of_dict(d):
    import pandas
    return pandas.DataFrame(d)


def _median_orders_per_city(raw):
    """A threshold that keeps about half the cities: the median count of orders per city."""
    return int(raw.execute("""SELECT median(n) FROM (SELECT count(*) AS n FROM "order" o
        JOIN customer c ON c.cid = o.customer_id GROUP BY c.city)""").fetchone()[0])


def _canon(value):
    if value is None:
        return (0, "")
    if isinstance(value, float):
        return (0, "") if math.isnan(value) else (1, value)
    if isinstance(value, (datetime.date, datetime.datetime)):
        return (2, value.isoformat())
    if hasattr(value, "item"):
        return _canon(value.item())
    if hasattr(value, "isoformat"):
        return (2, value.isoformat()[:10])
    return (3, value) if isinstance(value, (int, bool)) else (4, str(value))


def _sort_key(row):
    # Sums come back in the order DuckDB's threads added them: rows are sorted by their floats rounded, then
    # compared within a relative tolerance.
    return repr(tuple((kind, round(v, 3)) if isinstance(v, float) else (kind, v) for kind, v in row[1:]) + row[:1])


def _rows(frames):
    frames = frames if isinstance(frames, list) else [frames]
    rows = []
    for i, frame in enumerate(frames):
        frame = frame.astype(object).where(frame.notna(), None)
        rows.extend((i,) + tuple(_canon(v) for v in row) for row in frame.itertuples(index=False, name=None))
    return sorted(rows, key=_sort_key)


def _same(got, expected):
    def close(a, b):
        if isinstance(a[1], float) and isinstance(b[1], float):
            return math.isclose(a[1], b[1], rel_tol=1e-9, abs_tol=1e-9)
        return a == b
    return len(got) == len(expected) and all(
        len(g) == len(e) and g[0] == e[0] and all(close(a, b) for a, b in zip(g[1:], e[1:]))
        for g, e in zip(got, expected))


def _time(fn, before=None):
    if before is not None:
        before()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def _write_one_row(raw, table):
    """One row written into ``table`` on the raw connection, as a user's program writes between two questions: a new
    customer under manager 3, or a new order of customer 3 (its total 0)."""
    if table == "customer":
        raw.execute("""INSERT INTO customer (cid, name, city, signup, tier, manager_id)
            SELECT max(cid) + 1, 'newcomer', 'city1', DATE '2024-01-01', NULL, 3 FROM customer""")
    else:
        raw.execute("INSERT INTO \"order\" (oid, customer_id, odate, status, total) "
                    "SELECT max(oid) + 1, 3, DATE '2024-01-01', 'open', 0 FROM \"order\"")


def _drop_compiled(m, invalidate_sync_epoch):
    """The cold road: the model registers its catalog again, and no compiled plan of it is left."""
    invalidate_sync_epoch()
    cache = getattr(m, "_plan_cache", None)
    if cache is not None:
        cache.clear()


def run_size(rows, only=None):
    from dovra_duckdb.compiler.catalog_sync import invalidate_sync_epoch

    m, concepts = _model(rows)
    raw = m.con.__dict__.get("_con", m.con)
    for name, (ours, theirs) in _cases(m, concepts).items():
        if only and not any(word in name for word in only):
            continue
        expected = _rows(theirs())
        try:
            got = _rows(ours())
        except Exception as error:  # noqa: BLE001 -- a shape the road refuses is reported, and the others still run
            print(f"{rows:>9} rows  {name:<48} FAILS: {str(error).splitlines()[0][:120]}")
            continue
        if not _same(got, expected):
            print(f"{rows:>9} rows  {name:<48} WRONG: {len(got)} rows, hand-written SQL {len(expected)} rows")
            continue
        for _ in range(2):
            ours()
            theirs()
        cold, hit, base, anew, written = [], [], [], [], []
        for _ in range(REPEAT):
            cold.append(_time(ours, before=lambda: _drop_compiled(m, invalidate_sync_epoch)))
            base.append(_time(theirs))
            hit.append(_time(ours))
            base.append(_time(theirs))
            if name in RULE_READS:
                # The first read after the rules' inputs changed: it evaluates the rules it reads.
                anew.append(_time(ours, before=lambda: m.changes.data_dirty("the bench writes")))
                written.append(_time(ours, before=lambda: _write_one_row(raw, RULE_READS[name])))
        b = statistics.median(base)
        for label, samples in (("cached", hit), ("cold", cold), ("rules", anew), ("write", written)):
            if not samples:
                continue
            ours_median = statistics.median(samples)
            print(f"{rows:>9} rows  {name:<48} {label:<6} ours {ours_median * 1000:9.2f} ms   "
                  f"hand-written SQL {b * 1000:9.2f} ms   ratio {ours_median / b:6.2f}", flush=True)


def main():
    args = sys.argv[1:]
    only = [a[len("--only="):] for a in args if a.startswith("--only=")]
    sizes = [int(a) for a in args if not a.startswith("--")] or SIZES
    for rows in sizes:
        run_size(rows, only)


if __name__ == "__main__":
    main()
