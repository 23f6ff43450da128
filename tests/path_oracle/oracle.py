"""The reference evaluator: paths by brute force over a labelled edge list, with the pattern matched by derivatives.

A pattern is a tuple tree: ("lab", label), ("seq", [p, ...]), ("alt", [p, ...]), ("rep", p, lo, hi) with hi None for
no upper bound, and the two constants EPS (the empty path) and NONE (no path). A path is a tuple of edges
(src, dst, label); a label stands for the edges of every relationship listed under it.
"""
EPS = ("eps",)
NONE = ("none",)


def seq(parts):
    out = []
    for p in parts:
        if p == NONE:
            return NONE
        if p != EPS:
            out.extend(p[1] if p[0] == "seq" else [p])
    return EPS if not out else out[0] if len(out) == 1 else ("seq", out)


def alt(parts):
    out = []
    for p in parts:
        for q in (p[1] if p[0] == "alt" else [p]):
            if q != NONE and q not in out:
                out.append(q)
    return NONE if not out else out[0] if len(out) == 1 else ("alt", out)


def rep(p, lo, hi):
    if hi is not None and hi == 0:
        return EPS
    if p == NONE:
        return EPS if lo == 0 else NONE
    if p == EPS:
        return EPS
    if nullable(p):
        lo = 0  # the required rounds may each match nothing
    return ("rep", p, lo, hi)


def nullable(p):
    kind = p[0]
    if kind == "eps":
        return True
    if kind in ("none", "lab"):
        return False
    if kind == "seq":
        return all(nullable(q) for q in p[1])
    if kind == "alt":
        return any(nullable(q) for q in p[1])
    return p[2] == 0 or nullable(p[1])


def derive(p, label):
    """The pattern of what may follow a first edge of `label`."""
    kind = p[0]
    if kind in ("eps", "none"):
        return NONE
    if kind == "lab":
        return EPS if p[1] == label else NONE
    if kind == "seq":
        first, rest = p[1][0], seq(p[1][1:])
        options = [seq([derive(first, label), rest])]
        if nullable(first):
            options.append(derive(rest, label))
        return alt(options)
    if kind == "alt":
        return alt([derive(q, label) for q in p[1]])
    inner, lo, hi = p[1], p[2], p[3]
    return seq([derive(inner, label), rep(inner, max(lo - 1, 0), None if hi is None else hi - 1)])


def normal(p):
    """The same language through the smart constructors (so that NONE is the only empty pattern)."""
    kind = p[0]
    if kind == "seq":
        return seq([normal(q) for q in p[1]])
    if kind == "alt":
        return alt([normal(q) for q in p[1]])
    if kind == "rep":
        return rep(normal(p[1]), p[2], p[3])
    return p


def allowed(path, restrictor):
    nodes = [path[0][0]] + [e[1] for e in path] if path else []
    if restrictor == "TRAIL":
        return len(set(path)) == len(path)
    if restrictor == "ACYCLIC":
        return len(set(nodes)) == len(nodes)
    if restrictor == "SIMPLE":
        inner = nodes[:-1] if len(nodes) > 1 and nodes[-1] == nodes[0] else nodes
        return len(set(inner)) == len(inner) and (len(nodes) <= 1 or nodes[-1] not in nodes[1:-1])
    return True


def paths(edges, start, pattern, restrictor, max_len):
    """Every path from `start` whose labels the pattern matches and the restrictor keeps, of at most `max_len`
    edges (under WALK; the others are finite and found whole when max_len is at least the edge count)."""
    out = []
    by_src = {}
    for e in edges:
        by_src.setdefault(e[0], []).append(e)

    def walk(node, state, path):
        if nullable(state):
            out.append(tuple(path))
        if len(path) >= max_len:
            return
        for e in by_src.get(node, ()):
            nxt = derive(state, e[2])
            if nxt == NONE:
                continue
            path.append(e)
            if allowed(path, restrictor):
                walk(e[1], nxt, path)
            path.pop()

    walk(start, normal(pattern), [])
    return out


def node_list(start, path):
    return (start,) + tuple(e[1] for e in path)


def matches(pattern, labels):
    state = normal(pattern)
    for label in labels:
        state = derive(state, label)
        if state == NONE:
            return False
    return nullable(state)


def check_pair(selector, k, got, found, bound):
    """None when the paths `got` for one (src, dst) pair are what the selector keeps of the paths `found`, each given
    as (nodes, labels); else the reason. `bound`: None when `found` holds every path of the pair, else the length up
    to which it does (a longer path the engine gives is checked for itself alone)."""
    if len(set(got)) != len(got):
        return f"repeats a path: {sorted(got)}"
    found_set = set(found)
    beyond = [g for g in got if g not in found_set and (bound is None or len(g[0]) - 1 <= bound)]
    if beyond:
        return f"paths the pattern does not give: {beyond[:3]}"
    lengths = sorted(len(n) - 1 for n, _ in found)
    got_lengths = sorted(len(n) - 1 for n, _ in got)
    if not found:
        return None if bound is not None or not got else f"paths where none leads: {got[:3]}"
    if not got:
        return f"no path, expected some of {sorted(found)[:3]}"
    shortest = lengths[0]
    if selector in ("ANY", "REACHABLE", "ANY_SHORTEST"):
        if len(got) != 1:
            return f"{len(got)} paths, expected one"
        if selector != "ANY" and got_lengths[0] != shortest:
            return f"a path of {got_lengths[0]} edges, the shortest has {shortest}"
        return None
    if selector == "ALL_SHORTEST":
        want = {f for f in found if len(f[0]) - 1 == shortest}
        return None if set(got) == want else f"gave {sorted(got)[:4]}, expected {sorted(want)[:4]}"
    if selector == "ANY_K":
        if len(got) > k or len(got) < min(k, len(found)):
            return f"{len(got)} paths, expected {min(k, len(found))}"
        return None if len(got) == k or found_set <= set(got) else "fewer than k paths, yet not all of them"
    if selector == "SHORTEST_K":
        want = lengths[:k]
        if len(want) == k:
            return None if got_lengths == want else f"lengths {got_lengths}, expected {want}"
        if got_lengths[:len(want)] != want or len(got) > k:
            return f"lengths {got_lengths}, expected {want} (and longer ones only)"
        return None
    # SHORTEST_K_GROUPS: every path of the k smallest lengths
    groups = sorted(set(lengths))[:k]
    want = {f for f in found if len(f[0]) - 1 in groups}
    if len(groups) == k:
        return None if set(got) == want else f"gave {sorted(got)[:4]}, expected {sorted(want)[:4]}"
    if not want <= set(got) or len({len(n) for n, _ in got}) > k:
        return f"gave {sorted(got)[:4]}, expected {sorted(want)[:4]} (and longer ones only)"
    return None


def kept_count(selector, k, found, bound):
    """How many paths of one pair the selector keeps, or None where the paths up to `bound` cannot tell."""
    if not found:
        return None if bound is not None else 0
    lengths = sorted(len(n) - 1 for n, _ in found)
    if selector in ("ANY", "ANY_SHORTEST", "REACHABLE"):
        return 1
    if selector == "ALL_SHORTEST":
        return lengths.count(lengths[0])
    if selector in ("ANY_K", "SHORTEST_K"):
        return min(k, len(found)) if bound is None or len(found) >= k else None
    groups = sorted(set(lengths))[:k]
    return sum(1 for n in lengths if n in groups) if bound is None or len(groups) == k else None
