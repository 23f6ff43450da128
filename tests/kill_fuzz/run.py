"""The kill fuzzer: a random plan of model operations on one file, run by a child process that is killed again and
again (SIGKILL before its n-th write to the database's directory, at a random moment, or as soon as it logs a step
done: what that step left for the file must already be whole), each time followed by the
checks: a model declared as the program declares it, and a model opened read-only, open (copies of) the file as the
kill left it, its log not yet replayed, and read what it holds; plain DuckDB opens the file read-only, then to
write, reads the same rows both times and every table; what it holds equals the clean run's file after the steps the
log records as done, or, for the step in flight, before it, between two of its library operations or after it; and
the next child runs on from there. At the end the plan is run to its last step and the file must hold what the clean
run's does, with the same tables (the engine's own included) and no other file beside it.

    python -m kill_fuzz [SEEDS] [FIRST_SEED] [KILLS] [STEPS]      (from tests/)
"""
import contextlib
import io
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import duckdb

from dovra_duckdb import Model

from .world import World, chatter_whole, closure, derived_whole, difference, kept_as_views, picture, plan

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "child.py")
SHIM_SOURCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kill_at_write.c")


def build_shim(directory):
    """The preloaded library that kills a child before its n-th write under KILL_DIR (tests/kill_at_write.c)."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        return None
    shim = os.path.join(directory, "kill_at_write.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", shim, SHIM_SOURCE, "-ldl"], check=True)
    return shim


class Fault(AssertionError):
    pass


def reference(seed, steps, directory):
    """The clean run of the plan: the pictures by (step, stage), the tables and the files it leaves."""
    os.makedirs(os.path.join(directory, "db"))
    pictures = os.path.join(directory, "pictures.jsonl")
    out = subprocess.run([sys.executable, CHILD, os.path.join(directory, "db", "model.duckdb"),
                          os.path.join(directory, "steps.log"), str(seed), str(steps), pictures],
                         capture_output=True, text=True, timeout=900)
    if out.returncode:
        raise Fault(f"seed {seed}: the clean run failed: {out.stderr[-3000:]}")
    stages, end = {}, {}
    with open(pictures) as f:
        for line in f:
            row = json.loads(line)
            if "step" in row:
                stages.setdefault(row["step"], []).append(row["picture"])
            else:
                end.update(row)
    return stages, end


def logged(log):
    from .child import first_not_done, logged as read

    started, done = read(log)
    d = first_not_done(done)
    return d, d in started


def run_child(path, log, seed, steps, how, rng, shim, until=None, reopens=False):
    """One child run on the file, up to step ``until``, killed as ``how`` says; its exit code and its error text."""
    args = [sys.executable, CHILD, path, log, str(seed), str(steps)] + ([str(until)] if until else [])
    env = dict(os.environ)
    env.pop("KILL_DIR", None)
    if how == "write":
        env.update(LD_PRELOAD=shim, KILL_DIR=os.path.dirname(path), KILL_WRITE=str(int(2 ** rng.uniform(0, 9))))
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if how == "after":
            # Killed once the log records a chosen step done, within moments of its last statement.
            target = logged(log)[0] + rng.randrange(max(1, (until or steps) - logged(log)[0]))
            while proc.poll() is None and not done_in(log, target):
                time.sleep(0.002)
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
        if how == "signal":
            # A third of the kills may land while the model opens the file, the others once it is open.
            if rng.random() < 0.67:
                proc.stdout.readline()
                if not reopens:
                    rival(path)  # a rival could take the file between a reopening's close and open
            try:
                proc.wait(rng.uniform(0.0, 2.0))
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
        err = proc.communicate(timeout=900)[1]
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
    return proc.returncode, err


def rival(path):
    """A second process's model opening the file a running child holds: refused with DuckDB's lock error (or, the
    child having ended meanwhile, opened), changing nothing. Not while the child may close the file to open it
    again: the rival would hold it then, and the child's opening is refused as the rival's was."""
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            m = Model(db_path=path, config={"access_mode": "READ_ONLY"})
    except duckdb.IOException as exc:
        if "lock" not in str(exc).lower():
            raise Fault(f"a second model over the file a child holds fails otherwise than on its lock: {exc}") from exc
    else:
        m.con.close()


def done_in(log, k):
    from .child import logged as read

    return k in read(log)[1]


def chattered(log):
    """The batches another thread's commits wrote, as the log records them (see World.do_chatter)."""
    if not os.path.exists(log):
        return set()
    with open(log) as f:
        return {"_".join(line.split()[1:3]) for line in f if line.startswith("chatter ")}


def folding(log):
    """Whether the child was killed while a column change's commit folded it into the file (see World.folding)."""
    if not os.path.exists(log):
        return False
    with open(log) as f:
        lines = [line.strip() for line in f if line.strip() and not line.startswith("chatter ")]
    return bool(lines) and lines[-1] == "folding"


def check_plain(path, log, stages, seed, note):
    """Plain DuckDB's view of the killed file against the clean run's pictures."""
    d, in_flight = logged(log)
    if folding(log):
        # A user's column change on a table with a function default is in the log, alone, from the moment DuckDB
        # logs it to the moment its commit's checkpoint ends: a model opening the file folds it (as the next child
        # does), plain DuckDB cannot replay it. Outside that moment any such log is a fault.
        try:
            duckdb.connect(path, read_only=True).close()
        except duckdb.Error as exc:
            if "GetDefaultDatabase" not in str(exc):
                raise
            with contextlib.redirect_stdout(io.StringIO()):
                Model(db_path=path).con.close()
    # Read-only first: it replays the log in memory and leaves the file as the kill left it. DuckDB replays a log
    # that holds an index's creation only by writing the index to the file, which a read-only open refuses.
    try:
        with duckdb.connect(path, read_only=True) as con:
            read_only = picture(con)
    except duckdb.IOException as exc:
        if "Could not write file" not in str(exc):
            raise Fault(f"seed {seed}, {note}: after step {d - 1} done (step {d} in flight: {in_flight}) plain "
                        f"DuckDB does not open the file read-only: {str(exc).splitlines()[0]}") from exc
        read_only = None
    except duckdb.Error as exc:
        raise Fault(f"seed {seed}, {note}: after step {d - 1} done (step {d} in flight: {in_flight}) plain DuckDB "
                    f"does not open the file read-only: {str(exc).splitlines()[0]}") from exc
    try:
        con = duckdb.connect(path)
    except duckdb.Error as exc:
        raise Fault(f"seed {seed}, {note}: after step {d - 1} done (step {d} in flight: {in_flight}) plain DuckDB "
                    f"does not open the file: {str(exc).splitlines()[0]}") from exc
    with con:
        seen = picture(con)
        try:
            derived_whole(con)
        except AssertionError as exc:
            raise Fault(f"seed {seed}, {note}: derived values disagree with their rules: {exc}") from exc
        try:
            chatter_whole(con, chattered(log))
        except AssertionError as exc:
            raise Fault(f"seed {seed}, {note}: another thread's writes: {exc}") from exc
    if read_only is not None and read_only != seen:
        raise Fault(f"seed {seed}, {note}: opened read-only the file holds other rows than opened to write: "
                    f"{difference(read_only, seen)}")
    allowed = list(stages[d]) + (stages[d + 1][:1] if in_flight else [])
    if in_flight and seen in allowed:
        return d, allowed.index(seen)
    if seen not in allowed[:1]:
        near = min(allowed, key=lambda p: len(difference(seen, p)))
        flight = f", step {d} in flight" if in_flight else ""
        raise Fault(f"seed {seed}, {note}: after step {d - 1} done{flight}"
                    f" the file holds no state of the clean run: {difference(seen, near)}"
                    + "".join(f"\n  stage {j}: {difference(seen, p)}" for j, p in enumerate(allowed)))
    return d, None


def copied(path, name):
    """A copy of the database's directory (the file and its log as they lie), and the database's path in it."""
    scratch = os.path.join(os.path.dirname(os.path.dirname(path)), name)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    for entry in os.listdir(os.path.dirname(path)):
        shutil.copy(os.path.join(os.path.dirname(path), entry), scratch)
    return os.path.join(scratch, os.path.basename(path))


def check_read_only(path, seed, note):
    """A model opened read-only (as the isolated question-answering child opens it) opens (a copy of) the file and
    reads every table."""
    path = copied(path, "copy_read_only")
    try:
        m = Model(db_path=path, config={"access_mode": "READ_ONLY"})
        try:
            for (table,) in m.con.execute("SELECT table_name FROM duckdb_tables()").fetchall():
                m.con.execute(f'SELECT count(*) FROM "{table}"').fetchall()
        finally:
            m.con.close()
    except Exception as exc:
        raise Fault(f"seed {seed}, {note}: a read-only model over the killed file fails: {type(exc).__name__}: "
                    f"{exc}") from exc


def check_model(path, kinds, d, seed, note):
    """A model declared as the program declares it opens the file and reads what it holds. It opens a copy: its
    reads settle the rules, which the clean run does at other moments."""
    path = copied(path, "copy")
    world = World(path, views=kept_as_views(seed))
    try:
        world.open(kinds[:d])
        m = world.m
        if "person" in world.declared:
            p = m._concepts["Person"].ref("p")
            read = len(m.where(p.pid >= 0).select(p.pid).to_df())
            assert read == m.con.execute("SELECT count(*) FROM person").fetchone()[0], (seed, note, "people", read)
        if "place" in world.declared:
            Pl = m._concepts["Place"]
            a, b = Pl.ref("a"), Pl.ref("b")
            read = {(int(s), int(t)) for s, t in m.where(a.reach(b)).select(a.id, b.id).to_df()
                    .itertuples(index=False)}
            links = set(m.con.execute("SELECT * FROM rel_place_link_place").fetchall())
            assert read == closure(links), (seed, note, "a closure of other links")
            world.fans_read()
        if "label" in world.declared:
            p = m._concepts["Person"].ref("p")
            read = sorted(map(tuple, m.where(p.pid >= 0).select(p.pid, p.label).to_df().values.tolist()))
            want = sorted(m.con.execute("SELECT pid, name FROM person").fetchall())
            assert read == want, (seed, note, "labels", read[:3], want[:3])
        if "double" in world.declared:
            p = m._concepts["Person"].ref("p")
            read = sorted(map(tuple, m.where(p.double >= 0).select(p.pid, p.double).to_df().values.tolist()))
            want = sorted(m.con.execute("SELECT pid, age * 2 FROM person WHERE age >= 0").fetchall())
            assert read == want, (seed, note, "doubled ages", read[:3], want[:3])
        derived_whole(m.con)
    except Exception as exc:
        raise Fault(f"seed {seed}, {note}: a model over the killed file fails: {type(exc).__name__}: {exc}") from exc
    finally:
        if world.m is not None:
            world.close()


def fuzz(seed, steps, kills, directory, shim, say=print):
    """One plan killed ``kills`` times, then run to its end; returns (kills that landed, steps done at each)."""
    kinds = plan(seed, steps)
    stages, end = reference(seed, steps, os.path.join(directory, "clean"))
    os.makedirs(os.path.join(directory, "run", "db"))
    path, log = os.path.join(directory, "run", "db", "model.duckdb"), os.path.join(directory, "run", "steps.log")
    rng = random.Random(seed)
    landed, i = [], 0
    while len(landed) < kills and logged(log)[0] < steps:
        i += 1
        roll = rng.random()
        how = "write" if shim and roll < 0.5 else "after" if roll > 0.8 else "signal"
        first = logged(log)[0]
        until = first + rng.randint(1, 4)
        rc, err = run_child(path, log, seed, steps, how, rng, shim, until=until,
                            reopens=bool({"reopen", "drop"} & set(kinds[first:until])))
        if rc == 0:
            continue
        if rc != -signal.SIGKILL:
            raise Fault(f"seed {seed}, kill {i}: the child failed on its own: {err[-3000:]}")
        note = f"kill {i} ({how})"
        if not os.path.exists(path):
            continue
        # The model opens (a copy of) the file as the kill left it, its log not yet replayed by plain DuckDB.
        with contextlib.redirect_stdout(io.StringIO()):
            check_read_only(path, seed, note)
            check_model(path, kinds, logged(log)[0], seed, note)
        d, in_flight = check_plain(path, log, stages, seed, note)
        landed.append((how, d, kinds[d] if d < steps else "end", in_flight))
    rc, err = run_child(path, log, seed, steps, "none", rng, shim)
    if rc:
        raise Fault(f"seed {seed}: the run to the end failed: {err[-3000:]}")
    with duckdb.connect(path) as con:
        seen = picture(con)
        from .world import all_tables

        tables = all_tables(con)
    if seen != stages[steps][0]:
        raise Fault(f"seed {seed}: the end differs from the clean run's: {difference(seen, stages[steps][0])}")
    with duckdb.connect(path) as con:
        try:
            chatter_whole(con, chattered(log), [k for k, kind in enumerate(kinds) if kind == "chatter"])
        except AssertionError as exc:
            raise Fault(f"seed {seed}: at the end, another thread's writes: {exc}") from exc
    if tables != end["tables"]:
        raise Fault(f"seed {seed}: tables {sorted(set(tables) ^ set(end['tables']))} differ from the clean run's")
    files = sorted(os.listdir(os.path.dirname(path)))
    if files != end["files"]:
        raise Fault(f"seed {seed}: files {files} beside the database, the clean run leaves {end['files']}")
    say(f"seed {seed}: {len(landed)} kills landed at (step, kind, stage of the step in flight or -), by write "
        f"{[(d, k, '-' if f is None else f) for h, d, k, f in landed if h == 'write']}, by signal "
        f"{[(d, k, '-' if f is None else f) for h, d, k, f in landed if h == 'signal']}, once a step was done "
        f"{[(d, k, '-' if f is None else f) for h, d, k, f in landed if h == 'after']}")
    return landed


def main(argv):
    seeds = int(argv[0]) if argv else 5
    first = int(argv[1]) if len(argv) > 1 else 0
    kills = int(argv[2]) if len(argv) > 2 else 12
    steps = int(argv[3]) if len(argv) > 3 else 30
    faults, landed = [], 0
    with tempfile.TemporaryDirectory() as work:
        shim = build_shim(work)
        for seed in range(first, first + seeds):
            directory = os.path.join(work, str(seed))
            started = time.time()
            try:
                landed += len(fuzz(seed, steps, kills, directory, shim))
            except Fault as exc:
                faults.append(str(exc))
                print("FAULT", exc)
            print(f"  ({time.time() - started:.1f} s)", flush=True)
    print(f"{seeds} plans, {landed} kills checked, {len(faults)} faults")
    return 1 if faults else 0
