"""Model construction, registries and dirty state, entry points, scalar variables, enums and foreign keys."""
import warnings

import duckdb
import pytest

from dovra_duckdb.model import Model
from dovra_duckdb.proxy import ConnectionProxy
from dovra_duckdb.types import Boolean, Float, Integer, String


def _db_file(model):
    return model.con.execute("SELECT file FROM pragma_database_list WHERE name = current_database()").fetchone()[0]


# -- construction ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "env, kwargs, expect_file",
    [
        (True, {}, "env.db"),
        (True, {"db_path": ":memory:"}, "env.db"),
        (True, {"db_path": "x.db"}, "x.db"),
        (False, {}, None),
    ],
    ids=["default-path-uses-env", "explicit-memory-uses-env", "explicit-file-ignores-env", "in-memory"],
)
def test_database_path(tmp_path, monkeypatch, env, kwargs, expect_file):
    monkeypatch.chdir(tmp_path)
    if env:
        monkeypatch.setenv("LUMO_DB_PATH", str(tmp_path / "env.db"))
    else:
        monkeypatch.delenv("LUMO_DB_PATH", raising=False)
    m = Model(**kwargs)
    path = _db_file(m)
    assert (path is None or path == "") if expect_file is None else path.endswith(expect_file)


def test_given_connection_is_used_unchanged(lumo_con, monkeypatch, tmp_path):
    monkeypatch.setenv("LUMO_DB_PATH", str(tmp_path / "env.db"))
    m = Model(db_path="other.db", connection=lumo_con, config={"threads": "1"})
    assert isinstance(m.con, ConnectionProxy) and m.con._con is lumo_con
    assert Model(connection=lumo_con).con is not m.con


@pytest.mark.parametrize(
    "config, threads, loads",
    [({"threads": "3"}, 3, True), ({}, None, True), ({"allow_unsigned_extensions": "false"}, None, False)],
    ids=["merged", "base-only", "caller-wins"],
)
def test_config_dict(config, threads, loads):
    m = Model(config=config, require_extension=False)
    assert m.extension_loaded is loads
    if threads is not None:
        assert m.con.execute("SELECT current_setting('threads')").fetchone()[0] == threads


class _Session:
    def __init__(self, con):
        self.con = con


class _ConfigObject:
    def __init__(self, con=None):
        self._con = con

    def get_connection(self, _):
        if self._con is None:
            raise RuntimeError("no session here")
        return self

    def get_session(self):
        return _Session(self._con)


def test_config_object(lumo_con, capsys):
    assert Model(config=_ConfigObject(lumo_con)).con._con is lumo_con
    m = Model(config=_ConfigObject())
    out = capsys.readouterr().out
    assert "WARNING: could not take the connection from the given config object (no session here)" in out
    assert m.extension_loaded


def test_unsigned_connection_without_extension_raises():
    with pytest.raises(RuntimeError, match="lumo extension could not be loaded -- this Model cannot compile"):
        Model(connection=duckdb.connect())


def test_fresh_model_state():
    m = Model()
    assert (m.datalog_dirty, m._schema_dirty, m._datalog_data_dirty) == (False, True, True)
    assert dict(m.views) == {} and dict(m.constraints) == {} and dict(m.concept_index) == {}
    assert m.requirements == [] and m.requirements is m._requirements
    assert m.use_cpp_compiler is True and m.ref_counter == 0
    assert Model.exec_gql is Model.exec_sql


def test_models_are_independent_and_the_last_is_active():
    from dovra_duckdb.query import get_active_model

    a, b = Model(), Model()
    assert get_active_model() is b
    assert a.Enum is not b.Enum and a.Enum.__name__ == "BoundEnum" and a.Enum._model is a
    assert a.con is not b.con and a._plan_cache is not b._plan_cache and a.views is not b.views


# -- registries and dirty flags ----------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "change, dirty",
    [
        (lambda m: m.views.__setitem__("v", "SELECT 1"), True),
        (lambda m: m.constraints.pop("c"), True),
        (lambda m: m.constraints.pop("missing", None), False),
        (lambda m: m.constraints.setdefault("new", "x"), True),
        (lambda m: m.constraints.setdefault("c", "x"), False),
        (lambda m: m.constraints.update({"d": "y"}), True),
        (lambda m: m.constraints.clear(), True),
        (lambda m: m.constraints.get("c"), False),
        (lambda m: m.datalog_rules.append("r"), True),
        (lambda m: m.datalog_rules.extend(["r"]), False),
        (lambda m: m._extra_catalog_syncs.append(print), True),
        (lambda m: m._requirements.append("r"), False),
    ],
    ids=["set", "pop", "pop-missing", "setdefault-new", "setdefault-existing", "update", "clear", "read",
         "append", "extend", "extra-sync-append", "plain-list"],
)
def test_registry_changes_mark_schema_dirty(change, dirty):
    m = Model()
    m.constraints.data["c"] = "SELECT 1"
    m._schema_dirty = False
    change(m)
    assert m._schema_dirty is dirty


def test_delete_of_missing_key_marks_nothing():
    m = Model()
    m._schema_dirty = False
    with pytest.raises(KeyError):
        del m.views["missing"]
    assert m._schema_dirty is False


@pytest.mark.parametrize(
    "change, rules, data, schema",
    [
        (lambda c: c.rules_dirty("r"), True, True, False),
        (lambda c: c.data_dirty("d"), True, True, False),
        (lambda c: c.own_write(), False, True, False),
        (lambda c: c.rules_clean(), False, False, False),
        (lambda c: c.rules_settled(), False, False, False),
        (lambda c: c.schema_dirty("s"), False, False, True),
        (lambda c: c.schema_back_to(True), False, False, True),
    ],
    ids=["rules", "data", "own-write", "rules-clean", "settled", "schema", "schema-back"],
)
def test_change_tracker_methods(change, rules, data, schema):
    m = Model()
    m.changes.rules_settled()
    m.changes.schema_synced()
    change(m.changes)
    assert (m.datalog_dirty, m._datalog_data_dirty, m._schema_dirty) == (rules, data, schema)


def test_change_tracker_keeps_the_reason_and_settling_clears_both_flags():
    m = Model()
    m.changes.data_dirty("a write")
    assert m.changes.rules_reason == "a write" and m.datalog_dirty and m._datalog_data_dirty
    with m.rule_only_change():
        m.changes.rules_settled()
        m.changes.rules_dirty("a rule")
    assert m.datalog_dirty and not m._datalog_data_dirty


def test_datalog_flags_and_rule_only_change():
    m = Model()
    m._datalog_data_dirty = False
    m.datalog_dirty = False
    assert m._datalog_data_dirty is False
    with m.rule_only_change() as inner:
        assert inner is m
        with m.rule_only_change():
            pass
        assert m.changes.rule_only is True
        m.datalog_dirty = True
    assert m._datalog_data_dirty is False and m.datalog_dirty is True
    with pytest.raises(ZeroDivisionError):
        with m.rule_only_change():
            1 / 0
    assert m.changes.rule_only is False
    m.datalog_dirty = True
    assert m._datalog_data_dirty is True


def test_concepts_list_is_fresh_and_index_is_the_registry():
    m = Model()
    p = m.Concept("Person", identify_by={"id": Integer})
    assert m.concepts == [p] and m.concepts is not m.concepts
    assert m.concept_index is m.concept_index and m.concept_index["Person"] is p


# -- entry points ------------------------------------------------------------------------------------------------

def test_concept_is_declared_once_per_name():
    m = Model()
    p = m.Concept("Person", identify_by={"id": Integer})
    assert m.Concept("Person", table_name="elsewhere", identify_by={"k": String}) is p
    assert p.table_name == "person"


def test_deferred_evaluation_settles_once_at_the_outermost_exit():
    m = Model()
    settled = []
    m.flush_and_evaluate = lambda on_error="raise": settled.append(m._deferring_evaluation)
    with m.deferred_evaluation() as outer:
        assert outer is m
        with pytest.raises(ValueError):
            with m.deferred_evaluation():
                raise ValueError("inner")
        assert m._deferring_evaluation is True
        with m.deferred_evaluation():
            pass
        assert settled == []
    assert settled == [False] and m._deferring_evaluation is False
    with pytest.raises(ValueError):
        with m.deferred_evaluation():
            raise ValueError("outer")
    assert settled == [False] and m._deferring_evaluation is False


# -- scalar variables --------------------------------------------------------------------------------------------

def _scalar_columns(m):
    return m.con.execute(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'lumo_scalar' "
        "ORDER BY ordinal_position"
    ).fetchall()


def test_scalar_variables_live_in_one_row():
    from dovra_duckdb.expression import PropertyReference

    m = Model()
    budget = m.Relationship(f"{Integer:budget}")
    m.Relationship(f"{Float:rate}")
    m.Relationship(f"{Boolean:open}")
    assert isinstance(budget, PropertyReference) and budget.concept_ref is m.concept_index["LumoScalar"]
    assert _scalar_columns(m) == [("lumo_scalar_id", "BIGINT"), ("budget", "BIGINT"), ("rate", "DOUBLE"),
                                  ("open", "BOOLEAN")]
    m.con.execute("UPDATE lumo_scalar SET budget = 7")
    again = m.Relationship(f"{Integer:budget}")
    assert again.prop_obj is not budget.prop_obj
    assert m.con.execute("SELECT lumo_scalar_id, budget FROM lumo_scalar").fetchall() == [(1, 7)]


def test_scalar_table_row_survives_a_new_model(tmp_path):
    path = str(tmp_path / "s.db")
    first = Model(db_path=path)
    first.Relationship(f"{Integer:x}")
    first.con.close()
    m = Model(db_path=path)
    m.Relationship(f"{Integer:y}")
    assert m.con.execute("SELECT count(*) FROM lumo_scalar").fetchone()[0] == 1
    m.con.execute("UPDATE lumo_scalar SET x = 4")
    m.con.close()
    read_only = Model(db_path=path, config={"access_mode": "READ_ONLY"})
    x = read_only.Relationship(f"{Integer:x}")
    assert read_only.select(x).to_df()["x"].tolist() == [4]


def test_relationship_naming_a_concept_is_returned():
    from dovra_duckdb.relationship import Relationship

    m = Model()
    p = m.Concept("Person", identify_by={"id": Integer})
    rel = m.Relationship(f"{p} knows {p}")
    assert isinstance(rel, Relationship)


# -- enums -------------------------------------------------------------------------------------------------------

def test_enum_declares_concept_rows_and_references():
    m = Model()

    class Color(m.Enum):
        RED = 1
        GREEN = "2"
        _hidden = 3
        ratio = 0.5

        def method(self):
            return None

    assert list(Color._members) == ["RED", "GREEN"]
    assert m.con.execute("SELECT id, name FROM color ORDER BY id").fetchall() == [(1, "RED"), (2, "GREEN")]
    assert (str(Color), repr(Color), f"{Color}", format(Color, "c")) == ("Color", "Color", "{Concept:Color}",
                                                                         "{Concept:Color:c}")
    assert [r.lookup_fields for r in Color] == [{"id": 1}, {"id": "2"}]
    assert Color.lookup("RED").lookup_fields == {"id": 1}
    assert Color.lookup("red").lookup_fields == {"name": "red"}
    assert Color.lookup(1).lookup_fields == {"name": 1}

    class Shade(Color):
        DARK = 3
        RED = 5

    assert list(Shade._members.items()) == [("DARK", 3), ("RED", 1), ("GREEN", "2")]
    assert m.con.execute("SELECT id FROM shade ORDER BY id").fetchall() == [(1,), (2,), (3,)]


@pytest.mark.parametrize(
    "body, rows",
    [({"RED": 1, "CRIMSON": 1}, [(1, "RED")]), ({}, [])],
    ids=["duplicate-value", "no-members"],
)
def test_enum_rows(body, rows):
    m = Model()
    cls = type(m.Enum)("Tint", (m.Enum,), dict(body))
    assert m.con.execute("SELECT id, name FROM tint ORDER BY id").fetchall() == rows
    assert all(getattr(cls, name).lookup_fields == {"id": value} for name, value in body.items())


def test_enum_refusals():
    from dovra_duckdb.model_helpers import Enum

    m = Model()
    with pytest.raises(AttributeError):
        class Loose(Enum):
            A = 1
    with pytest.raises(TypeError):
        class Keyworded(m.Enum, flavour=1):
            A = 1
    with pytest.raises(duckdb.Error):
        class Bad(m.Enum):
            A = "not a number"


# -- foreign keys ------------------------------------------------------------------------------------------------

def test_register_fks_on_a_model_without_keys():
    m = Model()
    m.Concept("Person", identify_by={"id": Integer})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert m.register_fks() is None
    assert m._fk_registration_report == {"discovered": 0, "registered": 0, "rejected_nullable_child": [],
                                         "rejected_parent_not_unique": [], "rejected_error": []}


def test_register_fks_checks_each_candidate():
    m = Model()
    parent = m.Concept("Parent", identify_by={"id": Integer})
    child = m.Concept("Child", identify_by={"id": Integer})
    child.parent = m.Property(f"{child} has parent {parent}")
    report_col = child.properties["parent"].column_name
    m.register_fks()
    assert m._fk_registration_report["rejected_nullable_child"] == ["child." + report_col]
    m.con.execute(f'ALTER TABLE child ALTER COLUMN "{report_col}" SET NOT NULL')
    m.con.execute("INSERT INTO parent VALUES (1)")
    m.con.execute(f'INSERT INTO child (id, "{report_col}") VALUES (1, 1)')
    m.register_fks()
    assert m._fk_registration_report["registered"] == 1


def test_register_fks_warns_when_no_parent_is_unique():
    m = Model()
    m.con.execute("CREATE TABLE parent (id BIGINT, k BIGINT, PRIMARY KEY (id, k))")
    parent = m.Concept("Parent", identify_by={"id": Integer})
    child = m.Concept("Child", identify_by={"id": Integer})
    child.parent = m.Property(f"{child} has parent {parent}")
    with pytest.warns(RuntimeWarning, match=r"lumo: discovered 1 foreign key\(s\) and registered none"):
        m.register_fks()
    assert m._fk_registration_report["rejected_parent_not_unique"][0].endswith(" -> parent.id")


def test_register_fks_without_any_connection():
    m = Model()
    m._fk_registration_report = "earlier"
    m.con = None
    assert m.register_fks() is None and m._fk_registration_report == "earlier"
