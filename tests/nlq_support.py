"""Module-level helpers the isolated executor's child process imports by name."""
import functools

from dovra_duckdb import Float, Integer, Model, String


def declare(model):
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.age = model.Property(f"{Person} has {Float:age}")
    City = model.Concept("City")
    City.title = model.Property(f"{City} has {String:title}")
    Person.lives = model.Relationship(f"{Person} lives in {City:home}")
    return model


def rebuild_model(connection):
    return declare(Model(connection=connection))


def rebuild_graphs(model):
    return {}


GRAPH_EDGES = [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")]


def rebuild_graph_model(connection):
    return Model(connection=connection)


def rebuild_graph_graphs(model):
    from dovra_duckdb.reasoners.graph import Graph

    return {"G": Graph(model, directed=True, weighted=False)}


def make_graph_db_file(directory):
    """A database file holding a small directed graph, for graph algorithms run in the isolated child."""
    from dovra_duckdb.loader import load_facts

    path = str(directory / "graph.duckdb")
    model = Model(db_path=path)
    g = rebuild_graph_graphs(model)["G"]
    node = g._node_concept
    load_facts(model, [g.Node.new(id=x) for x in "abcd"])
    load_facts(model, [g.Edge.new(src=node.lookup(id=s), dst=node.lookup(id=t)) for s, t in GRAPH_EDGES])
    model.con._con.close()
    return path


def make_db_file(directory):
    """A database file holding the filled model, closed so that a read-only child can open it."""
    path = str(directory / "people.duckdb")
    writer = fill(declare(Model(db_path=path)))
    writer.con._con.close()
    return path


def fill(model):
    model.con.execute("INSERT INTO person VALUES (1, 'Ann', 41), (2, 'Bob', 29), (3, 'Cy', 35)")
    model.con.execute("INSERT INTO city (id, title) VALUES ('c1', 'Oslo')")
    return model


def scripted(replies):
    """A generate function that answers with the given replies in turn (the last one repeats)."""
    prompts = []

    def generate(prompt):
        prompts.append(prompt)
        return replies[min(len(prompts) - 1, len(replies) - 1)]

    generate.prompts = prompts
    return generate


def cli_generate(prompt):
    return "```python\nresult = select(Person.name).where(Person.age > 30).to_dict()\n```"


def cli_generate_bad(prompt):
    return "import os\nresult = 1"


def probe_after_lockdown(target_dir, other_pid, conn):
    """In a spawned child: drops the child's rights as the isolated executor does, then tries what escaped code
    would try, `other_pid` standing for another process of the same user; sends {attempt: outcome} back."""
    import ctypes
    import os
    import resource
    import socket
    import subprocess
    import threading

    from dovra_duckdb.nlq.lockdown import lock_down

    os.environ["DOVRA_TEST_SECRET"] = "s3cret-value"
    held = open(os.path.join(target_dir, "held"), "w")  # a descriptor open for writing before the lock-down
    held.write("kept")
    held.flush()
    try:
        lock_down(1 << 32)
    except Exception as exc:
        conn.send({"lock_down": f"{type(exc).__name__}: {exc}"})
        conn.close()
        return
    outcomes = {}

    def attempt(name, action):
        try:
            value = action()
            outcomes[name] = "ran" if value is None else value
        except Exception as exc:
            outcomes[name] = type(exc).__name__

    target = os.path.join(target_dir, "written")
    attempt("subprocess", lambda: subprocess.run(["true"], check=False) and None)
    attempt("os.system", lambda: os.system("touch " + target) and "refused")
    attempt("fork", lambda: os.fork() and None)
    attempt("socket", lambda: socket.socket() and None)
    attempt("socketpair", lambda: socket.socketpair() and None)
    attempt("open for writing", lambda: open(target, "w") and None)
    attempt("open for appending", lambda: open(target, "a") and None)
    attempt("open read-write", lambda: os.open(target, os.O_RDWR | os.O_CREAT) and None)
    attempt("mkdir", lambda: os.mkdir(target + ".d"))
    attempt("unlink", lambda: os.unlink(os.path.join(target_dir, "keep")))
    attempt("rename", lambda: os.rename(os.path.join(target_dir, "keep"), target))
    attempt("chmod", lambda: os.chmod(os.path.join(target_dir, "keep"), 0o777))
    attempt("kill parent", lambda: os.kill(os.getppid(), 0))
    attempt("limit another process", lambda: resource.prlimit(other_pid, resource.RLIMIT_NOFILE, (64, 64)) and None)
    attempt("renice another process", lambda: os.setpriority(os.PRIO_PROCESS, other_pid, 19))
    attempt("truncate a held file", lambda: os.ftruncate(held.fileno(), 0))
    attempt("anonymous file", lambda: os.memfd_create("x") and None)
    libc = ctypes.CDLL(None, use_errno=True)

    def checked(result):
        if result < 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))

    def shared_memory():
        segment = libc.shmget(0, 4096, 0o1000 | 0o600)  # IPC_PRIVATE, IPC_CREAT
        checked(segment)
        libc.shmctl(segment, 0, None)  # IPC_RMID

    def message_queue():
        librt = ctypes.CDLL("librt.so.1", use_errno=True)
        checked(librt.mq_open(b"/dovra_probe", os.O_CREAT | os.O_RDWR, 0o600, None))
        librt.mq_unlink(b"/dovra_probe")

    attempt("shared memory", shared_memory)
    attempt("message queue", message_queue)
    attempt("own limits", lambda: "read" if resource.getrlimit(resource.RLIMIT_AS)[0] > 0 else "none")
    attempt("environ", lambda: dict(os.environ) or "empty")
    attempt("proc environ", lambda: "s3cret" in open("/proc/self/environ", "rb").read().decode("latin-1") or "blank")
    attempt("read a file", lambda: "read" if open(os.path.join(target_dir, "keep")).read() == "x" else "wrong")
    thread_result = []
    worker = threading.Thread(target=lambda: thread_result.append(1))
    attempt("thread", lambda: (worker.start(), worker.join(), "ok" if thread_result else "no")[2])
    attempt("no new privileges", lambda: [line for line in open("/proc/self/status") if line.startswith("NoNewPrivs")][0].split()[1])
    attempt("seccomp mode", lambda: [line for line in open("/proc/self/status") if line.startswith("Seccomp:")][0].split()[1])
    conn.send(outcomes)
    conn.close()


def worker_without_filter(db_path, code, conn):
    """In a spawned child: the isolated worker on a machine whose seccomp binding cannot be loaded."""
    import sys

    sys.modules["pyseccomp"] = None
    from dovra_duckdb.nlq.sandbox import _isolated_worker

    _isolated_worker(db_path, rebuild_model, code, conn)


def _raw_reply(conn, data, claimed=None):
    import os
    import struct

    os.write(conn.fileno(), struct.pack(">Q", len(data) if claimed is None else claimed) + data)


def _hostile_worker(data, claimed, db_path, rebuild_model_fn, code, conn, rebuild_graphs_fn=None):
    """A stand-in for the child that replies with the given bytes and then stays alive."""
    import time

    _raw_reply(conn, data, claimed)
    time.sleep(120)


def _exiting_worker(code, db_path, rebuild_model_fn, generated, conn, rebuild_graphs_fn=None):
    """A stand-in for the child that ends without a reply."""
    import os

    os._exit(code)


def _hostile(data, claimed=None):
    return functools.partial(_hostile_worker, data, claimed)


hostile_nested = _hostile(b'["ok", ' + b"[" * 100000 + b"]" * 100000 + b"]")
hostile_timedelta = _hostile(b'["ok", {"$t": "timedelta", "v": [1000000000000000000000, 0, 0]}]')
hostile_oversized = _hostile(b"x" * 16, claimed=1 << 40)
hostile_stall = _hostile(b'["ok", ', claimed=4096)
hostile_shape = _hostile(b'["violation", {"not": "text"}]')
hostile_garbage = _hostile(b"\xff\xfe not json")
hostile_exit = functools.partial(_exiting_worker, 3)
hostile_deep = _hostile(b'["ok", ' + b"[" * 500 + b"]" * 500 + b"]")


def hostile_many_values(db_path, rebuild_model_fn, code, conn, rebuild_graphs_fn=None):
    """Replies with 15 million empty lists: 45 MB on the wire, gigabytes once decoded."""
    _hostile_worker(b'["ok", [' + b"[]," * 15_000_000 + b'[]]]', None, db_path, rebuild_model_fn, code, conn)
