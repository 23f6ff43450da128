"""Rules that share no relation are evaluated group by group: a fact that reaches one group's input leaves the other
groups' derived tables unwritten, and every derived answer equals a fresh model's over the same rows."""
import contextlib
import io

import pytest

from dovra_duckdb import Float, Integer, Model, String, sum
from lumo_support import logged_statements

BASE = ("city", "company", "person", "rel_person_follows_person", '"order"')
# Each group's derived table and text that only its evaluation's statements hold.
DERIVED = {
    "lives": ("rel_person_lives_in_city", "rel_person_lives_in_city"),
    "reaches": ("rel_person_reaches_person", "rel_person_reaches_person"),
    "spent": ("person", '"spent"'),
}


def declare(m):
    """Three groups: where a person lives (a join), whom a person reaches (a closure), what a person spent (a sum)."""
    City = m.Concept("City", identify_by={"name": String})
    Company = m.Concept("Company", identify_by={"coid": Integer})
    Company.city = m.Property(f"{Company} is located in {City:city}")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.employer = m.Property(f"{Person} works at {Company:employer}")
    Person.follows = m.Relationship(f"{Person} follows {Person:followed}")
    Order = m.Concept("Order", identify_by={"oid": Integer})
    Order.buyer = m.Property(f"{Order} is bought by {Person:buyer}")
    Order.amount = m.Property(f"{Order} amounts to {Float:amount}")
    Person.lives_in = m.Relationship(f"{Person} lives in {City:home}")
    Person.reaches = m.Relationship(f"{Person} reaches {Person:reached}")
    Person.spent = m.Property(f"{Person} spent {Float:spent}")
    c, co, city = Person.ref(), Company.ref(), City.ref()
    m.where(c.employer == co, co.city == city).define(c.lives_in(city))
    a, b, d = Person.ref(), Person.ref(), Person.ref()
    m.where(a.follows(b)).define(a.reaches(b))
    m.where(a.reaches(b), b.follows(d)).define(a.reaches(d))
    o = Order.ref()
    m.where(Person == o.buyer).define(Person.spent(sum(o.amount).per(Person).where(o.buyer == Person)))


def new_model():
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    declare(m)
    return m


def derived(m):
    con = m.con
    return (sorted(con.execute("SELECT * FROM rel_person_lives_in_city").fetchall()),
            sorted(con.execute("SELECT * FROM rel_person_reaches_person").fetchall()),
            sorted(con.execute("SELECT pid, round(spent, 6) FROM person").fetchall()))


def fresh(m):
    """A fresh model over a copy of the base rows the model holds, evaluated."""
    return derived(fresh_model(m))


def fresh_model(m):
    """A fresh model over a copy of the base rows the model holds, evaluated."""
    other = new_model()
    for table in BASE:
        columns = [r[0] for r in m.con.execute(f"DESCRIBE {table}").fetchall() if r[0] != "spent"]
        names = ", ".join(f'"{c}"' for c in columns)
        rows = m.con.execute(f"SELECT {names} FROM {table}").fetchall()
        if rows:
            other.con.executemany(f"INSERT INTO {table} ({names}) VALUES ({', '.join('?' * len(columns))})", rows)
    other.flush_and_evaluate()
    return other


CASES = [
    # (a fact inserted, the groups whose input it reaches)
    ("INSERT INTO rel_person_follows_person VALUES (9, 2)", {"reaches"}),
    ('INSERT INTO "order" VALUES (100, 3, 7.5)', {"spent"}),
    ("INSERT INTO company VALUES (7, 'c2')", {"lives"}),
    ("INSERT INTO person (pid, employer_id) VALUES (20, 1)", {"lives", "reaches", "spent"}),
    ("UPDATE company SET city_id = 'c0' WHERE coid = 1", {"lives"}),
]


def filled_model():
    """A model whose cities, companies, people, follows and orders are written through the raw connection."""
    m = new_model()
    con = m.con
    con.execute("INSERT INTO city VALUES ('c0'), ('c1'), ('c2')")
    con.execute("INSERT INTO company VALUES (0, 'c0'), (1, 'c1'), (2, 'c1')")
    con.executemany("INSERT INTO person (pid, employer_id) VALUES (?, ?)", [[i, i % 3] for i in range(12)])
    con.executemany("INSERT INTO rel_person_follows_person VALUES (?, ?)", [[i, i + 1] for i in range(10)])
    con.executemany('INSERT INTO "order" VALUES (?, ?, ?)', [[i, i % 5, 1.0 + i] for i in range(8)])
    return m


@pytest.mark.parametrize("fact,reached", CASES)
def test_a_fact_rewrites_only_the_groups_it_reaches(fact, reached):
    m = filled_model()
    con = m.con
    m.flush_and_evaluate()
    assert derived(m) == fresh(m)
    raw = con.__dict__["_con"]
    raw.execute("CALL enable_logging('QueryLog')")
    con.execute(fact)
    m.flush_and_evaluate()
    for group, (_, written) in DERIVED.items():
        if group not in reached:
            assert logged_statements(raw, written) == 0, group
    assert derived(m) == fresh(m)



def lives_in_city(m):
    Person, City = m._concepts["Person"], m._concepts["City"]
    home = City.ref()
    return m.where(Person.lives_in(home), home.name == "c1").select(Person.pid)


def reached_from(m):
    Person = m._concepts["Person"]
    r = Person.ref()
    return m.where(Person.pid == 2, Person.reaches(r)).select(r.pid)


def spent_over(m):
    Person = m._concepts["Person"]
    return m.where(Person.spent > 2.5).select(Person.pid, Person.spent)


def frame_rows(frame):
    return sorted(tuple(round(v, 6) if isinstance(v, float) else v for v in row)
                  for row in frame.itertuples(index=False, name=None))


@pytest.mark.parametrize("settled", [False, True], ids=["first evaluation", "after facts reaching every group"])
@pytest.mark.parametrize("read,group", [(lives_in_city, "lives"), (reached_from, "reaches"), (spent_over, "spent")])
def test_a_read_brings_up_to_date_only_the_group_it_reaches(read, group, settled):
    m = filled_model()
    con = m.con
    if settled:
        m.flush_and_evaluate()
        con.execute("INSERT INTO person (pid, employer_id) VALUES (20, 1)")
        con.execute("INSERT INTO rel_person_follows_person VALUES (3, 20)")
        con.execute('INSERT INTO "order" VALUES (100, 20, 7.5)')
    raw = con.__dict__["_con"]
    raw.execute("CALL enable_logging('QueryLog')")
    got = frame_rows(read(m).to_df())
    for other, (_, written) in DERIVED.items():
        if other != group:
            assert logged_statements(raw, written) == 0, other
    other = fresh_model(m)
    assert got == frame_rows(read(other).to_df())
    # A read of every derived table settles the groups the first read left.
    assert derived(m) == derived(other)



def reached_pairs(m):
    Person = m._concepts["Person"]
    a, b = Person.ref(), Person.ref()
    return m.where(a.reaches(b)).select(a.pid.alias("source"), b.pid.alias("reached"))


# Writes to the follows that "reaches" closes over, each through another road than the model's own statements.
FOLLOWS_WRITES = {
    "raw connection": lambda raw: raw.execute("UPDATE rel_person_follows_person SET target_id = 0 WHERE source_id = 4"),
    "cursor": lambda raw: raw.cursor().execute("INSERT INTO rel_person_follows_person VALUES (11, 0)"),
    "prepare and execute": lambda raw: raw.execute(
        "PREPARE gone AS DELETE FROM rel_person_follows_person WHERE source_id = $1; EXECUTE gone(2); DEALLOCATE gone"),
    "truncate and refill": lambda raw: raw.execute(
        "CREATE TEMP TABLE kept AS SELECT * FROM rel_person_follows_person WHERE source_id <> 6; "
        "TRUNCATE rel_person_follows_person; INSERT INTO rel_person_follows_person SELECT * FROM kept; DROP TABLE kept"),
    "committed transaction": lambda raw: raw.execute(
        "BEGIN; INSERT INTO rel_person_follows_person VALUES (10, 3); COMMIT"),
}


@pytest.mark.parametrize("road", sorted(FOLLOWS_WRITES))
def test_a_group_read_again_sees_a_write_from_any_road_and_only_then_evaluates(road):
    m = filled_model()
    raw = m.con.__dict__["_con"]
    first = frame_rows(reached_pairs(m).to_df())  # settles "reaches" alone; the other groups stay pending
    assert first == frame_rows(reached_pairs(fresh_model(m)).to_df())
    raw.execute("CALL enable_logging('QueryLog')")
    # Nothing was written since: another group's read, and this one again, leave "reaches" as it stands.
    lives_in_city(m).to_df()
    assert frame_rows(reached_pairs(m).to_df()) == first
    assert logged_statements(raw, "rel_person_reaches_person") == 0
    FOLLOWS_WRITES[road](raw)
    got = frame_rows(reached_pairs(m).to_df())
    assert got != first
    assert got == frame_rows(reached_pairs(fresh_model(m)).to_df())
    assert derived(m) == fresh(m)


def test_a_member_named_inside_another_members_name_leaves_its_group_alone():
    """A read of "gold_boss" names no "boss": the group deriving the relationship whose role is "boss" is left for a
    later read, and each read answers as a fresh model does."""
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.tier = m.Property(f"{Person} has tier {String:tier}")
    Person.manager = m.Property(f"{Person} reports to {Person:manager}")
    Person.under = m.Relationship(f"{Person} works under {Person:boss}")
    Person.gold_boss = m.Relationship(f"{Person} answers to the gold {Person:gold_boss}")
    a, b, c = Person.ref(), Person.ref(), Person.ref()
    m.where(a.manager == b).define(a.under(b))
    m.where(a.under(b), b.manager == c).define(a.under(c))
    m.where(a.manager == b, b.tier == "gold").define(a.gold_boss(b))
    m.where(a.gold_boss(b), b.manager == c, c.tier == "gold").define(a.gold_boss(c))
    raw = m.con.__dict__["_con"]
    raw.execute("INSERT INTO person (pid, tier, manager_id) SELECT i, CASE WHEN i % 2 = 0 THEN 'gold' END, "
                "CASE WHEN i > 0 THEN (i - 1) // 2 END FROM range(12) t(i)")
    manager = dict(raw.execute("SELECT pid, manager_id FROM person").fetchall())
    gold = {pid for (pid,) in raw.execute("SELECT pid FROM person WHERE tier = 'gold'").fetchall()}

    def chain(pid, keep):
        out, at = set(), manager[pid]
        while at is not None and keep(at):
            out.add((pid, at))
            at = manager[at]
        return out

    raw.execute("CALL enable_logging('QueryLog')")
    boss = Person.ref()
    got = frame_rows(m.where(Person.gold_boss(boss)).select(Person.pid, boss.pid).to_df())
    assert got == sorted(p for pid in manager for p in chain(pid, lambda at: at in gold))
    assert logged_statements(raw, "rel_person_under_person") == 0
    got = frame_rows(m.where(Person.under(boss)).select(Person.pid, boss.pid).to_df())
    assert got == sorted(p for pid in manager for p in chain(pid, lambda at: True))
