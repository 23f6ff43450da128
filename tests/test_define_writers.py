"""Unconditional defines (a query without filters): written once, by the writer their shape selects."""
import duckdb
import pandas as pd
import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.compiler.path_rewrite import resolve_edge_fields
from dovra_duckdb.query import Query


@pytest.fixture
def m():
    model = Model()
    P = model.Concept("Person", identify_by={"pid": Integer})
    P.name = model.Property(f"{P} has {String:name}")
    P.age = model.Property(f"{P} has {Integer:age}")
    P.knows = model.Relationship(f"{P} knows {P:friend}")
    model.P = P
    return model


def rows(m, sql):
    return sorted(m.con.execute(sql).fetchall(), key=repr)


def raw(m, *consequences):
    return Query(m, []).define(*consequences)


def test_entities_values_and_edges(m):
    P = m.P
    assert raw(m, P.new(pid=1, name="Ann"), P.new(pid=2, name="Bob")) is m
    assert m.datalog_dirty is True
    p, q = P.ref("p"), P.ref("q")
    raw(m, p.age(30))
    assert rows(m, "SELECT pid, name, age FROM person") == [(1, "Ann", 30), (2, "Bob", 30)]
    raw(m, P.knows(p, q))
    raw(m, P.knows(p, q))  # a repeated define leaves one row per edge
    assert rows(m, "SELECT source_id, target_id FROM rel_person_knows_person") == [(1, 1), (1, 2), (2, 1), (2, 2)]


def test_bulk_lookups_write_keys_without_reading_the_tables(m):
    P = m.P
    raw(m, P.knows(P.lookup(pid=[1, 2, 3]), P.lookup(pid=[4, 5])))
    assert rows(m, "SELECT source_id, target_id FROM rel_person_knows_person") == [(1, 4), (2, 5)]


def test_missing_keys_are_never_written_as_text(m):
    P = m.P
    raw(m, P.new(pid=1), P.new(pid=2), P.new(pid=3))
    raw(m, P.lookup(pid=[1, None, 3]).knows(P.lookup(pid=[2, 3, None])))
    assert rows(m, "SELECT source_id, target_id FROM rel_person_knows_person") == [(1, 2)]


def test_guardrail_compares_relation_objects(m):
    P = m.P
    p, q = P.ref("p"), P.ref("q")
    m.where(p.age > 10).define(p.knows(q))  # a rule heads knows through a property call
    with pytest.raises(ValueError, match="can't safely write to relationship 'knows'"):
        raw(m, P.new(pid=9), P.knows(p, q))
    assert rows(m, "SELECT pid FROM person") == []  # checked before the first write
    raw(m, P.new(pid=9))  # entity creations are never refused


def test_unrecognised_consequence_warns_and_marks_dirty(m, capsys):
    m.datalog_dirty = False
    raw(m, 42)
    assert capsys.readouterr().out.strip().endswith(
        "WARNING: run_raw_define() got an unrecognized consequence type 'int'; skipping it (no insert/update "
        "applied for this consequence).")
    assert m.datalog_dirty is True


def test_edge_storage_resolution(m):
    P = m.P
    Company = m.Concept("Company", identify_by={"cname": String})
    P.worksFor = m.Relationship(f"{P} works for {Company:employer}")
    assert resolve_edge_fields(P.properties["knows"], m) == ("rel_person_knows_person", "source_id", "target_id")
    assert resolve_edge_fields(P.properties["worksFor"], m)[0] == "rel_person_worksFor_company"
    with pytest.raises(ValueError, match="Unsupported relation type for path traversal: str"):
        resolve_edge_fields("knows", m)


def test_a_failing_consequence_leaves_every_table_as_it_was(m, capsys):
    P = m.P
    raw(m, P.new(pid=1, name="Ann"))
    p, q = P.ref("p"), P.ref("q")
    with pytest.raises(Exception, match="Could not convert"):
        raw(m, P.new(pid=2, name="Bob"), P.knows(p, q), P.new(pid=3, age="x"))
    assert rows(m, "SELECT pid, name FROM person") == [(1, "Ann")]
    assert rows(m, "SELECT * FROM rel_person_knows_person") == []
    raw(m, P.new(pid=2, name="Bob"))  # the connection works on
    assert rows(m, "SELECT pid FROM person") == [(1,), (2,)]


@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
def test_inside_the_callers_transaction_the_consequences_join_it(m, end):
    P = m.P
    raw(m, P.new(pid=1, name="Ann"))
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO person (pid, name) VALUES (2, 'Bob')")
    p, q = P.ref("p"), P.ref("q")
    raw(m, P.new(pid=3, name="Cy"), P.knows(p, q))
    # The define reads the transaction's own row, and the transaction stays open and usable.
    assert m.con.execute("SELECT count(*) FROM rel_person_knows_person").fetchone()[0] == 9
    m.con.execute(end)
    committed = end == "COMMIT"
    assert rows(m, "SELECT pid FROM person") == ([(1,), (2,), (3,)] if committed else [(1,)])
    assert m.con.execute("SELECT count(*) FROM rel_person_knows_person").fetchone()[0] == (9 if committed else 0)


def _tiered():
    model = Model()
    C = model.Concept("Cust", identify_by={"id": Integer})
    C.tier = model.Property(f"{C} has {String:tier}")
    C.level = model.Property(f"{C} has {String:level}")
    data = model.data(pd.DataFrame({"id": [1, 2], "tier": ["gold", None]}))
    model.define(C.new(id=data.id, tier=data.tier))
    model.define(C.level(C.tier | "basic"))
    assert sorted(model.con.execute("SELECT id, level FROM cust").fetchall()) == [(1, "gold"), (2, "basic")]
    return model, C


def _levels_agree(m, C, read):
    """The stored column, the model's answer and the definition over the stored inputs are one answer."""
    stored = sorted(read("SELECT id, level FROM cust"))
    wanted = sorted(read("SELECT id, coalesce(tier, 'basic') FROM cust"))
    answered = sorted(m.select(C.id, C.level).to_df().itertuples(index=False, name=None))
    assert stored == wanted == answered, (stored, wanted, answered)


_INPUT_WRITES = {
    "update": ["UPDATE cust SET tier = 'silver' WHERE id = 2"],
    "insert": ["INSERT INTO cust (id, tier) VALUES (3, NULL), (4, 'bronze')"],
    "delete_then_update": ["DELETE FROM cust WHERE id = 2", "UPDATE cust SET tier = 'zinc'"],
    "truncate_then_insert": ["TRUNCATE cust", "INSERT INTO cust (id, tier) VALUES (7, 'tin'), (8, NULL)"],
    "the_column_itself": ["UPDATE cust SET level = 'forged'"],
}


@pytest.mark.parametrize("road", ["con", "raw", "cursor", "prepared", "transaction", "rolled_back"])
@pytest.mark.parametrize("writes", list(_INPUT_WRITES), ids=list(_INPUT_WRITES))
def test_a_computed_members_column_follows_writes_to_its_inputs(road, writes):
    m, C = _tiered()
    raw_con = m.con._con
    cursor = m.con.cursor() if road == "cursor" else None
    run = {"raw": raw_con.execute, "cursor": cursor.execute if cursor else None,
           "prepared": lambda sql: m.con.execute(f"PREPARE lumo_write AS {sql}") and m.con.execute(
               "EXECUTE lumo_write")}.get(road, m.con.execute)
    if road in ("transaction", "rolled_back"):
        m.con.execute("BEGIN")
    for statement in _INPUT_WRITES[writes]:
        run(statement)
    if cursor is not None:
        _levels_agree(m, C, lambda sql: cursor.execute(sql).fetchall())
    _levels_agree(m, C, lambda sql: m.con.execute(sql).fetchall())
    if road in ("transaction", "rolled_back"):
        m.con.execute("COMMIT" if road == "transaction" else "ROLLBACK")
        _levels_agree(m, C, lambda sql: m.con.execute(sql).fetchall())
    # Another connection of the database reads what was committed.
    _levels_agree(m, C, lambda sql: raw_con.cursor().execute(sql).fetchall())


def test_a_computed_member_is_written_again_only_after_a_write():
    m, C = _tiered()
    m.con.executemany("UPDATE cust SET tier = ? WHERE id = ?", [["iron", 1], ["lead", 2]])
    m.con.append("cust", pd.DataFrame({"id": [3], "tier": ["tin"], "level": [None]}))
    assert sorted(m.con.execute("SELECT id, level FROM cust").fetchall()) == [(1, "iron"), (2, "lead"), (3, "tin")]
    mark = m.con._con.execute("SELECT lumo_commit_mark()").fetchone()[0]
    m.con._con.execute("CALL enable_logging('QueryLog')")
    for _ in range(3):
        m.select(C.id, C.level).to_df()
        m.con.execute("SELECT level FROM cust").fetchall()
    m.con._con.execute("CALL disable_logging()")
    ran = [text for (text,) in m.con._con.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()]
    assert ran and not [text for text in ran if text.lstrip().upper().startswith("UPDATE")]
    assert m.con._con.execute("SELECT lumo_commit_mark()").fetchone()[0] == mark


def test_a_read_that_rules_need_not_wait_for_still_sees_computed_members():
    m, C = _tiered()
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.age = m.Property(f"{P} has {Integer:age}")
    P.adult = m.Property(f"{P} has {Integer:adult}")
    p = P.ref("p")
    m.where(p.age > 17).define(p.adult(1))
    m.con.execute("INSERT INTO person VALUES (1, 20, NULL)")
    m.con.execute("UPDATE cust SET tier = 'silver' WHERE id = 2")
    assert m.datalog_dirty  # the rules wait for a read of what they derive
    _levels_agree(m, C, lambda sql: m.con.execute(sql).fetchall())


def test_a_cursors_own_transaction_cannot_read_a_stale_computed_member():
    m, C = _tiered()
    cursor = m.con.cursor()
    cursor.execute("BEGIN")
    cursor.execute("UPDATE cust SET tier = 'silver' WHERE id = 2")
    with pytest.raises(duckdb.InvalidInputException, match="transaction wrote rows"):
        cursor.execute("SELECT level FROM cust").fetchall()
    assert cursor.execute("SELECT tier FROM cust WHERE id = 2").fetchone() == ("silver",)  # its inputs it reads
    cursor.execute("COMMIT")
    _levels_agree(m, C, lambda sql: cursor.execute(sql).fetchall())


def _aged():
    model = Model()
    P = model.Concept("Person", identify_by={"pid": Integer})
    P.age = model.Property(f"{P} has {Integer:age}")
    P.double_age = model.Property(f"{P} has {Integer:double_age}")
    model.define(P.new(pid=1, age=10), P.new(pid=2, age=None))
    model.define(P.double_age(P.age * 2))
    return model, P


# The member redefined: (the new value, the stored column and the answer it gives after a write to its input).
_REDEFINES = {
    "constant": (lambda P: 5, [(1, 5), (2, 5)]),
    "another_expression": (lambda P: P.age + 1, [(1, 8), (2, None)]),
    "constant_then_expression": (lambda P: (5, P.age - 1), [(1, 6), (2, None)]),
}


@pytest.mark.parametrize("case", list(_REDEFINES))
def test_a_redefined_computed_member_answers_its_new_definition(case):
    m, P = _aged()
    make, wanted = _REDEFINES[case]
    values = make(P)
    for value in values if isinstance(values, tuple) else (values,):
        m.define(P.double_age(value))
    m.con.execute("UPDATE person SET age = 7 WHERE pid = 1")
    stored = sorted(m.con.execute("SELECT pid, double_age FROM person").fetchall())
    answered = sorted(tuple(None if pd.isna(v) else int(v) for v in r)
                      for r in m.select(P.pid, P.double_age).to_df().itertuples(index=False, name=None))
    by_sql = sorted(m.con.execute(m.select(P.pid, P.double_age).to_sql()).fetchall())
    assert stored == answered == by_sql == wanted


# A rule (or a fact the model's API defines) added after the computed member writes one of its inputs.
_RULE_WRITES = {
    "rule_over_another_member": lambda m, C, c: m.where(c.id == 2).define(c.tier("ruled")),
    "rule_inside_a_transaction": lambda m, C, c: (m.con.execute("BEGIN"),
                                                  m.where(c.id == 2).define(c.tier("ruled"))),
    "fact_of_a_looked_up_entity": lambda m, C, c: m.define(C.lookup(id=2).tier("ruled")),
}


@pytest.mark.parametrize("read", ["sql", "to_df", "cursor"])
@pytest.mark.parametrize("case", list(_RULE_WRITES))
def test_a_computed_member_follows_a_rule_that_writes_its_input(case, read):
    m, C = _tiered()
    m.con.execute("SELECT level FROM cust").fetchall()  # settled, nothing written since
    c = C.ref("c")
    _RULE_WRITES[case](m, C, c)
    in_transaction = case.endswith("transaction")
    reader = m.con.cursor() if read == "cursor" and not in_transaction else m.con
    if read == "to_df":
        m.select(C.id, C.level).to_df()
    got = dict(reader.execute("SELECT id, level FROM cust").fetchall())
    assert got[2] == "ruled"
    _levels_agree(m, C, lambda sql: reader.execute(sql).fetchall())
    if in_transaction:
        m.con.execute("COMMIT")
        _levels_agree(m, C, lambda sql: m.con.cursor().execute(sql).fetchall())


_READS = {
    "sql": lambda m, C: m.con.execute("SELECT id, level FROM cust").fetchall(),
    "to_df": lambda m, C: m.select(C.id, C.level).to_df(),
    "cursor": lambda m, C: m.con.cursor().execute("SELECT id, level FROM cust").fetchall(),
}


@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
@pytest.mark.parametrize("read", list(_READS))
def test_a_computed_member_another_transaction_holds_is_refused_not_stale(read, end):
    m, C = _tiered()
    m.con.execute("SELECT level FROM cust").fetchall()
    # Two connections the model does not watch: one commits a write to the input (level 'basic' is stale now), the
    # other holds the row the member must write in its open transaction.
    m.con._con.cursor().execute("UPDATE cust SET tier = 'silver' WHERE id = 2")
    other = m.con._con.cursor()
    other.execute("BEGIN")
    other.execute("UPDATE cust SET level = 'held' WHERE id = 2")
    with pytest.raises(duckdb.TransactionException, match="computed member 'level'.*another connection's open"):
        _READS[read](m, C)
    # Nothing else is held up: a write, and a read of a table no member writes.
    m.con.execute("CREATE TABLE side (x INTEGER)")
    m.con.execute("INSERT INTO side VALUES (1)")
    assert m.con.execute("SELECT x FROM side").fetchall() == [(1,)]
    other.execute(end)
    _levels_agree(m, C, lambda sql: m.con.execute(sql).fetchall())
    assert dict(m.con.execute("SELECT id, level FROM cust").fetchall())[2] == "silver"


# Writes on a cursor while the committed rows of what the computed member derives are stale: whether each reads
# derived data (and so is refused) or not (and runs).
_CURSOR_WRITES = {
    "insert select of the member": ("INSERT INTO side SELECT id, level FROM cust", True),
    "update by a subquery of the member": ("UPDATE side SET level = (SELECT max(level) FROM cust)", True),
    "delete by the member": ("DELETE FROM cust WHERE level = 'basic'", True),
    "insert of literals": ("INSERT INTO side VALUES (9, 'x')", False),
    "insert select of an input only": ("INSERT INTO side SELECT id, tier FROM cust", False),
    "update of an input by a range": ("UPDATE cust SET tier = 'gold' WHERE id > 2", False),
    "truncate": ("TRUNCATE side", False),
    "delete by a range of the member": ("DELETE FROM cust WHERE level <> 'gold'", True),
    "update of an input by its key": ("UPDATE cust SET tier = 'gold' WHERE id = 1", False),
}


@pytest.mark.parametrize("case", list(_CURSOR_WRITES))
def test_a_cursor_write_reading_stale_derived_rows_is_refused(case):
    # The model's connection holds a transaction while a cursor commits a write to the member's input: the cursor's
    # snapshot holds the member as it was.
    m, C = _tiered()
    m.con.execute("CREATE TABLE side (id INTEGER, level VARCHAR)")
    m.con.execute("SELECT * FROM cust").fetchall()
    cursor = m.con.cursor()
    m.con.execute("BEGIN")
    m.con.execute("SELECT count(*) FROM side").fetchall()
    cursor.execute("UPDATE cust SET tier = 'silver' WHERE id = 2")
    text, refused = _CURSOR_WRITES[case]
    before = sorted(cursor.execute("SELECT * FROM side").fetchall()), sorted(
        cursor.execute("SELECT id, tier FROM cust").fetchall())
    if refused:
        with pytest.raises(duckdb.InvalidInputException, match="transaction"):
            cursor.execute(text)
        assert (sorted(cursor.execute("SELECT * FROM side").fetchall()),
                sorted(cursor.execute("SELECT id, tier FROM cust").fetchall())) == before
    else:
        cursor.execute(text)
    m.con.execute("COMMIT")
    _levels_agree(m, C, lambda sql: m.con.execute(sql).fetchall())


# Beside a transaction the model's connection holds: (what happens after its BEGIN, whether a cursor's read of what
# the rules and computed members derive is answered from the committed rows, or refused as they changed since).
_BESIDE = {
    "nothing_committed": (lambda m, C: None, True),
    "the_models_own_write": (lambda m, C: m.con.execute("UPDATE cust SET tier = 'silver' WHERE id = 2"), True),
    "a_cursors_write": (lambda m, C: m.con.cursor().execute("UPDATE cust SET tier = 'silver' WHERE id = 2"), False),
    "a_raw_cursors_write": (lambda m, C: m.con._con.cursor().execute("INSERT INTO cust (id, tier) VALUES (5, 'silver')"),
                            False),
    "a_rule_declared": (lambda m, C: m.where(C.tier == "gold").define(C.big(2)), False),
}


@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
@pytest.mark.parametrize("case", list(_BESIDE))
def test_a_cursor_beside_the_models_transaction_never_reads_stale_derived_rows(case, end):
    m, C = _tiered()
    C.big = m.Property(f"{C} has {Integer:big}")
    c = C.ref("c")
    m.where(c.tier == "silver").define(c.big(1))
    m.con.execute("SELECT * FROM cust").fetchall()
    m.con.execute("CREATE TABLE side (x INTEGER)")
    m.con.execute("BEGIN")
    happen, answered = _BESIDE[case]
    happen(m, C)
    cursor = m.con.cursor()

    def committed_agree():
        got = sorted(cursor.execute("SELECT id, tier, level, big FROM cust").fetchall())
        assert got == sorted((i, t, t or "basic", 1 if t == "silver" else 2 if t == "gold" and case ==
                              "a_rule_declared" else None) for i, t, *_ in got)
    if answered:
        committed_agree()
    else:
        with pytest.raises(duckdb.InvalidInputException, match="holds an open transaction"):
            cursor.execute("SELECT id, level FROM cust").fetchall()
    assert cursor.execute("SELECT count(*) FROM side").fetchone() == (0,)  # no derived data: answered
    assert cursor.execute("SELECT count(*) FROM cust").fetchone()[0] >= 2  # a column no rule writes: answered
    m.con.execute(end)
    committed_agree()
