"""Runs random interleavings of writes and reads over random small models, and compares every read with the plain
oracle over the rows the model's connection reads at that moment.

    python -m fresh_oracle [N] [SEED] [STEPS_PER_MODEL] [FEATURES]
                                        (from tests/; N steps in all, a new model of a new shape every
                                        STEPS_PER_MODEL steps, each declaring FEATURES, a comma-separated list, too)

A step is one of: a kept answer declared (after reads and writes, inside transactions too); a write by a random road
(every road of test_fresh_roads, those of roads.py, and the model's own API); reads of one to three random answers on
random roads (a kept query object asked again among them; a cursor's read of a derived table or a query's SQL made
now and then by writes that read it, an INSERT ... SELECT into a table of its own), and the last one read again; a
transaction opened (by BEGIN or the begin() method) on the model's connection, the raw connection under it, a cursor,
a second connection to the same file or the connection of a second model on it, and held across the following steps
(writes go through it, and reads happen beside it); a weighted incremental view built from the committed rows and
read in the transaction held beside; that transaction committed or rolled back (by statement or method).
"""
import collections
import contextlib
import io
import os
import pathlib
import random
import shutil
import sys
import tempfile

import duckdb

from test_fresh_roads import EDGE, ROADS, Write, pick_write

from . import roads
from .oracle import Expected, base_rows
from .world import (CURSOR_ROAD, FEATURES, FIRST_ONLY, QUERY_ROADS, SQL_ANSWERS, World, pick_staff_write,
                    pick_wire_write, random_shape)

# Roads whose writes stay inside a transaction the model's connection holds (the others open connections or
# transactions of their own, or need none to be open).
IN_TRANSACTION = ("model connection", "raw connection", "comments", "odd whitespace, lower case",
                  "after another statement", "prepared", "prepared with parameters", "executemany", "insert select",
                  "insert or replace", "copy from csv", "appender", "raw appender", "relation insert", "sql()",
                  "query()", "update from, returning", "delete using, update from", "merge into", "raw merge into",
                  "insert on conflict do update", "truncate and refill", "raw relation insert_into", "model api",
                  "temporary table shadowing", "registered frame shadowing", "raw registered frame shadowing",
                  *roads.IN_TRANSACTION)
# Roads on which the rules refuse on purpose while a temporary table or a frame shadows a table.
SHADOWING = ("temporary table shadowing", "registered frame shadowing", "raw registered frame shadowing",
             "search path shadowing", "temporary table made whole shadowing")
REFUSED_SHADOW = "reads stored tables only"
# Who may hold a transaction beside the model's connection: a cursor of it, another connection to the file, the
# connection of a second model on the file.
BESIDE = ("cursor", "other", "second model")
# A cursor read beside a transaction of the model's connection, and how it is refused when what the rules derive is
# current only inside that transaction.
CURSOR_BESIDE = "cursor beside"
REFUSED_BESIDE = "holds an open transaction"
# How a weighted view refuses a transaction that sees other edges than it holds.
REFUSED_UNSEEN = "this transaction does not see"
COUNTS = collections.Counter()


_in_transaction = roads._holds_transaction


def _short(exc):
    return "error: " + str(exc).splitlines()[0][:200]


def model_api(s, w, rnd):
    """The write made through the model's own API where it has one (a new node, a score, an edge between nodes),
    else through the model's connection."""
    m, Node = s.world.m, s.world.Node
    nodes = {k: v for k, v in s.world.raw.execute("SELECT id, score FROM node").fetchall()}
    kind = rnd.choice(["new", "score", "edge"])
    if kind == "new":
        m.define(Node.new(id=max(nodes, default=0) + 1, score=float(rnd.choice([0, 1, 2, 3]))))
    elif kind == "score" and nodes:
        m.define(Node.lookup(id=rnd.choice(sorted(nodes))).score(float(rnd.choice([-1, 2, 4]))))
    elif kind == "edge" and nodes:
        held = set(s.world.raw.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall())
        a, b = rnd.choice(sorted(nodes)), rnd.choice(sorted(nodes))
        if (a, b) not in held:
            m.define(Node.edge(Node.lookup(id=a), Node.lookup(id=b), float(rnd.randint(1, 4))))
    else:
        m.con.execute(w.sql())
        return
    # A defined fact reaches the tables with the model's next statement: here at once, so that it joins the
    # transaction open now (one ended beneath the model, by the raw connection, takes it along; left waiting, a fact
    # naming a node that the transaction made fails at every statement after its rollback, and stays queued).
    m.con.execute("SELECT count(*) FROM node")


ROADS_HERE = dict(ROADS, **roads.ROADS, **{"model api": model_api})


def bulk_write(con, rnd):
    """Many rows in one write: a batch of new nodes, or of edges or links between the nodes ``con`` reads (the kept
    graphs and closures carry small writes apart, and fold large ones in)."""
    nodes = [k for (k,) in con.execute("SELECT id FROM node").fetchall()]
    first = max(nodes, default=0) + 1
    if len(nodes) < 10 or rnd.random() < 0.3:
        return Write("node", "insert", [(k, float(rnd.choice([1, 2, 3])), None) for k in range(first, first + 15)])
    if rnd.random() < 0.5:
        links = con.execute("SELECT coalesce(max(id), 0) FROM link").fetchone()[0]
        return Write("link", "insert", [(links + 1 + k, rnd.choice(nodes), rnd.choice(nodes)) for k in range(12)])
    held = set(con.execute(f"SELECT source_id, target_id FROM {EDGE}").fetchall())
    pairs = {(rnd.choice(nodes), rnd.choice(nodes)) for _ in range(15)} - held
    return Write(EDGE, "insert", [(a, b, float(rnd.randint(1, 4))) for a, b in sorted(pairs)])


def padded(w, con):
    """The write with its inserted rows given a NULL for each column a road added to the table."""
    if w.kind == "insert":
        try:
            n = len(con.execute(f"SELECT * FROM {w.table} LIMIT 0").description)
        except duckdb.Error:  # a cursor whose transaction wrote reads no derived column: the catalog tells
            n = con.execute(f"SELECT count(*) FROM duckdb_columns() WHERE table_name = '{w.table}' AND "
                            "schema_name = 'main' AND database_name = current_database()").fetchone()[0]
        w.rows = [tuple(r) + (None,) * (n - len(r)) for r in w.rows]
    return w


class Subject:
    """One world under test, in the form the roads of test_fresh_roads write through."""

    def __init__(self, world, tmp, rnd, label):
        self.world, self.m, self.raw, self.tmp, self.rnd = world, world.m, world.raw, pathlib.Path(tmp), rnd
        self.path = os.path.join(tmp, "fresh.duckdb")
        self.label = label
        self.bad = []
        self.last = None

    def compare(self, asks, where, refusal=None):
        """Reads each (answer, road) and compares it with the oracle over the rows the model's connection reads
        after the reads (a fact the model's API defined reaches the tables with the first read)."""
        got = {}
        for ask in asks:
            self.world.copy_reads = self.rnd.random() < 0.3
            if self.world.copy_reads and ask[1] in (CURSOR_ROAD, CURSOR_BESIDE):
                COUNTS["cursor reads by a write"] += 1
            try:
                got[ask] = self.world.read(*ask)
            except Exception as exc:  # noqa: BLE001 - a refusal is an answer the oracle must give too
                got[ask] = _short(exc)
        expected = Expected(self.world.shape, base_rows(self.raw))
        if any(road == CURSOR_BESIDE for _, road in got):
            # Beside the model's transaction a cursor reads the committed rows: what is derived from them, or a
            # refusal where what the rules derive is brought up to date only inside that transaction.
            committed = self.raw.cursor()
            try:
                beside = Expected(self.world.shape, base_rows(committed))
            finally:
                committed.close()
        refused = refusal is not None and any(isinstance(v, str) and refusal in v for v in got.values())
        for (answer, road), value in got.items():
            COUNTS["reads"] += 1
            if road == CURSOR_BESIDE:
                derived = answer not in ("query weights", "query nodes")
                if derived and isinstance(value, str) and REFUSED_BESIDE in value:
                    COUNTS["cursor refused beside"] += 1
                    continue
                if beside.unsettled(answer, CURSOR_ROAD) or refusal is not None:
                    continue
                COUNTS["cursor reads beside"] += 1
                want = beside.answer(answer, CURSOR_ROAD)
                if value != want:
                    self.bad.append((self.label(), where, answer, road, value, want))
                continue
            # While a temporary table or a frame shadows a table, the rules refuse, and plain SQL over what they
            # derive gives their last evaluation.
            # A cursor, a connection of its own, reads the stored tables, whatever shadows them on the model's.
            shadowed = refusal is not None and (answer in SQL_ANSWERS or road == CURSOR_ROAD or road == "to_sql" and
                                                answer in ("query reach", "query dist", "query heavy", "query under",
                                                           "query reports"))
            if expected.unsettled(answer, road) or shadowed or refused and isinstance(value, str) and refusal in value:
                continue
            want = expected.answer(answer, road)
            if value != want:
                self.bad.append((self.label(), where, answer, road, value, want))

    def check(self, where, refusal=None, want=None):
        """What a road calls where it reads (inside its transaction, beside a shadowing table): a random read."""
        self.compare(self.asks(), where, refusal)

    def asks(self):
        """One to three random answers, each on a random road."""
        answers = self.world.answers()
        picked = self.rnd.sample(answers, min(len(answers), self.rnd.randint(1, 3)))
        asks = [(a, self.rnd.choice(QUERY_ROADS) if a.startswith("query ") else "-") for a in picked]
        # A cursor of the model's connection reads what that connection reads while it holds no transaction, and
        # the committed rows beside one.
        # (asked under the model's statement lock: a cursor's settling in another thread runs its statements on this
        # same connection under that lock, and would take this statement's result)
        with self.m.con.statement_lock():
            road = CURSOR_ROAD if not _in_transaction(self.raw) else CURSOR_BESIDE
        asks = [(a, road if (a.startswith("query ") or a in SQL_ANSWERS) and self.rnd.random() < 0.25 else r)
                for a, r in asks]
        self.last = asks[-1]
        return asks


class Interleaving:
    """The steps over one world: its open transaction (who holds it), the writes and the reads."""

    def __init__(self, shape, tmp, rnd):
        self.tmp, self.rnd = tmp, rnd
        self.history = collections.deque(maxlen=int(os.environ.get('FRESH_HISTORY', 12)))
        with contextlib.redirect_stdout(io.StringIO()):
            world = World(shape, os.path.join(tmp, "fresh.duckdb"))
        self.s = Subject(world, tmp, rnd, lambda: " | ".join(self.history))
        self.holder = None  # None, "model", "raw", "cursor" or "other"
        self.txn_con = None

    def close(self):
        if self.holder in ("cursor", "other"):
            with contextlib.suppress(Exception):
                self.txn_con.close()
        for m in (getattr(self.s, "second", None), self.s.m):
            with contextlib.suppress(Exception):
                m and m.con.close()

    def step(self):
        rnd, s = self.rnd, self.s
        undeclared = [f for f in FEATURES if f not in s.world.feats and f not in FIRST_ONLY]
        beside = self.holder in BESIDE and "wdist" in s.world.feats
        kind = rnd.choices(["write", "read", "again", "begin", "end", "declare", "read beside"],
                           [6, 4, 1, 1 if self.holder is None else 0, 1 if self.holder else 0,
                            0.3 if undeclared else 0, 2 if beside else 0])[0]
        COUNTS[kind] += 1
        if kind == "read":
            asks = s.asks()
            self.history.append("read " + ", ".join(f"{a}@{r}" for a, r in asks))
            s.compare(asks, "read")
        elif kind == "again" and s.last:
            answer, road = s.last
            if road in (CURSOR_ROAD, CURSOR_BESIDE):  # beside a transaction begun since, or no longer
                with s.m.con.statement_lock():
                    road = CURSOR_ROAD if not _in_transaction(s.raw) else CURSOR_BESIDE
            self.history.append(f"read again {answer}@{road}")
            s.compare([(answer, road)], "read again")
        elif kind == "read beside":
            self.read_beside()
        elif kind == "begin":
            self.begin()
        elif kind == "end":
            self.end(rnd.choice(["COMMIT", "ROLLBACK"]))
        elif kind == "write":
            self.write()
        elif kind == "declare":
            feature = rnd.choice(undeclared)
            self.history.append(f"declare {feature}")
            self._guarded(lambda: s.world.declare(feature), on_holder=self.holder in ("model", "raw"))

    def read_beside(self):
        """The weighted view 'wdist', built again from the committed edges, read in the transaction held beside
        the model's connection (begun before the commits since, its own writes among them): it gives the distances
        over the edges that transaction sees, or is refused where those are not the edges the view holds."""
        s, con = self.s, self.txn_con
        self.history.append(f"read wdist on the open {self.holder} transaction")
        try:
            s.world.build_wdist()
        except Exception:  # noqa: BLE001 - an edge the view takes no weight of (a negative one) leaves it unbuilt
            return
        try:
            got = sorted(con.execute("SELECT * FROM lumo_fivm_view('wdist')").fetchall())
        except Exception as exc:  # noqa: BLE001 - a refusal is an answer the oracle must give too
            got = _short(exc)
        COUNTS["reads beside"] += 1
        seen, committed = base_rows(con), base_rows(s.raw)
        if isinstance(got, str) and REFUSED_UNSEEN in got and seen["edge"] != committed["edge"]:
            COUNTS["refused beside"] += 1
            return
        want = Expected(s.world.shape, seen).answer("wdist")
        if got != want:
            s.bad.append((s.label(), "read beside", "wdist", self.holder, got, want))

    def begin(self):
        holder = self.rnd.choice(["model", "raw", "cursor", "other", "second model"])
        con = {"model": self.s.m.con, "raw": self.s.raw}.get(holder)
        if holder == "cursor":
            con = self.s.m.con.cursor()
        elif holder == "other":
            con = duckdb.connect(self.s.path, config={"allow_unsigned_extensions": "true"})
        elif holder == "second model":
            con = roads.second_model(self.s).con
        by_method = self.rnd.random() < 0.3  # the connection's begin() method, else the statement
        con.begin() if by_method else con.execute("BEGIN")
        self.holder, self.txn_con = holder, con

        self.history.append(f"{'begin()' if by_method else 'BEGIN'} on {holder}")

    def end(self, how):
        con, holder = self.txn_con, self.holder
        self.holder, self.txn_con = None, None
        by_method = self.rnd.random() < 0.3  # the connection's commit() or rollback() method, else the statement
        self.history.append(f"{how.lower() + '()' if by_method else how} on {holder}")
        try:
            getattr(con, how.lower())() if by_method else con.execute(how)
        except duckdb.Error as exc:  # a commit that conflicts with a write beside it is rolled back
            self.history.append(_short(exc))
            with contextlib.suppress(duckdb.Error):
                con.execute("ROLLBACK")
        if holder in ("cursor", "other"):
            con.close()

    def write(self):
        rnd, s = self.rnd, self.s
        if self.holder in BESIDE:
            # Writes beside the model's reads: one road of that connection's own, or a road of the model's.
            if rnd.random() < 0.5:
                w = padded(self.pick(self.txn_con), self.txn_con)
                self.history.append(f"write {w.sql()} on the open {self.holder} transaction")
                return self._guarded(lambda: self.txn_con.execute(w.sql()), on_holder=True)
        road = rnd.choice(IN_TRANSACTION if self.holder in ("model", "raw") else list(ROADS_HERE))
        w = padded(bulk_write(s.m.con, rnd) if rnd.random() < 0.1 else self.pick(s.m.con), s.m.con)
        self.history.append(f"write {w.sql()[:300]} by {road}")
        COUNTS["road " + road] += 1
        # The second model's road writes in the transaction that model's connection holds, if it holds one.
        on_holder = self.holder in ("model", "raw") or self.holder == "second model" and road == roads.SECOND
        self._guarded(lambda: ROADS_HERE[road](s, w, rnd), on_holder=on_holder, quiet=road not in SHADOWING)

    def pick(self, con):
        """A random write of what ``con`` reads: of the wires' tables now and then once their graph is declared, of
        the staff once a rule reads them."""
        if "pgraph" in self.s.world.feats and self.rnd.random() < 0.5:
            return pick_wire_write(con, self.rnd)
        if self.s.world.feats & {"under", "reports"} and self.rnd.random() < 0.5:
            return pick_staff_write(con, self.rnd)
        return pick_write(con, self.rnd)

    def _guarded(self, do, on_holder, quiet=True):
        """Runs a write (``on_holder``: on the connection that holds the open transaction). Beside a transaction of
        a cursor or a second connection, a write that conflicts with it, or that adds a key it committed meanwhile,
        fails as DuckDB says; any other failure is a mismatch. The transaction a write failed in is rolled back. A
        traceback or a failed settling printed meanwhile is a mismatch of its own."""
        out, err = io.StringIO(), io.StringIO()
        try:
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                do()
        except Exception as exc:  # noqa: BLE001 - a failed write is a finding, unless DuckDB refused a conflict
            conflict = self.holder in BESIDE and ("conflict" in str(exc).lower() or
                                                 isinstance(exc, duckdb.ConstraintException))
            self.history.append(_short(exc))
            if not conflict:
                self.s.bad.append((self.s.label(), "write failed", "-", "-", _short(exc), None))
            if on_holder and self.holder:
                self.end("ROLLBACK")
            else:  # a road's own transaction on the model's connection
                with contextlib.suppress(duckdb.Error):
                    self.s.raw.execute("ROLLBACK")
            for table in ("lumo_keep", "lumo_aside"):  # the scratch tables a failed road left behind
                with contextlib.suppress(duckdb.Error):
                    self.s.raw.execute(f"DROP TABLE IF EXISTS temp.{table}")
        printed = out.getvalue() + err.getvalue()
        if quiet and ("PROXY EXCEPTION" in printed or "Traceback" in printed):
            self.s.bad.append((self.s.label(), "printed", "-", "-", printed[-400:], None))


def run(n, seed, per_model=60, verbose=True, features=()):
    """Runs ``n`` steps from ``seed``, every model declaring ``features`` among its own; returns (steps run,
    mismatches)."""
    rnd = random.Random(seed)
    bad, done = [], 0
    while done < n:
        shape = random_shape(rnd)
        shape["features"] = sorted(set(shape["features"]) | set(features))
        tmp = tempfile.mkdtemp(prefix="fresh_oracle_")
        inter = Interleaving(shape, tmp, rnd)
        try:
            for _ in range(min(per_model, n - done)):
                done += 1
                try:
                    inter.step()
                except Exception as exc:  # noqa: BLE001 - a step the model cannot take ends this model's run
                    inter.s.bad.append((inter.s.label(), "step failed", "-", "-", _short(exc), None))
                    break
        finally:
            inter.close()
            shutil.rmtree(tmp, ignore_errors=True)
        for case in inter.s.bad:
            bad.append((shape, case))
            if verbose:
                history, where, answer, road, got, want = case
                print(f"MISMATCH {where} {answer}@{road}\n  shape: {shape}\n  steps: {history}\n  gave {got}\n"
                      f"  expected {want}", flush=True)
    return done, bad


def main(argv):
    n = int(argv[0]) if argv else 300
    seed = int(argv[1]) if len(argv) > 1 else 6841
    per_model = int(argv[2]) if len(argv) > 2 else 60
    features = tuple(argv[3].split(",")) if len(argv) > 3 else ()
    done, bad = run(n, seed, per_model, features=features)
    print(f"{done} steps, {len(bad)} mismatches; " + ", ".join(f"{k} {v}" for k, v in sorted(COUNTS.items())
                                                               if not k.startswith("road ")))
    kinds = collections.Counter((case[2], case[1]) for _, case in bad)
    for (answer, where), k in kinds.most_common():
        print(f"  {k:5d}  {answer} ({where})")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
