"""lumo_solve_prescriptive on a raw connection: problems read from registered concepts, solved by HiGHS, and refusals."""
import importlib.util
import os
import subprocess
import sys

import pytest


SOLVE = ("SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index "
         "FROM lumo_solve_prescriptive(?, ?, ?)")


def _highs_path():
    spec = importlib.util.find_spec("highspy")
    if spec is None:
        return None
    for folder in spec.submodule_search_locations or []:
        path = os.path.join(folder, "libhighs.so.1")
        if os.path.isfile(path):
            return path
    return None


HIGHS = _highs_path()
needs_highs = pytest.mark.skipif(HIGHS is None, reason="highspy with libhighs.so.1 is not installed")


@pytest.fixture
def items(lumo_con):
    con = lumo_con
    if HIGHS:
        con.execute("SET lumo_highs_library = ?", [HIGHS])
    con.execute("CREATE TABLE item (code BIGINT PRIMARY KEY, cost DOUBLE, qty DOUBLE)")
    con.execute("INSERT INTO item VALUES (1, 2, NULL), (2, 3, NULL)")
    con.execute("SELECT lumo_register_concept('Item', 'item', 'code', '')").fetchall()
    con.execute("SELECT lumo_register_property(c, m, col) FROM (VALUES ('Item', 'cost', 'cost'), "
                "('Item', 'qty', 'qty')) AS t(c, m, col)").fetchall()
    con.execute("SELECT lumo_register_concept('Variable_1', 'variable_1', 'id', '')").fetchall()
    con.execute("SELECT lumo_register_relationship('Variable_1', 'item', 'Item', 'FK:id')").fetchall()
    return con


# min 2 q1 + 3 q2 with q1 + q2 >= 5, 0 <= q <= 4.
LP = ("[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,4][0,Item,Concept][1,qty,Item]]]"
      "[20,,,[6,Constraint_1,,[2,%3E%3D,,[6,sum,,[1,qty,item]][5,,5]][12,,,]]]"
      "[21,,,[6,minimize,,[6,sum,,[2,%2A,,[1,cost,item][1,qty,item]]]]][12,,,[0,item,Item]]]")


@needs_highs
@pytest.mark.parametrize("threads", [None, 1])  # one thread: the rows are read by the solve's own thread alone
def test_lp_rows(items, threads):
    if threads:
        items.execute(f"SET threads = {threads}")
    rows = items.execute(SOLVE, [LP, False, 1]).fetchall()
    by_type = {}
    for row in rows:
        by_type.setdefault(row[0], []).append(row)
    assert {r[5] for r in rows} == {"OPTIMAL"}
    assert by_type["status"][0][3] == pytest.approx(11.0)
    assert sorted((r[2], r[3], r[8]) for r in by_type["variable"]) == [("1", 4.0, 0), ("2", 1.0, 0)]
    assert {r[7] for r in by_type["variable"]} <= {"BASIC", "AT_LOWER", "AT_UPPER", "NONBASIC", "ZERO"}
    (con_row,) = by_type["constraint"]
    assert con_row[1:3] == ("Constraint_1", "") and con_row[3] == pytest.approx(3.0)


@needs_highs
def test_solution_values_read_after_solve(items):
    items.execute("CREATE TEMP TABLE variable_1 (id VARCHAR, reduced_cost DOUBLE, basis_status VARCHAR, "
                  "termination_status VARCHAR)")
    items.execute("CREATE TEMP TABLE lumo_sol_variable_1 (sol_index INTEGER, key_id VARCHAR, val DOUBLE)")
    items.execute("INSERT INTO temp.variable_1 VALUES ('1', 0, 'BASIC', 'OPTIMAL'), ('2', 0, 'BASIC', 'OPTIMAL')")
    items.execute("INSERT INTO temp.lumo_sol_variable_1 VALUES (0, '1', 4), (0, '2', 1), (1, '1', 0), (1, '2', 5)")
    ast = ("[9,,,[10,,,[1,code,item][0,v,Primitive]][11,,,[2,lumo_values,,[0,variable_1,Variable_1]"
           "[0,v,Primitive][5,,{sol}]]][12,,,][13,,,[0,variable_1,Variable_1][0,item,Item]][15,,,]]")
    for sol, expected in ((0, [(1, 4.0), (2, 1.0)]), (1, [(1, 0.0), (2, 5.0)])):
        rows = items.execute(f'SELECT * FROM "lumo_query_{ast.format(sol=sol)}"').fetchall()
        assert sorted(rows) == expected
    # A constant in the value position filters on the value.
    filtered = ("[9,,,[10,,,[1,code,item]][11,,,[2,lumo_values,,[0,variable_1,Variable_1][5,,4][5,,0]]][12,,,]"
                "[13,,,[0,variable_1,Variable_1][0,item,Item]][15,,,]]")
    assert items.execute(f'SELECT * FROM "lumo_query_{filtered}"').fetchall() == [(1,)]


@needs_highs
def test_kept_result_reads_as_the_write_back_tables(items):
    full = items.execute(SOLVE, [LP, False, 1]).fetchall()
    items.execute("BEGIN")
    summary = items.execute(SOLVE.replace("?, ?, ?)", "?, ?, ?, keep => true)"), [LP, False, 1]).fetchall()
    # The statement returns the summary rows; the variables' and constraints' rows stay with the connection.
    # (Every row but the solve's own time, which differs from run to run.)
    untimed = lambda rows: [row if row[0] != "solve_time" else row[:3] + row[4:] for row in rows]  # noqa: E731
    assert untimed(summary) == untimed(row for row in full if row[0] not in ("variable", "constraint"))
    solved = lambda part, name: items.execute("SELECT * FROM lumo_solved(?, ?)", [part, name]).fetchall()  # noqa: E731
    variables = [row for row in full if row[0] == "variable"]
    assert solved("solution", "Variable_1") == [(row[8], row[2], row[3]) for row in variables]
    assert solved("variable", "Variable_1") == [(row[2], row[6], row[7], "OPTIMAL") for row in variables]
    (shadow,) = [row for row in full if row[0] == "constraint"]
    assert solved("constraint", "Constraint_1") == [("", None, shadow[3])]
    assert solved("count", None) == [(2, 1)]
    # Only the columns a query reads are written, in the order it reads them.
    assert items.execute("SELECT termination_status, id FROM lumo_solved('variable', 'Variable_1')").fetchall() == [
        ("OPTIMAL", row[2]) for row in variables]
    assert items.execute("SELECT count(*) FROM lumo_solved('constraint', 'Constraint_1') WHERE key IS NULL").fetchall() \
        == [(0,)]
    items.execute("COMMIT")
    # Kept until the transaction ends; a statement on its own is a transaction of its own.
    for statement in ("SELECT * FROM lumo_solved('count', NULL)",
                      "SELECT count(*) FROM lumo_solve_prescriptive('" + LP + "', false, 1, keep => true), "
                      "lumo_solved('count', NULL)"):
        with pytest.raises(Exception, match="lumo_solved: this transaction kept no solve"):
            items.execute(statement).fetchall()


@needs_highs
@pytest.mark.parametrize("part, name, message", [
    ("rows", "Variable_1", "unknown part 'rows'"),
    ("solution", None, "needs the name of a decision variable"),
    ("constraint", None, "needs the name of a constraint"),
    ("solution", "Constraint_1", "the kept solve has no decision variable Constraint_1"),
    ("constraint", "Variable_1", "the kept solve has no constraint Variable_1"),
])
def test_kept_result_refuses_bad_parts(items, part, name, message):
    items.execute("BEGIN")
    items.execute(SOLVE.replace("?, ?, ?)", "?, ?, ?, keep => true)"), [LP, False, 1]).fetchall()
    with pytest.raises(Exception, match="lumo: lumo_solved: .*" + message):
        items.execute("SELECT * FROM lumo_solved(?, ?)", [part, name]).fetchall()
    items.execute("ROLLBACK")


@pytest.mark.parametrize("ast, message", [
    ("", "lumo: "),
    ("[9,,,]", "problem root"),
    ("[18,,,[19,,,][20,,,]]", "malformed"),
    (LP.replace("cont", "real"), "unknown variable type"),
    (LP.replace("[6,sum,,[1,qty,item]]", "[6,sum,,[2,%2A,,[1,qty,item][1,qty,item]]]"), "nonlinear"),
    (LP.replace("%3E%3D", "%2B"), "unsupported constraint form"),
    (LP.replace("%3E%3D", "implies"), "an implication takes an equality"),
    (LP.replace("[0,item,Item]]]", "[0,item,Nowhere]]]"), "lumo: "),
    ("[18,,,[19,,,[6,V,cont,[5,,0]]][20,,,][21,,,][12,,,]]", "malformed variable node"),
    (LP.replace("[1,qty,item]][5,,5]", "[1,qty,elsewhere]][5,,5]"), "lumo: "),
    (LP.replace("[6,minimize,,", "[6,sideways,,"), "unknown objective sense"),
    (LP.replace("[6,Variable_1,cont,", "[6,Variable_1,cont,[5,,0]"), "malformed"),
    ("[18,,,[19,,,][20,,,[6,C,,[6,sos1,,[5,,1]][12,,,]]][21,,,][12,,,]]", "special ordered set"),
    ("[18,,," + "[2,%2B,," * 300 + "]", "lumo: "),
])
def test_bad_problems_are_refused(items, ast, message):
    with pytest.raises(Exception, match=message):
        items.execute(SOLVE, [ast, False, 1]).fetchall()


@pytest.mark.parametrize("sql, params, message", [
    ("SELECT * FROM lumo_solve_prescriptive(?, ?, ?)", [None, False, 1], "must not be NULL"),
    ("SELECT * FROM lumo_solve_prescriptive(?, ?, ?)", [LP, False, 0], "solution_limit"),
    ("SELECT * FROM lumo_solve_prescriptive(?, ?, ?, time_limit_sec => ?)", [LP, False, 1, -1.0], "time_limit_sec"),
    ("SELECT * FROM lumo_solve_prescriptive(?, ?)", [LP, False], "lumo_solve_prescriptive"),
])
def test_bad_arguments_are_refused(items, sql, params, message):
    with pytest.raises(Exception, match=message):
        items.execute(sql, params).fetchall()


def test_missing_library_names_the_package(tmp_path):
    # A fresh process, in which nothing has opened HiGHS yet, pointed at a file that is gone by the time it is opened.
    library = tmp_path / "libhighs.so.1"
    library.write_bytes(b"")
    script = (
        "import os, sys; sys.path.insert(0, 'tests')\n"
        "from lumo_support import connect_with_lumo\n"
        "con = connect_with_lumo()\n"
        f"con.execute(\"SET lumo_highs_library = '{library}'\")\n"
        f"os.remove('{library}')\n"
        "try:\n"
        "    con.execute(\"SELECT * FROM lumo_solve_prescriptive('[18,,,[19,,,][20,,,][21,,,][12,,,]]', false, 1)\")"
        ".fetchall()\n"
        "except Exception as e:\n"
        "    print(e)\n"
    )
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", script], cwd=root, capture_output=True, text=True, timeout=60,
                         env=dict(os.environ))
    assert "lumo: the solver needs HiGHS" in out.stdout and "highspy" in out.stdout, out.stdout + out.stderr


@needs_highs
def test_empty_problem_solves(items):
    rows = items.execute(SOLVE, ["[18,,,[19,,,][20,,,][21,,,][12,,,]]", False, 1]).fetchall()
    assert rows[0][0] == "status" and rows[0][5] == "OPTIMAL"
