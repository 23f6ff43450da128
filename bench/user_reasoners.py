"""The reasoners as users write them, each beside what a competent user would write by hand.

One model: people (integer keys) who follow each other (a plain many-valued relationship), accounts (text keys) that
pay each other, people working at companies in cities, orders of people, and a Follow concept naming its source and
target as properties, as the guide's graph reasoner reads its edges. The follows number as many as the argument gives
(`python bench/user_reasoners.py [edges...]`), with a fifth as many people. The questions use the public surface as
the guide shows it:

- rules: a relation derived by a join of three tables, a transitive closure read from one person with a filter, and
  a property derived from an aggregate per entity read with a filter; each read at its first evaluation and again
  after one fact is inserted (the insert is not timed), against the same question in plain SQL (recursive CTE);
- paths: `m.rpq(...)` reachability and shortest paths from one start, and between two sets, over integer keys and
  over text keys, against a recursive CTE (reachability) and SciPy's breadth-first search over the edge arrays read
  from DuckDB (shortest paths);
- graph: PageRank, components and degree of a Graph over the Follow concept, PageRank read for the nodes a property
  filters and for the top 10 scores, against NetworKit built from the edge arrays on one thread (on graphs this small
  its fastest; on a shared machine its threads mostly wait for each other), and plain SQL for degrees;
- solver: an assignment of 100 workers to 100 tasks (10,000 binary variables) read from a concept, against the same
  model handed to highspy as arrays, the solution written back on both roads.

Each case's answer is checked against the baseline's first; then the two are timed in turns and medians compared.
"""
import contextlib
import io
import math
import statistics
import sys
import time

from graph_algorithms import _networkit_arrays

REPEAT = 5
SIZES = (100_000, 1_000_000)
WORKERS = TASKS = 100


def _model(edges):
    from dovra_duckdb import Boolean, Float, Integer, Model, String, sum
    from dovra_duckdb.reasoners.graph import Graph

    people = max(edges // 5, 100)
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    City = m.Concept("City", identify_by={"name": String})
    Company = m.Concept("Company", identify_by={"coid": Integer})
    Company.city = m.Property(f"{Company} is located in {City:city}")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.name = m.Property(f"{Person} is named {String:name}")
    Person.active = m.Property(f"{Person} is active {Boolean:active}")
    Person.employer = m.Property(f"{Person} works at {Company:employer}")
    Person.follows = m.Relationship(f"{Person} follows {Person:followed}")
    Account = m.Concept("Account", identify_by={"code": String})
    Account.pays = m.Relationship(f"{Account} pays {Account:payee}")
    Order = m.Concept("Order", identify_by={"oid": Integer})
    Order.buyer = m.Property(f"{Order} is bought by {Person:buyer}")
    Order.amount = m.Property(f"{Order} amounts to {Float:amount}")
    Follow = m.Concept("Follow", identify_by={"fid": Integer})
    Follow.src = m.Property(f"{Follow} from {Person:src}")
    Follow.dst = m.Property(f"{Follow} to {Person:dst}")

    # Rules: where a person works (a join of three tables), whom a person reaches, and what a person spent.
    Person.lives_in = m.Relationship(f"{Person} lives in {City:home}")
    Person.reaches = m.Relationship(f"{Person} reaches {Person:reached}")
    Person.spent = m.Property(f"{Person} spent {Float:spent}")
    c, co, city = Person.ref(), Company.ref(), City.ref()
    m.where(c.employer == co, co.city == city).define(c.lives_in(city))
    a, b, d = Person.ref(), Person.ref(), Person.ref()
    m.where(a.follows(b)).define(a.reaches(b))
    m.where(a.reaches(b), b.follows(d)).define(a.reaches(d))
    o = Order.ref()
    m.where(Person == o.buyer).define(Person.spent(sum(o.amount).per(Person).where(o.buyer == Person)))

    raw = m.con.__dict__.get("_con", m.con)
    raw.execute("INSERT INTO city SELECT 'city' || i FROM range(50) t(i)")
    raw.execute("INSERT INTO company SELECT i, 'city' || (i % 50) FROM range(500) t(i)")
    raw.execute(f"""INSERT INTO person (pid, name, active, employer_id)
        SELECT i, 'person ' || i, i % 7 = 0, hash(i) % 500 FROM range({people}) t(i)""")
    # Follows form a tree (each person follows the next five, as in a referral chain), so that a closure from one
    # start stays its subtree and the whole closure a few times the edges.
    raw.execute(f"""INSERT INTO rel_person_follows_person
        SELECT i, i * 5 + k + 1 FROM range({people}) t(i), range(5) u(k) WHERE i * 5 + k + 1 < {people}""")
    raw.execute("INSERT INTO account SELECT 'acct-' || pid FROM person")
    raw.execute("INSERT INTO rel_account_pays_account SELECT 'acct-' || source_id, 'acct-' || target_id "
                "FROM rel_person_follows_person")
    raw.execute("INSERT INTO follow SELECT row_number() OVER (), source_id, target_id FROM rel_person_follows_person")
    raw.execute(f"""INSERT INTO "order" SELECT i, hash(i * 3) % {people}, 1 + (hash(i * 11) % 10000) / 100.0
        FROM range({edges} // 2) t(i)""")
    graph = Graph(m, directed=True, weighted=False, node_concept=Person, edge_concept=Follow,
                  edge_src_relationship=Follow.src, edge_dst_relationship=Follow.dst)
    undirected = Graph(m, directed=False, weighted=False, node_concept=Person, edge_concept=Follow,
                       edge_src_relationship=Follow.src, edge_dst_relationship=Follow.dst)
    return m, raw, people, (City, Company, Person, Account, Order), graph, undirected


# ---------------------------------------------------------------------------------------------------------------
# Baselines over arrays


def _edge_arrays(raw, table, keys_sql):
    """The edges as node numbers (keys in key order), the keys, as a user reads them out of DuckDB."""
    keys = raw.execute(f"SELECT k FROM ({keys_sql}) ORDER BY k").fetchnumpy()["k"]
    e = raw.execute(f"WITH n AS (SELECT k, row_number() OVER (ORDER BY k) - 1 AS i FROM ({keys_sql})) "
                    f"SELECT a.i AS s, b.i AS d FROM {table} r JOIN n a ON a.k = r.source_id "
                    f"JOIN n b ON b.k = r.target_id").fetchnumpy()
    return keys, e["s"].astype("int64"), e["d"].astype("int64")


def _bfs(raw, table, keys_sql, starts, ends=None):
    """SciPy's breadth-first distances from each start: (start, end, hops) rows, zero-length paths left out."""
    import numpy as np
    import pandas as pd
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import shortest_path

    keys, s, d = _edge_arrays(raw, table, keys_sql)
    n = len(keys)
    g = csr_matrix((np.ones(len(s)), (s, d)), shape=(n, n))
    index = {k: i for i, k in enumerate(keys.tolist())}
    rows = []
    for start in starts:
        dist = shortest_path(g, unweighted=True, indices=index[start])
        found = np.flatnonzero(np.isfinite(dist) & (dist > 0))
        if ends is not None:
            found = found[np.isin(keys[found], ends)]
        rows.append(pd.DataFrame({"src": start, "dst": keys[found], "length": dist[found].astype("int64")}))
    return pd.concat(rows, ignore_index=True)


def _networkit(raw, case):
    import networkit as nk
    import pandas as pd

    keys, s, d = _edge_arrays(raw, "(SELECT src_id AS source_id, dst_id AS target_id FROM follow)",
                              "SELECT pid AS k FROM person")
    nk.engineering.setNumberOfThreads(1)  # graphs this small run fastest on one thread, and the machine is shared
    return pd.DataFrame({"k": keys, "v": _networkit_arrays(case, len(keys), s, d)})


# ---------------------------------------------------------------------------------------------------------------
# The cases: name -> (ours, baseline, before), each answering a frame; `before` (untimed) runs ahead of both.


def _cases(m, raw, people, concepts, graph, undirected):
    from dovra_duckdb import Float, Integer, top

    City, Company, Person, Account, Order = concepts
    cases = {}
    inserted = [0]

    def insert_fact():
        """One new follow and one new order (two facts the rules read), through the model's connection."""
        i = inserted[0] = inserted[0] + 1
        m.con.execute("INSERT INTO rel_person_follows_person VALUES (?, ?)",
                      [(i * 7919) % people, (i * 104729) % people])
        m.con.execute('INSERT INTO "order" VALUES (?, ?, ?)', [10 ** 9 + i, (i * 31) % people, 5000.0])

    def rule_case(name, build, sql):
        ours = lambda: build().to_df()  # noqa: E731
        theirs = lambda: raw.execute(sql).df()  # noqa: E731
        cases[name + ", first evaluation"] = (ours, theirs, "first")
        cases[name + ", after an inserted fact"] = (ours, theirs, insert_fact)

    home = City.ref()
    rule_case("rules: derived by a join of three tables",
              lambda: m.where(Person.lives_in(home), home.name == "city7").select(Person.pid),
              """SELECT p.pid FROM person p JOIN company c ON c.coid = p.employer_id JOIN city t ON t.name = c.city_id
                 WHERE t.name = 'city7'""")
    r = Person.ref()
    rule_case("rules: transitive closure with a filter",
              lambda: m.where(Person.pid == 11, Person.reaches(r), r.active == True).select(r.pid),  # noqa: E712
              """WITH RECURSIVE down(pid) AS (SELECT target_id FROM rel_person_follows_person WHERE source_id = 11
                 UNION SELECT f.target_id FROM rel_person_follows_person f JOIN down d ON f.source_id = d.pid)
                 SELECT d.pid FROM down d JOIN person p USING (pid) WHERE p.active""")
    rule_case("rules: property by an aggregate per entity",
              lambda: m.where(Person.spent > 600).select(Person.pid, Person.spent),
              """SELECT buyer_id AS pid, sum(amount) AS spent FROM "order" GROUP BY buyer_id
                 HAVING sum(amount) > 600""")

    # Paths over integer keys and over text keys.
    for label, concept, rel, table, keys_sql, start, key in (
            ("integer keys", Person, Person.follows, "rel_person_follows_person", "SELECT pid AS k FROM person", 11,
             "pid"),
            ("text keys", Account, Account.pays, "rel_account_pays_account", "SELECT code AS k FROM account",
             "acct-11", "code")):
        def reach(rel=rel, start=start):
            walk = m.rpq(start, rel.plus(), selector="REACHABLE").paths()
            return m.select(walk.dst).to_df()

        cases[f"paths: reachable from one start, {label}"] = (
            reach, lambda table=table, start=start: raw.execute(
                f"""WITH RECURSIVE r(k) AS (SELECT target_id FROM {table} WHERE source_id = $s
                    UNION SELECT e.target_id FROM {table} e JOIN r ON e.source_id = r.k) SELECT k FROM r""",
                {"s": start}).df(), None)

        def shortest(rel=rel, start=start):
            walk = m.rpq(start, rel.plus(), selector="ANY_SHORTEST").paths()
            return m.select(walk.src, walk.dst, walk.length).to_df()

        cases[f"paths: shortest from one start, {label}"] = (
            shortest, lambda table=table, keys_sql=keys_sql, start=start: _bfs(raw, table, keys_sql, [start]), None)
        starts = list(range(10)) if key == "pid" else [f"acct-{i}" for i in range(10)]
        ends = [i * 37 + 100 for i in range(20)] if key == "pid" else [f"acct-{i * 37 + 100}" for i in range(20)]

        def between(concept=concept, rel=rel, starts=starts, ends=ends, key=key):
            target = concept.ref()
            walk = m.rpq(starts, rel.plus(), end=target, selector="ANY_SHORTEST").paths()
            return m.where(getattr(target, key).isin(ends)).select(walk.src, walk.dst, walk.length).to_df()

        cases[f"paths: shortest between two sets, {label}"] = (
            between, lambda table=table, keys_sql=keys_sql, starts=starts, ends=ends: _bfs(
                raw, table, keys_sql, starts, ends), None)

    n, score = Person.ref(), Float.ref()
    cases["graph: pagerank"] = (
        lambda: m.select(n.pid, score).where(graph.pagerank()(n, score)).to_df(),
        lambda: _networkit(raw, "pagerank"), None)
    comp = Integer.ref()
    cases["graph: weakly connected components"] = (
        lambda: m.select(n.pid, comp).where(undirected.weakly_connected_component()(n, comp)).to_df(),
        lambda: _networkit(raw, "wcc"), "components")
    deg = Integer.ref()
    cases["graph: degree"] = (
        lambda: m.select(n.pid, deg).where(graph.degree()(n, deg)).to_df(),
        lambda: raw.execute("""SELECT p.pid, coalesce(o.c, 0) + coalesce(i.c, 0) AS d FROM person p
                LEFT JOIN (SELECT src_id, count(*) AS c FROM follow GROUP BY src_id) o ON o.src_id = p.pid
                LEFT JOIN (SELECT dst_id, count(*) AS c FROM follow GROUP BY dst_id) i ON i.dst_id = p.pid
                               """).df(), None)

    def pagerank_active():
        frame = _networkit(raw, "pagerank")
        active = raw.execute("SELECT pid FROM person WHERE active").fetchnumpy()["pid"]
        return frame[frame["k"].isin(active)]

    cases["graph: pagerank of nodes a property filters"] = (
        lambda: m.where(graph.pagerank()(n, score), n.active == True).select(n.pid, score).to_df(),  # noqa: E712
        pagerank_active, None)
    # Leaves of the tree tie: the ten scores are compared, not who holds them.
    cases["graph: pagerank, top 10 scores"] = (
        lambda: m.where(graph.pagerank()(n, score), top(10, score)).select(score).to_df(),
        lambda: _networkit(raw, "pagerank").nlargest(10, "v")[["v"]], None)
    return cases


# ---------------------------------------------------------------------------------------------------------------
# The solver: an assignment


def _assignment():
    from dovra_duckdb import Float, Integer, Model
    from dovra_duckdb import sum as dsum
    from dovra_duckdb.reasoners.prescriptive import Problem

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Worker = m.Concept("Worker", identify_by={"wid": Integer})
    Task = m.Concept("Task", identify_by={"tid": Integer})
    Option = m.Concept("Option", identify_by={"worker": Worker, "task": Task})
    Option.cost = m.Property(f"{Option} costs {Float:cost}")
    Option.x = m.Property(f"{Option} is chosen {Float:x}")
    raw = m.con.__dict__.get("_con", m.con)
    m.con.execute(f"INSERT INTO worker SELECT i FROM range({WORKERS}) t(i)")
    m.con.execute(f"INSERT INTO task SELECT i FROM range({TASKS}) t(i)")
    m.con.execute(f"""INSERT INTO option (worker, task, cost)
        SELECT w, t, 1 + (hash(w * 1000 + t) % 10000) / 100.0 FROM range({WORKERS}) a(w), range({TASKS}) b(t)""")

    def ours():
        p = Problem(m)
        p.solve_for(Option.x, type="bin")
        p.satisfy(dsum(Option.x).per(Worker).where(Option.worker == Worker) == 1)
        p.satisfy(dsum(Option.x).per(Task).where(Option.task == Task) == 1)
        p.minimize(dsum(Option.cost * Option.x))
        p.solve()
        return p.solve_info().objective_value

    def theirs():
        import highspy
        import numpy as np
        import pandas as pd

        rows = raw.execute("SELECT worker, task, cost FROM option ORDER BY worker, task").fetchnumpy()
        n = len(rows["cost"])
        h = highspy.Highs()
        h.setOptionValue("output_flag", False)
        lp = highspy.HighsLp()
        lp.num_col_, lp.num_row_ = n, WORKERS + TASKS
        lp.col_cost_ = rows["cost"]
        lp.col_lower_, lp.col_upper_ = np.zeros(n), np.ones(n)
        lp.row_lower_ = lp.row_upper_ = np.ones(WORKERS + TASKS)
        # Column j sits in its worker's row and its task's row.
        lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
        lp.a_matrix_.start_ = np.arange(0, 2 * n + 1, 2)
        lp.a_matrix_.index_ = np.column_stack([rows["worker"], WORKERS + rows["task"]]).ravel()
        lp.a_matrix_.value_ = np.ones(2 * n)
        lp.integrality_ = [highspy.HighsVarType.kInteger] * n
        h.passModel(lp)
        h.run()
        x = np.asarray(h.getSolution().col_value)
        frame = pd.DataFrame({"w": rows["worker"], "t": rows["task"], "x": np.round(x)})
        raw.register("solution_frame", frame)
        raw.execute("UPDATE option SET x = s.x FROM solution_frame s WHERE s.w = worker AND s.t = task")
        raw.unregister("solution_frame")
        return h.getInfo().objective_function_value

    return ours, theirs


# ---------------------------------------------------------------------------------------------------------------
# Comparing and timing


def _canon(frame):
    """Rows of a frame, sorted, with floats rounded and integer-valued keys as ints."""
    rows = []
    for row in frame.itertuples(index=False, name=None):
        rows.append(tuple(round(float(v), 9) if isinstance(v, float) else (int(v) if hasattr(v, "item")
                                                                                and not isinstance(v.item(), str)
                                                                                else v) for v in row))
    return sorted(rows, key=repr)


def _same_partition(a, b):
    """Two component labellings agree when they group the same keys."""
    x = dict(_canon(a))
    y = dict(_canon(b))
    if x.keys() != y.keys():
        return False
    pairs = {(x[k], y[k]) for k in x}
    return len(pairs) == len({p[0] for p in pairs}) == len({p[1] for p in pairs})


def _same(kind, got, expected):
    if kind == "components":
        return _same_partition(got, expected)
    g, e = _canon(got), _canon(expected)
    return len(g) == len(e) and all(
        len(p) == len(q) and all(math.isclose(u, v, rel_tol=1e-6, abs_tol=1e-9) if isinstance(u, float)
                                 else u == v for u, v in zip(p, q)) for p, q in zip(g, e))


def _timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def _report(edges, name, ours, base):
    a, b = statistics.median(ours), statistics.median(base)
    print(f"{edges:>9} edges  {name:<58} ours {a * 1000:9.2f} ms   by hand {b * 1000:9.2f} ms   ratio {a / b:6.2f}",
          flush=True)


def run_size(edges, only=None):
    m, raw, people, concepts, graph, undirected = _model(edges)
    for name, (ours, theirs, before) in _cases(m, raw, people, concepts, graph, undirected).items():
        if only and not any(word in name for word in only):
            continue
        kind = before if before == "components" else None
        step = before if callable(before) else None
        if before == "first":
            _first_rules(edges, name)
            continue
        try:
            if step:
                step()
            got = ours()
            expected = theirs()
        except Exception as error:  # noqa: BLE001 -- a shape the road refuses is reported, and the others still run
            print(f"{edges:>9} edges  {name:<58} FAILS: {str(error).splitlines()[0][:120]}")
            continue
        if not _same(kind, got, expected):
            print(f"{edges:>9} edges  {name:<58} WRONG: {len(got)} rows, by hand {len(expected)} rows")
            continue
        mine, base = [], []
        for _ in range(REPEAT):
            if step:
                step()
            mine.append(_timed(ours)[0])
            base.append(_timed(theirs)[0])
        _report(edges, name, mine, base)
    ours, theirs = _assignment()
    expected, got = theirs(), ours()
    if not math.isclose(got, expected, rel_tol=1e-9):
        print(f"{edges:>9} edges  {'solver: assignment, 10,000 binaries':<58} WRONG: {got} against {expected}")
        return
    mine, base = [], []
    for _ in range(REPEAT):
        mine.append(_timed(ours)[0])
        base.append(_timed(theirs)[0])
    _report(edges, "solver: assignment, 10,000 binaries", mine, base)


def _first_rules(edges, name):
    """A rule read at its first evaluation: a fresh model over the same rows each round (built untimed)."""
    mine, base = [], []
    for round_ in range(REPEAT + 1):
        m, raw, people, concepts, graph, undirected = _model(edges)
        ours, theirs, _ = _cases(m, raw, people, concepts, graph, undirected)[name]
        t_ours, got = _timed(ours)
        t_base, expected = _timed(theirs)
        if not _same(None, got, expected):
            print(f"{edges:>9} edges  {name:<58} WRONG: {len(got)} rows, by hand {len(expected)} rows")
            return
        if round_:
            mine.append(t_ours)
            base.append(t_base)
        raw.close()
    _report(edges, name, mine, base)


def main():
    args = sys.argv[1:]
    only = [a[len("--only="):] for a in args if a.startswith("--only=")]
    sizes = [int(a) for a in args if not a.startswith("--")] or SIZES
    for edges in sizes:
        run_size(edges, only)


if __name__ == "__main__":
    main()
