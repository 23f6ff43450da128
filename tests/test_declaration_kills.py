"""A model's operations that write several statements to a file, each killed (SIGKILL) right after one of them in a
child process: the file opens with plain DuckDB and with a fresh model, and what the operation writes is there whole
or not at all. A statement is named by the text it starts with and the count of its occurrences.
"""
import contextlib
import io
import os
import signal
import subprocess
import sys

import duckdb
import pytest

from dovra_duckdb import Integer, Model, String

_CHILD = """
import contextlib, io, os, signal, sys
sys.path.insert(0, sys.argv[1])
from crash_engines_child import statements_counted
from test_declaration_kills import CASES
from dovra_duckdb import Model
path, case, statement, occurrence = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
with contextlib.redirect_stdout(io.StringIO()):
    m = Model(db_path=path)
CASES[case]["before"](m)
seen = [0]
def kill_at(n, text):
    seen[0] += text.startswith(statement)
    if seen[0] == occurrence:
        os.kill(os.getpid(), signal.SIGKILL)
statements_counted(kill_at)
CASES[case]["change"](m)
"""


def opened(path):
    with contextlib.redirect_stdout(io.StringIO()):
        return Model(db_path=path)


# -- a member's values taken into the bridge that holds it from now on -----------------------------------------------


def _tagged_person(m):
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.tag = m.Property(f"{Person} has {String:tag}")
    m.con.execute("INSERT INTO person VALUES (1, 'a'), (2, 'b')")


def _many_tags(m):
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.tag = m.Relationship(f"{Person} has {String:tag}")
    p, t = Person.ref("p"), String.ref("t")
    return sorted(map(tuple, m.where(p.tag(t)).select(p.id, t).to_df().values.tolist()))


CASES = {
    # A member declared single-valued, then many-valued: its bridge is made and takes in the column's values.
    "values taken into a bridge": {"before": _tagged_person, "change": _many_tags,
                                   "kill": ('CREATE TABLE IF NOT EXISTS "rel_person_tag"', 1),
                                   "read": _many_tags, "want": [(1, "a"), (2, "b")]},
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_an_operation_killed_between_its_statements_leaves_it_whole_or_absent(tmp_path, case):
    path = str(tmp_path / "killed.duckdb")
    statement, occurrence = CASES[case]["kill"]
    out = subprocess.run([sys.executable, "-c", _CHILD, os.path.dirname(__file__), path, case, statement,
                          str(occurrence)], capture_output=True, text=True, timeout=600)
    assert out.returncode == -signal.SIGKILL, out.stderr[-3000:]
    with duckdb.connect(path) as con:
        for (table,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall():
            con.execute(f'SELECT count(*) FROM "{table}"').fetchall()
    m = opened(path)
    try:
        assert CASES[case]["read"](m) == CASES[case]["want"]
    finally:
        m.con.close()
