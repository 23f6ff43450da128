"""The dependency graph between the relations that rules read and write, and its strongly connected components."""


def compute_sccs(datalog_rules):
    """(sccs, defining_rules, adj, negated_edges, aggregate_edges) of the rules; components dependencies first."""
    all_props = {}
    for rule in datalog_rules:
        for hp in rule.head_properties:
            all_props.setdefault(hp, None)
        for bp, _kind in rule.body_properties:
            all_props.setdefault(bp, None)

    defining_rules = {}
    for rule in datalog_rules:
        for hp in rule.head_properties:
            defining_rules.setdefault(hp, []).append(rule)

    adj = {p: set() for p in all_props}
    negated_edges = set()
    aggregate_edges = set()
    for rule in datalog_rules:
        for hp in rule.head_properties:
            for bp, dep_type in rule.body_properties:
                adj[bp].add(hp)
                if dep_type == "negated":
                    negated_edges.add((bp, hp))
                elif dep_type == "aggregate":
                    aggregate_edges.add((bp, hp))

    index = 0
    indices = {}
    lowlink = {}
    stack = []
    on_stack = set()
    sccs = []

    def strongconnect(start):
        nonlocal index
        indices[start] = lowlink[start] = index
        index += 1
        stack.append(start)
        on_stack.add(start)
        frames = [[start, list(adj.get(start, ())), 0]]
        while frames:
            frame = frames[-1]
            v, neighbors, pos = frame
            if pos < len(neighbors):
                w = neighbors[pos]
                frame[2] = pos + 1
                if w not in indices:
                    indices[w] = lowlink[w] = index
                    index += 1
                    stack.append(w)
                    on_stack.add(w)
                    frames.append([w, list(adj.get(w, ())), 0])
                elif w in on_stack:
                    lowlink[v] = min(lowlink[v], indices[w])
                continue
            frames.pop()
            if frames:
                parent = frames[-1][0]
                lowlink[parent] = min(lowlink[parent], lowlink[v])
            if lowlink[v] == indices[v]:
                scc = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    scc.append(w)
                    if w is v:
                        break
                sccs.append(scc)

    for p in all_props:
        if p not in indices:
            strongconnect(p)
    sccs.reverse()
    return sccs, defining_rules, adj, negated_edges, aggregate_edges
