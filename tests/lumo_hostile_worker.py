"""Calls one lumo_* function with hostile arguments on a model's connection and reports each call as a JSON line.

Run as `python lumo_hostile_worker.py NAME`; test_lumo_hostile_arguments.py runs it in a child process, so a crash ends
the child (and names the call it was running) instead of the test run. Every overload of NAME is called with each
argument in turn replaced by every hostile value of its type (the others keep a working value), three times with every
argument hostile at once, and LUMO_HOSTILE_RANDOM times (4 unless set) with each argument drawn at random from its
working value and the hostile values of its type (seeded by LUMO_HOSTILE_SEED); hostile SQL text includes statements
that are no SELECT, that fail only when they run, and that call lumo again from inside the call, and calls of lumo
nested as arguments. The lumo_query_ scan is read under hostile names. Under LUMO_TEST_EXTENSION (the sanitizer build)
the model loads that build. Each call runs once on its own and once inside a transaction after a write, which is then
rolled back. After each call the child asks the database a plain question and compares the state with the state before:
all of it (DuckDB's catalog and every table's rows, lumo's catalog as its functions and compiled SQL show it) when the
call was refused, DuckDB's part after a rollback.
"""
import json
import os
import random
import sys
import warnings

HUGE = 1_000_000
# How many random mixtures of working and hostile arguments each overload gets, and from which seed.
RANDOM = int(os.environ.get("LUMO_HOSTILE_RANDOM", "4"))
SEED = int(os.environ.get("LUMO_HOSTILE_SEED", "0"))

# Hostile values by parameter type, as SQL expressions.
TEXT = [
    "NULL", "''", f"repeat('x', {HUGE})", "''''", "'\"'", "'x''); DROP TABLE edges; --'", "'DROP TABLE edges'",
    "'SELECT 1; DROP TABLE edges'", "'COPY edges TO ''/tmp/lumo_hostile.csv'''", "'PRAGMA version'",
    "'ATTACH '':memory:'' AS other'", "'SELECT * FROM read_csv(''/etc/passwd'')'", "'SELECT getenv(''HOME'')'",
    "'edges'", "'node'", "'rel_node_reach_node'", "'Node'", "'main.edges'", "'lumo_query_[9]'", "'duckdb_tables'",
    "'a' || chr(0) || 'b'", f"repeat('[', {HUGE})", "'[9,,,[10,,,'", "'[9,,,]]]]'", "'é€😀'", "'-1'", "'NaN'",
    "'JT:edges:src:dst'", "'FK:src'", "'1e400'",
    # SQL text that is no SELECT, that fails only when it runs, or that calls lumo again from inside the call.
    "'SELECT error(''boom'')'", "'SELECT 1 // 0 FROM edges'", "'INSERT INTO edges VALUES (''x'', ''y'')'",
    "'CREATE TABLE lumo_hostile_made AS SELECT 1'", "'BEGIN'", "'COMMIT'", "'ROLLBACK'", "'CHECKPOINT'",
    "'DETACH memory'", "'SET threads = 1'", "'LOAD lumo'", "'SELECT src, dst FROM edges; DROP TABLE edges'",
    "'SELECT lumo_clear_catalog()'", "'SELECT * FROM lumo_evaluate_datalog_rules()'",
    "'SELECT lumo_register_concept(''Node'', ''edges'', ''src'', '''')'",
    "'SELECT * FROM lumo_fivm_view(''hostile_view'')'", "'SELECT * FROM \"lumo_query_[9]\"'",
    # Calls nested as arguments of the call.
    "lumo_join(['edges', 'src'], ':')", "(SELECT lumo_last_compiled_sql('[9,,,]'))",
    "(SELECT lumo_compile_ast('[9,,,[10,,,[1,id,n]][13,,,[0,n,Node]]]'))",
]
INTEGER = ["NULL", "0", "-1", "2147483647", "-2147483648"]
BIGINT = INTEGER + ["9223372036854775807", "-9223372036854775808"]
UBIGINT = ["NULL", "0", "18446744073709551615"]
DOUBLE = ["NULL", "'nan'::DOUBLE", "'inf'::DOUBLE", "-'inf'::DOUBLE", "-1e308", "0.0"]
BOOLEAN = ["NULL", "true", "false"]
TEXT_LIST = ["NULL", "[]::VARCHAR[]", "[NULL]::VARCHAR[]", "['edges']", f"list_transform(range(100000), x -> 'x')",
             "['''; DROP TABLE edges; --', '\"', '']", "[repeat('[', 100000)]"]
TEXT_LISTS = ["NULL", "[]::VARCHAR[][]", "[NULL]::VARCHAR[][]", "[[NULL]]::VARCHAR[][]", "[['a', 'b', 'c', 'd']]",
              "[['''', '\"']]"]
DOUBLE_LIST = ["NULL", "[]::DOUBLE[]", "[NULL]::DOUBLE[]", "['nan'::DOUBLE, 'inf'::DOUBLE, -1.0]",
               "list_transform(range(10000), x -> 1e308)"]
BIGINT_LIST = ["NULL", "[]::BIGINT[]", "[NULL]::BIGINT[]", "[-1]", "[9223372036854775807, -9223372036854775808]"]
EDGES = ["NULL", "[]::STRUCT(s BIGINT, d BIGINT, w DOUBLE)[]", "[NULL]::STRUCT(s BIGINT, d BIGINT, w DOUBLE)[]",
         "[{'s': -1, 'd': 9223372036854775807, 'w': 'nan'::DOUBLE}]", "[{'s': NULL, 'd': NULL, 'w': NULL}]",
         "[{'s': 0, 'd': 1, 'w': -'inf'::DOUBLE}, {'s': 1, 'd': 0, 'w': 1.0}]"]
ANY = ["NULL", "'x'", "-1", "[1, 2]", "{'a': 1}", "'nan'::DOUBLE", "DATE '2020-01-01'", f"repeat('x', {HUGE})",
       "[[NULL]]", "map(['a'], [1])", "9223372036854775807"]
TABLE = ["(SELECT NULL)", "(SELECT 1 AS a)", "(SELECT * FROM edges)", "(SELECT 'x' AS a, NULL AS b WHERE false)",
         "(SELECT {'walk': 12345::UBIGINT, 'key': NULL::BIGINT})", "(SELECT * FROM lumo_fivm_view('hostile_view'))",
         "(SELECT * FROM lumo_datalog_dependencies())"]

BY_TYPE = {
    "VARCHAR": TEXT, "INTEGER": INTEGER, "BIGINT": BIGINT, "UBIGINT": UBIGINT, "DOUBLE": DOUBLE, "BOOLEAN": BOOLEAN,
    "VARCHAR[]": TEXT_LIST, "VARCHAR[][]": TEXT_LISTS, "DOUBLE[]": DOUBLE_LIST, "BIGINT[]": BIGINT_LIST,
    "STRUCT(s BIGINT, d BIGINT, w DOUBLE)[]": EDGES, "ANY": ANY, "TABLE": TABLE,
}

# A working call of each overload (by name and arity): the values that stay while one argument is made hostile.
EDGE_LIST = "[{'s': 0, 'd': 1, 'w': 1.0}, {'s': 1, 'd': 2, 'w': 2.0}]"
WALK_SQL = "'select src, dst, ''edge'', NULL from edges'"
REC_SQL = "'SELECT r.src, e.dst FROM \"hostile_rec\" AS r JOIN edges AS e ON r.dst = e.src'"
LP = ("'[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,4][0,Node,Concept][1,id,Node]]]"
      "[20,,,][21,,,][12,,,]]'")
BASELINES = {
    "lumo_add_edge": ["'edges'", "'src'", "'dst'", "'a'", "'b'"],
    "lumo_add_incremental_view_rule": ["'hostile_rec'", "'SELECT src, dst FROM edges'"],
    "lumo_asserted_key_compile_count": [],
    "lumo_cardinality": ["[1, 2]"],
    "lumo_clear_catalog": [],
    "lumo_closure_collect": ["1", "1::BIGINT", "2::BIGINT", "3::BIGINT"],
    "lumo_closure_rows": ["(SELECT lumo_closure_collect(1, 1::BIGINT, 2::BIGINT))"],
    "lumo_commit_mark": [],
    "lumo_compile_ast": ["'[9,,,[10,,,[1,id,n]][13,,,[0,n,Node]]]'"],
    "lumo_create_incremental_view": ["'hostile_view'", "'SELECT src, dst FROM edges'", "'boolean'"],
    "lumo_create_incremental_view_recursive": ["'hostile_rec'", "'\"src\" VARCHAR, \"dst\" VARCHAR'", REC_SQL,
                                               "'boolean'"],
    "lumo_datalog_dependencies": [],
    "lumo_datalog_relax": ["'min'", "'+'", "5", "0", "1", "NULL::BIGINT", "0.0", "12345"],
    "lumo_datalog_step": ["0", "['x']", "[['a']]", "'x'"],
    "lumo_evaluate_datalog_rules": [],
    "lumo_evaluate_datalog_rules_for": ["'[9,,,[10,,,[1,id,n]][13,,,[0,n,Node]]]'"],
    "lumo_fivm_appending_views_for_table": ["'edges'"],
    "lumo_fivm_boolean_views_for_table": ["'edges'"],
    "lumo_fivm_evaluation_count": ["'hostile_view'"],
    "lumo_fivm_follows_tables": ["'hostile_view'"],
    "lumo_fivm_propagate": ["'hostile_view'", "'edges'", "1", "['a', 'b']", "'true'", "false"],
    "lumo_fivm_row_views_for_table": ["'edges'"],
    "lumo_fivm_view": ["'hostile_view'"],
    "lumo_fivm_views_for_table": ["'edges'"],
    "lumo_get_constraints": [],
    "lumo_gnn_infer": ["NULL", "'Node'", "'SELECT 1'", "'{}'", "'regression'"],
    "lumo_graph_collect": ["'pagerank'", "true", "[0.85, 1e-6, 100.0]", "0", "false", "0", "s", "d", "w", "NULL",
                           "NULL", "NULL", "NULL"],
    "lumo_graph_distance": ["3", EDGE_LIST, "true", "true", "[0]"],
    "lumo_graph_kept": ["'g'", "['edges']"],
    "lumo_graph_nodes": ["s"],
    "lumo_graph_kept_bytes": [],
    "lumo_graph_reachable": ["3", EDGE_LIST, "true", "[0]"],
    "lumo_graph_run": ["'pagerank'", "3", EDGE_LIST, "true", "[0.85, 1e-6, 100.0]", "0"],
    "lumo_graph_value": ["12345::UBIGINT", "'a'"],
    "lumo_has_onnxruntime": [],
    "lumo_join": ["['a', 'b']", "'-'"],
    "lumo_last_compile_was_contradiction": [],
    "lumo_last_compiled_sql": ["'[9,,,[10,,,[1,id,n]][13,,,[0,n,Node]]]'"],
    "lumo_levenshtein": ["'kitten'", "'sitting'"],
    "lumo_glob": ["'kitten'", "'k*n'"],
    "lumo_mark_concept_synthetic": ["'Node'"],
    "lumo_onnx_quantile_regress": ["'/tmp'", "'SELECT 1 AS id, 1.0 AS x'", "'SELECT 1.0'"],
    "lumo_register_concept": ["'Node'", "'node'", "'id'", "''"],
    "lumo_register_constraint": ["'c1'", "'SELECT 1 AS violation WHERE false'"],
    "lumo_register_datalog_rule": ["'r'", "RULE"],
    "lumo_register_fk": ["'edges'", "'src'", "'node'", "'id'"],
    "lumo_register_property": ["'Node'", "'label'", "'id'"],
    "lumo_register_relationship": ["'Node'", "'edge'", "'Node'", "'JT:edges:src:dst'"],
    "lumo_register_relationship_property": ["'edge'", "'since'"],
    "lumo_register_view": ["'Node'", "'SELECT id FROM node'"],
    "lumo_rpq_walk": ["'(`edge`)*'", "'ANY_SHORTEST'", "0::BIGINT", "'WALK'", "''", "CAST(['a'] AS VARCHAR[])",
                      WALK_SQL, "''", "'rpq'", {"families": "false", "nodes": "''",
                                                 "checks": "CAST([] AS VARCHAR[])"}],
    "lumo_rpq_walk_collect": ["'(`edge`)*'", "'ANY_SHORTEST'", "0", "'WALK'", "CAST(['a'] AS VARCHAR[])", "'rpq'",
                              "false", "false", "CAST([] AS VARCHAR[])", "0", "'a'", "'b'", "'edge'", "NULL", "NULL",
                              "NULL"],
    "lumo_rpq_walk_rows": ["(SELECT {'walk': 12345::UBIGINT, 'key': NULL::BIGINT})", "'rpq'"],
    "lumo_solve_prescriptive": [LP, "false", "1", "true", "5.0"],
    "lumo_solved": ["'variable'", "'x'"],
    "lumo_soundex": ["'Robert'"],
    "lumo_transaction_committed": ["12345::UBIGINT"],
    "lumo_table_mark": ["0", "rowid", "s", "w"],
    "lumo_write_count": [],
}

AGGREGATE_SOURCE = " FROM (SELECT 0 AS s, 1 AS d, 1.0 AS w, range AS rowid FROM range(3))"


def call_sql(name, kind, args, names):
    # Named parameters (a table function's options) go by name; positional ones are listed as col0, col1, ...
    args = [a if i >= len(names) or names[i].startswith("col") or kind != "table" else f"{names[i]} => {a}"
            for i, a in enumerate(args)]
    call = f"{name}({', '.join(args)})"
    if kind == "table":
        return f"SELECT count(*) FROM (SELECT * FROM {call} LIMIT 5)"
    if kind == "aggregate":
        return f"SELECT {call}" + AGGREGATE_SOURCE
    return f"SELECT ({call}) IS NULL"


def overloads(con, name):
    rows = con.execute("SELECT function_type, parameter_types::VARCHAR[], parameters, varargs FROM duckdb_functions() "
                       "WHERE function_name = ? ORDER BY len(parameter_types)", [name]).fetchall()
    return [(kind, list(types), list(names), varargs) for kind, types, names, varargs in rows]


# The replacement scan that serves "lumo_query_<ast>" as a table: hostile text after the prefix, quoted as a name.
SCAN = "lumo_query_"


def scan_calls():
    texts = [value for value in TEXT if value.startswith("'") and value.endswith("'")]
    texts += [f"'{QUESTION}'", "'" + "[9,,,[10,,," * 5000 + "'", "'[9,,,[10,,,[1,id,n]][13,,,[0,n,edges]]]'",
              "'[9,,,[10,,,[1,id,n]][13,,,[0,n,Node]][11,,,[2,=,,[1,id,n][5,,''__LUMO_PARAM_x__'']]]]'"]
    out = []
    for text in texts:
        ast = text[1:-1].replace("''", "'")
        name = '"' + (SCAN + ast).replace('"', '""') + '"'
        out.append((f"{SCAN} {ast[:40]}", f"SELECT count(*) FROM (SELECT * FROM {name} LIMIT 5)"))
    return out


def calls(con, name, rule):
    """Every call to make: (label, sql)."""
    if name == SCAN:
        return scan_calls()
    out = []
    for kind, types, names, varargs in overloads(con, name):
        base = [rule if a == "RULE" else a for a in BASELINES[name] if not isinstance(a, dict)]
        # Named options (a dict ending the baseline) take their places in the order DuckDB lists them.
        options = next((a for a in BASELINES[name] if isinstance(a, dict)), {})
        base += [options[n] for n in names[len(base):] if n in options]
        if varargs:
            types = types + [varargs] * (len(base) - len(types))
        base = (base + ["NULL"] * len(types))[:len(types)]
        out.append((f"{name}/{len(types)} base", call_sql(name, kind, base, names)))
        for i, type_name in enumerate(types):
            for value in BY_TYPE.get(type_name, ["NULL"]):
                args = list(base)
                args[i] = value
                out.append((f"{name}/{len(types)} arg{i}={value[:40]}", call_sql(name, kind, args, names)))
        for pick in range(3):
            args = [BY_TYPE.get(t, ["NULL"])[(pick * 3 + i) % len(BY_TYPE.get(t, ["NULL"]))]
                    for i, t in enumerate(types)]
            out.append((f"{name}/{len(types)} all-hostile#{pick}", call_sql(name, kind, args, names)))
        # Random mixtures: each argument its working value or any hostile value of its type.
        rng = random.Random(f"{SEED}/{name}/{len(types)}")
        for pick in range(RANDOM):
            args = [rng.choice([value] + BY_TYPE.get(t, ["NULL"])) for value, t in zip(base, types)]
            out.append((f"{name}/{len(types)} random#{SEED}.{pick}", call_sql(name, kind, args, names)))
    return out


QUESTION = ("[9,,,[10,,,[1,id,a][1,id,b]][11,,,[14,reach,a,[5,,b]][14,edge,a,[5,,b]]][12,,,]"
            "[13,,,[0,a,Node][0,b,Node]][15,,,]]")


def snapshot(con):
    """The state a refused call must leave as it was."""
    state = {}
    for what, sql in (
            ("tables", "SELECT schema_name, table_name, sql FROM duckdb_tables() ORDER BY ALL"),
            ("views", "SELECT schema_name, view_name, sql FROM duckdb_views() WHERE NOT internal ORDER BY ALL"),
            ("sequences", "SELECT schema_name, sequence_name FROM duckdb_sequences() ORDER BY ALL"),
            ("indexes", "SELECT table_name, index_name, sql FROM duckdb_indexes() ORDER BY ALL"),
            ("databases", "SELECT database_name FROM duckdb_databases() ORDER BY ALL"),
            ("settings", "SELECT name, value FROM duckdb_settings() WHERE name LIKE 'lumo%' ORDER BY ALL"),
            ("constraints", "SELECT lumo_get_constraints()"),
            ("dependencies", "SELECT * FROM lumo_datalog_dependencies() ORDER BY ALL"),
            ("views_of_edges", "SELECT lumo_fivm_views_for_table('edges')"),
            ("compiled", f"SELECT lumo_compile_ast('{QUESTION}')")):
        state[what] = repr(con.execute(sql).fetchall())
    for schema, table in con.execute("SELECT schema_name, table_name FROM duckdb_tables()").fetchall():
        state["rows " + table] = repr(con.execute(
            f'SELECT count(*), sum(hash(t)) FROM "{schema}"."{table}" AS t').fetchall())
    return state


def build():
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    if os.environ.get("LUMO_TEST_EXTENSION"):
        # The build under test (the sanitizer build) instead of the one the package finds for itself.
        from dovra_duckdb import model_connection

        model_connection._lumo_candidates = lambda: [os.environ["LUMO_TEST_EXTENSION"]]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        from dovra_duckdb.compiler import datalog_catalog_sync
        from test_fivm_write_roads import reach_model

        # The text of a rule as the library registers it, kept as a working argument of lumo_register_datalog_rule.
        rules = []
        make = datalog_catalog_sync.ast_node
        datalog_catalog_sync.ast_node = lambda *parts: rules.append(make(*parts)) or rules[-1]
        try:
            m, Node = reach_model(False)
            m.con.execute("INSERT INTO node VALUES ('a'), ('b'), ('c')")
            m.con.execute("INSERT INTO edges VALUES ('a', 'b'), ('b', 'c')")
            a, b = Node.ref("a"), Node.ref("b")
            m.where(a.reach(b)).select(a.id, b.id).to_df()
        finally:
            datalog_catalog_sync.ast_node = make
    con = m.con._con
    con.execute("SELECT lumo_register_constraint('c0', 'SELECT 1 AS violation WHERE false')")
    con.execute("SELECT lumo_create_incremental_view('hostile_view', 'SELECT src, dst FROM edges', 'boolean')")
    recursive = BASELINES["lumo_create_incremental_view_recursive"]
    con.execute(f"SELECT lumo_create_incremental_view_recursive({', '.join(recursive)})")
    con.execute("SELECT lumo_add_incremental_view_rule('hostile_rec', 'SELECT src, dst FROM edges')")
    rule = [text for text in rules if text.startswith("[22,")][-1]
    return m, con, "'" + rule.replace("'", "''") + "'"


# DuckDB's own state only: what ROLLBACK must restore whatever the call did (lumo's catalog is not transactional).
DUCKDB_STATE = ("tables", "views", "sequences", "indexes", "databases", "settings")


def attempt(con, sql, in_transaction):
    """(error or None, whether the database still answers, the parts of the state that changed). In a transaction
    the call follows a write of its own and the transaction is rolled back: DuckDB's state must be as before it
    began, and, when the call was refused, lumo's too."""
    before = snapshot(con)
    error = None
    try:
        if in_transaction:
            con.execute("BEGIN")
            con.execute("INSERT INTO edges VALUES ('c', 'a')")
        con.execute(sql).fetchall()
    except Exception as exc:  # every refusal is recorded; the parent judges it
        error = str(exc)
    if in_transaction:
        try:
            con.execute("ROLLBACK")
        except Exception as exc:
            error = (error or "") + " / ROLLBACK failed: " + str(exc)
    try:
        alive = con.execute("SELECT 42").fetchall() == [(42,)]
    except Exception as exc:
        alive = str(exc)
    changed = []
    if alive is True and (error is not None or in_transaction):
        after = snapshot(con)
        compared = set(before) | set(after)
        if error is None:
            compared = {k for k in compared if k in DUCKDB_STATE or k.startswith("rows ")}
        changed = sorted(k for k in compared if before.get(k) != after.get(k))
    return error, alive, changed


def main(name):
    m, con, rule = build()
    for label, sql in calls(con, name, rule):
        for in_transaction in (False, True):
            tagged = label + (" in a rolled-back transaction" if in_transaction else "")
            print(json.dumps({"start": tagged, "sql": sql[:300]}), flush=True)
            error, alive, changed = attempt(con, sql, in_transaction)
            print(json.dumps({"done": tagged, "error": error and error[:400], "alive": alive, "changed": changed}),
                  flush=True)
            if alive is not True:
                m, con, rule = build()


if __name__ == "__main__":
    main(sys.argv[1])
