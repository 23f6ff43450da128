"""The 22 TPC-H queries written in Dovra over the model of schema.py.

Each function takes the model and its concepts and returns the query. LIKE patterns use the standard library's
`like`, so every query is written as the official text states it.
"""
from datetime import date

from dovra_duckdb import avg, asc, count, desc, distinct, exists, max, min, not_, not_exists, order_by, sum, top, union
from dovra_duckdb.expression import FunctionCallExpression
from dovra_duckdb.std.strings import like


def fn(name, *args):
    """A DuckDB function by name."""
    return FunctionCallExpression(name, list(args))


def year(value):
    return fn("year", value)


def revenue_of(line):
    return line.l_extendedprice * (1 - line.l_discount)


# Queries written with a rewrite in place of a construct Dovra lacks, by number (none today).
REWRITTEN = {}


def q1(m, T):
    line = T.LineItem.ref("l")
    keys = (line.l_returnflag, line.l_linestatus)

    def per(agg):
        return agg.per(*keys)

    return m.where(line.l_shipdate <= date(1998, 9, 2), order_by(*keys)).select(
        *keys,
        per(sum(line.l_quantity)).alias("sum_qty"),
        per(sum(line.l_extendedprice)).alias("sum_base_price"),
        per(sum(revenue_of(line))).alias("sum_disc_price"),
        per(sum(revenue_of(line) * (1 + line.l_tax))).alias("sum_charge"),
        per(avg(line.l_quantity)).alias("avg_qty"),
        per(avg(line.l_extendedprice)).alias("avg_price"),
        per(avg(line.l_discount)).alias("avg_disc"),
        per(count(line)).alias("count_order"))


def q2(m, T):
    p, s, ps, n, r = T.Part.ref("p"), T.Supplier.ref("s"), T.PartSupp.ref("ps"), T.Nation.ref("n"), T.Region.ref("r")
    ps2, s2, n2, r2 = T.PartSupp.ref("ps2"), T.Supplier.ref("s2"), T.Nation.ref("n2"), T.Region.ref("r2")
    cheapest = min(ps2.ps_supplycost).per(p).where(ps2.part == p, ps2.supplier == s2, s2.nation == n2,
                                                   n2.region == r2, r2.r_name == "EUROPE")
    return m.where(ps.part == p, ps.supplier == s, p.p_size == 15, like(p.p_type, "%BRASS"), s.nation == n,
                   n.region == r, r.r_name == "EUROPE", ps.ps_supplycost == cheapest,
                   top(100, desc(s.s_acctbal), asc(n.n_name), asc(s.s_name), asc(p.p_partkey))).select(
        s.s_acctbal, s.s_name, n.n_name, p.p_partkey, p.p_mfgr, s.s_address, s.s_phone, s.s_comment)


def q3(m, T):
    c, o, line = T.Customer.ref("c"), T.Orders.ref("o"), T.LineItem.ref("l")
    revenue = sum(revenue_of(line)).per(line.l_orderkey, o.o_orderdate, o.o_shippriority)
    return m.where(c.c_mktsegment == "BUILDING", o.customer == c, line.order == o, o.o_orderdate < date(1995, 3, 15),
                   line.l_shipdate > date(1995, 3, 15), top(10, desc(revenue), asc(o.o_orderdate))).select(
        line.l_orderkey, revenue.alias("revenue"), o.o_orderdate, o.o_shippriority)


def q4(m, T):
    o, line = T.Orders.ref("o"), T.LineItem.ref("l")
    return m.where(o.o_orderdate >= date(1993, 7, 1), o.o_orderdate < date(1993, 10, 1),
                   exists(line).where(line.order == o, line.l_commitdate < line.l_receiptdate),
                   order_by(o.o_orderpriority)).select(
        o.o_orderpriority, count(o).per(o.o_orderpriority).alias("order_count"))


def q5(m, T):
    c, o, line, s = T.Customer.ref("c"), T.Orders.ref("o"), T.LineItem.ref("l"), T.Supplier.ref("s")
    n, r = T.Nation.ref("n"), T.Region.ref("r")
    revenue = sum(revenue_of(line)).per(n.n_name)
    return m.where(o.customer == c, line.order == o, line.supplier == s, c.nation == n, s.nation == n,
                   n.region == r, r.r_name == "ASIA", o.o_orderdate >= date(1994, 1, 1),
                   o.o_orderdate < date(1995, 1, 1), order_by(desc(revenue))).select(
        n.n_name, revenue.alias("revenue"))


def q6(m, T):
    line = T.LineItem.ref("l")
    return m.where(line.l_shipdate >= date(1994, 1, 1), line.l_shipdate < date(1995, 1, 1),
                   line.l_discount >= 0.05, line.l_discount <= 0.07, line.l_quantity < 24).select(
        sum(line.l_extendedprice * line.l_discount).alias("revenue"))


def q7(m, T):
    s, line, o, c = T.Supplier.ref("s"), T.LineItem.ref("l"), T.Orders.ref("o"), T.Customer.ref("c")
    n1, n2 = T.Nation.ref("n1"), T.Nation.ref("n2")
    keys = (n1.n_name, n2.n_name, year(line.l_shipdate))
    return m.where(line.supplier == s, line.order == o, o.customer == c, s.nation == n1, c.nation == n2,
                   ((n1.n_name == "FRANCE") & (n2.n_name == "GERMANY"))
                   | ((n1.n_name == "GERMANY") & (n2.n_name == "FRANCE")),
                   line.l_shipdate >= date(1995, 1, 1), line.l_shipdate <= date(1996, 12, 31),
                   order_by(*keys)).select(
        n1.n_name.alias("supp_nation"), n2.n_name.alias("cust_nation"), keys[2].alias("l_year"),
        sum(revenue_of(line)).per(*keys).alias("revenue"))


def q8(m, T):
    p, s, line, o, c = T.Part.ref("p"), T.Supplier.ref("s"), T.LineItem.ref("l"), T.Orders.ref("o"), \
        T.Customer.ref("c")
    n1, n2, r = T.Nation.ref("n1"), T.Nation.ref("n2"), T.Region.ref("r")
    o_year = year(o.o_orderdate)
    volume = revenue_of(line)
    share = (sum(volume).per(o_year).where(n2.n_name == "BRAZIL") | 0) / sum(volume).per(o_year)
    return m.where(line.part == p, line.supplier == s, line.order == o, o.customer == c, c.nation == n1,
                   n1.region == r, r.r_name == "AMERICA", s.nation == n2, o.o_orderdate >= date(1995, 1, 1),
                   o.o_orderdate <= date(1996, 12, 31), p.p_type == "ECONOMY ANODIZED STEEL",
                   order_by(o_year)).select(o_year.alias("o_year"), share.alias("mkt_share"))


def q9(m, T):
    p, s, line, ps, o, n = T.Part.ref("p"), T.Supplier.ref("s"), T.LineItem.ref("l"), T.PartSupp.ref("ps"), \
        T.Orders.ref("o"), T.Nation.ref("n")
    o_year = year(o.o_orderdate)
    amount = revenue_of(line) - ps.ps_supplycost * line.l_quantity
    return m.where(line.supplier == s, ps.supplier == s, ps.part == p, line.part == p, line.order == o,
                   s.nation == n, like(p.p_name, "%green%"), order_by(n.n_name, desc(o_year))).select(
        n.n_name.alias("nation"), o_year.alias("o_year"), sum(amount).per(n.n_name, o_year).alias("sum_profit"))


def q10(m, T):
    c, o, line, n = T.Customer.ref("c"), T.Orders.ref("o"), T.LineItem.ref("l"), T.Nation.ref("n")
    keys = (c.c_custkey, c.c_name, c.c_acctbal, c.c_phone, n.n_name, c.c_address, c.c_comment)
    revenue = sum(revenue_of(line)).per(*keys)
    return m.where(o.customer == c, line.order == o, o.o_orderdate >= date(1993, 10, 1),
                   o.o_orderdate < date(1994, 1, 1), line.l_returnflag == "R", c.nation == n,
                   top(20, desc(revenue))).select(
        c.c_custkey, c.c_name, revenue.alias("revenue"), c.c_acctbal, n.n_name, c.c_address, c.c_phone,
        c.c_comment)


def q11(m, T, scale_factor):
    ps, s, n = T.PartSupp.ref("ps"), T.Supplier.ref("s"), T.Nation.ref("n")
    ps2, s2, n2 = T.PartSupp.ref("ps2"), T.Supplier.ref("s2"), T.Nation.ref("n2")
    value = sum(ps.ps_supplycost * ps.ps_availqty).per(ps.ps_partkey)
    total = sum(ps2.ps_supplycost * ps2.ps_availqty).where(ps2.supplier == s2, s2.nation == n2,
                                                          n2.n_name == "GERMANY")
    return m.where(ps.supplier == s, s.nation == n, n.n_name == "GERMANY", value > total * (0.0001 / scale_factor),
                   order_by(desc(value))).select(ps.ps_partkey, value.alias("value"))


def q12(m, T):
    o, line = T.Orders.ref("o"), T.LineItem.ref("l")
    high = o.o_orderpriority.isin(["1-URGENT", "2-HIGH"])
    low = o.o_orderpriority.not_in(["1-URGENT", "2-HIGH"])
    return m.where(line.order == o, line.l_shipmode.isin(["MAIL", "SHIP"]), line.l_commitdate < line.l_receiptdate,
                   line.l_shipdate < line.l_commitdate, line.l_receiptdate >= date(1994, 1, 1),
                   line.l_receiptdate < date(1995, 1, 1), order_by(line.l_shipmode)).select(
        line.l_shipmode,
        (count(line).per(line.l_shipmode).where(high) | 0).alias("high_line_count"),
        (count(line).per(line.l_shipmode).where(low) | 0).alias("low_line_count"))


def q13(m, T):
    c, o = T.Customer.ref("c"), T.Orders.ref("o")
    per_customer = m.select(c.c_custkey, (count(o).per(c).where(
        o.customer == c, not_(like(o.o_comment, "%special%requests%"))) | 0).alias("c_count"))
    per_customer = union(per_customer)
    c_count = per_customer[1]
    custdist = count(per_customer[0]).per(c_count)
    return m.where(order_by(desc(custdist), desc(c_count))).select(c_count.alias("c_count"),
                                                                 custdist.alias("custdist"))


def q14(m, T):
    line, p = T.LineItem.ref("l"), T.Part.ref("p")
    promo = sum(revenue_of(line)).where(like(p.p_type, "PROMO%")) | 0
    return m.where(line.part == p, line.l_shipdate >= date(1995, 9, 1), line.l_shipdate < date(1995, 10, 1)).select(
        (100.00 * promo / sum(revenue_of(line))).alias("promo_revenue"))


def q15(m, T):
    s, line = T.Supplier.ref("s"), T.LineItem.ref("l")
    line2 = T.LineItem.ref("l2")
    shipped = (line.l_shipdate >= date(1996, 1, 1), line.l_shipdate < date(1996, 4, 1))
    revenue = union(m.where(*shipped).select(line.l_suppkey.alias("supplier_no"),
                                             sum(revenue_of(line)).per(line.l_suppkey).alias("total_revenue")))
    top_revenue = union(m.where(line2.l_shipdate >= date(1996, 1, 1), line2.l_shipdate < date(1996, 4, 1)).select(
        sum(revenue_of(line2)).per(line2.l_suppkey).alias("total")))
    return m.where(s.s_suppkey == revenue[0], revenue[1] == max(top_revenue[0]), order_by(s.s_suppkey)).select(
        s.s_suppkey, s.s_name, s.s_address, s.s_phone, revenue[1].alias("total_revenue"))


def q16(m, T):
    ps, p, s = T.PartSupp.ref("ps"), T.Part.ref("p"), T.Supplier.ref("s")
    keys = (p.p_brand, p.p_type, p.p_size)
    supplier_cnt = count(distinct(ps.ps_suppkey)).per(*keys)
    return m.where(ps.part == p, p.p_brand != "Brand#45", not_(like(p.p_type, "MEDIUM POLISHED%")),
                   p.p_size.isin([49, 14, 23, 45, 19, 3, 36, 9]),
                   not_exists(s).where(s.s_suppkey == ps.ps_suppkey,
                                       like(s.s_comment, "%Customer%Complaints%")),
                   order_by(desc(supplier_cnt), *keys)).select(*keys, supplier_cnt.alias("supplier_cnt"))


def q17(m, T):
    line, p, line2 = T.LineItem.ref("l"), T.Part.ref("p"), T.LineItem.ref("l2")
    return m.where(line.part == p, p.p_brand == "Brand#23", p.p_container == "MED BOX",
                   line.l_quantity < 0.2 * avg(line2.l_quantity).per(p).where(line2.part == p)).select(
        (sum(line.l_extendedprice) / 7.0).alias("avg_yearly"))


def q18(m, T):
    c, o, line, line2 = T.Customer.ref("c"), T.Orders.ref("o"), T.LineItem.ref("l"), T.LineItem.ref("l2")
    keys = (c.c_name, c.c_custkey, o.o_orderkey, o.o_orderdate, o.o_totalprice)
    return m.where(sum(line2.l_quantity).per(o).where(line2.order == o) > 300, o.customer == c, line.order == o,
                   top(100, desc(o.o_totalprice), asc(o.o_orderdate))).select(
        *keys, sum(line.l_quantity).per(*keys).alias("sum_qty"))


def q19(m, T):
    line, p = T.LineItem.ref("l"), T.Part.ref("p")

    def arm(brand, containers, low, size):
        return ((p.p_brand == brand) & p.p_container.isin(containers) & (line.l_quantity >= low)
                & (line.l_quantity <= low + 10) & (p.p_size >= 1) & (p.p_size <= size))

    return m.where(line.part == p, line.l_shipmode.isin(["AIR", "AIR REG"]),
                   line.l_shipinstruct == "DELIVER IN PERSON",
                   arm("Brand#12", ["SM CASE", "SM BOX", "SM PACK", "SM PKG"], 1, 5)
                   | arm("Brand#23", ["MED BAG", "MED BOX", "MED PKG", "MED PACK"], 10, 10)
                   | arm("Brand#34", ["LG CASE", "LG BOX", "LG PACK", "LG PKG"], 20, 15)).select(
        sum(revenue_of(line)).alias("revenue"))


def q20(m, T):
    s, n, ps, p, line = T.Supplier.ref("s"), T.Nation.ref("n"), T.PartSupp.ref("ps"), T.Part.ref("p"), \
        T.LineItem.ref("l")
    shipped = sum(line.l_quantity).per(ps).where(line.l_partkey == ps.ps_partkey, line.l_suppkey == ps.ps_suppkey,
                                                 line.l_shipdate >= date(1994, 1, 1),
                                                 line.l_shipdate < date(1995, 1, 1))
    return m.where(exists(ps).where(ps.supplier == s, ps.part == p, like(p.p_name, "forest%"),
                                    ps.ps_availqty > 0.5 * shipped),
                   s.nation == n, n.n_name == "CANADA", order_by(s.s_name)).select(s.s_name, s.s_address)


def q21(m, T):
    s, l1, o, n = T.Supplier.ref("s"), T.LineItem.ref("l1"), T.Orders.ref("o"), T.Nation.ref("n")
    l2, l3 = T.LineItem.ref("l2"), T.LineItem.ref("l3")
    numwait = count(l1).per(s.s_name)
    return m.where(l1.supplier == s, l1.order == o, o.o_orderstatus == "F", l1.l_receiptdate > l1.l_commitdate,
                   exists(l2).where(l2.l_orderkey == l1.l_orderkey, l2.l_suppkey != l1.l_suppkey),
                   not_exists(l3).where(l3.l_orderkey == l1.l_orderkey, l3.l_suppkey != l1.l_suppkey,
                                        l3.l_receiptdate > l3.l_commitdate),
                   s.nation == n, n.n_name == "SAUDI ARABIA", top(100, desc(numwait), asc(s.s_name))).select(
        s.s_name, numwait.alias("numwait"))


def q22(m, T):
    c, c2, o = T.Customer.ref("c"), T.Customer.ref("c2"), T.Orders.ref("o")
    codes = ["13", "31", "23", "29", "30", "18", "17"]
    code = fn("substring", c.c_phone, 1, 2)
    average = avg(c2.c_acctbal).where(c2.c_acctbal > 0.00, fn("substring", c2.c_phone, 1, 2).isin(codes))
    return m.where(code.isin(codes), c.c_acctbal > average, not_exists(o).where(o.customer == c),
                   order_by(code)).select(code.alias("cntrycode"), count(c).per(code).alias("numcust"),
                                          sum(c.c_acctbal).per(code).alias("totacctbal"))


def build(number, m, T, scale_factor):
    """Query `number` over the model."""
    make = globals()["q" + str(number)]
    return make(m, T, scale_factor) if number == 11 else make(m, T)
