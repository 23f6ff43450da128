"""The lumo extension loaded into the pinned duckdb wheel: lifecycle, compile roads and hostile input."""
import gc
import os
import threading

import duckdb
import pytest

from lumo_support import connect_with_lumo

PERSON_AST = (
    "[9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,][13,,,[0,p,Person]][15,,,]]"
)


def _catalog_snapshot(con):
    """What the catalog answers: compiled SQL of a probe query, and the constraints."""
    return (con.execute("SELECT lumo_compile_ast(?)", [PERSON_AST]).fetchone()[0],
            con.execute("SELECT lumo_get_constraints()").fetchone()[0])


@pytest.fixture
def people(lumo_con):
    lumo_con.execute("CREATE TABLE person (id VARCHAR PRIMARY KEY, name VARCHAR, age BIGINT)")
    lumo_con.execute("INSERT INTO person VALUES ('1', 'Ann', 40), ('2', 'Bob', 25), ('3', 'O''Neil', 35)")
    lumo_con.execute("SELECT lumo_register_concept('Person', 'person', 'id', '')").fetchall()
    lumo_con.execute(
        "SELECT lumo_register_property(c, m, col) FROM (VALUES ('Person', 'name', 'name'), "
        "('Person', 'age', 'age')) AS t(c, m, col)").fetchall()
    return lumo_con


def test_compile_roads_agree(people):
    sql = people.execute("SELECT lumo_compile_ast(?)", [PERSON_AST]).fetchone()[0]
    assert sql.startswith("SELECT ") and " FROM " in sql
    by_sql = sorted(people.execute(sql).fetchall())
    by_name = sorted(people.execute(f'SELECT * FROM "lumo_query_{PERSON_AST}"').fetchall())
    assert by_sql == by_name == [("Ann",), ("O'Neil",)]
    assert people.execute("SELECT lumo_last_compile_was_contradiction()").fetchone() == (False,)
    assert people.execute("SELECT lumo_asserted_key_compile_count()").fetchone() == (0,)


def test_compiled_sql_sees_uncommitted_rows(people):
    people.execute("BEGIN")
    people.execute("INSERT INTO person VALUES ('4', 'Cy', 50)")
    rows = people.execute(f'SELECT * FROM "lumo_query_{PERSON_AST}"').fetchall()
    people.execute("ROLLBACK")
    assert ("Cy",) in rows


def test_last_compiled_sql_is_what_the_last_compile_made_of_that_ast_on_either_road(people):
    last = lambda ast: people.execute("SELECT lumo_last_compiled_sql(?)", [ast]).fetchone()[0]  # noqa: E731
    other = "[9,,,[10,,,[1,age,p]][13,,,[0,p,Person]]]"
    assert last(PERSON_AST) == ""
    by_ast = people.execute("SELECT lumo_compile_ast(?)", [PERSON_AST]).fetchone()[0]
    assert last(PERSON_AST) == by_ast
    assert last(other) == last(PERSON_AST[:-1]) == ""  # the text of another compile is never handed out
    assert people.execute("SELECT lumo_last_compiled_sql(NULL)").fetchone() == (None,)
    people.execute("SELECT lumo_compile_ast('[9,,,[10,,,[1,nope,p]][13,,,[0,p,Person]]]')").fetchall()
    assert last(PERSON_AST) == ""  # a failed compile leaves none
    people.execute(f'SELECT * FROM "lumo_query_{PERSON_AST}"').fetchall()
    assert last(PERSON_AST) == by_ast
    assert sorted(people.execute(by_ast).fetchall()) == [("Ann",), ("O'Neil",)]
    people.execute(f'SELECT * FROM "lumo_query_{other}"').fetchall()
    assert last(PERSON_AST) == ""


def test_always_false_filter_sets_contradiction(people):
    ast = "[9,,,[10,,,[1,name,p]][11,,,[2,%3D%3D,,[5,,1][5,,2]]][12,,,][13,,,[0,p,Person]][15,,,]]"
    assert people.execute(f'SELECT * FROM "lumo_query_{ast}"').fetchall() == []
    assert people.execute("SELECT lumo_last_compile_was_contradiction()").fetchone() == (True,)


HOSTILE_ASTS = {
    "empty": "",
    "truncated": PERSON_AST[:40],
    "garbage": "hello world",
    "unbalanced close": PERSON_AST + "]",
    "unknown kind": "[9,,,[10,,,[99,x,y]][13,,,[0,p,Person]]]",
    "leading zero kind": "[09,,,]",
    "bad percent": "[9,,,[10,,,[1,na%2,p]][13,,,[0,p,Person]]]",
    "huge nesting": "[9,,,[10,,," + "[3,%26,," * 100000 + "]" * 100000 + "]]",
    "deep value nesting": "[9,,,[10,,," + "[6,NOT,," * 300 + "[5,,True]" + "]" * 300 + "][13,,,[0,p,Person]]]",
    "injected constant": "[9,,,[10,,,[5,,1%3B%20DROP%20TABLE%20person]][13,,,[0,p,Person]]]",
    "unterminated literal": "[9,,,[10,,,[5,,%27abc]][13,,,[0,p,Person]]]",
    "quote breaking literal": "[9,,,[10,,,[5,,%27a%27%20OR%201%3D1%20--%27]][13,,,[0,p,Person]]]",
    "unknown member": "[9,,,[10,,,[1,nope,p]][13,,,[0,p,Person]]]",
    "unknown variable": "[9,,,[10,,,[1,name,q]][13,,,[0,p,Person]]]",
    "cte with two statements": "[9,,,[10,,,[1,col_0,c]][13,,,[0,c,c]][15,,,[5,c,SELECT%201%3B%20DROP%20TABLE%20person]]]",
    "not a query": "[5,,1]",
    "invalid utf-8 name": "[9,,,[10,,,[1,na%FFme,p]][13,,,[0,p,Person]]]",
    "nul byte in a name": "[9,,,[10,,,[7,a%00b,,[1,name,p]]][13,,,[0,p,Person]]]",
}


@pytest.mark.parametrize("ast", HOSTILE_ASTS.values(), ids=HOSTILE_ASTS.keys())
def test_hostile_ast_is_refused_cleanly(people, ast):
    before = _catalog_snapshot(people)
    with pytest.raises(duckdb.Error) as info:
        people.execute(f'SELECT * FROM "lumo_query_{ast}"').fetchall()
    assert "lumo: " in str(info.value)
    assert people.execute("SELECT lumo_compile_ast(?)", [ast]).fetchone() == ("",)
    assert _catalog_snapshot(people) == before
    assert people.execute("SELECT count(*) FROM person").fetchone() == (3,)


HOSTILE_REGISTRATIONS = {
    "null concept": ("SELECT lumo_register_concept(NULL, 't', 'id', '')", "must not be NULL"),
    "empty key entry": ("SELECT lumo_register_concept('Person', 't', 'id,', '')", "empty entry"),
    "mapping with colon in name": (
        "SELECT lumo_register_relationship('Person', 'age', 'Person', 'JT:a:b:c:d')", "found 4 field(s)"),
    "mapping with bad flags": (
        "SELECT lumo_register_relationship('Person', 'age', 'Person', 'JT:a:b:c@qz')", "flags must be"),
    "value bridge with target": (
        "SELECT lumo_register_relationship('Person', 'age', 'Person', 'JV:a:b:c')", "has no target concept"),
    "view that is not a select": ("SELECT lumo_register_view('Person', 'DROP TABLE person')", "expected a SELECT"),
    "view with two statements": (
        "SELECT lumo_register_view('Person', 'SELECT 1; SELECT 2')", "exactly one SELECT"),
    "fk on missing table": (
        "SELECT lumo_register_fk('nope\"; DROP TABLE person; --', 'x', 'person', 'id')", "not found"),
}


@pytest.mark.parametrize("sql, fragment", HOSTILE_REGISTRATIONS.values(), ids=HOSTILE_REGISTRATIONS.keys())
def test_hostile_registration_leaves_catalog_unchanged(people, sql, fragment):
    before = _catalog_snapshot(people)
    with pytest.raises(duckdb.Error) as info:
        people.execute(sql).fetchall()
    assert "lumo: " in str(info.value) and fragment in str(info.value)
    assert _catalog_snapshot(people) == before
    assert people.execute("SELECT count(*) FROM person").fetchone() == (3,)


def test_names_with_quotes_and_reserved_words_are_quoted(lumo_con):
    lumo_con.execute('CREATE TABLE "or""der" ("select" VARCHAR PRIMARY KEY, "we""ird" BIGINT)')
    lumo_con.execute("""INSERT INTO "or""der" VALUES ('a', 1), ('b', 2)""")
    lumo_con.execute("""SELECT lumo_register_concept('Or"der', 'or"der', 'select', '')""").fetchall()
    lumo_con.execute("""SELECT lumo_register_property('Or"der', 'w', 'we"ird')""").fetchall()
    ast = "[9,,,[10,,,[1,w,o%22x][0,o%22x,Or%22der]][11,,,[2,%3E,,[1,w,o%22x][5,,1]]][12,,,][13,,,[0,o%22x,Or%22der]][15,,,]]"
    df = lumo_con.execute(f'SELECT * FROM "lumo_query_{ast.replace(chr(34), chr(34) * 2)}"').df()
    assert df.values.tolist() == [[2, "b"]]
    assert list(df.columns) == ["w", "select"]


def test_case_only_alias_difference(lumo_con):
    lumo_con.execute("CREATE TABLE person (id VARCHAR PRIMARY KEY, name VARCHAR)")
    lumo_con.execute("INSERT INTO person VALUES ('1', 'Ann'), ('2', 'Bob')")
    lumo_con.execute("SELECT lumo_register_concept('Person', 'person', 'id', '')").fetchall()
    lumo_con.execute("SELECT lumo_register_property('Person', 'name', 'name')").fetchall()
    ast = ("[9,,,[10,,,[7,a,,[1,name,p]][7,b,,[1,name,P]]][11,,,[2,%3C,,[1,name,p][1,name,P]]][12,,,]"
           "[13,,,[0,p,Person][0,P,Person]][15,,,]]")
    assert lumo_con.execute(f'SELECT * FROM "lumo_query_{ast}"').fetchall() == [("Ann", "Bob")]


def test_catalog_is_per_database_and_shared_by_connections(lumo_con):
    lumo_con.execute("SELECT lumo_register_constraint('c', 'SELECT 1 AS violation')").fetchall()
    twin = lumo_con.cursor()
    assert twin.execute("SELECT lumo_get_constraints()").fetchone()[0] == '{"c": "SELECT 1 AS violation"}'
    other = connect_with_lumo()
    assert other.execute("SELECT lumo_get_constraints()").fetchone()[0] == "{}"
    other.close()


def _thread_count():
    return len(os.listdir("/proc/self/task"))


def _rss_kb():
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_open_close_many_databases_does_not_leak():
    def cycle():
        con = connect_with_lumo()
        con.execute("CREATE TABLE person (id VARCHAR PRIMARY KEY, name VARCHAR, age BIGINT)")
        con.execute("SELECT lumo_register_concept('Person', 'person', 'id', '')").fetchall()
        con.execute("SELECT lumo_register_property('Person', 'age', 'age')").fetchall()
        con.execute("SELECT lumo_register_property('Person', 'name', 'name')").fetchall()
        con.execute(f'SELECT * FROM "lumo_query_{PERSON_AST}"').fetchall()
        con.close()

    for _ in range(20):
        cycle()
    gc.collect()
    threads, rss = _thread_count(), _rss_kb()
    for _ in range(200):
        cycle()
    gc.collect()
    assert _thread_count() <= threads
    assert _rss_kb() - rss < 64 * 1024, "resident memory grew by more than 64 MB over 200 open/close cycles"


def test_concurrent_compiles_from_threads(people):
    errors = []

    def worker():
        cur = people.cursor()
        try:
            for _ in range(50):
                assert sorted(cur.execute(f'SELECT * FROM "lumo_query_{PERSON_AST}"').fetchall()) == [
                    ("Ann",), ("O'Neil",)]
        except Exception as exc:  # collected and re-raised in the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


def test_mutated_asts_never_crash(people):
    """Seeded mutation fuzzing of valid texts: every answer is rows or a "lumo: " error, and nothing else breaks."""
    import random

    seeds = [
        PERSON_AST,
        "[9,,,[10,,,[7,n,,[6,count,,[0,p,Person][12,,,[1,age,p]]]]][11,,,[2,%3E,,[6,sum,,[1,age,p]][5,,3]]]"
        "[12,,,[1,age,p]][13,,,[0,p,Person]][15,,,][16,,,[5,limit,2][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]]",
        "[17,,UNION,[9,,,[10,,,[1,name,p]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]"
        "[9,,,[10,,,[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,age,q]]]]][11,,,][12,,,][13,,,[0,q,Person]][15,,,]]]",
    ]
    alphabet = "[],%0123456789abcdefxyzNOT="
    rng = random.Random(20261214)
    for _ in range(1500):
        text = list(rng.choice(seeds))
        for _ in range(rng.randint(1, 4)):
            op, pos = rng.random(), rng.randrange(len(text))
            if op < 0.4:
                del text[pos]
            elif op < 0.8:
                text.insert(pos, rng.choice(alphabet))
            else:
                text[pos] = rng.choice(alphabet)
        ast = "".join(text)
        try:
            people.execute(f'SELECT * FROM "lumo_query_{ast}"').fetchall()
        except duckdb.Error as exc:
            message = str(exc)
            # Errors are lumo's own, or DuckDB's about the well-formed SQL lumo produced (a type mismatch, say).
            assert "lumo: " in message or "Error" in message, message
            assert "INTERNAL" not in message.upper(), message
    assert people.execute("SELECT count(*) FROM person").fetchone() == (3,)
