"""The TPC-H schema as a Dovra model: the eight tables with their primary keys, a concept over each, and the
foreign keys as concept-valued properties.

`load_data` makes the tables from `tpchgen-cli`'s Parquet files (set-up, never timed); `build_model` declares
the concepts over them, as a user adopting existing tables would.
"""
import os
import shutil
import subprocess
import sys
from types import SimpleNamespace

TABLES = {
    "region": "r_regionkey BIGINT PRIMARY KEY, r_name VARCHAR, r_comment VARCHAR",
    "nation": "n_nationkey BIGINT PRIMARY KEY, n_name VARCHAR, n_regionkey BIGINT, n_comment VARCHAR",
    "supplier": ("s_suppkey BIGINT PRIMARY KEY, s_name VARCHAR, s_address VARCHAR, s_nationkey BIGINT, "
                 "s_phone VARCHAR, s_acctbal DECIMAL(15,2), s_comment VARCHAR"),
    "customer": ("c_custkey BIGINT PRIMARY KEY, c_name VARCHAR, c_address VARCHAR, c_nationkey BIGINT, "
                 "c_phone VARCHAR, c_acctbal DECIMAL(15,2), c_mktsegment VARCHAR, c_comment VARCHAR"),
    "part": ("p_partkey BIGINT PRIMARY KEY, p_name VARCHAR, p_mfgr VARCHAR, p_brand VARCHAR, p_type VARCHAR, "
             "p_size INTEGER, p_container VARCHAR, p_retailprice DECIMAL(15,2), p_comment VARCHAR"),
    "partsupp": ("ps_partkey BIGINT, ps_suppkey BIGINT, ps_availqty BIGINT, ps_supplycost DECIMAL(15,2), "
                 "ps_comment VARCHAR, PRIMARY KEY (ps_partkey, ps_suppkey)"),
    "orders": ("o_orderkey BIGINT PRIMARY KEY, o_custkey BIGINT, o_orderstatus VARCHAR, o_totalprice DECIMAL(15,2), "
               "o_orderdate DATE, o_orderpriority VARCHAR, o_clerk VARCHAR, o_shippriority INTEGER, "
               "o_comment VARCHAR"),
    "lineitem": ("l_orderkey BIGINT, l_partkey BIGINT, l_suppkey BIGINT, l_linenumber INTEGER, "
                 "l_quantity DECIMAL(15,2), l_extendedprice DECIMAL(15,2), l_discount DECIMAL(15,2), "
                 "l_tax DECIMAL(15,2), l_returnflag VARCHAR, l_linestatus VARCHAR, l_shipdate DATE, "
                 "l_commitdate DATE, l_receiptdate DATE, l_shipinstruct VARCHAR, l_shipmode VARCHAR, "
                 "l_comment VARCHAR, PRIMARY KEY (l_orderkey, l_linenumber)"),
}


def generate(scale_factor, directory):
    """Parquet files of every table at `scale_factor` in `directory`, made by `tpchgen-cli` unless present."""
    done = os.path.join(directory, ".complete")
    if os.path.exists(done):
        return directory
    exe = shutil.which("tpchgen-cli") or os.path.join(os.path.dirname(sys.executable), "tpchgen-cli")
    if not os.path.exists(exe):
        raise RuntimeError("tpchgen-cli is not installed: pip install '.[bench]'")
    os.makedirs(directory, exist_ok=True)
    subprocess.run([exe, "parquet", "-s", str(scale_factor), "-o", directory, "--overwrite"], check=True,
                   stdout=subprocess.DEVNULL)
    open(done, "w").close()
    return directory


def load_data(con, directory):
    """The eight tables, with their primary keys, filled from the Parquet files."""
    for table, columns in TABLES.items():
        con.execute(f"CREATE TABLE {table} ({columns})")
        path = os.path.join(directory, table + ".parquet").replace("'", "''")
        con.execute(f"INSERT INTO {table} SELECT * FROM read_parquet('{path}')")


def build_model(m):
    """Concepts over the loaded tables; returns them by name."""
    from dovra_duckdb import Date, Integer, String, Decimal

    money = Decimal(15, 2)

    def concept(name, table, keys, fields, refs=()):
        c = m.Concept(name, table_name=table, identify_by=keys)
        for field, kind in fields.items():
            setattr(c, field, m.Property(f"{c} has {kind:{field}}", column_name=field))
        for field, target, column in refs:
            setattr(c, field, m.Property(f"{c} refers to {target:{field}}", column_name=column))
        return c

    region = concept("Region", "region", {"r_regionkey": Integer}, {"r_name": String, "r_comment": String})
    nation = concept("Nation", "nation", {"n_nationkey": Integer}, {"n_name": String, "n_comment": String},
                     [("region", region, "n_regionkey")])
    supplier = concept("Supplier", "supplier", {"s_suppkey": Integer},
                       {"s_name": String, "s_address": String, "s_phone": String, "s_acctbal": money,
                        "s_comment": String}, [("nation", nation, "s_nationkey")])
    customer = concept("Customer", "customer", {"c_custkey": Integer},
                       {"c_name": String, "c_address": String, "c_phone": String, "c_acctbal": money,
                        "c_mktsegment": String, "c_comment": String}, [("nation", nation, "c_nationkey")])
    part = concept("Part", "part", {"p_partkey": Integer},
                   {"p_name": String, "p_mfgr": String, "p_brand": String, "p_type": String, "p_size": Integer,
                    "p_container": String, "p_retailprice": money, "p_comment": String})
    partsupp = concept("PartSupp", "partsupp", {"ps_partkey": Integer, "ps_suppkey": Integer},
                       {"ps_availqty": Integer, "ps_supplycost": money, "ps_comment": String},
                       [("part", part, "ps_partkey"), ("supplier", supplier, "ps_suppkey")])
    orders = concept("Orders", "orders", {"o_orderkey": Integer},
                     {"o_orderstatus": String, "o_totalprice": money, "o_orderdate": Date,
                      "o_orderpriority": String, "o_clerk": String, "o_shippriority": Integer,
                      "o_comment": String}, [("customer", customer, "o_custkey")])
    lineitem = concept("LineItem", "lineitem", {"l_orderkey": Integer, "l_linenumber": Integer},
                       {"l_partkey": Integer, "l_suppkey": Integer, "l_quantity": money, "l_extendedprice": money,
                        "l_discount": money, "l_tax": money, "l_returnflag": String, "l_linestatus": String,
                        "l_shipdate": Date, "l_commitdate": Date, "l_receiptdate": Date,
                        "l_shipinstruct": String, "l_shipmode": String, "l_comment": String},
                       [("order", orders, "l_orderkey"), ("part", part, "l_partkey"),
                        ("supplier", supplier, "l_suppkey")])
    return SimpleNamespace(Region=region, Nation=nation, Supplier=supplier, Customer=customer, Part=part,
                           PartSupp=partsupp, Orders=orders, LineItem=lineitem)
