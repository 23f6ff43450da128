"""Advice on views and rules to materialise for one query: join loops and inequality filters over shared relationship
targets, each with the model declaration to add and three ways to back it. Text only: nothing here runs SQL."""

_SELF_JOIN_NOTE = (
    "  -- Option B (incremental view) is not available for this pattern: it joins {tables} more than once,\n"
    "  -- and lumo_create_incremental_view rejects a query that names one table twice. Use Option A or C.")
_RULE = "=" * 42


def _kind(node):
    return type(node).__name__


def collect_concept_refs(expr, refs=None):
    """Every query variable under `expr`, by alias, in order of first meeting."""
    if refs is None:
        refs = {}
    if expr is None:
        return refs
    kind = _kind(expr)
    if kind == "ConceptReference":
        refs[expr.alias] = expr
    elif kind == "PropertyReference":
        collect_concept_refs(expr.concept_ref, refs)
    elif kind == "RelationshipCall":
        for arg in expr.args:
            collect_concept_refs(arg, refs)
    elif kind == "Expression":
        collect_concept_refs(expr.left, refs)
        collect_concept_refs(expr.right, refs)
    elif kind == "DistinctExpression":
        for item in expr.exprs:
            collect_concept_refs(item, refs)
    elif kind == "FunctionCallExpression":
        for arg in expr.args:
            for item in (arg if isinstance(arg, list) else [arg]):
                collect_concept_refs(item, refs)
    elif kind == "AggregateExpression":
        collect_concept_refs(expr.arg, refs)
        for item in getattr(expr, "_per", None) or ():
            collect_concept_refs(item, refs)
        for item in getattr(expr, "_filters", None) or ():
            collect_concept_refs(item, refs)
    elif kind in ("NegatedExpression", "PresenceExpression"):
        collect_concept_refs(expr.expr, refs)
    return refs


def find_cycles(adj):
    """Every simple cycle of three or more variables of the undirected join graph, each set of variables once."""
    cycles = []
    seen_sets = []

    def dfs(node, parent, path, visited):
        visited.add(node)
        path.append(node)
        for neighbour in sorted(adj.get(node, ())):
            if neighbour == parent:
                continue
            if neighbour in visited:
                cycle = path[path.index(neighbour):]
                key = sorted(cycle)
                if len(cycle) >= 3 and key not in seen_sets:
                    seen_sets.append(key)
                    cycles.append(list(cycle))
            else:
                dfs(neighbour, node, path, visited)
        path.pop()
        visited.discard(node)

    for start in adj:
        dfs(start, "", [], set())
    return cycles


def get_pk(concept):
    scheme = concept.get_identity_scheme()
    if not scheme:
        return "id"
    key = next(iter(scheme))
    prop = concept.properties.get(key)
    if prop is None:
        return key
    return prop.column_name if prop.column_name is not None else key


def _end_concept(r_obj, name):
    return r_obj.model._concepts.get(name)


def default_rel_join_table_name(r_obj):
    def table(name):
        concept = _end_concept(r_obj, name)
        return (concept.table_name if concept is not None else name).lower()

    return "rel_" + table(r_obj.source_concept_name) + "_" + str(r_obj.name) + "_" + table(r_obj.target_concept_name)


def _mapping_kind(m):
    if m is None or isinstance(m, str):
        return "default"
    return _kind(m)


def get_rel_join_info(r_obj):
    m = r_obj.mapped_to
    kind = _mapping_kind(m)
    if kind == "default":
        return default_rel_join_table_name(r_obj), "source_id", "target_id"
    if kind == "JoinTable":
        return m.table_name, m.source_key, m.target_key
    if kind == "ForeignKey":
        source = _end_concept(r_obj, r_obj.source_concept_name)
        return source.table_name, m.column_name, get_pk(_end_concept(r_obj, r_obj.target_concept_name))
    return r_obj.name, "source_id", "target_id"


def get_join_step_info(u, v, concept_refs, relationships, properties):
    """The stored table of the hop from variable `u` to variable `v`, with its two join columns."""
    for src, tgt, r_obj in relationships:
        forward = src == u and tgt == v
        if not forward and not (src == v and tgt == u):
            continue
        m = r_obj.mapped_to
        kind = _mapping_kind(m)
        if kind == "default":
            step = (default_rel_join_table_name(r_obj), "source_id", "target_id")
        elif kind == "JoinTable":
            step = (m.table_name, m.source_key, m.target_key)
        elif kind == "ForeignKey":
            source = _end_concept(r_obj, r_obj.source_concept_name)
            step = (source.table_name, m.column_name, get_pk(_end_concept(r_obj, r_obj.target_concept_name)))
        else:
            continue
        return step if forward else (step[0], step[2], step[1])
    for src, tgt, prop_name in properties:
        if src == u and tgt == v:
            owner, target = concept_refs[u].concept, concept_refs[v].concept
            column = owner.properties[prop_name].column_name or prop_name
            return owner.table_name, column, get_pk(target)
        if src == v and tgt == u:
            owner, target = concept_refs[v].concept, concept_refs[u].concept
            column = owner.properties[prop_name].column_name or prop_name
            return owner.table_name, get_pk(target), column
    return "unknown_join", "src_col", "tgt_col"


def _alias_of(node):
    alias = getattr(node, "alias", None)
    if isinstance(alias, str) and alias:
        return alias
    concept_ref = getattr(node, "concept_ref", None)
    alias = getattr(concept_ref, "alias", None) if concept_ref is not None else None
    return alias if isinstance(alias, str) and alias else None


def _join_graph(query, concept_refs):
    adj = {alias: set() for alias in concept_refs}
    relationships, properties, inequalities = [], [], []

    def link(a, b):
        adj[a].add(b)
        adj[b].add(a)

    for f in query.filters:
        kind = _kind(f)
        if kind == "RelationshipCall":
            aliases = []
            for arg in f.args:
                if _kind(arg) == "ConceptReference":
                    aliases.append(arg.alias)
                elif hasattr(arg, "concept_ref"):
                    aliases.append(arg.concept_ref.alias)
            if len(aliases) == 2:
                relationships.append((aliases[0], aliases[1], f.rel))
                link(aliases[0], aliases[1])
        elif kind == "Expression" and f.op == "=":
            if _kind(f.left) == "PropertyReference" and _kind(f.right) == "ConceptReference":
                properties.append((f.left.concept_ref.alias, f.right.alias, f.left.name))
                link(f.left.concept_ref.alias, f.right.alias)
            elif _kind(f.right) == "PropertyReference" and _kind(f.left) == "ConceptReference":
                properties.append((f.right.concept_ref.alias, f.left.alias, f.right.name))
                link(f.right.concept_ref.alias, f.left.alias)
        elif kind == "Expression" and f.op == "!=":
            left, right = _alias_of(f.left), _alias_of(f.right)
            if left and right:
                inequalities.append((left, right))
    return adj, relationships, properties, inequalities


def _incremental_view_option(view_name, select_sql, tables):
    seen, repeated = [], []
    for table in tables:
        key = str(table).lower()
        if key in seen and key not in repeated:
            repeated.append(key)
        seen.append(key)
    if repeated:
        return [_SELF_JOIN_NOTE.replace("{tables}", ", ".join(sorted(repeated)))]
    return ["  -- Option B: Create a JIT-compiled incremental view (recommended for real-time updates)",
            f"  SELECT lumo_create_incremental_view('{view_name}', '{select_sql}', 'natural');"]


def _relationship_block(rel_name, fstring, tbl_name, src_id, tgt_id):
    return ["  " + rel_name + " = Relationship(", "      m, ", '      "' + fstring + '",',
            '      mapped_to=JoinTable("' + tbl_name + '", "' + src_id + '", "' + tgt_id + '")', "  )"]


def _cycle_lines(cycle, rec_count, concept_refs, relationships, properties):
    names = [concept_refs[a].concept._concept_name for a in cycle]
    n = len(cycle)
    path_str = " -> ".join(f"{a} ({names[i]})" for i, a in enumerate(cycle)) + " -> " + cycle[0]
    lines = ["\n  Found a join cycle: " + path_str,
             "  -> High execution overhead in nested binary seeks. Propose materializing as a Relationship:"]
    if "knows" in path_str:
        rel_name = "Friend" + names[0] + "On" + names[1]
        tbl_name = "friend_" + names[0].lower() + "_on_" + names[1].lower()
    else:
        rel_name = "".join(names) + "Cycle"
        tbl_name = "_".join(x.lower() for x in names) + "_cycle"
    lines += ["  * Dovra Model Definition:", "  ```python"]
    lines += _relationship_block(rel_name, "{Concept:" + names[0] + "} cycle {Concept:" + names[n - 1] + "}",
                                 tbl_name, names[0].upper() + "ID", names[n - 1].upper() + "ID")
    lines.append("  ```")
    tbl, src_col, tgt_col = get_join_step_info(cycle[0], cycle[1], concept_refs, relationships, properties)
    joins, tables = [f"FROM {tbl} t1"], [tbl]
    first_src, prev_tgt = src_col, tgt_col
    for idx in range(1, n):
        next_idx = (idx + 1) % n
        tbl_i, src_i, tgt_i = get_join_step_info(cycle[idx], cycle[next_idx], concept_refs, relationships,
                                                 properties)
        tables.append(tbl_i)
        clause = f"JOIN {tbl_i} t{idx + 1} ON t{idx}.{prev_tgt} = t{idx + 1}.{src_i}"
        if next_idx == 0:
            clause += f" AND t{idx + 1}.{tgt_i} = t1.{first_src}"
        joins.append(clause)
        prev_tgt = tgt_i
    select = f"SELECT t1.{first_src} AS {names[0].upper()}1ID, t{n}.{prev_tgt} AS {names[n - 1].upper()}2ID"
    lines += ["  * Backing Database SQL to Materialize:", "  ```sql",
              "  -- Option A: Materialize as a physical table (recommended for static data and maximum performance)",
              f"  CREATE TABLE {tbl_name} AS", "  " + select] + ["  " + j for j in joins] + ["  ;", ""]
    select_sql = " ".join([select] + [j.strip() for j in joins])
    lines += _incremental_view_option(tbl_name, select_sql, tables)
    lines += ["", "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)",
              f"  CREATE VIEW {tbl_name} AS", "  " + select] + ["  " + j for j in joins] + ["  ;", "  ```"]
    return lines


def _inequality_lines(rec_count, a1, a2, p1, p2, prop_name, concept_refs, relationships):
    concept1 = concept_refs[a1].concept._concept_name
    c1, c2 = concept_refs[p1].concept, concept_refs[p2].concept
    prop_owner = p1 if prop_name in c1.properties else p2
    owner_concept = concept_refs[prop_owner].concept
    p1_join_col = owner_concept.properties[prop_name].column_name or prop_name
    p1_type, p2_type = c1._concept_name, c2._concept_name
    p1_table, p2_table = c1.table_name, c2.table_name
    p1_pk, p2_pk = get_pk(c1), get_pk(c2)
    r1_obj = next(r for s, t, r in relationships if s == p1 and t == a1)
    r2_obj = next(r for s, t, r in relationships if s == p2 and t == a2)
    p1_rel_table, p1_rel_col, tag_pk = get_rel_join_info(r1_obj)
    p2_rel_table, p2_rel_col, _ = get_rel_join_info(r2_obj)
    rel_name = p1_type + "Shares" + concept1 + "With" + p2_type
    tbl_name = p1_type.lower() + "_shares_" + concept1.lower() + "_with_" + p2_type.lower()
    lines = [f"\n[Recommendation {rec_count}] Heavy Filter Inequality Pattern Detected!",
             f"  Query joins {p1} ({p1_type}) and {p2} ({p2_type}), both mapping to {concept1} through relationship "
             "joins,",
             f"  and filters with tag inequality {a1} != {a2}.",
             "  -> Suggest materializing tag intersections as a dynamic Datalog rule to bypass inequality checks:",
             "  * Dovra Model & Datalog Rule Definition:", "  ```python"]
    lines += _relationship_block(rel_name, "{Concept:" + p1_type + "} shares_" + concept1.lower() + "_with {Concept:"
                                 + p2_type + "}", tbl_name, p1_type.upper() + "ID", p2_type.upper() + "ID")
    # The rule is written from the query's own property and relations, so it can be pasted as it stands.
    owner_var, other_var = ("p1", "p2") if prop_owner == p1 else ("p2", "p1")
    lines += [f"  m.define({rel_name}(p1, p2)).where(", f"      {owner_var}.{prop_name} == {other_var},",
              f"      {p1_type}.{r1_obj.name}(p1, t),", f"      {p2_type}.{r2_obj.name}(p2, t)", "  )", "  ```"]
    if prop_owner == p1:
        join_condition = f"p1.{p1_join_col} = p2.{p2_pk}"
    else:
        join_condition = f"p2.{p1_join_col} = p1.{p1_pk}"
    sql = [f"  SELECT p1.{p1_pk} AS {p1_type.upper()}ID, p2.{p2_pk} AS {p2_type.upper()}ID",
           f"  FROM {p1_table} p1", f"  JOIN {p2_table} p2 ON {join_condition}",
           f"  JOIN {p1_rel_table} t1 ON t1.{p1_rel_col} = p1.{p1_pk}",
           f"  JOIN {p2_rel_table} t2 ON t2.{p2_rel_col} = p2.{p2_pk} AND t2.{tag_pk} = t1.{tag_pk}"]
    lines += ["  * Backing Database SQL to Materialize:", "  ```sql",
              "  -- Option A: Materialize as a physical table (recommended for static data and maximum performance)",
              f"  CREATE TABLE {tbl_name} AS"] + sql + ["  ;", ""]
    select_sql = " ".join(line.strip() for line in sql)
    lines += _incremental_view_option(tbl_name, select_sql, [p1_table, p2_table, p1_rel_table, p2_rel_table])
    lines += ["", "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)",
              f"  CREATE VIEW {tbl_name} AS"] + sql + ["  ;", "  ```"]
    return lines


def recommend(query):
    """The advice report for one query."""
    lines = [_RULE, " Lumo Query Recommendation Engine", _RULE]
    concept_refs = {}
    for item in list(query.filters) + list(query.projections):
        collect_concept_refs(item, concept_refs)
    lines.append("\nAnalyzed query variables:")
    if not concept_refs:
        lines.append("  (None found)")
    for alias, ref in concept_refs.items():
        lines.append(f"  - Var '{alias}' of concept '{ref.concept._concept_name}'")
    adj, relationships, properties, inequalities = _join_graph(query, concept_refs)
    cycles = find_cycles(adj)
    rec_count = 0
    if cycles:
        rec_count += 1
        lines.append(f"\n[Recommendation {rec_count}] Join Graph Cycles Detected!")
        for cycle in cycles:
            lines += _cycle_lines(cycle, rec_count, concept_refs, relationships, properties)
    for a1, a2 in inequalities:
        concept1 = concept_refs[a1].concept._concept_name
        if concept1 != concept_refs[a2].concept._concept_name:
            continue
        parents1 = [s for s, t, _ in relationships if t == a1]
        parents2 = [s for s, t, _ in relationships if t == a2]
        for p1 in parents1:
            for p2 in parents2:
                for src, tgt, prop_name in properties:
                    if (src, tgt) in ((p1, p2), (p2, p1)):
                        rec_count += 1
                        lines += _inequality_lines(rec_count, a1, a2, p1, p2, prop_name, concept_refs,
                                                   relationships)
    if rec_count == 0:
        lines.append("\n  No heavy optimization recommendations found. The query join pattern is optimized.")
    lines.append("\n" + _RULE)
    return "\n".join(lines)
