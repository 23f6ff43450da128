"""The tool-using agent: a language model that looks things up (schema, skills, concepts, sample rows), tries code,
and answers, one command per turn."""
import dataclasses
import difflib
import os
import re

from ..loader_helpers import quote_identifier
from .error_translation import translate_error
from .sandbox import execute_dovra_code
from .schema import serialize_model_schema
from ..interrupts import reraise_interrupt

__all__ = ["AgentSession", "AgentResult", "AgentError", "answer_question_agentic"]

_PREFERRED_SKILL = "lumo-dovra-querying"


@dataclasses.dataclass
class AgentResult:
    question: str
    code: str
    result: object
    steps: int
    trace: list = dataclasses.field(default_factory=list)
    skills_read: list = dataclasses.field(default_factory=list)


class AgentError(Exception):
    """No turn produced an accepted answer."""

    def __init__(self, message, last_code="", last_error="", steps=0):
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error
        self.steps = steps


def find_skills_dir(start=None):
    """The skills directory: LUMO_SKILLS_DIR when it names a directory, else the nearest "skills" directory among
    the start directory and its five nearest ancestors."""
    env = os.environ.get("LUMO_SKILLS_DIR")
    if env and os.path.isdir(env):
        return env
    directory = os.path.dirname(os.path.abspath(start or __file__))
    for _ in range(6):
        candidate = os.path.join(directory, "skills")
        if os.path.isdir(candidate):
            return candidate
        parent = os.path.dirname(directory)
        if parent == directory:
            break
        directory = parent
    return None


def _registry(model):
    index = getattr(model, "concept_index", None)
    return index or {}


class AgentSession:
    """One model, its graphs and the skills, across questions; caches what depends only on the model."""

    def __init__(self, model, graphs=None, skills_dir=None):
        self.model = model
        self.graphs = graphs
        self.skills_dir = skills_dir if skills_dir is not None else find_skills_dir()
        self._schema_text = None
        self._skills = {}

    @property
    def schema_text(self):
        if self._schema_text is None:
            self._schema_text = serialize_model_schema(self.model, graphs=self.graphs)
        return self._schema_text

    def refresh(self):
        self._schema_text = None

    def concept_digest(self):
        return ("Concepts in this model (use DESCRIBE for one's properties):\n"
                + ", ".join(sorted(_registry(self.model))))

    def list_skills(self):
        if not self.skills_dir:
            return []
        return sorted(entry for entry in os.listdir(self.skills_dir)
                      if os.path.isfile(os.path.join(self.skills_dir, entry, "SKILL.md")))

    def read_skill(self, name):
        if not self.skills_dir:
            return "(no skills directory available on this installation)"
        if name in self._skills:
            return self._skills[name]
        available = self.list_skills()
        match = next((s for s in available if s == name or s == "lumo-" + name or name in s), None)
        if match is None:
            return f"no such skill {name!r}. Available: " + ", ".join(available)
        with open(os.path.join(self.skills_dir, match, "SKILL.md"), encoding="utf-8") as fh:
            body = fh.read()
        self._skills[match] = body
        return body

    def describe_concept(self, name):
        registry = _registry(self.model)
        concept = registry.get(name)
        if concept is None:
            names = list(registry)
            candidates = [n for n in names if n.lower() == name.lower()]
            if not candidates:
                candidates = difflib.get_close_matches(name, names, n=1, cutoff=0.6)
            if not candidates:
                return f"no concept named {name!r}. This model has: " + ", ".join(sorted(names))
            name = candidates[0]
            concept = registry[name]
        lines = ["Concept " + name]
        for member_name, member in (getattr(concept, "properties", None) or {}).items():
            line = f"    {name}.{member_name}"
            if getattr(member, "is_concept_to_concept", False):
                line += f" -> {getattr(member, 'target', None)}   (relationship)"
            lines.append(line)
        return "\n".join(lines)

    def sample_rows(self, name, limit=3):
        concept = _registry(self.model).get(name)
        if concept is None:
            return f"no concept named {name!r}"
        table = getattr(concept, "table_name", None) or name.lower()
        count = max(1, min(int(limit), 10))
        try:
            cursor = self.model.con.execute(f"SELECT * FROM {quote_identifier(table)} LIMIT {count}")
            columns = [d[0] for d in cursor.description]
            rows = cursor.fetchall()
        except Exception as exc:
            reraise_interrupt()
            first = (str(exc).splitlines() or [""])[0]
            return f"could not read {table}: {first[:160]}"
        if not rows:
            return f"{table} is empty"
        lines = [" | ".join(columns)]
        for row in rows:
            lines.append(" | ".join("NULL" if v is None else str(v)[:28] for v in row))
        return "\n".join(lines)

    def run(self, code, timeout_seconds=None):
        options = {} if timeout_seconds is None else {"timeout_seconds": timeout_seconds}
        return execute_dovra_code(self.model, code, graphs=self.graphs, **options)


_PROTOCOL = (
    "You answer questions by issuing one command per turn and reading the result.\n"
    "\n"
    "Commands:\n"
    "  SCHEMA                    the full schema, every concept and property\n"
    "  SKILLS                    list the reference documents available\n"
    "  READ <skill-name>         read one, e.g. READ lumo-dovra-querying\n"
    "  DESCRIBE <Concept>        the real properties of one concept in this model\n"
    "  SAMPLE <Concept> [n]      a few real rows, to see actual values\n"
    "  TRY <code>                run candidate Dovra and see rows or the error\n"
    "  ANSWER <code>             finish: this code is the answer\n"
    "\n"
    "Write the command on its own line, first thing, with nothing before it. Code for\n"
    "TRY and ANSWER follows on the lines after the command word.\n"
    "\n"
    "Look things up rather than guessing. A property you have not seen in DESCRIBE\n"
    "output probably does not exist. When you are confident, ANSWER.\n"
)
_DIRECTIVE_RE = re.compile(r"^\s*(SCHEMA|SKILLS|READ|DESCRIBE|SAMPLE|TRY|ANSWER)\b[ \t]*(.*)$", re.MULTILINE)
_FENCE_RE = re.compile(r"```(?:python)?\s*\n(.*?)```", re.DOTALL)
_NO_COMMAND = "No command found. Reply with one of SCHEMA, SKILLS, READ, DESCRIBE, SAMPLE, TRY or ANSWER on its own line."


def _parse(text):
    match = _DIRECTIVE_RE.search(text)
    if not match:
        return None, "", ""
    body = text[match.end():]
    if body.startswith("\n"):
        body = body[1:]
    fence = _FENCE_RE.search(body)
    if fence:
        body = fence.group(1)
    return match.group(1), match.group(2).strip(), body.strip()


def answer_question_agentic(question, generate_fn, session, max_steps=8, observation_limit=4000,
                            seed_skill=_PREFERRED_SKILL):
    """Lets the language model look things up before it answers; gives up after `max_steps` turns."""
    transcript = [_PROTOCOL]
    if seed_skill:
        transcript.append("Reference available: READ " + seed_skill)
    transcript += [session.concept_digest(), "Question: " + question]
    seen, repeats, trace = {}, 0, []
    skills_read = [seed_skill] if seed_skill and session.skills_dir else []
    last_code, last_error = "", ""
    for step in range(max_steps):
        reply = generate_fn("\n\n---\n\n".join(transcript))
        verb, argument, body = _parse(reply)
        if verb is None:
            trace.append({"step": step, "command": None, "observation": _NO_COMMAND})
            transcript.append(reply.strip()[:400] + "\n\n" + _NO_COMMAND)
            continue
        key = f"{verb} {argument}".strip()
        if verb not in ("TRY", "ANSWER") and key in seen:
            repeats += 1
            nudge = f"You already ran `{key}`. It said:\n\n{seen[key]}\n\nIssue a *different* command."
            if repeats >= 2:
                nudge += (" You have enough to answer: write ANSWER followed by Dovra that binds `result` and ends in "
                          ".to_dict().")
            trace.append({"step": step, "command": key, "observation": "(repeat)"})
            transcript.append(nudge)
            continue
        if verb in ("TRY", "ANSWER"):
            code = body if body else argument
            if not code.strip():
                observation = (verb + " needs the Dovra on the lines after it. Write the command, then the code, ending "
                               "in `result = <query>.to_dict()`.")
                trace.append({"step": step, "command": verb, "observation": observation})
                transcript.append(verb + "\n\n" + observation)
                continue
            last_code = code
            try:
                value = session.run(code)
            except Exception as exc:
                reraise_interrupt()
                last_error = translate_error(exc, session.model)
                observation = "That failed: " + last_error
                trace.append({"step": step, "command": verb, "code": code, "observation": observation})
                transcript.append(verb + "\n" + code + "\n\n" + observation)
                continue
            rows = len(value) if isinstance(value, list) else 1
            trace.append({"step": step, "command": verb, "code": code, "observation": f"{rows} row(s)"})
            if verb == "ANSWER":
                return AgentResult(question, code, value, step + 1, trace, skills_read)
            transcript.append(f"TRY\n{code}\n\nThat ran and returned {rows} row(s). Re-issue it as ANSWER if it "
                              "answers the question.")
            continue
        if verb == "SCHEMA":
            observation = session.schema_text
        elif verb == "SKILLS":
            observation = ", ".join(session.list_skills()) or "(none available here)"
        elif verb == "READ":
            if argument and argument in _registry(session.model):
                observation = (argument + " is a concept, not a skill -- describing it:\n\n"
                               + session.describe_concept(argument))
            else:
                observation = session.read_skill(argument)[:observation_limit]
                if argument and session.skills_dir:
                    skills_read.append(argument)
        elif verb == "DESCRIBE":
            observation = session.describe_concept(argument)
        else:
            words = argument.split()
            name = words[0] if words else ""
            count = 3
            if len(words) > 1 and words[1].isdecimal():
                try:
                    count = int(words[1])
                except ValueError:  # more digits than the interpreter converts: far above the cap of 10 anyway
                    count = 10
            observation = session.sample_rows(name, count)
        observation = observation[:observation_limit]
        seen[key] = observation
        trace.append({"step": step, "command": key, "observation": observation})
        transcript.append(key + "\n\n" + observation)
    raise AgentError(f"no answer after {max_steps} steps", last_code=last_code, last_error=last_error,
                     steps=max_steps)
