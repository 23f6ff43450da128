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


BRANCH = "[9,,,[10,,,[1,city,p]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]"
LIMITS = {
    "text length": ("[9,,,[10,,,[5,,'" + "a" * (4 * 1024 * 1024) + "']]]", "text length limit"),
    "node count": ("[9,,,[10,,," + "[5,,1]" * 100001 + "][13,,,[0,p,Person]]]", "node limit"),
    "nesting depth": ("[9,,,[10,,," + "[6,NOT,," * 300 + "[5,,True]" + "]" * 300 + "]]", "nesting deeper than 256"),
    "query levels": ("[17,,UNION," + BRANCH * 300 + "]", "more than 256 query levels"),
}


@pytest.mark.parametrize("ast, fragment", LIMITS.values(), ids=LIMITS.keys())
def test_limits_are_refused_by_name(cities, ast, fragment):
    with pytest.raises(duckdb.Error) as info:
        cities.execute(f'SELECT * FROM "lumo_query_{ast}"').fetchall()
    assert "lumo: " in str(info.value) and fragment in str(info.value)


def test_work_below_the_limits_still_compiles(cities):
    assert len(cities.execute(f'SELECT * FROM "lumo_query_[17,,UNION,{BRANCH * 200}]"').fetchall()) == 2
    # Per-key aggregates copy the query's subqueries: many of both multiply into the query-level limit.
    per = "".join(f"[7,s{i},,[6,count,,[0,p,Person][12,,,[1,city,p]]]]" for i in range(40))
    ex = "".join(f"[2,!%3D,,[6,count,,[0,q{i},Person][11,,,[2,%3D,,[1,city,q{i}][1,city,p]]]][5,,0]]"
                 for i in range(40))
    qs = "".join(f"[0,q{i},Person]" for i in range(40))
    ast = f"[9,,,[10,,,{per}][11,,,{ex}][12,,,][13,,,[0,p,Person]{qs}][15,,,]]"
    with pytest.raises(duckdb.Error, match="query levels"):
        cities.execute(f'SELECT * FROM "lumo_query_{ast}"').fetchall()


def test_replacement_scan_returns_a_subquery_with_a_short_alias(cities):
    # The subquery binds in the caller's statement: a caller's alias and uncommitted rows both apply.
    cities.execute("BEGIN")
    cities.execute("INSERT INTO person VALUES ('4', 'Pisa')")
    rows = cities.execute(f'SELECT q.city FROM "lumo_query_{BRANCH}" AS q ORDER BY 1').fetchall()
    cities.execute("ROLLBACK")
    assert rows == [("Oslo",), ("Oslo",), ("Pisa",), ("Rome",)]
    names = [d[0] for d in cities.execute(f'SELECT * FROM "lumo_query_{BRANCH}"').description]
    assert names == ["city"]


def test_nul_in_a_string_constant_is_written_as_chr0(cities):
    cities.execute("INSERT INTO person VALUES ('9', 'Ro' || chr(0) || 'me')")
    ast = "[9,,,[10,,,[1,city,p]][11,,,[2,%3D,,[1,city,p][5,,%27Ro%00me%27]]][12,,,][13,,,[0,p,Person]][15,,,]]"
    sql = cities.execute("SELECT lumo_compile_ast(?)", [ast]).fetchone()[0]
    assert "\x00" not in sql and "chr(0)" in sql
    assert cities.execute(f'SELECT * FROM "lumo_query_{ast}"').fetchall() == [("Ro\x00me",)]


@pytest.mark.parametrize("ast", [
    "[9,,,[10,,,[1,ci%00ty,p]][13,,,[0,p,Person]]]",
    "[9,,,[10,,,[1,col_0,c]][13,,,[0,c,c]][15,,,[5,c,SELECT%201%00%3B%20DROP%20TABLE%20person]]]",
], ids=["name", "cte-sql"])
def test_nul_outside_a_string_constant_is_refused(cities, ast):
    with pytest.raises(duckdb.Error, match="lumo: .*NUL byte"):
        cities.execute(f'SELECT * FROM "lumo_query_{ast}"').fetchall()
    assert cities.execute("SELECT count(*) FROM person").fetchone() == (3,)
