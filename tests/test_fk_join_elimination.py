"""A join that only proves an entity exists is dropped on a foreign key that is registered and DuckDB enforces, and
the answer stays the one the join gives; a key DuckDB does not enforce keeps its join."""
import contextlib
import io

import pytest

import dovra_duckdb as dd

PURCHASES = [(10, 1, 5), (11, 1, 7), (12, 2, 9), (13, None, 4)]


def _shop(enforced):
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    m.con.execute("CREATE TABLE customer (id BIGINT PRIMARY KEY, name VARCHAR)")
    reference = " REFERENCES customer (id)" if enforced else ""
    m.con.execute(f"CREATE TABLE purchase (id BIGINT PRIMARY KEY, customer BIGINT{reference}, total BIGINT)")
    m.con.execute("INSERT INTO customer VALUES (1, 'ann'), (2, 'bo'), (3, 'cy')")
    m.con.executemany("INSERT INTO purchase VALUES (?, ?, ?)", PURCHASES)
    Customer = m.Concept("Customer", table_name="customer", identify_by={"id": dd.Integer})
    Purchase = m.Concept("Purchase", table_name="purchase", identify_by={"id": dd.Integer})
    Purchase.customer = m.Property(f"{Purchase} has customer {Customer}", column_name="customer")
    Purchase.total = m.Property(f"{Purchase} has {dd.Integer:total}", column_name="total")
    Customer.name = m.Property(f"{Customer} has {dd.String:name}", column_name="name")
    m.register_fks()
    return m, Purchase.ref("p"), Customer.ref("c")


def _queries(m, p, c):
    """Queries that read the customer only through its key: a key column, a count per customer, a filter on the key,
    a sum over the purchases that have a customer."""
    return [
        m.where(p.customer(c)).select(p.id, c.id),
        m.where(p.customer(c)).select(c.id, dd.count(p).per(c).alias("n")),
        m.where(p.customer(c), c.id > 1).select(p.id),
        m.where(p.customer(c), p.total > 4).select(dd.sum(p.total).alias("s")),
    ]


def _rows(query):
    frame = query.to_df()
    return sorted(tuple(None if v != v else v for v in row) for row in frame.itertuples(index=False))


def _joins_customer(sql):
    """Whether the text reads the customer table (under the variable's alias)."""
    return '"customer" AS "c"' in sql


@pytest.mark.parametrize("enforced", [True, False], ids=["enforced", "asserted"])
def test_join_on_a_key_is_dropped_only_where_duckdb_enforces_it(enforced):
    m, p, c = _shop(enforced)
    assert m._fk_registration_report["registered"] == 0  # the child column is nullable: register_fks declines
    # ... but the declaration itself registered the key with lumo, checked against the rows present.
    expected = [[(10, 1), (11, 1), (12, 2)], [(1, 2), (2, 1)], [(12,)], [(21,)]]
    for query, rows in zip(_queries(m, p, c), expected):
        assert _joins_customer(query.to_sql()) is not enforced
        assert _rows(query) == rows
    m.con.execute("SET enable_lumo_join = false")
    for query, rows in zip(_queries(m, p, c), expected):
        assert _joins_customer(query.to_sql())
        assert _rows(query) == rows


def test_a_join_that_reads_more_than_the_key_stays():
    m, p, c = _shop(True)
    query = m.where(p.customer(c)).select(p.id, c.name)
    assert _joins_customer(query.to_sql())
    assert _rows(query) == [(10, "ann"), (11, "ann"), (12, "bo")]


def test_the_kept_plan_holds_after_writes():
    m, p, c = _shop(True)
    query = m.where(p.customer(c)).select(p.id, c.id)
    assert _rows(query) == [(10, 1), (11, 1), (12, 2)]
    with pytest.raises(Exception, match="(?i)foreign key"):
        m.con.execute("INSERT INTO purchase VALUES (14, 9, 1)")
    m.con.execute("INSERT INTO purchase VALUES (14, 3, 1)")
    assert _rows(query) == [(10, 1), (11, 1), (12, 2), (14, 3)]
    assert m.con.execute("SELECT lumo_asserted_key_compile_count()").fetchone() == (0,)
