"""Runs generated path questions on every road and compares each with the reference evaluator.

    python -m path_oracle [N] [SEED]      (from tests/): N worlds from SEED, each asked CASES_PER_WORLD questions
"""
import random

import pandas as pd

from . import oracle
from .gen import RpqCase, TraversalCase
from .world import ENDS, World

CASES_PER_WORLD = 12
# Under WALK the evaluator finds every walk up to this many edges; a longer one the engine gives is checked alone.
WALK_BOUND = 8
RESTRICTED_BOUND = 64


def _value(v):
    if v is None or v is pd.NA:
        return None
    if isinstance(v, float) and v != v:
        return None
    if hasattr(v, "tolist"):
        v = v.tolist()
    if isinstance(v, (list, tuple)):
        return tuple(_value(x) for x in v)
    return v.item() if hasattr(v, "item") else v


def _rows(found):
    return [tuple(_value(v) for v in row) for row in found]


def roads(world, case):
    """{road: rows} of the case's query on each road, or "error: ..."; the query is built afresh for each road."""
    m = world.model
    raw = m.con.__dict__.get("_con", m.con)
    ways = {
        "to_df": lambda: _rows(case.query(world).to_df().itertuples(index=False, name=None)),
        "to_dict": lambda: _rows(tuple(r.values()) for r in case.query(world).to_dict()),
        "to_sql": lambda: _rows(raw.execute(case.query(world).to_sql()).fetchall()),
    }
    out = {}
    for name, fn in ways.items():
        try:
            out[name] = fn()
        except Exception as exc:  # a refusal is an answer to compare
            out[name] = "error: " + (type(exc).__name__ + ": " + str(exc)).splitlines()[0][:200]
    return out


def _bag(rows):
    return sorted(rows, key=repr)


def check_rpq(world, case, rows):
    edges = world.edges(case.specs)
    edge_set = set(edges)
    starts = case.starts(world)
    bound = WALK_BOUND if case.restrictor == "WALK" else None
    ends = {label: ENDS[relation] for label, relation in case.specs}
    # A path of no edge names no family: it stands at one of the start nodes of its key that may end it.
    empty_at = {}
    if oracle.nullable(oracle.normal(case.pattern.tree)):
        for node in starts:
            if case.keeps_end(world, node):
                empty_at.setdefault(node[1], []).append(node)
    got = {}
    for src, dst, length, keys, labels, group, rank in rows:
        if keys[0] != src or keys[-1] != dst or len(keys) != length + 1 or len(labels) != length:
            return f"row {(src, dst, length, keys, labels)} is not one path"
        if any(label not in ends for label in labels):
            return f"path {keys} {labels} has a label the pattern does not name"
        if labels:
            nodes = ((ends[labels[0]][0], keys[0]),) + tuple((ends[lab][1], k) for lab, k in zip(labels, keys[1:]))
        elif empty_at.get(src):
            nodes = (empty_at[src].pop(0),)
        else:
            return f"a path of no edge at {src!r}, where none starts and ends"
        path = tuple(zip(nodes, nodes[1:], labels))
        if nodes[0] not in starts or not case.keeps_end(world, nodes[-1]):
            return f"path {nodes} from a start or to an end not asked for"
        if not set(path) <= edge_set or not oracle.matches(case.pattern.tree, labels):
            return f"path {nodes} {labels} is no path of the pattern"
        if not oracle.allowed(path, case.restrictor):
            return f"path {nodes} {labels} breaks {case.restrictor}"
        got.setdefault((nodes[0], nodes[-1]), []).append(((tuple(nodes), tuple(labels)), group, rank))
    found = {}
    for s in starts:
        for path in oracle.paths(edges, s, case.pattern.tree, case.restrictor, bound or RESTRICTED_BOUND):
            nodes = oracle.node_list(s, path)
            if case.keeps_end(world, nodes[-1]):
                found.setdefault((s, nodes[-1]), []).append((nodes, tuple(e[2] for e in path)))
    for pair in set(got) | set(found):
        these = got.get(pair, [])
        bad = oracle.check_pair(case.selector, case.k, [p for p, _, _ in these], found.get(pair, []), bound)
        if bad:
            return f"{pair}: {bad}"
        ranked = sorted(these, key=lambda t: t[2])
        if [t[2] for t in ranked] != list(range(1, len(these) + 1)):
            return f"{pair}: ranks {[t[2] for t in these]}"
        if [len(t[0][0]) for t in ranked] != sorted(len(t[0][0]) for t in ranked):
            return f"{pair}: ranks out of length order"
        lengths = sorted({len(t[0][0]) for t in these})
        for path, group, _ in these:
            want = lengths.index(len(path[0])) + 1 if case.selector == "SHORTEST_K_GROUPS" else 1
            if group != want:
                return f"{pair}: group {group} for a path of {len(path[0]) - 1} edges, expected {want}"
    return None


def expected_rpq_reads(world, case):
    """The rows of a walk read by an aggregate or an exists test per end, or None where the evaluator's paths
    cannot tell how many the selector keeps."""
    edges = world.edges(case.specs)
    bound = WALK_BOUND if case.restrictor == "WALK" else None
    found = {}
    for s in case.starts(world):
        for path in oracle.paths(edges, s, case.pattern.tree, case.restrictor, bound or RESTRICTED_BOUND):
            nodes = oracle.node_list(s, path)
            found.setdefault((s, nodes[-1]), []).append((nodes, tuple(e[2] for e in path)))
    family = world.family(case.end_concept)
    ends = [(family, k) for k in world.concept_keys[case.end_concept] if case.keeps_end(world, (family, k))]
    per_end = {}
    for t in ends:
        total = 0
        for s in case.starts(world):
            n = oracle.kept_count(case.selector, case.k, found.get((s, t), []), bound)
            if n is None:
                return None
            total += n
        per_end[t] = total
    if case.read == "count-per-end":
        return _bag((t[1], n) for t, n in per_end.items())
    return _bag((t[1],) for t, n in per_end.items() if n)


def _traversal_paths(world, case):
    """{(u, b): [node tuples]}: the paths repeating no node of lo to hi edges of the case's member."""
    succ = {}
    for a, b in world.pairs[case.relation]:
        succ.setdefault(a, set()).add(b)
    out = {}

    def extend(path):
        if case.lo <= len(path) - 1 <= case.hi:
            out.setdefault((path[0], path[-1]), []).append(tuple(path))
        if len(path) - 1 >= case.hi:
            return
        for nxt in sorted(succ.get(path[-1], ()), key=repr):
            if nxt not in path:
                extend(path + [nxt])

    for k in world.keys_of(case.relation):
        extend([k])
    return out


def expected_traversal(world, case):
    paths = _traversal_paths(world, case)
    keys = world.keys_of(case.relation)
    if case.shape == "fields":
        weights = getattr(world, "weights", {}) if case.relation == "w" else {}
        return sorted(((u, b, tuple((node, i or None, _field(weights.get((p[i - 1], node))) if i else None)
                                    for i, node in enumerate(p)))
                       for (u, b), ps in paths.items() for p in ps), key=repr)
    if case.shape.startswith("rows"):
        return sorted(((u, b, p) for (u, b), ps in paths.items() for p in ps
                       if case.shape == "rows" or u == case.pivot), key=repr)
    if case.shape == "longest-per-pair":
        return sorted(((u, b, max((len(p) - 1 for p in paths.get((u, b), [])), default=None))
                       for u in keys for b in keys), key=repr)
    if case.shape == "exists":
        return sorted(((u, b) for u in keys for b in keys if paths.get((u, b))), key=repr)
    if case.shape == "exists-from":
        return sorted(((b,) for (u, b), ps in paths.items() if u == case.pivot and ps), key=repr)
    if case.shape == "through":
        return sorted(((u, b) for (u, b), ps in paths.items() if any(case.pivot in p for p in ps)), key=repr)
    if case.shape == "not-exists":
        return sorted(((u, b) for u in keys for b in keys if not paths.get((u, b))), key=repr)
    return sorted(((u, sum(len(p) for b in keys for p in paths.get((u, b), []))) for u in keys if u >= case.pivot),
                  key=repr)


def _field(value):
    """A step's field as text: the walk may give the value column in its type or as VARCHAR."""
    return None if value is None else str(value)


def answer_traversal(case, rows):
    if case.shape == "fields":
        walks = {}
        for u, b, path_id, step, node, length, fidx, field in rows:
            walks.setdefault((u, b, path_id, length), {})[step] = (node, fidx, _field(field))
        out = []
        for (u, b, _, length), steps in walks.items():
            if sorted(steps) != list(range(length + 1)):
                return f"walk of length {length} with steps {sorted(steps)}"
            out.append((u, b, tuple(steps[i] for i in range(length + 1))))
        return _bag(out)
    if not case.shape.startswith("rows"):
        return _bag(rows)
    walks = {}
    for u, b, path_id, step, node, length in rows:
        walks.setdefault((u, b, path_id, length), {})[step] = node
    out = []
    for (u, b, _, length), steps in walks.items():
        nodes = tuple(steps.get(i) for i in range(len(steps)))
        if len(nodes) != length + 1:
            return f"walk of length {length} with steps {sorted(steps)}"
        out.append((u, b, nodes))
    return _bag(out)


def keeps_every_path(case):
    """Whether the case keeps every path of an end (of the lengths it keeps), which may be more than lumo_max_paths
    allows; a selector that keeps a few paths per end must answer however many there are."""
    return getattr(case, "selector", "ALL") in ("ALL", "ALL_SHORTEST", "SHORTEST_K_GROUPS")


def run_one(world, case):
    """None when every road agrees with the evaluator, else (what, detail)."""
    got = roads(world, case)
    answers = {name: (_bag(rows) if not isinstance(rows, str) else rows) for name, rows in got.items()}
    if isinstance(got["to_df"], str) and "lumo_max_paths" in got["to_df"] and keeps_every_path(case):
        return None  # the cap's refusal aborts an open transaction, so the roads after it cannot answer
    if len({repr(a) for a in answers.values()}) != 1:
        return "roads differ", {k: (v if isinstance(v, str) else v[:6]) for k, v in answers.items()}
    rows = got["to_df"]
    if isinstance(rows, str):
        return "refused", rows
    if isinstance(case, RpqCase):
        if case.read != "rows":
            want = expected_rpq_reads(world, case)
            if want is not None and _bag(rows) != want:
                return "wrong rows", {"got": _bag(rows)[:8], "expected": want[:8]}
            return None
        bad = check_rpq(world, case, rows)
        return ("wrong paths", bad) if bad else None
    got_answer = answer_traversal(case, rows)
    want = expected_traversal(world, case)
    if got_answer != want:
        return "wrong rows", {"got": got_answer[:8], "expected": want[:8]}
    return None


def run(worlds, seed, verbose=True, cases=CASES_PER_WORLD):
    """Returns (questions asked, mismatches as (world description, question, what, detail))."""
    rng = random.Random(seed)
    mismatches = []
    asked = 0
    for _ in range(worlds):
        world = World(rng)
        for _ in range(cases):
            case = RpqCase(rng, world) if rng.random() < 0.7 else TraversalCase(rng, world)
            asked += 1
            saved = world.write_in_transaction(rng) if rng.random() < 0.2 else None
            try:
                bad = run_one(world, case)
                where = world.describe() if saved is None else ("in a transaction", world.describe())
            finally:
                if saved is not None:
                    world.roll_back(saved)
            if bad:
                mismatches.append((where, case.describe(), *bad))
                if verbose:
                    print(f"MISMATCH {case.describe()}\n  world {where}\n  {bad[0]}: {bad[1]}")
        world.model.con.close() if hasattr(world.model.con, "close") else None
    return asked, mismatches


def main(argv):
    worlds = int(argv[0]) if argv else 20
    seed = int(argv[1]) if len(argv) > 1 else 1
    asked, mismatches = run(worlds, seed)
    print(f"{asked} questions over {worlds} worlds, {len(mismatches)} mismatches")
    return 1 if mismatches else 0
