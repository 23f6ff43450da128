"""lumo under hostile input: references kept across container growth, and the documented input limits."""
import duckdb
import pytest


@pytest.fixture
def cities(lumo_con):
    lumo_con.execute("CREATE TABLE person (id VARCHAR PRIMARY KEY, city VARCHAR)")
    lumo_con.execute("INSERT INTO person VALUES ('1', 'Oslo'), ('2', 'Oslo'), ('3', 'Rome')")
    lumo_con.execute("SELECT lumo_register_concept('Person', 'person', 'id', '')").fetchall()
    lumo_con.execute("SELECT lumo_register_property('Person', 'city', 'city')").fetchall()
    return lumo_con


def test_query_among_per_keys_of_an_aggregate(cities):
    # Binding a per key pushes a frame for the embedded query while the aggregate's own frame is in use.
    ast = ("[9,,,[10,,,[7,c,,[6,count,,[0,p,Person][12,,,[9,,p][1,city,p]]]]][11,,,][12,,,]"
           "[13,,,[0,p,Person]][15,,,]]")
    rows = cities.execute(f'SELECT * FROM "lumo_query_{ast}"').fetchall()
    assert sorted(rows) == [(1,), (2,), (2,)]
