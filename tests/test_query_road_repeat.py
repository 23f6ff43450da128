"""A repeated query takes the default road's short way: the checks and rewrites before it run once per shape.

Each question is built anew every time (as a program does) and asked several times; every answer must equal SQL
written by hand over the same rows, on to_df, to_dict and the SQL of to_sql, whether the shape went to the default
road, to a rewrite, or raised.
"""
import decimal

import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import Parameter, count, sum, top, union
from dovra_duckdb import query as query_module


def _org_model():
    m = dd.Model()
    Dept = m.Concept("Dept")
    Dept.name = m.Property(f"{Dept} has name {dd.String}")
    Emp = m.Concept("Emp")
    Emp.dept = m.Property(f"{Emp} works in {Dept}")
    Emp.salary = m.Property(f"{Emp} has salary {dd.Integer}")
    Emp.city = m.Property(f"{Emp} has city {dd.String}")
    return m, Dept, Emp


@pytest.fixture()
def org():
    m, Dept, Emp = _org_model()
    m.con.execute("INSERT INTO dept (id, name) VALUES ('1', 'a'), ('2', 'b'), ('3', 'c')")
    m.con.execute("INSERT INTO emp (id, dept_id, salary, city) VALUES ('1', '1', 10, 'Oslo'), ('2', '1', NULL, 'Rome'),"
                  " ('3', '1', 30, 'Oslo'), ('4', '2', 40, 'Rome'), ('5', '2', 50, 'Oslo'), ('6', '3', 60, 'Lima')")
    return m, Dept, Emp


def _plain(v):
    return None if pd.isna(v) else (v.item() if hasattr(v, "item") else v)


def _rows(df):
    return sorted((tuple(_plain(v) for v in row) for row in df.itertuples(index=False)), key=repr)


def _shapes(m, Dept, Emp, above=15, dept="a"):
    """(name, builder, hand-written SQL, whether the order of rows is part of the answer)."""
    dept_literal = "'" + dept.replace("'", "''") + "'"
    return [
        ("filter and project", lambda: m.where(Emp.salary > above).select(Emp.city, Emp.salary),
         f"SELECT city, salary FROM emp WHERE salary > {above}", False),
        ("count and sum per key", lambda: m.select(Emp.city, count(Emp).per(Emp.city).alias("n"),
                                                   sum(Emp.salary).per(Emp.city).alias("s")),
         "SELECT city, count(*), sum(salary) FROM emp GROUP BY city", False),
        ("join", lambda: m.where(Emp.dept.name == dept).select(Emp.salary),
         f"SELECT e.salary FROM emp e JOIN dept d ON d.id = e.dept_id WHERE d.name = {dept_literal}", False),
        ("top with a NULL key", lambda: m.where(top(3, Emp.salary, Emp.city)).select(Emp.city, Emp.salary),
         "SELECT city, salary FROM emp ORDER BY salary DESC NULLS FIRST, city DESC LIMIT 3", True),
        ("top per key", lambda: m.where(top(1, Emp.salary).per(Emp.city)).select(Emp.city, Emp.salary),
         "SELECT city, salary FROM (SELECT city, salary, row_number() OVER (PARTITION BY city ORDER BY salary DESC "
         "NULLS FIRST) AS r FROM emp) WHERE r = 1", False),
        ("set operation as a filter",
         lambda: m.where(union(m.where(Emp.city == "Oslo"), m.where(Emp.city == "Lima"))).select(Emp.salary),
         "SELECT salary FROM emp WHERE city IN ('Oslo', 'Lima')", False),
    ]


def test_repeated_shapes_equal_hand_written_sql_on_every_road(org):
    m, Dept, Emp = org
    for name, build, sql, ordered in _shapes(m, Dept, Emp):
        expected = m.con.execute(sql).fetchall()
        for _ in range(3):
            got = build().to_df()
            rows = [tuple(_plain(v) for v in row) for row in got.itertuples(index=False)]
            assert (rows if ordered else sorted(rows, key=repr)) == (
                expected if ordered else sorted(expected, key=repr)), name
            records = build().to_dict()
            assert len(records) == len(expected), name
            assert _rows(m.con.execute(build().to_sql()).df()) == _rows(got), name


def test_checks_before_the_default_road_run_once_per_shape(org, monkeypatch):
    m, Dept, Emp = org
    calls = []
    original = query_module.Query._default_road_rewrite

    def counted(self):
        calls.append(1)
        return original(self)

    monkeypatch.setattr(query_module.Query, "_default_road_rewrite", counted)
    build = lambda: m.where(Emp.salary > 15).select(Emp.city)  # noqa: E731
    for _ in range(4):
        build().to_df()
    assert len(calls) == 1
    # A change of schema forgets what was learnt: the next read checks again and sees the new property.
    Emp.grade = m.Property(f"{Emp} has grade {dd.Integer}")
    m.con.execute("UPDATE emp SET grade = salary / 10")
    assert _rows(m.where(Emp.salary > 15).select(Emp.city, Emp.grade).to_df()) == _rows(
        m.con.execute("SELECT city, grade FROM emp WHERE salary > 15").df())
    build().to_df()
    assert len(calls) == 3


def test_a_query_with_parameters_still_asks_for_them_every_time(org):
    m, Dept, Emp = org
    build = lambda: m.where(Emp.salary > Parameter("low")).select(Emp.city)  # noqa: E731
    for _ in range(3):
        assert _rows(build().to_df({"low": 35})) == [("Lima",), ("Oslo",), ("Rome",)]
        with pytest.raises(ValueError, match="no 'params' dict"):
            build().to_df()


def test_a_parameter_in_place_of_a_constant_read_before_is_still_asked_for(org):
    m, Dept, Emp = org
    for _ in range(3):
        assert _rows(m.where(Emp.salary > 35).select(Emp.city).to_df()) == [("Lima",), ("Oslo",), ("Rome",)]
        with pytest.raises(ValueError, match="no 'params' dict"):
            m.where(Emp.salary > Parameter("low")).select(Emp.city).to_df()
        assert _rows(m.where(Emp.salary > Parameter("low")).select(Emp.city).to_df({"low": 45})) == [
            ("Lima",), ("Oslo",)]


def test_a_rule_added_after_reads_changes_the_next_answer(org):
    m, Dept, Emp = org
    Emp.senior = m.Relationship(f"{Emp} is senior")
    build = lambda: m.where(Emp.senior()).select(Emp.salary)  # noqa: E731
    for _ in range(2):
        assert _rows(build().to_df()) == []
    m.where(Emp.salary > 35).define(Emp.senior())
    for _ in range(2):
        assert _rows(build().to_df()) == [(40,), (50,), (60,)]


def _direct_entries(m):
    return [e for e in m._plan_cache.values() if isinstance(e, dict) and e.get("direct_sql")]


def _view_model():
    m = dd.Model()
    Emp = m.Concept("Emp")
    Emp.salary = m.Property(f"{Emp} has salary {dd.Integer}")
    m.con.execute("INSERT INTO emp (id, salary) VALUES ('1', 10), ('2', 20), ('3', 40), ('4', 50)")
    Rich = m.Concept("Rich")
    Rich.salary = m.Property(f"{Rich} has salary {dd.Integer}")
    m.define(Rich, m.where(Emp.salary > 15).select(Emp.salary.alias("salary")))
    return m, Emp, Rich


@pytest.mark.parametrize("change", ["define the view again", "register the view in SQL", "through a cursor"])
def test_a_change_of_lumo_catalog_gives_the_next_read_the_new_answer(change):
    m, Emp, Rich = _view_model()
    build = lambda: m.select(Rich.salary)  # noqa: E731
    for _ in range(4):
        assert _rows(build().to_df()) == [(20,), (40,), (50,)]
    # Repeated reads run lumo's compiled text directly, without the replacement scan.
    assert _direct_entries(m)
    if change == "define the view again":
        m.define(Rich, m.where(Emp.salary > 45).select(Emp.salary.alias("salary")))
    else:
        sql = m.where(Emp.salary > 45).select(Emp.salary.alias("salary")).to_sql()
        if change == "register the view in SQL":
            m.con.execute("SELECT lumo_register_view(?, ?)", ["Rich", sql]).fetchall()
        else:
            cursor = m.con.cursor()
            cursor.execute("SELECT lumo_register_view(?, ?)", ["Rich", sql]).fetchall()
    expected = [(50,)]
    for _ in range(3):
        assert _rows(build().to_df()) == expected
        assert [(r["salary"],) for r in build().to_dict()] == expected
        assert _rows(m.con.execute(build().to_sql()).df()) == expected


def test_compiled_text_is_kept_only_while_nothing_could_change_it():
    from dovra_duckdb.proxy_statements import compile_neutral

    table = [
        ('SELECT * FROM "lumo_query_[9]"', True),
        ("SELECT lumo_compile_ast(?)", True),
        ("SELECT count(*) FROM lumo_fivm_view('v')", True),  # a view's read brings its store along, not the catalog
        ("INSERT INTO emp (id, salary) VALUES ('9', 1)", True),
        ("UPDATE emp SET salary = 2 WHERE id = '9'", True),
        ("SELECT lumo_register_view('a', 'SELECT 1')", False),
        ("SELECT lumo_clear_catalog()", False),
        ("SELECT lumo_datalog_evaluate()", False),
        ("SET enable_lumo_join = false", False),
        ("CREATE TABLE x (a INTEGER)", False),
        ("ALTER TABLE emp ADD PRIMARY KEY (id)", False),
        ("INSERT INTO emp SELECT * FROM other", False),
        ("COMMIT", False),
        ("SELECT 1; SELECT 2", False),
    ]
    for text, neutral in table:
        assert compile_neutral(text) is neutral, text


class _Statements:
    """The texts of the statements a model sends through its proxy (by ``execute`` or ``read_frame``, counted once
    however they nest), recorded while `on`."""

    def __init__(self, monkeypatch):
        from dovra_duckdb.proxy import ConnectionProxy

        self.texts, self.on, self.depth = [], False, 0
        for method in ("execute", "read_frame"):
            monkeypatch.setattr(ConnectionProxy, method, self._recording(getattr(ConnectionProxy, method)))

    def _recording(self, method):
        def recorded(proxy, query, *args, **kwargs):
            if self.on and self.depth == 0:
                self.texts.append(str(query))
            self.depth += 1
            try:
                return method(proxy, query, *args, **kwargs)
            finally:
                self.depth -= 1

        return recorded

    def during(self, read):
        self.texts, self.on = [], True
        try:
            return read()
        finally:
            self.on = False


@pytest.mark.parametrize("pattern", ["a cached read after each cold one", "repeated reads"])
def test_a_cached_read_runs_one_statement_the_compiled_text(org, monkeypatch, pattern):
    from dovra_duckdb.compiler.catalog_sync import invalidate_sync_epoch

    m, Dept, Emp = org
    statements = _Statements(monkeypatch)
    for name, build, sql, ordered in _shapes(m, Dept, Emp):
        expected = sorted(m.con.execute(sql).fetchall(), key=repr)
        if name == "set operation as a filter":
            continue  # answered by a rewrite, not the default road
        build().to_df()
        for _ in range(3):
            if pattern == "a cached read after each cold one":
                invalidate_sync_epoch()
                statements.during(lambda: build().to_df())
                # The compile's flags and its SQL come back in one statement after the read.
                cold = statements.texts
                assert len([t for t in cold if "lumo_last_compiled_sql" in t]) == 1, (name, cold)
            got = statements.during(lambda: build().to_df())
            assert _rows(got) == expected, name
            assert len(statements.texts) == 1, (name, statements.texts)
            assert not statements.texts[0].startswith('SELECT * FROM "lumo_query_'), name
            assert "lumo_" not in statements.texts[0], name


def _differential_world():
    m, Dept, Emp = _org_model()
    Emp.senior = m.Relationship(f"{Emp} is senior")
    Rich = m.Concept("Rich")
    Rich.salary = m.Property(f"{Rich} has salary {dd.Integer}")
    m.con.execute("INSERT INTO dept (id, name) VALUES ('1', 'a'), ('2', 'b'), ('3', 'O''Neil')")
    return m, Dept, Emp, Rich


def _differential_shapes(m, Dept, Emp, Rich, state):
    """(name, builder, hand-written SQL or None for no rows, whether row order is part of the answer)."""
    senior = state["senior"]
    return _shapes(m, Dept, Emp, state["k"], "O'Neil")[:4] + [
        ("derived by rules", lambda: m.where(Emp.senior()).select(Emp.salary),
         None if senior is None else f"SELECT salary FROM emp WHERE salary > {senior}", False),
        ("view concept", lambda: m.select(Rich.salary),
         f"SELECT salary FROM emp WHERE salary > {state['rich']}", False),
    ]


def _answer(rows, ordered):
    rows = [tuple(_plain(v) for v in row) for row in rows]
    return rows if ordered else sorted(rows, key=repr)


@pytest.mark.parametrize("seed", [3301, 3302])
def test_random_reads_interleaved_with_writes_rules_and_catalog_changes(seed):
    import random

    from dovra_duckdb.compiler.catalog_sync import invalidate_sync_epoch

    rng = random.Random(seed)
    m, Dept, Emp, Rich = _differential_world()
    state = {"k": 20, "senior": None, "rich": 50, "next_id": 1, "extra": 0}

    def define_rich(threshold, road):
        state["rich"] = threshold
        query = m.where(Emp.salary > threshold).select(Emp.salary.alias("salary"))
        if road == "sql":
            m.con.execute("SELECT lumo_register_view(?, ?)", ["Rich", query.to_sql()]).fetchall()
            for _ in range(2):
                read_and_compare("after a view registered in SQL", "view concept")
            # The model's own definition is registered again at its next re-synchronisation: make it the same.
        m.define(Rich, m.where(Emp.salary > threshold).select(Emp.salary.alias("salary")))

    def write():
        ids = [r[0] for r in m.con.execute("SELECT id FROM emp").fetchall()]
        kind = rng.choice(["insert", "insert", "update", "delete"] if ids else ["insert"])
        if kind == "insert":
            for _ in range(rng.randint(1, 3)):
                salary = rng.choice([None, rng.randint(0, 100)])
                m.con.execute("INSERT INTO emp (id, dept_id, salary, city) VALUES (?, ?, ?, ?)",
                              [str(state["next_id"]), rng.choice(["1", "2", "3"]), salary,
                               rng.choice(["Oslo", "Rome", "O'Hare"])])
                state["next_id"] += 1
        elif kind == "update":
            m.con.execute("UPDATE emp SET salary = ? WHERE id = ?", [rng.randint(0, 100), rng.choice(ids)])
        else:
            m.con.execute("DELETE FROM emp WHERE id = ?", [rng.choice(ids)])

    def read_and_compare(step, shape=None):
        shapes = _differential_shapes(m, Dept, Emp, Rich, state)
        name, build, sql, ordered = rng.choice([s for s in shapes if shape in (None, s[0])])
        expected = _answer(m.con.execute(sql).fetchall(), ordered) if sql is not None else []
        road = rng.choice(["to_df", "to_df", "to_dict", "to_sql"])
        if road == "to_df":
            got = _answer(build().to_df().itertuples(index=False), ordered)
        elif road == "to_dict":
            got = _answer((tuple(r.values()) for r in build().to_dict()), ordered)
        else:
            got = _answer(m.con.execute(build().to_sql()).fetchall(), ordered)
        assert got == expected, (seed, step, name, road)

    define_rich(50, "model")
    for step in range(110):
        action = rng.choices(["read", "write", "transaction", "rule", "view", "catalog", "cold", "threshold"],
                             [12, 4, 2, 1, 1, 1, 1, 1])[0]
        if action == "read":
            for _ in range(rng.randint(1, 3)):  # repeats of one read take the cached roads
                read_and_compare(step)
        elif action == "write":
            write()
        elif action == "transaction":
            m.con.execute("BEGIN")
            write()
            read_and_compare(step)  # a read inside the transaction reads its writes
            read_and_compare(step)
            m.con.execute(rng.choice(["COMMIT", "ROLLBACK"]))
        elif action == "rule":
            threshold = rng.randint(10, 90)
            m.where(Emp.salary > threshold).define(Emp.senior())
            state["senior"] = threshold if state["senior"] is None else min(state["senior"], threshold)
        elif action == "view":
            define_rich(rng.randint(10, 90), rng.choice(["model", "sql"]))
        elif action == "catalog":
            state["extra"] += 1
            extra = m.Concept(f"Extra{state['extra']}")
            extra.note = m.Property(f"{extra} has note {dd.String}")
        elif action == "cold":
            invalidate_sync_epoch()
        else:
            state["k"] = rng.choice([0, 20, 55])


_ROADS_AFTER_SQL_REGISTRATION = [
    ("to_sql", lambda m, Rich: m.con.execute(m.select(Rich.salary).to_sql()).fetchall()),
    ("parameters", lambda m, Rich: list(
        m.where(Rich.salary > Parameter("low")).select(Rich.salary).to_df({"low": 0}).itertuples(index=False))),
    ("to_df", lambda m, Rich: list(m.select(Rich.salary).to_df().itertuples(index=False))),
    ("to_dict", lambda m, Rich: [(r["salary"],) for r in m.select(Rich.salary).to_dict()]),
    ("set operation", lambda m, Rich: list(union(m.where(Rich.salary < 30).select(Rich.salary),
                                                 m.where(Rich.salary >= 30).select(Rich.salary)).to_df()
                                           .itertuples(index=False))),
    ("read-back road", lambda m, Rich: _read_back(m, lambda: m.select(Rich.salary).to_df())),
]


def _read_back(m, read):
    m.use_cpp_compiler = False
    try:
        return list(read().itertuples(index=False))
    finally:
        m.use_cpp_compiler = True


@pytest.mark.parametrize("road", [r[0] for r in _ROADS_AFTER_SQL_REGISTRATION])
def test_every_road_answers_a_view_registered_in_sql_after_the_shape_was_compiled(road):
    m, Emp, Rich = _view_model()
    read = dict(_ROADS_AFTER_SQL_REGISTRATION)[road]
    for _ in range(2):
        assert _answer(read(m, Rich), False) == [(20,), (40,), (50,)]
    sql = m.where(Emp.salary > 45).select(Emp.salary.alias("salary")).to_sql()
    m.con.execute("SELECT lumo_register_view(?, ?)", ["Rich", sql]).fetchall()
    for _ in range(2):
        assert _answer(read(m, Rich), False) == [(50,)]


def test_column_names_do_not_depend_on_how_many_variables_the_model_made_before():
    m = dd.Model()
    Emp = m.Concept("Emp")
    Emp.salary = m.Property(f"{Emp} has salary {dd.Integer}")
    Emp.boss = m.Property(f"{Emp} reports to {Emp}")
    m.con.execute("INSERT INTO emp (id, salary, boss_id) VALUES ('1', 10, '2'), ('2', 20, NULL), ('3', 5, '1')")
    shapes = [
        (lambda: m.select(Emp.salary, Emp.boss.salary), ["emp_salary", "Emp_1_salary"]),
        (lambda: m.select(sum(Emp.boss.salary)), None),
        (lambda: m.where(Emp.boss.boss.salary > 0).select(count(Emp.boss)), None),
    ]
    for build, expected in shapes:
        names = []
        for step in range(4):
            for _ in range(step * 3):
                Emp.ref()  # variables made elsewhere move the model's counter
            if step == 2:
                # Anything that may change a compile (here DDL) makes the roads compile the shape again.
                m.con.execute("CREATE TABLE IF NOT EXISTS unrelated_" + str(len(names)) + " (a INTEGER)")
            names.append(list(build().to_df().columns))
            names.append([d[0] for d in m.con.execute(build().to_sql()).description])
        assert all(n == names[0] for n in names), names
        if expected is not None:
            assert names[0] == expected


@pytest.mark.parametrize("resync", ["sync epoch moved", "a new concept declared"])
def test_the_models_own_view_returns_at_its_next_resync_on_every_road(resync):
    """A view registered in SQL answers until the model's next full re-synchronisation, which registers the model's
    own definitions again; no road may answer the other definition at either moment."""
    from dovra_duckdb.compiler.catalog_sync import invalidate_sync_epoch

    m, Emp, Rich = _view_model()
    model_rows, sql_rows = [(20,), (40,), (50,)], [(50,)]

    def every_road():
        return {road: _answer(read(m, Rich), False) for road, read in _ROADS_AFTER_SQL_REGISTRATION * 2}

    assert set(map(tuple, every_road().values())) == {tuple(model_rows)}
    sql = m.where(Emp.salary > 45).select(Emp.salary.alias("salary")).to_sql()
    m.con.execute("SELECT lumo_register_view(?, ?)", ["Rich", sql]).fetchall()
    assert set(map(tuple, every_road().values())) == {tuple(sql_rows)}
    if resync == "sync epoch moved":
        invalidate_sync_epoch()
    else:
        Other = m.Concept("Other")
        Other.note = m.Property(f"{Other} has note {dd.String}")
    assert set(map(tuple, every_road().values())) == {tuple(model_rows)}


@pytest.mark.parametrize("seed", [3311, 3312])
def test_random_reads_on_every_road_interleaved_with_views_registered_in_sql(seed, runs=90):
    """A view registered in SQL answers until the model's next full re-synchronisation (a moved sync epoch, a new
    concept), when the model's own definition answers again; every road, its cached texts included, follows."""
    import random

    from dovra_duckdb.compiler.catalog_sync import invalidate_sync_epoch

    rng = random.Random(seed)
    m, Dept, Emp, Rich = _differential_world()
    state = {"k": 20, "senior": None, "rich": 50, "model_rich": 50, "next_id": 1, "extra": 0}
    m.define(Rich, m.where(Emp.salary > 50).select(Emp.salary.alias("salary")))
    shapes = lambda: [s for s in _differential_shapes(m, Dept, Emp, Rich, state) if s[0] != "derived by rules"]  # noqa: E731

    def read(step):
        name, build, sql, ordered = rng.choice(shapes())
        expected = _answer(m.con.execute(sql).fetchall(), ordered)
        road = rng.choice(["to_df", "to_dict", "to_sql", "parameters"])
        if road == "to_df":
            got = _answer(build().to_df().itertuples(index=False), ordered)
        elif road == "to_dict":
            got = _answer((tuple(r.values()) for r in build().to_dict()), ordered)
        elif road == "to_sql":
            got = _answer(m.con.execute(build().to_sql()).fetchall(), ordered)
        else:
            got = _answer(build().where(Parameter("on")).to_df({"on": True}).itertuples(index=False), ordered)
        assert got == expected, (seed, step, name, road, state)

    for step in range(runs):
        action = rng.choices(["read", "write", "transaction", "sql view", "model view", "resync", "threshold"],
                             [10, 3, 1, 3, 1, 1, 1])[0]
        if action == "read":
            for _ in range(rng.randint(1, 3)):
                read(step)
        elif action == "write":
            m.con.execute("INSERT INTO emp (id, dept_id, salary, city) VALUES (?, '1', ?, 'Oslo')",
                          [str(state["next_id"]), rng.randint(0, 100)])
            state["next_id"] += 1
        elif action == "transaction":
            m.con.execute("BEGIN")
            m.con.execute("UPDATE emp SET salary = salary + 1")
            read(step)
            m.con.execute(rng.choice(["COMMIT", "ROLLBACK"]))
        elif action == "sql view":
            state["rich"] = rng.randint(10, 90)
            text = m.where(Emp.salary > state["rich"]).select(Emp.salary.alias("salary")).to_sql()
            m.con.execute("SELECT lumo_register_view(?, ?)", ["Rich", text]).fetchall()
        elif action == "model view":
            state["rich"] = state["model_rich"] = rng.randint(10, 90)
            m.define(Rich, m.where(Emp.salary > state["rich"]).select(Emp.salary.alias("salary")))
        elif action == "resync":
            if rng.random() < 0.5:
                invalidate_sync_epoch()
            else:
                state["extra"] += 1
                extra = m.Concept(f"Extra{state['extra']}")
                extra.note = m.Property(f"{extra} has note {dd.String}")
            state["rich"] = state["model_rich"]
        else:
            state["k"] = rng.choice([0, 20, 55])


@pytest.mark.parametrize("shape", ["filter and project", "count and sum per key", "join", "top with a NULL key"])
def test_a_repeated_read_on_the_compiler_road_asks_no_column_types_until_the_catalog_changes(org, monkeypatch, shape):
    """The library's own compile road reads the answer back as JSON text and types its columns as DuckDB's frame
    does: the types of a statement already read are kept, and asked again once a table may have changed."""
    m, Dept, Emp = org
    build = {name: b for name, b, _, _ in _shapes(m, Dept, Emp)}[shape]
    statements = _Statements(monkeypatch)
    m.use_cpp_compiler = False
    try:
        first = build().to_df()
        again = statements.during(lambda: build().to_df())
        assert not [t for t in statements.texts if "LIMIT 0" in t], statements.texts
        assert [str(d) for d in again.dtypes] == [str(d) for d in first.dtypes]
        m.con.__dict__["_con"].execute("ALTER TABLE emp ALTER COLUMN salary TYPE DECIMAL(38, 10)")
        changed = statements.during(lambda: build().to_df())
        assert [t for t in statements.texts if "LIMIT 0" in t], statements.texts
        # The salaries (and their sums) are decimals now, which the frame holds as floats.
        assert [str(d) for d in changed.dtypes] != [str(d) for d in first.dtypes]
        assert "float64" in [str(d) for d in changed.dtypes]
    finally:
        m.use_cpp_compiler = True


# (value written between reads, the sum it makes beside 1.5000, as the roads give it)
_WIDE_SUMS = [
    ("2.2500", 3.75),
    ("123456789012345.6789", decimal.Decimal("123456789012347.1789")),
    ("-123456789012345.6789", decimal.Decimal("-123456789012344.1789")),
    ("99999999998.4999", 99999999999.9999),  # 15 digits just under 10**15 units
    ("99999999998.5001", decimal.Decimal("100000000000.0001")),  # 16 digits just past them
    ("99999999998.5000", 100000000000.0),  # at them, 1 digit
    ("2.5000", 4.0),
]


@pytest.mark.parametrize("write", ["model", "raw connection"])
def test_a_repeated_wide_decimal_sum_is_read_as_it_is_while_floats_hold_it_and_exactly_once_they_do_not(
        monkeypatch, write):
    """The default road reads a cached statement whose last answer's wide decimals all fitted floats without the
    exact read around it; a value the float no longer holds, written by any road, still comes back exact."""
    m = dd.Model()
    Acc = m.Concept("Acc")
    Acc.bal = m.Property(f"{Acc} has {dd.Decimal(38, 4):bal}")
    m.con.execute("INSERT INTO acc (id, bal) VALUES ('a', 1.5), ('b', 0)")
    run = m.con.execute if write == "model" else m.con.__dict__["_con"].execute
    statements = _Statements(monkeypatch)

    def build():
        return m.select(sum(Acc.bal).alias("s"))

    build().to_df()
    fitted = True
    for value, expected in _WIDE_SUMS:
        run("UPDATE acc SET bal = " + value + " WHERE id = 'b'")
        for _ in range(2):
            frame = statements.during(lambda: build().to_df())
            got = _plain(frame["s"].iloc[0])
            assert type(got) is type(expected) and got == expected, (value, got)
            assert str(frame["s"].dtype) == ("float64" if isinstance(expected, float) else "object"), value
            # One statement once the cache knows the answer fits floats; the exact read only after one did not.
            plain = [t for t in statements.texts if "__exact_integers" not in t]
            assert len(plain) == (1 if fitted else 0), (value, statements.texts)
            if fitted and isinstance(expected, float) and abs(expected) < 10 ** 10:
                assert len(statements.texts) == 1, (value, statements.texts)
            fitted = isinstance(expected, float) and abs(expected) < 10 ** 11
            assert build().to_dict()[0]["s"] == expected, value
            by_hand = m.con.execute(build().to_sql()).fetchone()[0]
            assert by_hand == (decimal.Decimal(repr(expected)) if isinstance(expected, float) else expected), value


# (the (group, quantity) rows written between reads, the sum per group as the roads give it)
_INTEGER_SUMS = [
    ([("a", 1), ("a", 2), ("b", -5)], {"a": 3, "b": -5}),
    ([("a", 1), ("b", None)], {"a": 1, "b": None}),
    ([("a", 2 ** 53 - 2), ("a", 1), ("b", -1)], {"a": 2 ** 53 - 1, "b": -1}),  # a float holds it, at the bound
    ([("a", 2 ** 53), ("a", 1), ("b", 4)], {"a": 2 ** 53 + 1, "b": 4}),  # a float does not
    ([("a", 2), ("b", 4)], {"a": 2, "b": 4}),
    ([("a", 2 ** 62), ("a", 2 ** 62), ("b", -(2 ** 62)), ("b", -(2 ** 62))], {"a": 2 ** 63, "b": -(2 ** 63)}),
    ([("a", -7), ("b", None)], {"a": -7, "b": None}),
]


@pytest.mark.parametrize("write", ["model", "raw connection"])
def test_a_repeated_integer_sum_is_read_as_it_is_while_floats_hold_it_and_exactly_once_they_do_not(
        monkeypatch, write):
    """A cached statement whose last answer's 128-bit integers all fitted floats is read without the exact read
    around it, its columns typed as that read types them; a sum a float no longer holds, written by any road, still
    comes back exact."""
    m = dd.Model()
    Item = m.Concept("Item")
    Item.kind = m.Property(f"{Item} is of {dd.String:kind}")
    Item.qty = m.Property(f"{Item} has {dd.Integer:qty}")
    run = m.con.execute if write == "model" else m.con.__dict__["_con"].execute
    statements = _Statements(monkeypatch)

    def read():
        frame = m.select(Item.kind, sum(Item.qty).per(Item.kind).alias("s")).to_df()
        return frame.sort_values("kind").reset_index(drop=True)

    for rows, sums in _INTEGER_SUMS:
        run("DELETE FROM item")
        for i, (kind, qty) in enumerate(rows):
            run("INSERT INTO item (id, kind, qty) VALUES (?, ?, ?)", [str(i), kind, qty])
        m._plan_cache.clear()
        exact = read()  # a first read: the exact one
        for _ in range(2):
            frame = statements.during(read)
            pd.testing.assert_frame_equal(frame, exact, check_dtype=True, check_exact=True)
            got = {k: _plain(v) for k, v in zip(frame["kind"], frame["s"])}
            assert got == sums and all(type(got[k]) is type(sums[k]) for k in sums), (rows, got)
            fits = all(v is None or abs(v) < 2 ** 53 - 1 for v in sums.values())
            assert any("__exact_integers" in t for t in statements.texts) is not fits, (rows, statements.texts)
        by_hand = dict(m.con.execute(m.select(Item.kind, sum(Item.qty).per(Item.kind).alias("s")).to_sql()).fetchall())
        assert by_hand == sums
