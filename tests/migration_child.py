"""A model whose declarations changed, opened on the file an earlier version of it wrote, killed at any statement.

Run as ``python migration_child.py PATH MODE [N]``. "first" writes the first version's model and rows and closes the
file. "second" opens the second version on the same file: a property added (on a concept with identity and on one
without, whose id column has a function default), a property's type changed, a property made many-valued, a concept
added, a relationship added, and a rule added whose derived values are written back. With N > 0 the process kills
itself (SIGKILL) right after the N-th statement the second version runs on the model's connection; with N = 0 it
prints how many statements that took. A third argument "close" closes the connection at the end, anything else
leaves the process without closing it (the file as the interpreter's exit leaves it).
"""
import contextlib
import io
import os
import signal
import sys

from dovra_duckdb import Float, Integer, Model, String

PEOPLE, CITIES, NOTES = 12, 3, 4


def opened(path):
    with contextlib.redirect_stdout(io.StringIO()):
        return Model(db_path=path)


def first(path):
    m = opened(path)
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has {String:name}")
    P.age = m.Property(f"{P} has {Integer:age}")
    P.nick = m.Property(f"{P} has nick {String:nick}")
    C = m.Concept("City", identify_by={"cid": Integer})
    C.label = m.Property(f"{C} has {String:label}")
    P.home = m.Property(f"{P} lives in {C}")
    N = m.Concept("Note")
    N.text = m.Property(f"{N} has {String:text}")
    m.con.execute(f"INSERT INTO city (cid, label) SELECT range, 'c' || range FROM range({CITIES})")
    # The member's column, and the one its reading's own name gives: both hold the city.
    homes = [c for (c,) in m.con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'person' AND "
                                         "column_name NOT IN ('pid', 'name', 'age', 'nick')").fetchall()]
    m.con.execute("INSERT INTO person (pid, name, age, nick" + "".join(f', "{c}"' for c in homes) + ") SELECT range, "
                  "'n' || range, range, 'k' || range" + f", range % {CITIES}" * len(homes) + f" FROM range({PEOPLE})")
    m.con.execute(f"INSERT INTO note (text) SELECT 't' || range FROM range({NOTES})")
    m.con.close()


def second(path):
    """The second version of the model over `path`; returns it and its concepts."""
    m = opened(path)
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has {String:name}")
    P.age = m.Property(f"{P} has {Float:age}")
    P.email = m.Property(f"{P} has {String:email}")
    P.nick = m.Relationship(f"{P} has nick {String:nick}")
    C = m.Concept("City", identify_by={"cid": Integer})
    C.label = m.Property(f"{C} has {String:label}")
    C.size = m.Property(f"{C} has {Integer:size}")
    P.home = m.Property(f"{P} lives in {C}")
    N = m.Concept("Note")
    N.text = m.Property(f"{N} has {String:text}")
    N.rank = m.Property(f"{N} has {Integer:rank}")
    D = m.Concept("Dog", identify_by={"did": Integer})
    D.owner = m.Property(f"{D} owned by {P}")
    P.friend = m.Relationship(f"{P} befriends {P:other}")
    P.double = m.Property(f"{P} has {Float:double}")
    a = P.ref("a")
    m.where(a.age >= 0).define(a.double(a.age * 2))
    m.where(a.age >= 0).select(a.pid, a.double).to_df()
    return m, P, C, N


def killing_after(n):
    """Kill this process right after the n-th statement the model's connections run from now on."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from crash_engines_child import statements_counted

    return statements_counted(lambda count, text: count == n and os.kill(os.getpid(), signal.SIGKILL))


def main(path, mode, n=0, close=""):
    if mode == "first":
        first(path)
        return
    count = killing_after(n)
    m = second(path)[0]
    # The statements run: the count a kill point is chosen from, or, when no kill came, how many ran.
    print(count[0], flush=True)
    if close == "close":
        m.con.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0,
         sys.argv[4] if len(sys.argv) > 4 else "")
