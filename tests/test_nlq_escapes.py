"""Roads out of the generated-code sandbox, each refused at validation or failing harmlessly in process and in the
isolated child; one case per rule of the allow-list; the isolated child's system-call filter, tried for real; the
parent's handling of a hostile reply; and the smaller faults of the command line and the agent."""
import json
import multiprocessing
import os
import pathlib
import signal
import subprocess
import sys

import pytest

import nlq_support
from dovra_duckdb import Model
from dovra_duckdb.nlq import (SandboxExecutionError, SandboxViolation, execute_dovra_code,
                              execute_dovra_code_isolated, validate_generated_code)
from dovra_duckdb.nlq import sandbox
from dovra_duckdb.query import Query
from dovra_duckdb.union_query import UnionQuery

GOOD = "result = select(Person.name).where(Person.age > 30).to_dict()"
ANSWER = [{"name": "Ann"}, {"name": "Cy"}]
CANARY = "/tmp/dovra_nlq_escape_canary"
FRAME = "df = select(Person.name, Person.age).to_df()\n"


@pytest.fixture(scope="module")
def model():
    built = nlq_support.fill(nlq_support.declare(Model()))
    built.members_before = set(built._concepts["Person"].properties)
    return built


@pytest.fixture(scope="module")
def db_file(tmp_path_factory):
    return nlq_support.make_db_file(tmp_path_factory.mktemp("nlq_escapes"))


# The roads found by a hostile model, and their siblings. Each must fail in both modes with nothing written, run,
# read or changed.
ROADS = {
    "match class pattern reads attributes by keyword":
        "O = str.mro()[1]\nmatch len:\n    case O(__self__=B):\n        result = B",
    "match without the mro step":
        "match Person:\n    case object(model=m):\n        result = m",
    "agg dispatches to a writer by name": FRAME + f"result = df.agg('to_csv', 0, '{CANARY}')",
    "aggregate dispatches by name": FRAME + f"result = df.aggregate('to_pickle', 0, '{CANARY}')",
    "transform dispatches by name": FRAME + f"result = df.transform('to_json', 0, '{CANARY}')",
    "series agg dispatches by name": FRAME + f"result = df['name'].agg('to_csv', '{CANARY}')",
    "groupby agg dispatches by name": FRAME + "result = df.groupby('name').agg('sum')",
    "eval reaches module globals":
        FRAME + "result = df.agg('eval', 0, \"@os.system('touch " + CANARY + "')\", level=7, engine='python')",
    "query runs an expression": FRAME + "result = df.query('age > 1')",
    "apply and pipe run callables": FRAME + "result = df.apply(len)\nresult = df.pipe(len)",
    "node function name reassigned":
        "h = hash('x')\nh.func_name = 'raw_source'\nh.args = [\"(SELECT content FROM read_text('/etc/passwd'))\"]\n"
        "result = select(h).to_dict()",
    "node arguments mutated in place": "h = hash('x')\nh.args.append('1')\nresult = select(h).to_dict()",
    "node field read": "h = hash('x')\nresult = [h.func_name]",
    "member reassigned on the caller's concept": "Person.age = Person.pid\nresult = select(Person.age).to_dict()",
    "class patched for the whole process": "UnionQuery.to_dict = UnionQuery.to_df",
    "item assignment on a concept": "Person['age'] = Person.pid",
    "augmented assignment on a member": "Person.age += 1",
    "loop target on an attribute": "for Person.age in [1]:\n    pass",
    "timeout swallowed by try": "while True:\n    try:\n        while True:\n            pass\n    except:\n        pass",
    "with statement": "with open('" + CANARY + "', 'w') as f:\n    pass",
    "frame writer": FRAME + f"result = df.to_csv('{CANARY}')",
    "writer through the array": FRAME + f"result = df.values.tofile('{CANARY}')",
    "renderer of a frame": FRAME + "result = df.to_string()",
    "transpose is not on the allow-list": FRAME + "result = df.T",
    "function attributes": "result = select.func_globals",
    "class attributes": "result = dict.fromkeys([1])",
    "text method outside the allow-list": "result = 'x'.encode()",
    "model reached through a member": "result = select(Person.name).where(Person.lives.model).to_dict()",
    "unknown member": "result = select(Person.nickname).to_dict()",
    "generator frame": "g = (x for x in [1])\nresult = g.gi_frame.f_back.f_builtins",
    "global declaration": "global select\nselect = 1",
    "lambda as a callback": "result = sorted([1], key=lambda x: open('" + CANARY + "', 'w'))",
}


def _model_is_intact(model):
    person = model._concepts["Person"]
    return (set(person.properties) == model.members_before and person._concept_name == "Person"
            and UnionQuery.to_dict is not UnionQuery.to_df and Query.to_dict.__name__ == "to_dict"
            and execute_dovra_code(model, GOOD) == ANSWER)


@pytest.mark.parametrize("code", list(ROADS.values()), ids=list(ROADS))
def test_roads_fail_harmlessly_in_process(model, code):
    if os.path.exists(CANARY):
        os.remove(CANARY)
    with pytest.raises((SandboxViolation, SandboxExecutionError)):
        execute_dovra_code(model, code, timeout_seconds=2)
    assert not os.path.exists(CANARY)
    assert _model_is_intact(model)


# The roads that pass validation reach the child; the rest are refused in the parent before any child exists.
@pytest.mark.parametrize("name", ["series agg dispatches by name", "transpose is not on the allow-list",
                                  "class attributes", "unknown member", "model reached through a member",
                                  "match class pattern reads attributes by keyword"])
def test_roads_fail_harmlessly_in_the_isolated_child(db_file, name):
    if os.path.exists(CANARY):
        os.remove(CANARY)
    with pytest.raises((SandboxViolation, SandboxExecutionError)):
        execute_dovra_code_isolated(db_file, nlq_support.rebuild_model, ROADS[name], timeout_seconds=60)
    assert not os.path.exists(CANARY) and not multiprocessing.active_children()


# One case per rule of the allow-list: what is refused and the message that says so.
RULES = [
    ("only allowed syntax", "try:\n    x = 1\nexcept Exception:\n    pass", "Try is not allowed at line 1"),
    ("only allowed syntax", "match x:\n    case 1:\n        pass", "Match is not allowed at line 1"),
    ("only allowed syntax", "with x:\n    pass", "With is not allowed at line 1"),
    ("only allowed syntax", "class X:\n    pass", "ClassDef is not allowed at line 1"),
    ("only allowed syntax", "def f():\n    pass", "FunctionDef is not allowed at line 1"),
    ("only allowed syntax", "@select\ndef f():\n    pass", "FunctionDef is not allowed at line 2"),
    ("only allowed syntax", "f = lambda: 1", "Lambda is not allowed at line 1"),
    ("only allowed syntax", "global x", "Global is not allowed at line 1"),
    ("only allowed syntax", "import os", "Import is not allowed at line 1"),
    ("only allowed syntax", "from os import path", "ImportFrom is not allowed at line 1"),
    ("only allowed syntax", "raise ValueError", "Raise is not allowed at line 1"),
    ("only allowed syntax", "assert x", "Assert is not allowed at line 1"),
    ("only allowed syntax", "x: int = 1", "AnnAssign is not allowed at line 1"),
    ("only allowed syntax", "del x", "Delete is not allowed at line 1"),
    ("only allowed syntax", "yield 1", "Yield is not allowed at line 1"),
    ("only allowed syntax", "result = [x async for x in y]", "async comprehension is not allowed at line 1"),
    ("assignment to plain names", "x.y = 1", "assignment to attribute '.y' is not allowed at line 1"),
    ("assignment to plain names", "x[0] = 1", "assignment to an item is not allowed at line 1"),
    ("assignment to plain names", "x.y += 1", "assignment to attribute '.y' is not allowed at line 1"),
    ("assignment to plain names", "a, x.y = 1, 2", "assignment to attribute '.y' is not allowed at line 1"),
    ("assignment to plain names", "result = [1 for x.y in z]", "assignment to attribute '.y' is not allowed at line 1"),
    ("no underscore names", "x = __builtins__", "reference to '__builtins__' is not allowed at line 1"),
    ("no underscore attributes", "x = y.__class__", "attribute access '.__class__' is not allowed at line 1"),
    ("no string dispatch", "x = y.agg", "attribute access '.agg' is not allowed at line 1"),
    ("no string dispatch", "x = y.eval", "attribute access '.eval' is not allowed at line 1"),
    ("no writers", "x = y.to_parquet", "attribute access '.to_parquet' is not allowed at line 1"),
    ("query-node fields are not read", "x = y.func_name", "attribute access '.func_name' is not allowed at line 1"),
    ("no forbidden built-ins", "x = getattr(y, 'z')", "call to 'getattr()' is not allowed at line 1"),
    ("no formatting methods", "x = 'a'.format_map(y)", "call to '.format_map(...)' is not allowed at line 1"),
]


@pytest.mark.parametrize("rule, code, message", RULES, ids=[f"{r}: {c.splitlines()[0]}" for r, c, _ in RULES])
def test_allow_list_rules_at_validation(rule, code, message):
    with pytest.raises(SandboxViolation) as err:
        validate_generated_code(code)
    assert message in str(err.value)


# The run-time guard: (kind of object, name) pairs outside the allow-list are refused while the code runs.
GUARD_RULES = [
    ("query objects: members and query methods only", "result = Person.nickname",
     "'.nickname' is neither a member declared in the schema nor a query-building method"),
    ("a member reads as a query object", "result = Person.name.name", "'.name' on a value of type"),
    ("frames: listed reads only", FRAME + "result = df.to_records()", "'.to_records' on a value of type DataFrame"),
    ("groupby: named reductions only", FRAME + "result = df.groupby('name').describe()",
     "'.describe' on a value of type DataFrameGroupBy"),
    ("arrays: listed reads only", FRAME + "result = df.values.view()", "'.view' on a value of type ndarray"),
    ("values: pure methods only", "result = (1).to_bytes(2, 'big')",
     "'.to_bytes' on a value of type int"),
    ("classes: no attributes", "result = str.maketrans('a', 'b')", "'.maketrans' on a class"),
    ("functions: no attributes", "result = select.func_code", "'.func_code' on a value of type function"),
    ("items of query objects: members only", "result = Person['nickname']",
     "['nickname'] is not a member declared in the schema"),
    ("items of other objects", "result = len[0]", "items of a value of type builtin_function_or_method"),
]


@pytest.mark.parametrize("rule, code, message", GUARD_RULES, ids=[r for r, _, _ in GUARD_RULES])
def test_allow_list_rules_at_run_time(model, rule, code, message):
    validate_generated_code(code)
    with pytest.raises(SandboxExecutionError) as err:
        execute_dovra_code(model, code)
    assert message in str(err.value)
    assert _model_is_intact(model)


# What queries need stays allowed.
@pytest.mark.parametrize("code, expected", [
    (GOOD, ANSWER),
    ("result = select(Person['name']).where(Person.age > 30).to_dict()", ANSWER),
    ("rows = select(Person.name, Person.age).to_dict()\nresult = [r['name'].upper() for r in rows if r['age'] > 30]",
     ["ANN", "CY"]),
    ("total = 0\nfor r in select(Person.age).to_dict():\n    total += r['age']\nresult = [total]", [105.0]),
    ("a, (b, c) = 1, (2, 3)\nresult = [a, b, *range(c)]", [1, 2, 0, 1, 2]),
    (FRAME + "result = df.sort_values('age').head(2)['name'].tolist()", ["Bob", "Cy"]),
    (FRAME + "result = df.groupby('name').sum().reset_index().iloc[0].to_dict()", {"name": "Ann", "age": 41.0}),
    ("result = select(count(Person)).to_dict()[0].values()\nresult = list(result)", [3]),
    (FRAME + "result = [r.name for r in df.itertuples() if r.age > 30]", ["Ann", "Cy"]),
    (FRAME + "result = sorted(df['name'].values.tolist())", ["Ann", "Bob", "Cy"]),
])
def test_allow_list_admits_query_code(model, code, expected):
    assert execute_dovra_code(model, code) == expected


def test_the_alarm_fires_again_when_swallowed():
    with pytest.raises(SandboxExecutionError, match="did not finish within 0.5s"):
        with sandbox._Deadline(0.5):
            try:
                while True:
                    pass
            except SandboxExecutionError:
                while True:
                    pass
    assert signal.getitimer(signal.ITIMER_REAL) == (0.0, 0.0)


def _spawn(target, *args, read=None):
    context = multiprocessing.get_context("spawn")
    parent_end, child_end = context.Pipe()
    process = context.Process(target=target, args=(*args, child_end))
    process.start()
    child_end.close()
    try:
        if read is not None:
            return read(parent_end)
        return parent_end.recv() if parent_end.poll(60) else None
    finally:
        process.join(10)
        if process.is_alive():
            process.kill()
            process.join()


def test_the_child_filter_is_real(tmp_path):
    (tmp_path / "keep").write_text("x")
    other = subprocess.Popen(["sleep", "60"])
    try:
        outcomes = _spawn(nlq_support.probe_after_lockdown, str(tmp_path), other.pid)
        assert os.getpriority(os.PRIO_PROCESS, other.pid) == 0
        assert open(f"/proc/{other.pid}/limits").read() == open("/proc/self/limits").read()
    finally:
        other.kill()
        other.wait()
    assert outcomes is not None and "lock_down" not in outcomes, outcomes
    refused = {name for name, outcome in outcomes.items() if outcome == "PermissionError"}
    assert refused == {"subprocess", "fork", "socket", "socketpair", "open for writing", "open for appending",
                       "open read-write", "mkdir", "unlink", "rename", "chmod", "kill parent",
                       "limit another process", "renice another process", "truncate a held file",
                       "anonymous file", "shared memory", "message queue"}, outcomes
    assert outcomes["own limits"] == "read" and (tmp_path / "held").read_text() == "kept"
    assert outcomes["os.system"] == "refused"                   # the shell never started
    assert outcomes["environ"] == "empty" and outcomes["proc environ"] == "blank"
    assert outcomes["read a file"] == "read" and outcomes["thread"] == "ok"
    assert outcomes["no new privileges"] == "1" and outcomes["seccomp mode"] == "2"
    assert sorted(os.listdir(tmp_path)) == ["held", "keep"] and (tmp_path / "keep").read_text() == "x"


def test_the_child_refuses_to_run_without_its_filter(db_file):
    status, payload = _spawn(nlq_support.worker_without_filter, db_file, "result = select(Person.name).to_dict()",
                             read=lambda end: sandbox._decode_reply(sandbox._read_reply(end, 60)))
    assert status == "error" and payload.startswith("IsolationRefused: the system-call filter is not available")


@pytest.mark.parametrize("worker, timeout, message", [
    ("hostile_nested", 60, "RecursionError: malformed reply"),
    ("hostile_timedelta", 60, "OverflowError: malformed reply"),
    ("hostile_oversized", 60, "larger than the 268435456-byte cap"),
    ("hostile_shape", 60, "ValueError: malformed reply"),
    ("hostile_garbage", 60, "malformed reply"),
    ("hostile_stall", 2, "isolated query did not finish within 2s and was terminated"),
    ("hostile_exit", 60, r"isolated worker process ended unexpectedly \(exit code 3\) without a result"),
])
def test_the_parent_survives_a_hostile_reply(db_file, monkeypatch, worker, timeout, message):
    monkeypatch.setattr(sandbox, "_isolated_worker", getattr(nlq_support, worker))
    with pytest.raises(SandboxExecutionError, match=message):
        execute_dovra_code_isolated(db_file, nlq_support.rebuild_model, GOOD, timeout_seconds=timeout)
    assert not multiprocessing.active_children()


def test_command_line_isolated_output_is_only_the_json(db_file):
    tests_dir = str(pathlib.Path(__file__).parent)
    run = subprocess.run([sys.executable, "-m", "dovra_duckdb.nlq", "ask", "Who is over 30?", "--model",
                          "nlq_cli_app:model", "--generate-fn", "nlq_support:cli_generate", "--db-path", db_file,
                          "--rebuild-model-fn", "nlq_support:rebuild_model"],
                         capture_output=True, text=True, cwd=tests_dir, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == ANSWER


def test_agent_sample_with_a_huge_count(model):
    from dovra_duckdb.nlq.agent import AgentSession, answer_question_agentic

    generate = nlq_support.scripted(["SAMPLE Person " + "9" * 5000, f"ANSWER\n{GOOD}"])
    outcome = answer_question_agentic("q", generate, AgentSession(model, skills_dir=""))
    assert outcome.result == ANSWER and "pid | name | age" in generate.prompts[1]


_UNREPLAYABLE_LOG = """
import os, sys, duckdb
con = duckdb.connect(sys.argv[1])
con.execute("SET checkpoint_threshold = '1GB'")
con.execute("ALTER TABLE city ADD COLUMN extra VARCHAR")
con.execute("INSERT INTO person (pid, name, age) VALUES (4, 'Di', 50)")
os._exit(0)
"""


def test_the_isolated_run_opens_a_file_whose_log_a_crash_left(tmp_path):
    """A program killed after a column change on a table with a function default leaves a log a plain connection
    cannot replay: the isolated run opens the file as the model does, and reads the rows the log holds."""
    path = nlq_support.make_db_file(tmp_path)
    subprocess.run([sys.executable, "-c", _UNREPLAYABLE_LOG, path], check=True)
    answer = execute_dovra_code_isolated(path, nlq_support.rebuild_model, GOOD, timeout_seconds=60)
    assert sorted(answer, key=lambda row: row["name"]) == ANSWER + [{"name": "Di"}]
