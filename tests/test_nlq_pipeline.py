"""Plain-language questions end to end with a scripted language model: the retrying pipeline, prompts, the schema
text, the few-shot corpus, error translation, the Anthropic adapter (against a fake client), the agent and the
command line."""
import json
import subprocess
import sys
import types

import pytest

import nlq_support
from dovra_duckdb import Model
from dovra_duckdb.nlq import (NLQGenerationError, answer_question, build_prompt, load_corpus,
                              select_few_shot_examples, serialize_model_schema)
from dovra_duckdb.nlq.agent import AgentError, AgentSession, _parse, answer_question_agentic
from dovra_duckdb.nlq.error_translation import translate_error
from dovra_duckdb.nlq.pipeline import _extract_code
from dovra_duckdb.nlq.sandbox import SandboxExecutionError

GOOD = "result = select(Person.name).where(Person.age > 30).to_dict()"


@pytest.fixture(scope="module")
def model():
    return nlq_support.fill(nlq_support.declare(Model()))


def test_pipeline_retries_wrong_malformed_and_hostile_code(model):
    generate = nlq_support.scripted([
        "import os\nresult = os.listdir('/')",                         # hostile: refused, never run
        "```python\nresult = select(Person.nickname).to_dict()\n```",  # wrong member
        "not python at all (",                                         # malformed
        f"Here you go:\n```python\n{GOOD}\n```\nDone.",
    ])
    outcome = answer_question(model, "Who is over 30?", generate, max_retries=3)
    assert outcome.result == [{"name": "Ann"}, {"name": "Cy"}] and outcome.attempts == 4 and outcome.code == GOOD
    first, second = generate.prompts[0], generate.prompts[1]
    assert "Concept Person  (identity: pid)" in first and "# Your question\n\nWho is over 30?" in first
    assert second.startswith(first) and "Rejected by the safety validator (this code will never be allowed to run): " \
        "Import is not allowed at line 1" in second
    assert "# That attempt failed\n" in generate.prompts[2] and "nickname" in generate.prompts[2]
    with pytest.raises(NLQGenerationError) as err:
        answer_question(model, "q", nlq_support.scripted(["import os"]), max_retries=0)
    assert str(err.value).startswith("Could not produce a valid, executable query for 1 attempt(s). Last error: ")
    assert err.value.last_code == "import os"


def test_prompt_pieces_and_code_extraction():
    prompt = build_prompt("Q?", "S\n", [{"question": "a", "code": "b"}], history=[{"question": "c", "code": "d"}])
    assert "\n# Example question/code pairs from this domain\n" in prompt and "\nQuestion: a\n```python\nb\n```\n" in prompt
    assert "\n# Prior turns in this conversation\n" in prompt and prompt.endswith("\n# Your question\n\nQ?\n\n# Your code\n")
    assert _extract_code("x\n```python\n a \n```\n```\nb\n```") == "a"
    assert _extract_code("```py\nx\n```") == "```py\nx\n```"


def test_schema_text(model):
    text = serialize_model_schema(model)
    assert text.startswith("Concept Person  (identity: pid)\n    Person.pid -> Integer\n    Person.name -> String\n")
    assert "    Person.lives -> City   (relationship)" in text and text.endswith("\n") and not text.endswith("\n\n")
    assert serialize_model_schema(Model()) == "(this model declares no concepts)\n"
    graph = types.SimpleNamespace(directed=True, weighted=False, _node_concept=model._concepts["Person"],
                                  _edge_concept=model._concepts["City"])
    with_graph = serialize_model_schema(model, graphs={"g": graph})
    assert "Graph g  (directed, unweighted; nodes: Person, edges: City)" in with_graph
    assert "leiden" not in with_graph and with_graph.rstrip().endswith("label_propagation")


@pytest.fixture()
def corpus(tmp_path):
    (tmp_path / "a.py").write_text("result = select(Person.name).to_dict()\n")
    (tmp_path / "b.py").write_text("result = select(OrderedDict.x).to_dict()\n")
    data = {"_meta": [{"question": "x"}], "s1": [{"id": "a", "question": "Which persons (people) are older?",
                                                   "file": "a.py"},
                                                  {"id": "b", "title": "B", "question": "Orders, orders", "file": "b.py"}],
            "s2": [{"id": "c", "question": "how many cities", "file": "a.py"}]}
    path = tmp_path / "corpus.json"
    path.write_text(json.dumps(data))
    return load_corpus(str(path)), str(tmp_path)


def test_few_shot_selection(corpus, tmp_path):
    data, base = corpus
    picked = select_few_shot_examples(data, base, question="older persons?", k=2)
    assert [e["title"] for e in picked] == ["a", "B"]
    assert select_few_shot_examples(data, base, question="x", k=5, known_concepts=["Person"])[0]["suite"] == "s1"
    assert [e["title"] for e in select_few_shot_examples(data, base, k=5, known_concepts=["Order"])] == []
    assert select_few_shot_examples(data, base, k=0) == [] and select_few_shot_examples(data, base, suites=[]) == []
    with pytest.raises(ValueError, match="unknown method 'fuzzy'; expected 'lexical' or 'embeddings'"):
        select_few_shot_examples(data, base, method="fuzzy")
    escape = {"s": [{"id": "x", "question": "q", "file": "../../../etc/passwd"}]}
    with pytest.raises(ValueError, match="outside the corpus base directory"):
        select_few_shot_examples(escape, base)


def test_error_translation(model):
    assert translate_error(SandboxExecutionError("plain")) == "plain"
    assert translate_error(ZeroDivisionError("division by zero")) == "ZeroDivisionError: division by zero"
    wrapped = RuntimeError('Binder Error: Failed to bind dynamic query: {"exception_message": "bad token", '
                           '"position": 17} trailing\nmore')
    assert translate_error(wrapped) == "RuntimeError: Binder Error: syntax error in the compiled SQL: bad token (position 17)"
    sentinel = RuntimeError('Table "lumo_query_[9,,,[0,p,Person]]" does not exist near Person_3 and query_12')
    assert translate_error(sentinel, model) == ("RuntimeError: Table <compiled query> does not exist near `Person` "
                                                "(your `.ref()` of it) and an internal intermediate query")
    noted = translate_error(RuntimeError("LATERAL join cannot contain aggregates"))
    assert noted.endswith("try `.per(...)` directly on the outer concept instead, or restructure so the aggregate "
                          "doesn't need to reference the outer reference.") and "\n\nDovra note: " in noted


class _Block:
    def __init__(self, type_, text=""):
        self.type, self.text = type_, text


class _FakeAnthropic:
    replies = []

    def __init__(self, api_key=None):
        self.api_key = api_key
        self.messages = self
        self.calls = []

    def create(self, model, max_tokens, messages):
        self.calls.append((model, max_tokens, messages))
        return _FakeAnthropic.replies.pop(0)


def test_anthropic_adapter_against_a_fake_client(monkeypatch):
    from dovra_duckdb.nlq.llm import AnthropicGenerationError, anthropic_generate_fn

    monkeypatch.setitem(sys.modules, "anthropic", types.SimpleNamespace(Anthropic=_FakeAnthropic))
    _FakeAnthropic.replies = [
        types.SimpleNamespace(content=[_Block("thinking"), _Block("text", "a"), _Block("text", "b")], stop_reason="end"),
        types.SimpleNamespace(content=[_Block("text", "partial")], stop_reason="max_tokens"),
        types.SimpleNamespace(content=[], stop_reason="refusal"),
    ]
    generate = anthropic_generate_fn(api_key="")
    assert generate("p") == "ab"
    with pytest.raises(AnthropicGenerationError, match="hit the 8000-token cap") as err:
        generate("p")
    assert err.value.partial_text == "partial" and err.value.stop_details is None
    with pytest.raises(AnthropicGenerationError, match="declined") as err:
        generate("p")
    assert err.value.stop_reason == "refusal"
    monkeypatch.setitem(sys.modules, "anthropic", None)
    with pytest.raises(ImportError, match="requires the 'anthropic' package"):
        anthropic_generate_fn()


def test_agent_looks_up_tries_and_answers(model, tmp_path):
    skill = tmp_path / "lumo-dovra-querying"
    skill.mkdir()
    (skill / "SKILL.md").write_text("Use select(...).where(...).to_dict().")
    session = AgentSession(model, skills_dir=str(tmp_path))
    generate = nlq_support.scripted([
        "Let me look.\nREAD dovra-querying",
        "DESCRIBE persn",
        "DESCRIBE persn",
        "SAMPLE Person 50",
        "TRY\n```python\nimport os\n```",
        f"ANSWER\n```python\n{GOOD}\n```\nthat is all",
    ])
    outcome = answer_question_agentic("Who is over 30?", generate, session)
    assert outcome.result == [{"name": "Ann"}, {"name": "Cy"}] and outcome.steps == 6
    assert outcome.skills_read == ["lumo-dovra-querying", "dovra-querying"]
    assert [t["observation"][:12] for t in outcome.trace][:3] == ["Use select(.", "Concept Pers", "(repeat)"]
    assert "pid | name | age" in generate.prompts[4] and "That failed: Rejected" not in generate.prompts[5]
    assert "That failed: SandboxViolation: Import is not allowed at line 1" in generate.prompts[5]
    assert _parse("TRYING\nANSWER x") == ("ANSWER", "x", "")
    with pytest.raises(AgentError, match="no answer after 2 steps") as err:
        answer_question_agentic("q", nlq_support.scripted(["nothing here"]), session, max_steps=2)
    assert err.value.steps == 2
    assert session.sample_rows("Person", 0).count("\n") == 1 and session.read_skill("zzz").startswith("no such skill")


def _cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "dovra_duckdb.nlq", *args], capture_output=True, text=True,
                          cwd=cwd, timeout=120)


def test_command_line_exit_codes(tmp_path):
    tests_dir = str(__import__("pathlib").Path(__file__).parent)
    ok = _cli("ask", "Who is over 30?", "--model", "nlq_cli_app:model", "--generate-fn",
              "nlq_support:cli_generate", "--format", "table", "--show-code", cwd=tests_dir)
    assert ok.returncode == 0, ok.stderr
    assert ok.stdout.splitlines()[:2] == ["name", "----"] and "# attempts: 1" in ok.stderr
    failed = _cli("ask", "q", "--model", "nlq_cli_app:model", "--generate-fn", "nlq_support:cli_generate_bad",
                  "--max-retries", "0", cwd=tests_dir)
    assert failed.returncode == 1 and "--- last generated code ---" in failed.stderr
    bad = _cli("ask", "q", "--model", "app", cwd=tests_dir)
    assert bad.returncode == 2 and "error: could not resolve --model 'app': expected 'module:attribute', got 'app'" \
        in bad.stderr
    usage = _cli("ask", "q", "--model", "nlq_cli_app:model", "--generate-fn", "nlq_support:cli_generate",
                 "--db-path", "x.db", cwd=tests_dir)
    assert usage.returncode == 2 and "--rebuild-model-fn is required when --db-path is given" in usage.stderr
    assert _cli(cwd=tests_dir).returncode == 2
