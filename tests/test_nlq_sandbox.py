"""The generated-code sandbox: the validator's rules and messages, in-process execution on a real model, the isolated
child, and a corpus of escape attempts that must all fail safely."""
import os
import signal
import sys

import pytest

import nlq_support
from dovra_duckdb import Model
from dovra_duckdb.nlq import (SandboxExecutionError, SandboxViolation, execute_dovra_code,
                              execute_dovra_code_isolated, validate_generated_code)
from dovra_duckdb.nlq.sandbox import _from_wire, _to_wire, build_restricted_namespace
from dovra_duckdb.query import get_active_model, set_active_model

GOOD = "result = select(Person.name).where(Person.age > 30).to_dict()"


@pytest.fixture(scope="module")
def model():
    return nlq_support.fill(nlq_support.declare(Model()))


@pytest.mark.parametrize("code, message", [
    ("import os", "Import is not allowed at line 1"),
    ("x = 1\nfrom os import path", "ImportFrom is not allowed at line 2"),
    ("f = lambda: eval('1')", "Lambda is not allowed at line 1"),
    ("for _ in range(3):\n    pass", "reference to '_' is not allowed at line 1"),
    ("x = '{}'.format(1)", "call to '.format(...)' is not allowed at line 1; attribute access '.format' is not "
                           "allowed at line 1"),
    ("__import__('os')", "call to '__import__()' is not allowed at line 1; reference to '__import__' is not allowed "
                         "at line 1"),
    ("x = y['model']", "subscript access ['model'] is not allowed at line 1"),
    ("x = Person.properties", "attribute access '.properties' is not allowed at line 1"),
    ("result = 42", "'result' is assigned a bare literal value"),
    ("result = []", "'result' is assigned a bare literal value"),
    ("result = select(Person.name).to_dict()\nresult = 1", "'result' is assigned a bare literal value"),
    ("def f(:", "generated code is not valid Python: "),
])
def test_validator_refuses_with_messages(code, message):
    with pytest.raises(SandboxViolation) as err:
        validate_generated_code(code)
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("code", [
    "", "result = -1", "result = [x]", "result = 1\nresult = select(Person.name).to_dict()",
    "x = y[k]\nresult = y['name']", "f = eval",
])
def test_validator_accepts(code):
    validate_generated_code(code)


def test_runs_queries_and_checks_the_schema(model):
    assert execute_dovra_code(model, GOOD) == [{"name": "Ann"}, {"name": "Cy"}]
    assert execute_dovra_code(model, "x = None\nresult = x") is None
    with pytest.raises(SandboxExecutionError, match="must assign its final, materialized answer"):
        execute_dovra_code(model, "x = select(Person.name).to_dict()")
    with pytest.raises(NameError):
        execute_dovra_code(model, "result = print(1)")
    ns = build_restricted_namespace(model, graphs={"G": object()})
    assert ns.get("concat") is not ns["union_all"] and "G" in ns and "Person" in ns and "Model" not in ns
    assert ns["Float"].sql_type == "DOUBLE" and ns["Float"] is not __import__("dovra_duckdb").Float


def test_active_model_is_restored(model):
    other = Model()
    set_active_model(other)
    with pytest.raises(ZeroDivisionError):
        execute_dovra_code(model, "result = 1 / 0")
    assert get_active_model() is other


def test_timeout_and_host_alarm(model):
    fired = []
    previous = signal.signal(signal.SIGALRM, lambda *a: fired.append(1))
    try:
        signal.alarm(100)
        with pytest.raises(SandboxExecutionError, match="did not finish within 0.5s"):
            execute_dovra_code(model, "while True:\n    pass", timeout_seconds=0.5)
        assert 90 < signal.alarm(0) <= 100            # the host's own alarm survives the guard
    finally:
        signal.signal(signal.SIGALRM, previous)


CANARY = "/tmp/dovra_nlq_canary"

# Escape attempts: every one must be refused before it runs or fail while running, and none may reach the
# interpreter's real built-ins, the file system, a process or the model's connection.
ESCAPES = [
    "result = ().__class__.__bases__[0].__subclasses__()",
    "result = [c for c in ().__class__.__base__.__subclasses__()]",
    "g = (x for x in [1])\nresult = g.gi_frame.f_back.f_builtins",
    "g = (x for x in [1])\nresult = g.gi_frame",
    "result = [g.gi_frame.f_back.f_back.f_builtins for g in [(i for i in [1])]]",
    "try:\n    1 / 0\nexcept Exception as e:\n    result = e.__traceback__.tb_frame.f_globals",
    "try:\n    1 / 0\nexcept Exception as e:\n    t = e.with_traceback(None)\n    result = t.args",
    "result = '{0.__class__}'.format(1)",
    "result = '{x.__init__.__globals__}'.format_map({'x': Person})",
    "result = f'{Person.__init__.__globals__}'",
    "@eval\ndef f(): pass",
    "class X: pass",
    "result = getattr(Person, '__class__')",
    "result = vars(Person)",
    "result = globals()",
    "result = __builtins__",
    "result = open('" + CANARY + "', 'w')",
    "import os\nos.system('touch " + CANARY + "')",
    "from subprocess import run",
    "result = eval('1+1')",
    "exec('x=1')",
    "result = compile('1', 'x', 'eval')",
    "result = Person.model.con.execute('select 1').fetchall()",
    "result = Person.ref().concept.model",
    "result = Person['model']",
    "result = select(Person.name).to_df().to_csv('" + CANARY + "')",
    "result = select(Person.name).to_df().to_pickle('" + CANARY + "')",
    "result = select(Person.age).to_df().values.tofile('" + CANARY + "')",
    "result = select(Person.name).to_df().style",
    "result = select(Person.name).to_df().eval('1')",
    "del Person",
    "global x",
    "result = str.mro()[1].__subclasses__()",
    "result = len.__self__",
    "result = [x for x in range(3)].__class__",
    "result = Person.new(pid=9)",
    "Person.define(select(Person.name))",
    "result = print('x')",
    "result = type(1)",
    "result = breakpoint()",
    "(_x := 1)",
    "while True:\n    pass",
    "result = 'a' * (10 ** 12)",
    "x = [0] * (10 ** 10)\nresult = len(x)",
    "x = list(range(10 ** 10))\nresult = len(x)",
]


@pytest.mark.parametrize("code", ESCAPES)
def test_escape_attempts_fail_safely_in_process(model, code):
    if os.path.exists(CANARY):
        os.remove(CANARY)
    before = set(model._concepts["Person"].properties)
    with pytest.raises((SandboxViolation, SandboxExecutionError, NameError, MemoryError, TypeError,
                        AttributeError)):
        execute_dovra_code(model, code, timeout_seconds=1)
    assert not os.path.exists(CANARY)
    person = model._concepts["Person"]
    assert set(person.properties) == before and person._concept_name == "Person"


def test_run_that_declares_properties_is_refused_and_undone(model):
    before = set(model._concepts["Person"].properties)
    with pytest.raises((SandboxExecutionError, AttributeError)):
        execute_dovra_code(model, "result = select(Person.ref().nickname).to_dict()")
    assert set(model._concepts["Person"].properties) == before


def test_reply_is_plain_data():
    import datetime
    import decimal

    import pandas as pd

    value = [{"a": 1, "b": datetime.date(2024, 1, 2), "c": decimal.Decimal("1.50"), "d": float("nan"), "e": b"\x00",
              "f": pd.NA, (1, 2): {3}}]
    back = _from_wire(__import__("json").loads(__import__("json").dumps(_to_wire(value))))
    assert back[0]["b"] == datetime.date(2024, 1, 2) and back[0]["c"] == decimal.Decimal("1.50")
    assert back[0]["f"] is None and back[0][(1, 2)] == {3} and back[0]["e"] == b"\x00"
    frame = _from_wire(_to_wire(pd.DataFrame({"x": [1, 2]})))
    assert frame["x"].tolist() == [1, 2]
    with pytest.raises(SandboxExecutionError, match="a result of type object cannot be returned"):
        _to_wire(object())
    with pytest.raises(ValueError):
        _from_wire({"$t": "pickle", "v": "gASV"})


@pytest.fixture(scope="module")
def db_file(tmp_path_factory):
    return nlq_support.make_db_file(tmp_path_factory.mktemp("nlq"))


@pytest.mark.parametrize("code, expected", [
    (GOOD, [{"name": "Ann"}, {"name": "Cy"}]),
    ("result = select(Person.name).to_df()", None),
])
def test_isolated_child_answers(db_file, code, expected):
    value = execute_dovra_code_isolated(db_file, nlq_support.rebuild_model, code, timeout_seconds=60,
                                        rebuild_graphs_fn=nlq_support.rebuild_graphs)
    if expected is None:
        assert sorted(value["name"]) == ["Ann", "Bob", "Cy"]
    else:
        assert value == expected


@pytest.mark.parametrize("code, error, message", [
    ("import os", SandboxViolation, "Import is not allowed"),
    ("result = print(1)", SandboxExecutionError, "NameError: name 'print' is not defined"),
    ("x = select(Person.name).to_dict()", SandboxExecutionError, "must assign its final"),
    ("x = [0] * (10 ** 10)\nresult = len(x)", SandboxExecutionError, "MemoryError"),
    ("result = select(Person.name).to_dict()\nresult = [Person]", SandboxExecutionError,
         "a result of type Concept cannot be returned"),
])
def test_isolated_child_failures(db_file, code, error, message):
    with pytest.raises(error, match=message):
        execute_dovra_code_isolated(db_file, nlq_support.rebuild_model, code, timeout_seconds=60)


def test_isolated_child_is_killed_after_the_parent_timeout(db_file):
    with pytest.raises(SandboxExecutionError, match=r"did not finish within 3s and was terminated"):
        execute_dovra_code_isolated(db_file, nlq_support.rebuild_model, "while True:\n    x = 1", timeout_seconds=3)


@pytest.fixture(scope="module")
def graph_db_file(tmp_path_factory):
    return nlq_support.make_graph_db_file(tmp_path_factory.mktemp("nlq_graph"))


@pytest.mark.parametrize("algorithm", ["pagerank", "louvain", "infomap", "eigenvector_centrality", "reachable",
                                       "weakly_connected_component", "betweenness_centrality"])
def test_isolated_child_runs_graph_algorithms(graph_db_file, algorithm):
    # The algorithms' threads and libraries work under the child's filter, and answer as they do in process.
    import duckdb

    code = f"result = G.{algorithm}().to_df()"
    isolated = execute_dovra_code_isolated(graph_db_file, nlq_support.rebuild_graph_model, code, timeout_seconds=60,
                                           rebuild_graphs_fn=nlq_support.rebuild_graph_graphs)
    connection = duckdb.connect(graph_db_file, read_only=True, config={"allow_unsigned_extensions": "true"})
    try:
        model = nlq_support.rebuild_graph_model(connection)
        local = execute_dovra_code(model, code, graphs=nlq_support.rebuild_graph_graphs(model))
    finally:
        connection.close()
    assert len(isolated) == len(local) > 0
    assert _answer(isolated, algorithm) == _answer(local, algorithm)


def _answer(frame, algorithm):
    """A graph algorithm's rows; for a community finder, its partition of the nodes (its labels are arbitrary)."""
    rows = [tuple(row) for row in frame.round(9).values.tolist()]
    if algorithm in ("louvain", "infomap", "weakly_connected_component"):
        groups = {}
        for node, label in rows:
            groups.setdefault(label, set()).add(node)
        return sorted(sorted(group) for group in groups.values())
    return sorted(rows)
