"""A concept defined by a query is read as a concept: its members are the view's rows.

A view whose rows do not carry the concept's key column has no identity of its own: each row is a member, so
`where(C)` keeps every row and `count(C)` counts rows. A view that selects the key column keeps the usual entity
reading (membership is a key, counting counts distinct keys). Every answer is checked on every road against
hand-written SQL over the view's own rows.
"""
import pytest

import dovra_duckdb as dd
from test_query_answers import roads

EMPLOYEES = ((1, "ann", 10), (2, "bob", 50), (3, "cy", 50), (4, "di", 70), (5, "ed", None))


def _model(view_of, key_type=dd.Integer):
    m = dd.Model("viewc")
    Emp = m.Concept("Emp", identify_by={"id": key_type})
    Emp.salary = m.Property(f"{Emp} has salary {dd.Integer}")
    Emp.name = m.Property(f"{Emp} has name {dd.String}")
    key = (lambda i: f"k{i}") if key_type is dd.String else (lambda i: i)
    m.define(*[Emp.new(id=key(i), name=n, salary=s) for i, n, s in EMPLOYEES])
    Rich = m.Concept("Rich", identify_by={"id": key_type})
    Rich.salary = m.Property(f"{Rich} has salary {dd.Integer}")
    m.define(Rich, view_of(m, Emp))
    return m, Emp, Rich


def _oracle(m, sql):
    return sorted((tuple(row) for row in m.con.execute(sql).fetchall()), key=repr)


# (view's query, the same rows in hand-written SQL over the concept's table, its key type)
VIEWS = {
    "salary only": (lambda m, E: m.where(E.salary > 15).select(E.salary.alias("salary")),
                    "SELECT salary FROM emp WHERE salary > 15", dd.Integer),
    "key and salary": (lambda m, E: m.where(E.salary > 15).select(E.id.alias("id"), E.salary.alias("salary")),
                       "SELECT id, salary FROM emp WHERE salary > 15", dd.Integer),
    "text key and salary": (lambda m, E: m.where(E.salary > 15).select(E.id.alias("id"), E.salary.alias("salary")),
                            "SELECT id, salary FROM emp WHERE salary > 15", dd.String),
    "empty": (lambda m, E: m.where(E.salary > 1000).select(E.salary.alias("salary")),
              "SELECT salary FROM emp WHERE salary > 1000", dd.Integer),
    "empty with key": (lambda m, E: m.where(E.salary > 1000).select(E.id.alias("id"), E.salary.alias("salary")),
                       "SELECT id, salary FROM emp WHERE salary > 1000", dd.Integer),
}


@pytest.fixture(params=sorted(VIEWS), scope="module")
def view(request):
    view_of, sql, key_type = VIEWS[request.param]
    m, Emp, Rich = _model(view_of, key_type)
    m.oracle = lambda body: _oracle(m, body.replace("<view>", "(" + sql + ")"))
    m.keyed = "id" in sql.split("FROM")[0]
    return m, Emp, Rich


def test_membership_keeps_each_row(view):
    m, _Emp, Rich = view
    expected = m.oracle("SELECT salary FROM <view> v" + (" WHERE id IS NOT NULL" if m.keyed else ""))
    assert roads(m.where(Rich).select(Rich.salary)) == (["salary"], expected)
    assert roads(m.where(Rich, Rich.salary > 0).select(Rich.salary)) == (
        ["salary"], m.oracle("SELECT salary FROM <view> v WHERE salary > 0"))


def test_count_counts_rows_or_distinct_keys(view):
    m, _Emp, Rich = view
    expected = m.oracle("SELECT COUNT(DISTINCT id) FROM <view> v" if m.keyed else "SELECT COUNT(*) FROM <view> v")
    names, rows = roads(m.select(dd.count(Rich).alias("n")))
    assert (names, rows) == (["n"], expected)
    names, rows = roads(m.where(Rich).select(dd.count(Rich).alias("n")))
    assert (names, rows) == (["n"], expected)


def test_view_joined_with_its_source_concept(view):
    m, Emp, Rich = view
    expected = m.oracle("SELECT e.name, v.salary FROM emp e, <view> v WHERE e.salary = v.salary")
    assert roads(m.where(Rich, Emp.salary == Rich.salary).select(Emp.name, Rich.salary)) == (
        ["name", "salary"], expected)


def test_grouped_count_of_view_rows():
    m, Emp, Rich = _model(VIEWS["salary only"][0])
    expected = _oracle(m, "SELECT salary, COUNT(*) FROM emp WHERE salary > 15 GROUP BY salary")
    assert roads(m.where(Rich).select(Rich.salary, dd.count(Rich).per(Rich.salary).alias("n"))) == (
        ["salary", "n"], expected)


@pytest.mark.parametrize("name", ["salary only", "key and salary"])
@pytest.mark.parametrize("bound, violated", [(0, False), (60, True)])
def test_requirement_over_the_view(name, bound, violated):
    m, Emp, Rich = _model(VIEWS[name][0])
    m.where(Rich).require(Rich.salary > bound)
    if violated:
        with pytest.raises(ValueError, match="violated"):
            m.select(Emp.id).to_df()
    else:
        assert sorted(m.select(Emp.id).to_df()["id"]) == [1, 2, 3, 4, 5]
        assert roads(m.where(Rich).select(Rich.salary))[1] == [(50,), (50,), (70,)]


@pytest.mark.parametrize("name", ["salary only", "key and salary"])
def test_reads_under_a_requirement_on_the_view_do_not_resync_the_catalog(name, monkeypatch):
    from dovra_duckdb.proxy import ConnectionProxy

    m, Emp, Rich = _model(VIEWS[name][0])
    m.where(Rich.salary > 0).require(Rich.salary > 15)
    clears = []
    execute = ConnectionProxy.execute

    def recorded(proxy, query, *args, **kwargs):
        if "lumo_clear_catalog" in str(query):
            clears.append(query)
        return execute(proxy, query, *args, **kwargs)

    monkeypatch.setattr(ConnectionProxy, "execute", recorded)
    m.select(Emp.id).to_df()  # the first read after the declarations synchronises
    for new_ids in ([], [6], [6, 7]):
        if new_ids:  # a write makes the requirement run again
            m.con.execute("INSERT INTO emp (id, salary) VALUES (?, 90)", [new_ids[-1]])
        before = len(clears)
        assert sorted(m.select(Emp.id).to_df()["id"]) == [1, 2, 3, 4, 5] + new_ids
        assert roads(m.where(Rich).select(Rich.salary))[1] == _oracle(
            m, "SELECT salary FROM emp WHERE salary > 15")
        assert len(clears) == before, clears
    m.con.execute("INSERT INTO emp (id, salary) VALUES (8, 16)")
    m.where(Rich.salary > 0).require(Rich.salary > 16)
    with pytest.raises(ValueError, match="violated"):
        m.select(Emp.id).to_df()


def test_reading_the_identity_of_a_view_without_a_key_is_refused_clearly():
    m, _Emp, Rich = _model(VIEWS["salary only"][0])
    for q in (m.select(Rich), m.where(Rich).select(Rich, Rich.salary)):
        with pytest.raises(Exception, match=r"^.*lumo: \"rich\" has no identity to read: view \"Rich\""):
            q.to_df()
    assert roads(m.select(dd.count(Rich).alias("n"))) == (["n"], [(3,)])


@pytest.mark.parametrize("seed", range(6))
def test_random_views_against_hand_written_sql(seed):
    import random

    rnd = random.Random(seed)
    keyed, bound = rnd.random() < 0.5, rnd.choice([0, 20, 50, 60, 100])
    m = dd.Model("viewc_random")
    Emp = m.Concept("Emp", identify_by={"id": dd.Integer})
    Emp.salary = m.Property(f"{Emp} has salary {dd.Integer}")
    rows = [(i, rnd.choice([None, 10, 20, 50, 50, 70])) for i in range(1, rnd.randint(1, 12))]
    m.define(*[Emp.new(id=i, salary=s) for i, s in rows])
    Rich = m.Concept("Rich", identify_by={"id": dd.Integer})
    Rich.salary = m.Property(f"{Rich} has salary {dd.Integer}")
    picks = [Emp.id.alias("id")] if keyed else []
    m.define(Rich, m.where(Emp.salary > bound).select(*picks, Emp.salary.alias("salary")))
    view = f"(SELECT {'id, ' if keyed else ''}salary FROM emp WHERE salary > {bound})"
    cut = rnd.choice([0, 30, 60])
    assert roads(m.where(Rich, Rich.salary > cut).select(Rich.salary))[1] == _oracle(
        m, f"SELECT salary FROM {view} v WHERE salary > {cut}")
    counted = "COUNT(DISTINCT id)" if keyed else "COUNT(*)"
    assert roads(m.where(Rich).select(dd.count(Rich).alias("n")))[1] == _oracle(m, f"SELECT {counted} FROM {view} v")
    assert roads(m.where(Rich, Emp.salary == Rich.salary).select(Emp.id, Rich.salary))[1] == _oracle(
        m, f"SELECT e.id, v.salary FROM emp e, {view} v WHERE e.salary = v.salary")


# Each define that would write into the concept made by a query: a rule's value, a rule's new entity, facts as rules,
# a head waiting for its body, and a define written at once.
ONTO_VIEW = {
    "rule value": lambda m, E, R: m.where(R.ref("r").salary > 15).define(R.ref("r").bonus(1)),
    "rule entity": lambda m, E, R: m.where(E.ref("e").salary > 15).define(R.new(id=E.ref("e").id)),
    "facts": lambda m, E, R: m.define_facts(R.new(id=9)),
    "head awaiting its body": lambda m, E, R: m.define(R.ref("r").bonus(1)),
    "written at once": lambda m, E, R: m.define(R.new(id=9, salary=1)),
}


@pytest.mark.parametrize("in_transaction", [False, True])
@pytest.mark.parametrize("case", sorted(ONTO_VIEW))
def test_a_define_into_a_concept_made_by_a_query_is_refused_at_the_define(case, in_transaction):
    m, Emp, Rich = _model(VIEWS["key and salary"][0])
    Rich.bonus = m.Property(f"{Rich} has bonus {dd.Integer}")
    expected = _oracle(m, "SELECT id FROM emp WHERE salary > 15")
    if in_transaction:
        m.con.execute("BEGIN")
    with pytest.raises(ValueError, match="concept 'Rich' stands for the rows of a query"):
        ONTO_VIEW[case](m, Emp, Rich)
    if in_transaction:
        assert roads(m.where(Rich).select(Rich.id)) == (["id"], expected)
        m.con.execute("ROLLBACK")
    # Nothing was kept: every later read answers.
    assert roads(m.where(Rich).select(Rich.id)) == (["id"], expected)
    assert not m.datalog_rules and not getattr(m, "_pending_rules", None)


def test_a_rule_into_the_concept_of_a_set_operation_is_refused_at_the_define():
    m, Emp, _Rich = _model(VIEWS["salary only"][0])
    both = m.union(m.where(Emp.salary > 60).select(Emp.id.alias("id")),
                   m.where(Emp.salary < 20).select(Emp.id.alias("id"))).to_concept()
    both.tag = m.Property(f"{both} has tag {dd.Integer}")
    b = both.ref("b")
    with pytest.raises(ValueError, match="stands for the rows of a query"):
        m.where(b.id > 0).define(b.tag(1))
    assert not m.datalog_rules
    assert roads(m.where(Emp.salary > 60).select(Emp.id)) == (["id"], [(4,)])
