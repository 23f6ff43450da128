"""The 22 TPC-H queries written the way a user new to Dovra writes them, over the model of schema.py.

queries.py states each query as close to the official text as Dovra allows. Here the same questions are asked
in the shapes users reach for: navigation through relationships (`line.order.customer`) in place of one
reference per table, key columns compared with concepts, aggregates computed once in an embedded query
(`union(m.select(...))`) and joined on its columns, `distinct` in place of a semi-join, case chains as sort keys.
Each must give the official answer; the bench compares its speed with the official text as for queries.py.
"""
from datetime import date

from dovra_duckdb import avg, asc, count, desc, distinct, exists, max, min, not_, not_exists, order_by, sum, top, union
from dovra_duckdb.std.strings import like

from queries import fn, revenue_of, year

CODES = ["13", "31", "23", "29", "30", "18", "17"]


def q1(m, T):
    line = T.LineItem.ref("l")
    keys = (line.l_returnflag, line.l_linestatus)
    return m.where(line.l_shipdate <= date(1998, 9, 2), order_by(*keys)).select(
        *keys,
        sum(line.l_quantity).per(*keys).alias("sum_qty"),
        sum(line.l_extendedprice).per(*keys).alias("sum_base_price"),
        sum(line.l_extendedprice * (1 - line.l_discount)).per(*keys).alias("sum_disc_price"),
        sum(line.l_extendedprice * (1 - line.l_discount) * (1 + line.l_tax)).per(*keys).alias("sum_charge"),
        avg(line.l_quantity).per(*keys).alias("avg_qty"),
        avg(line.l_extendedprice).per(*keys).alias("avg_price"),
        avg(line.l_discount).per(*keys).alias("avg_disc"),
        count(line).per(*keys).alias("count_order"))


def q2(m, T):
    ps, ps2 = T.PartSupp.ref("ps"), T.PartSupp.ref("ps2")
    europe = ps2.supplier.nation.region.r_name == "EUROPE"
    cheapest = union(m.where(europe).select(ps2.ps_partkey, min(ps2.ps_supplycost).per(ps2.ps_partkey)))
    p, s = ps.part, ps.supplier
    return m.where(p.p_size == 15, like(p.p_type, "%BRASS"), s.nation.region.r_name == "EUROPE",
                   cheapest[0] == ps.ps_partkey, ps.ps_supplycost == cheapest[1],
                   top(100, desc(s.s_acctbal), asc(s.nation.n_name), asc(s.s_name), asc(p.p_partkey))).select(
        s.s_acctbal, s.s_name, s.nation.n_name, p.p_partkey, p.p_mfgr, s.s_address, s.s_phone, s.s_comment)


def q3(m, T):
    line = T.LineItem.ref("l")
    o = line.order
    revenue = sum(revenue_of(line)).per(line.l_orderkey, o.o_orderdate, o.o_shippriority)
    return m.where(o.customer.c_mktsegment == "BUILDING", o.o_orderdate < date(1995, 3, 15),
                   line.l_shipdate > date(1995, 3, 15), top(10, desc(revenue), asc(o.o_orderdate))).select(
        line.l_orderkey, revenue.alias("revenue"), o.o_orderdate, o.o_shippriority)


def q4(m, T):
    o, line = T.Orders.ref("o"), T.LineItem.ref("l")
    return m.where(o.o_orderdate >= date(1993, 7, 1), o.o_orderdate < date(1993, 10, 1),
                   exists(line).where(line.l_orderkey == o, line.l_commitdate < line.l_receiptdate),
                   order_by(o.o_orderpriority)).select(
        o.o_orderpriority, count(o).per(o.o_orderpriority).alias("order_count"))


def q5(m, T):
    line = T.LineItem.ref("l")
    c, s = line.order.customer, line.supplier
    revenue = sum(revenue_of(line)).per(s.nation.n_name)
    return m.where(c.nation == s.nation, s.nation.region.r_name == "ASIA",
                   line.order.o_orderdate >= date(1994, 1, 1), line.order.o_orderdate < date(1995, 1, 1),
                   order_by(desc(revenue))).select(s.nation.n_name, revenue.alias("revenue"))


def q6(m, T):
    line = T.LineItem.ref("l")
    return m.where(line.l_shipdate >= date(1994, 1, 1), line.l_shipdate < date(1995, 1, 1),
                   line.l_discount >= 0.05, line.l_discount <= 0.07, line.l_quantity < 24).select(
        sum(line.l_extendedprice * line.l_discount).alias("revenue"))


def q7(m, T):
    line = T.LineItem.ref("l")
    supp_nation, cust_nation = line.supplier.nation.n_name, line.order.customer.nation.n_name
    keys = (supp_nation, cust_nation, year(line.l_shipdate))
    return m.where(((supp_nation == "FRANCE") & (cust_nation == "GERMANY"))
                   | ((supp_nation == "GERMANY") & (cust_nation == "FRANCE")),
                   line.l_shipdate >= date(1995, 1, 1), line.l_shipdate <= date(1996, 12, 31),
                   order_by(*keys)).select(
        supp_nation.alias("supp_nation"), cust_nation.alias("cust_nation"), keys[2].alias("l_year"),
        sum(revenue_of(line)).per(*keys).alias("revenue"))


def q8(m, T):
    line = T.LineItem.ref("l")
    o = line.order
    o_year = year(o.o_orderdate)
    brazil = m.where(line.supplier.nation.n_name == "BRAZIL").select(revenue_of(line)) | 0
    share = sum(brazil).per(o_year) / sum(revenue_of(line)).per(o_year)
    return m.where(o.customer.nation.region.r_name == "AMERICA", o.o_orderdate >= date(1995, 1, 1),
                   o.o_orderdate <= date(1996, 12, 31), line.part.p_type == "ECONOMY ANODIZED STEEL",
                   order_by(o_year)).select(o_year.alias("o_year"), share.alias("mkt_share"))


def q9(m, T):
    line, ps = T.LineItem.ref("l"), T.PartSupp.ref("ps")
    nation, o_year = line.supplier.nation.n_name, year(line.order.o_orderdate)
    profit = line.l_extendedprice * (1 - line.l_discount) - ps.ps_supplycost * line.l_quantity
    return m.where(ps.part == line.part, ps.supplier == line.supplier, like(line.part.p_name, "%green%"),
                   order_by(nation, desc(o_year))).select(
        nation.alias("nation"), o_year.alias("o_year"), sum(profit).per(nation, o_year).alias("sum_profit"))


def q10(m, T):
    line = T.LineItem.ref("l")
    o = line.order
    c = o.customer
    keys = (c.c_custkey, c.c_name, c.c_acctbal, c.c_phone, c.nation.n_name, c.c_address, c.c_comment)
    revenue = sum(revenue_of(line)).per(*keys)
    return m.where(o.o_orderdate >= date(1993, 10, 1), o.o_orderdate < date(1994, 1, 1),
                   line.l_returnflag == "R", top(20, desc(revenue))).select(
        c.c_custkey, c.c_name, revenue.alias("revenue"), c.c_acctbal, c.nation.n_name, c.c_address, c.c_phone,
        c.c_comment)


def q11(m, T, scale_factor):
    ps, ps2 = T.PartSupp.ref("ps"), T.PartSupp.ref("ps2")
    value = sum(ps.ps_supplycost * ps.ps_availqty).per(ps.ps_partkey)
    total = sum(ps2.ps_supplycost * ps2.ps_availqty).where(ps2.supplier.nation.n_name == "GERMANY")
    return m.where(ps.supplier.nation.n_name == "GERMANY", value > total * (0.0001 / scale_factor),
                   order_by(desc(value))).select(ps.ps_partkey, value.alias("value"))


def q12(m, T):
    line = T.LineItem.ref("l")
    urgent = line.order.o_orderpriority.isin(["1-URGENT", "2-HIGH"])
    high = m.where(urgent).select(1) | 0
    low = m.where(urgent).select(0) | 1
    return m.where(line.l_shipmode.isin(["MAIL", "SHIP"]), line.l_commitdate < line.l_receiptdate,
                   line.l_shipdate < line.l_commitdate, line.l_receiptdate >= date(1994, 1, 1),
                   line.l_receiptdate < date(1995, 1, 1), order_by(line.l_shipmode)).select(
        line.l_shipmode, sum(high).per(line.l_shipmode).alias("high_line_count"),
        sum(low).per(line.l_shipmode).alias("low_line_count"))


def q13(m, T):
    c, o = T.Customer.ref("c"), T.Orders.ref("o")
    orders = count(o).per(c).where(o.customer == c, not_(like(o.o_comment, "%special%requests%"))) | 0
    per_customer = union(m.select(c.c_custkey, orders.alias("c_count")))
    custdist = count(per_customer[0]).per(per_customer[1])
    return m.where(order_by(desc(custdist), desc(per_customer[1]))).select(
        per_customer[1].alias("c_count"), custdist.alias("custdist"))


def q14(m, T):
    line = T.LineItem.ref("l")
    promo = m.where(like(line.part.p_type, "PROMO%")).select(revenue_of(line)) | 0
    return m.where(line.l_shipdate >= date(1995, 9, 1), line.l_shipdate < date(1995, 10, 1)).select(
        (100.00 * sum(promo) / sum(revenue_of(line))).alias("promo_revenue"))


def q15(m, T):
    s, line = T.Supplier.ref("s"), T.LineItem.ref("l")
    revenue = union(m.where(line.l_shipdate >= date(1996, 1, 1), line.l_shipdate < date(1996, 4, 1)).select(
        line.l_suppkey, sum(revenue_of(line)).per(line.l_suppkey)))
    return m.where(s.s_suppkey == revenue[0], revenue[1] == max(revenue[1]), order_by(s.s_suppkey)).select(
        s.s_suppkey, s.s_name, s.s_address, s.s_phone, revenue[1].alias("total_revenue"))


def q16(m, T):
    ps, s = T.PartSupp.ref("ps"), T.Supplier.ref("s")
    p = ps.part
    keys = (p.p_brand, p.p_type, p.p_size)
    supplier_cnt = count(distinct(ps.ps_suppkey)).per(*keys)
    complaints = union(m.where(like(s.s_comment, "%Customer%Complaints%")).select(s.s_suppkey))
    return m.where(p.p_brand != "Brand#45", not_(like(p.p_type, "MEDIUM POLISHED%")),
                   p.p_size.isin([49, 14, 23, 45, 19, 3, 36, 9]),
                   not_exists(complaints[0]).where(complaints[0] == ps.ps_suppkey),
                   order_by(desc(supplier_cnt), *keys)).select(*keys, supplier_cnt.alias("supplier_cnt"))


def q17(m, T):
    line, p, line2 = T.LineItem.ref("l"), T.Part.ref("p"), T.LineItem.ref("l2")
    average = union(m.select(line2.part, avg(line2.l_quantity).per(line2.part)))
    return m.where(line.part == p, p.p_brand == "Brand#23", p.p_container == "MED BOX", average[0] == p,
                   line.l_quantity < 0.2 * average[1]).select((sum(line.l_extendedprice) / 7.0).alias("avg_yearly"))


def q18(m, T):
    line, line2 = T.LineItem.ref("l"), T.LineItem.ref("l2")
    big = union(m.select(line2.l_orderkey, sum(line2.l_quantity).per(line2.l_orderkey)))
    o = line.order
    c = o.customer
    keys = (c.c_name, c.c_custkey, o.o_orderkey, o.o_orderdate, o.o_totalprice)
    return m.where(big[0] == line.l_orderkey, big[1] > 300,
                   top(100, desc(o.o_totalprice), asc(o.o_orderdate))).select(
        *keys, sum(line.l_quantity).per(*keys).alias("sum_qty"))


def q19(m, T):
    line = T.LineItem.ref("l")
    p = line.part

    def arm(brand, containers, low, size):
        return ((p.p_brand == brand) & p.p_container.isin(containers) & (line.l_quantity >= low)
                & (line.l_quantity <= low + 10) & (p.p_size >= 1) & (p.p_size <= size))

    return m.where(line.l_shipmode.isin(["AIR", "AIR REG"]), line.l_shipinstruct == "DELIVER IN PERSON",
                   arm("Brand#12", ["SM CASE", "SM BOX", "SM PACK", "SM PKG"], 1, 5)
                   | arm("Brand#23", ["MED BAG", "MED BOX", "MED PKG", "MED PACK"], 10, 10)
                   | arm("Brand#34", ["LG CASE", "LG BOX", "LG PACK", "LG PKG"], 20, 15)).select(
        sum(revenue_of(line)).alias("revenue"))


def q20(m, T):
    s, ps, line = T.Supplier.ref("s"), T.PartSupp.ref("ps"), T.LineItem.ref("l")
    shipped = union(m.where(line.l_shipdate >= date(1994, 1, 1), line.l_shipdate < date(1995, 1, 1)).select(
        line.l_partkey, line.l_suppkey, sum(line.l_quantity).per(line.l_partkey, line.l_suppkey)))
    return m.where(ps.supplier == s, like(ps.part.p_name, "forest%"), shipped[0] == ps.ps_partkey,
                   shipped[1] == ps.ps_suppkey, ps.ps_availqty > 0.5 * shipped[2],
                   s.nation.n_name == "CANADA", order_by(s.s_name)).select(distinct(s.s_name, s.s_address))


def q21(m, T):
    l1, l2, l3 = T.LineItem.ref("l1"), T.LineItem.ref("l2"), T.LineItem.ref("l3")
    s = l1.supplier
    numwait = count(l1).per(s.s_name)
    return m.where(l1.order.o_orderstatus == "F", l1.l_receiptdate > l1.l_commitdate,
                   exists(l2).where(l2.l_orderkey == l1.l_orderkey, l2.l_suppkey != l1.l_suppkey),
                   not_exists(l3).where(l3.l_orderkey == l1.l_orderkey, l3.l_suppkey != l1.l_suppkey,
                                        l3.l_receiptdate > l3.l_commitdate),
                   s.nation.n_name == "SAUDI ARABIA", top(100, desc(numwait), asc(s.s_name))).select(
        s.s_name, numwait.alias("numwait"))


def q22(m, T):
    c, c2, o = T.Customer.ref("c"), T.Customer.ref("c2"), T.Orders.ref("o")
    code = fn("substring", c.c_phone, 1, 2)
    average = union(m.where(c2.c_acctbal > 0.00, fn("substring", c2.c_phone, 1, 2).isin(CODES)).select(
        avg(c2.c_acctbal)))
    band = m.where(code < "20").select(1) | m.where(code < "30").select(2) | 3
    return m.where(code.isin(CODES), c.c_acctbal > average[0], not_exists(o).where(o.customer == c),
                   order_by(band, code)).select(code.alias("cntrycode"), count(c).per(code).alias("numcust"),
                                                sum(c.c_acctbal).per(code).alias("totacctbal"))


def build(number, m, T, scale_factor):
    """Query `number` over the model."""
    make = globals()["q" + str(number)]
    return make(m, T, scale_factor) if number == 11 else make(m, T)
