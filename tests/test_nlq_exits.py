"""How an in-process run ends: a run stopped by its time limit hands the caller's connection back at once, every exit
leaves the caller's concepts exactly as they were, and both roads hold a run's result to one rule, the isolated
road's parent holding the child's reply to it before building anything from it."""
import re
import threading

import pytest

import nlq_support
from dovra_duckdb import Model
from dovra_duckdb.nlq import SandboxExecutionError, execute_dovra_code, execute_dovra_code_isolated
from dovra_duckdb.nlq import sandbox
from dovra_duckdb.nlq.schema import serialize_model_schema


@pytest.fixture(scope="module")
def model():
    built = nlq_support.fill(nlq_support.declare(Model()))
    built.con.execute("INSERT INTO person SELECT i, 'p' || i, i FROM range(4, 40) t(i)")
    return built


@pytest.fixture(scope="module")
def db_file(tmp_path_factory):
    return nlq_support.make_db_file(tmp_path_factory.mktemp("nlq_exits"))


# A 22-way self-join with no selective filter: it runs for as long as anyone waits.
_ENDLESS_QUERY = ("rs = [Person.ref() for i in range(22)]\n"
                  "c = [rs[i].age < rs[i + 1].age + 1000 for i in range(21)]\n")


def _answers_soon(model):
    """Whether the caller's next statement on the model's connection answers (a liveness check, not a timing)."""
    answers = []
    probe = threading.Thread(target=lambda: answers.append(
        model.con.execute("SELECT count(*) FROM person").fetchone()[0]), daemon=True)
    probe.start()
    probe.join(30)
    return answers == [39]


@pytest.mark.parametrize("code", [
    _ENDLESS_QUERY + "result = select(count(rs[0])).where(*c).to_dict()",
    "n = 0\nwhile True:\n    n += 1",
    _ENDLESS_QUERY + "while True:\n    result = select(count(rs[0])).where(*c).to_dict()",
], ids=["long query", "long loop", "long query in a loop"])
def test_a_stopped_run_hands_the_connection_back(model, code):
    for _ in range(3):  # the interrupt used to be lost when it landed between two statements
        with pytest.raises(SandboxExecutionError, match="did not finish within 1s"):
            execute_dovra_code(model, code, timeout_seconds=1)
        assert _answers_soon(model)


def _members(model):
    return {key: (sorted(map(str, concept.properties)), sorted(map(str, vars(concept))))
            for key, concept in model.concept_index.items()}


@pytest.mark.parametrize("reads", ["x = Person.NAME", "x = City.Title", "x = Person.LIVES", "x = City(Person.name)"])
@pytest.mark.parametrize("ending, error", [
    ("result = [1 / 0]", "ZeroDivisionError"),
    ("while True:\n    pass", "did not finish within 1s"),
    ("result = select(Person.name).to_dict()", "not declared in the schema"),
    ("result = [Person]", "not declared in the schema|cannot be returned"),
    ("y = 1", "not declared in the schema|must assign its final"),
], ids=["error", "timeout", "finish", "refused result", "no result"])
def test_every_exit_leaves_the_model_as_it_was(model, reads, ending, error):
    members, schema = _members(model), serialize_model_schema(model)
    try:
        execute_dovra_code(model, reads + "\n" + ending, timeout_seconds=1)
    except Exception as exc:  # noqa: BLE001 - each exit is checked by its message
        assert re.search(error, f"{type(exc).__name__}: {exc}"), exc
    assert _members(model) == members
    assert serialize_model_schema(model) == schema
    assert "NAME" not in sandbox._guard_names(model)


_CYCLE = "l = [1]\nl.append(l)\nresult = l"
_DEEP = "x = []\nfor i in range(200000):\n    x = [x]\nresult = x"


@pytest.mark.parametrize("code, message", [
    ("df = select(Person.name, Person.age).to_df()\nresult = df['name']", "a result of type Series cannot be returned"),
    ("df = select(Person.name, Person.age).to_df()\nresult = df.groupby('name')",
     "a result of type DataFrameGroupBy cannot be returned"),
    ("result = [select(Person.name)]", "a result of type Query cannot be returned"),
    (_CYCLE, "the result nests more than 64 levels deep"),
    (_DEEP, "the result nests more than 64 levels deep"),
    ("l = []\nresult = [l] * 6000000", "the result holds more than 5000000 values"),
], ids=["series", "groupby", "query objects", "cycle", "deep", "many values"])
def test_one_result_rule_on_both_roads(model, db_file, code, message):
    with pytest.raises(SandboxExecutionError, match=message):
        execute_dovra_code(model, code)
    with pytest.raises(SandboxExecutionError, match=message):
        execute_dovra_code_isolated(db_file, nlq_support.rebuild_model, code, timeout_seconds=60)


@pytest.mark.parametrize("worker, message", [
    ("hostile_many_values", "the result holds more than 5000000 values"),
    ("hostile_deep", "the result nests more than 64 levels deep"),
])
def test_the_parent_bounds_what_it_builds(db_file, monkeypatch, worker, message):
    monkeypatch.setattr(sandbox, "_isolated_worker", getattr(nlq_support, worker))
    with pytest.raises(SandboxExecutionError, match=message):
        execute_dovra_code_isolated(db_file, nlq_support.rebuild_model, "result = select(Person.name).to_dict()",
                                    timeout_seconds=60)


def test_plain_results_pass_on_both_roads(model, db_file):
    code = ("df = select(Person.name, Person.age).where(Person.age > 30, Person.pid < 4).to_df()\n"
            "result = {'rows': df, 'names': sorted(df['name'].tolist())[:2], 'n': (len(df), {1.5})}")
    here = execute_dovra_code(model, code)
    there = execute_dovra_code_isolated(db_file, nlq_support.rebuild_model, code, timeout_seconds=60)
    assert here["names"] == ["Ann", "Cy"] and there["names"] == ["Ann", "Cy"] and there["n"] == (2, {1.5})
    assert len(here["rows"]) == len(there["rows"]) == 2
