"""Test support for the declaration tests: reading a model's database and its queued registrations directly."""


def pending(model, fn):
    """Rows queued on the model for one registration function, in queue order."""
    batch = model.__dict__.get("_pending_catalog_batch")
    return list(batch._rows[fn].values()) if batch else []


def raw(model, sql, params=None):
    """Read the database past the proxy, so no queued registration is flushed."""
    return model.con._con.execute(sql, params or []).fetchall()


def columns(model, table):
    """(name, type) of each column of `table`."""
    return [(row[1], row[2]) for row in raw(model, f'PRAGMA table_info("{table}")')]


def pk(model, table):
    """The primary-key columns of `table`."""
    return [row[1] for row in raw(model, f'PRAGMA table_info("{table}")') if row[5]]


def departments_and_employees(departments, employees):
    """A model of departments (name) and employees (dept, salary, city), filled from the SQL VALUES lists given:
    (id, name) and (id, dept_id, salary, city). Returns (model, Dept, Emp)."""
    import dovra_duckdb as dd

    m = dd.Model()
    Dept = m.Concept("Dept")
    Dept.name = m.Property(f"{Dept} has name {dd.String}")
    Emp = m.Concept("Emp")
    Emp.dept = m.Property(f"{Emp} works in {Dept}")
    Emp.salary = m.Property(f"{Emp} has salary {dd.Integer}")
    Emp.city = m.Property(f"{Emp} has city {dd.String}")
    m.con.execute("INSERT INTO dept (id, name) VALUES " + departments)
    m.con.execute("INSERT INTO emp (id, dept_id, salary, city) VALUES " + employees)
    return m, Dept, Emp


def opens_in_plain_duckdb(path):
    """Opens the database file at `path` in plain DuckDB, or, when DuckDB refuses its log as one only the model
    replays (a column change left there), lets the model open it first, which folds that log."""
    import contextlib
    import io

    import duckdb

    from dovra_duckdb import Model
    from dovra_duckdb.durable_schema import _UNREPLAYABLE

    try:
        duckdb.connect(path).close()
    except duckdb.Error as exc:
        assert _UNREPLAYABLE in str(exc), str(exc)[:500]
        with contextlib.redirect_stdout(io.StringIO()):
            Model(db_path=path).con.close()
