"""The solve of an optimisation problem: validation, the problem AST, the solver call and the write-back."""
import contextlib

import numpy  # noqa: F401  (the solver rows are read as numpy arrays)
import pandas  # noqa: F401

from ...aggregate_expression import AggregateExpression
from ...compiler.ast_kinds import NodeKind, const, node as ast_node
from ...compiler.ast_serializer import escape, serialize_node
from ...compiler.utils import bind_definition, get_alias, get_pk_column
from ...concept import Concept
from ...concept_helpers import ConceptReference
from ...expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from ...loader_helpers import quote_identifier, sql_string_literal
from ...relationship import Relationship
from .prescriptive_result import ProblemSolveInfo, SolvedValues
from ...interrupts import reraise_interrupt

_COMPARISONS = ("<=", ">=", "=", "==", "!=", "<", ">")


def _solve_sql(timed):
    """The solve, keeping its result on the connection until the transaction ends: the statement returns the run's
    summary rows, and each table of the write-back is made from the part of the result it holds (lumo_solved)."""
    return ("SELECT element_type, name, key, value, in_conflict, status, reduced_cost, basis_status, sol_index FROM "
            "lumo_solve_prescriptive(?, ?, ?" + (", time_limit_sec => ?" if timed else "") + ", keep => true)")


# --- concept-reference collection ------------------------------------------------------------------------------

def _concept_type_name(node):
    target = node.concept if isinstance(node, ConceptReference) else node
    return target._concept_name if isinstance(target, Concept) else None


def _check_alias_collision(alias, node, refs):
    existing = refs.get(alias)
    if existing is None or existing is node:
        return None
    existing_type = _concept_type_name(existing)
    new_type = _concept_type_name(node)
    if existing_type is None or new_type is None or existing_type == new_type:
        return None
    raise ValueError(
        'prescriptive solver: alias "' + str(alias) + '" is ambiguous in this problem -- it refers to both a "'
        + str(existing_type) + '" concept and a "' + str(new_type) + '" concept (for example, one may be an explicit '
        '.ref("' + str(alias) + '") alias for a different concept type, while the other is that exact string used '
        "elsewhere as a concept's own name/alias). Rename one of them (e.g. choose a different .ref(...) alias "
        "string) to resolve this collision.")


def _relationship_path(node):
    try:
        return getattr(node, "relationship_path")
    except AttributeError:
        return None


def collect_concept_references(node, refs, visited=None):
    """Record every concept and concept reference under ``node`` in ``refs``, keyed by alias."""
    if visited is None:
        visited = set()
    if node is None or id(node) in visited:
        return None
    visited.add(id(node))

    def walk(x):
        collect_concept_references(x, refs, visited)

    if isinstance(node, ConceptReference):
        _check_alias_collision(node.alias, node, refs)
        refs[node.alias] = node
        walk(_relationship_path(node))
    elif isinstance(node, Concept):
        alias = get_alias(node)
        _check_alias_collision(alias, node, refs)
        refs[alias] = node
        walk(_relationship_path(node))
    elif isinstance(node, Relationship):
        present, concept = _own_attr(node, "concept")
        if present and concept:
            walk(concept)
    elif isinstance(node, PropertyReference):
        walk(node.concept_ref)
        definition = getattr(node.prop_obj, "definition", None)
        if definition is not None:
            walk(bind_definition(definition, node.concept_ref))
    elif isinstance(node, PropertyReferenceCall):
        walk(node.prop_ref)
        walk(node.target)
    elif isinstance(node, RelationshipCall):
        walk(node.rel)
        for arg in node.args:
            walk(arg)
    elif isinstance(node, Expression):
        walk(node.left)
        walk(node.right)
    elif isinstance(node, (AliasedExpression, PresenceExpression, NegatedExpression)):
        walk(node.expr)
    elif isinstance(node, DistinctExpression):
        for e in node.exprs:
            walk(e)
    elif isinstance(node, FunctionCallExpression):
        for a in node.args:
            walk(a)
    elif isinstance(node, AggregateExpression):
        walk(node.arg)
        for p in node._per or []:
            walk(p)
        for f in node._filters or []:
            walk(f)
    return None


# --- the problem AST -------------------------------------------------------------------------------------------

def _filter_list(filters):
    body = "".join(serialize_node(f) for f in filters)
    return ast_node(NodeKind.FILTERS, "", "", body) if body else ""


def _bound(value):
    return const("NULL") if value is None else serialize_node(value)


def _own_attr(node, name):
    try:
        return True, getattr(node, name)
    except AttributeError:
        return False, None
    except Exception:
        reraise_interrupt()
        return False, None


def serialize_prescriptive_problem(problem):
    """The problem AST: variables, constraints, objective and the concept references they mention."""

    def process_lookups(node, target):
        if node is None:
            return
        if type(node).__name__ == "AggregateExpression":
            rewritten = []
            for f in node._filters or []:
                process_lookups(f, rewritten)
                rewritten.append(f)
            node._filters = rewritten
            return
        if isinstance(node, ConceptReference):
            lookups = vars(node).get("lookup_fields")
            if lookups:
                for field, value in lookups.items():
                    prop = node.concept.properties.get(field)
                    target.append(Expression(PropertyReference(node, field, prop), "=", value))
                node.lookup_fields = {}
                return
        for attr in ("left", "right", "expr"):
            present, value = _own_attr(node, attr)
            if present:
                process_lookups(value, target)
        present, value = _own_attr(node, "exprs")
        if present:
            for e in value:
                process_lookups(e, target)
        present, value = _own_attr(node, "arg")
        if present:
            process_lookups(value, target)
        present, value = _own_attr(node, "args")
        if present:
            for e in value:
                if isinstance(e, list):
                    for item in e:
                        process_lookups(item, target)
                else:
                    process_lookups(e, target)
        for attr in ("prop_ref", "target"):
            present, value = _own_attr(node, attr)
            if present:
                process_lookups(value, target)

    for var in problem.variables:
        rewritten = []
        for f in var.where or []:
            process_lookups(f, rewritten)
            rewritten.append(f)
        var.where = rewritten
    for con in problem.constraints:
        rewritten = []
        for f in con.default_filters or []:
            process_lookups(f, rewritten)
            rewritten.append(f)
        con.default_filters = rewritten
        process_lookups(con.constraint_expr, con.default_filters)
    for obj in problem.objectives:
        process_lookups(obj.objective_expr, [])

    refs = {}
    for var in problem.variables:
        collect_concept_references(var.lower, refs)
        collect_concept_references(var.upper, refs)
        collect_concept_references(var.base_concept, refs)
        for f in var.where:
            collect_concept_references(f, refs)
    for con in problem.constraints:
        collect_concept_references(con.constraint_expr, refs)
        for f in con.default_filters:
            collect_concept_references(f, refs)
    for obj in problem.objectives:
        collect_concept_references(obj.objective_expr, refs)

    var_nodes = ""
    for var in problem.variables:
        filters = _filter_list(var.where)
        lower, upper = _bound(var.lower), _bound(var.upper)
        base = escape(var.base_concept._concept_name)
        read = (ast_node(NodeKind.VARIABLE, base, "Concept", comma=False)
                + ast_node(NodeKind.MEMBER, escape(var.prop_ref.name), base, comma=False))
        var_nodes += ast_node(NodeKind.CALL, escape(var._concept_name), escape(var.var_type),
                              lower + upper + read + filters)
    con_nodes = ""
    for con in problem.constraints:
        formula = serialize_node(con.constraint_expr)
        filters = _filter_list(con.default_filters)
        keys = ast_node(NodeKind.GROUPING, "", "", "".join(const(escape(k)) for k in con.keyed_by))
        con_nodes += ast_node(NodeKind.CALL, escape(con._concept_name), "", formula + filters + keys)
    obj_nodes = ""
    for obj in problem.objectives:
        obj_nodes += ast_node(NodeKind.CALL, escape(obj.sense), "", serialize_node(obj.objective_expr))
    ref_nodes = "".join(serialize_node(n) for n in refs.values())
    sections = (ast_node(NodeKind.PROBLEM_VARIABLES, "", "", var_nodes)
                + ast_node(NodeKind.PROBLEM_CONSTRAINTS, "", "", con_nodes)
                + ast_node(NodeKind.PROBLEM_OBJECTIVES, "", "", obj_nodes)
                + ast_node(NodeKind.GROUPING, "", "", ref_nodes))
    return ast_node(NodeKind.PROBLEM, "", "", sections)


# --- validation ------------------------------------------------------------------------------------------------

def _validate_constraints(constraints):
    for con in constraints:
        expr = con.constraint_expr
        if isinstance(expr, AggregateExpression) and expr.func == "ALL_DIFFERENT":
            continue
        if isinstance(expr, FunctionCallExpression) and expr.func_name in ("sos1", "sos2"):
            if len(expr.args) != 1:
                raise ValueError("special_ordered_set_type_1/2() requires exactly one variable argument")
            continue
        if not isinstance(expr, Expression):
            raise TypeError("Constraint must be an expression")
        if expr.op == "implies":
            left, right = expr.left, expr.right
            if not (isinstance(left, Expression) and left.op in ("=", "==")):
                raise ValueError("implies() antecedent must be a binary comparison (e.g. x == 1)")
            if not (isinstance(right, Expression) and right.op in _COMPARISONS):
                raise ValueError("implies() consequent must be a comparison constraint (<=, >=, ==, !=, <, >)")
            continue
        if expr.op not in _COMPARISONS:
            raise TypeError("Constraint must be a comparison expression (<=, >=, ==, !=, <, >)")
    for con in constraints:
        # The solver reports one key text per constraint row, so a constraint table keyed by several columns could
        # only be half filled; refuse it before anything is solved or written.
        if len(con.keyed_by) > 1:
            raise ValueError(
                "Constraint " + repr(con._concept_name) + " is keyed_by " + str(len(con.keyed_by)) + " keys ("
                + ", ".join(map(str, con.keyed_by)) + "); a constraint can be keyed by at most one key.")


def _validate_variables(variables):
    for var in variables:
        base = var.base_concept
        identity = base.get_identity_scheme()
        if identity:
            columns = [getattr(base, key) for key in identity]
        else:
            columns = [base.id]
        query = base.model.select(*columns)
        if var.where:
            query = query.where(*var.where)
        if not base.model.con.execute("SELECT 1 FROM (" + query.to_sql() + ") LIMIT 1").fetchall():
            raise ValueError("Problem has 0 variable instances for variable on " + str(base._concept_name)
                             + ". Make sure your where= filters match active data.")


# --- populate target -------------------------------------------------------------------------------------------

def _resolve_populate_target(var):
    base = var.base_concept
    identity = base.get_identity_scheme()

    def _escaped_part(col):
        return ("replace(replace(CAST(tbl." + quote_identifier(col) + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')")

    if identity and len(identity) > 1:
        join = ("CONCAT_WS('_', " + ", ".join(_escaped_part(k) for k in identity)
                + ") = sol.key_id AND sol.sol_index = 0")
    else:
        join = "tbl." + quote_identifier(get_pk_column(base)) + " = sol.key_id AND sol.sol_index = 0"
    prop = var.prop_ref.prop_obj
    column = getattr(prop, "column_name", None) or var.prop_ref.name
    concepts = [c for c in base.model._concepts.values() if c.properties.get(column) is prop]
    if not any(c is base for c in concepts):
        concepts.append(base)
    return join, column, concepts


# --- the solve -------------------------------------------------------------------------------------------------

def _statement_lock(con):
    lock = getattr(con, "statement_lock", None)
    return lock() if lock is not None else contextlib.nullcontext()


def _temp(name):
    # Qualified, so that a missing temp table never lets DROP or INSERT reach a user table of the same name.
    return "temp." + quote_identifier(name)


def _refuse_inside_transaction(model):
    """Refuse a solve while the caller's connection has a transaction open, before anything runs or is written.

    The solver reads the model's rows on a connection of the extension, which sees committed data only: inside the
    caller's transaction it would optimise over rows that transaction has changed, and write that stale optimum back
    into it."""
    from ...loader import _in_transaction

    if _in_transaction(model):
        raise ValueError(
            "Problem.solve() cannot run inside an open transaction: the solver reads the model's committed rows, "
            "not this transaction's uncommitted writes, so it would optimise over data the transaction has "
            "changed. COMMIT or ROLLBACK first, then solve. Nothing was solved or written; the transaction is "
            "still open.")


def _solve_kwargs(kwargs):
    conflict = kwargs.get("conflict", False)
    limit = kwargs.get("solution_limit", 1)
    if not limit:
        limit = 1
    limit = int(limit)
    if limit < 1:
        raise ValueError("solution_limit must be >= 1, got " + str(limit))
    time_limit = kwargs.get("time_limit_sec", None)
    if time_limit is not None:
        time_limit = float(time_limit)
        if not time_limit > 0:
            raise ValueError("time_limit_sec must be a positive number of seconds, got " + str(time_limit))
    return bool(conflict), limit, time_limit


def compile_prescriptive_problem(problem, **kwargs):
    """Validate, serialise and solve ``problem``; store the report and write the solution back.

    The solve's result stays with the connection for the transaction, and the write-back (solution tables, variable
    tables, populated property columns, constraint tables) reads it there, all in that one transaction: it lands whole
    or not at all, and the report and ``solved_values`` change only once it has."""
    model = problem.model
    _refuse_inside_transaction(model)
    model._check_before_read()
    con = model.con
    _validate_constraints(problem.constraints)
    _validate_variables(problem.variables)
    conflict, limit, time_limit = _solve_kwargs(kwargs)
    ast = serialize_prescriptive_problem(problem)
    # A table that lacks the populated column is found before anything runs, and left out of the write-back.
    targets, target_errors = {}, {}
    for var in problem.variables:
        if var.populate:
            targets[var._concept_name], target_errors[var._concept_name] = _populate_targets(con, var)
    had_values = {var._concept_name for var in problem.variables if var.solved_values}
    outcome = {}
    with _statement_lock(con):
        con.execute("BEGIN TRANSACTION")
        try:
            params = (ast, conflict, limit) if time_limit is None else (ast, conflict, limit, time_limit)
            summary = con.execute(_solve_sql(time_limit is not None), params).fetchall()
        except BaseException:
            _rollback(con)
            raise
        _in_transaction_or_rollback(con, lambda: outcome.update(
            _write_solution(problem, con, summary, targets, conflict, kwargs.get("sensitivity", False))))
    report, solved_values = outcome["report"], outcome["solved_values"]
    # Errors of the tables a write-back or a reset would have reached.
    errors = [error for var in problem.variables if solved_values is not None or var._concept_name in had_values
              for error in target_errors.get(var._concept_name, ())]
    report.write_back_errors = errors
    for target, exc in errors:
        print("PRESCRIPTIVE UPDATE ERROR:" if solved_values is not None else "PRESCRIPTIVE RESET ERROR:",
              target + ":", exc)
    problem._solve_info = report
    for var in problem.variables:
        if solved_values is not None:
            var.solved_values = solved_values.get(var._concept_name, {})
        elif var.solved_values:
            var.solved_values = {}
    _mark_written_relations(model)
    return None


def _rollback(con):
    try:
        con.execute("ROLLBACK")
    except Exception:
        reraise_interrupt()
        pass


def _in_transaction_or_rollback(con, write):
    """Run ``write`` in the transaction open on ``con`` and commit; on failure roll it back and raise."""
    try:
        write()
        con.execute("COMMIT")
    except BaseException as exc:
        _rollback(con)
        if isinstance(exc, Exception) and not isinstance(exc, ValueError):
            raise ValueError("Problem.solve(): writing the solution back failed, so nothing was written (the "
                             "solution tables, property columns and constraint tables keep their earlier "
                             "contents): " + type(exc).__name__ + ": " + str(exc)) from exc
        raise


def _report(con, summary, conflict, sensitivity):
    """The solve report from the run's summary rows; also whether the run solved."""
    status_str = "ERROR"
    obj_val = None
    is_conflict_found = False
    conflict_searched = True
    relative_gap = None
    solve_time_sec = 0.0
    for element_type, _name, _key, value, in_conflict, status, _cost, _basis, _sol in summary:
        # Every summary row carries the run's status.
        status_str = str(status)
        if element_type == "status":
            is_conflict_found = in_conflict == 1
            obj_val = value
        elif element_type == "mip_gap":
            relative_gap = value
        elif element_type == "conflict_not_searched":
            conflict_searched = False
        elif element_type == "solve_time":
            solve_time_sec = value
    # The variables' rows over every solution, and the number of solutions (numbered 0, 1, ...).
    variable_rows, points = con.execute("SELECT variable_rows, solutions FROM lumo_solved('count', NULL)").fetchone()
    if is_conflict_found:
        conflict_status = "CONFLICT_FOUND"
    elif conflict and not conflict_searched:
        conflict_status = "NOT_SEARCHED"
    else:
        conflict_status = "NO_CONFLICT_EXISTS"
    is_solved = status_str in ("OPTIMAL", "SOLUTION_LIMIT") or (status_str == "TIME_LIMIT" and variable_rows > 0)
    report = ProblemSolveInfo(
        termination_status=status_str,
        objective_value=obj_val if is_solved else None,
        error="Solver error or model error" if status_str == "ERROR" else None,
        conflict=is_conflict_found,
        conflict_status=conflict_status,
        num_points=points if variable_rows else None,
        sensitivity=sensitivity,
        relative_gap=relative_gap if is_solved else None,
        solve_time_sec=solve_time_sec,
    )
    return report, is_solved, status_str


def _solved(part, name):
    """The rows of one part of the kept solve result (lumo_solved), for a variable or a constraint `name`."""
    return "lumo_solved('" + part + "', " + sql_string_literal(name) + ")"


def _solved_values(con, variable):
    """Solution 0 of a variable, key to value, read from its solution table as Arrow columns, so that no key becomes
    a Python object until a caller reads the values."""
    rows = con.execute("SELECT key_id AS key, val AS value FROM " + _temp(variable.temp_table_name)
                       + " WHERE sol_index = 0").to_arrow_table()
    return SolvedValues(rows)


def _write_solution(problem, con, summary, targets, conflict, sensitivity):
    report, is_solved, status_str = _report(con, summary, conflict, sensitivity)
    solved_values = {} if is_solved else None
    if is_solved:
        for var in problem.variables:
            # Each table is created from the kept result in one statement (CREATE OR REPLACE TEMP reaches the
            # temporary schema only, never a user table of the same name).
            con.execute("CREATE OR REPLACE TEMP TABLE " + quote_identifier(var.temp_table_name) + " AS SELECT "
                        "sol_index, key_id, val FROM " + _solved("solution", var._concept_name))
            con.execute("CREATE OR REPLACE TEMP TABLE " + quote_identifier(var.table_name) + " AS SELECT id, "
                        "reduced_cost, basis_status, termination_status FROM " + _solved("variable", var._concept_name))
            solved_values[var._concept_name] = _solved_values(con, var)
            for join, column, table in targets.get(var._concept_name, ()):
                _write_back(con, table, column, join, _temp(var.temp_table_name), "sol.val")
    else:
        for var in problem.variables:
            if not var.solved_values:
                continue
            for join, column, table in targets.get(var._concept_name, ()):
                _write_back(con, table, column, join, _temp(var.temp_table_name), "NULL")

    for con_obj in problem.constraints:
        table = quote_identifier(con_obj.table_name)
        con.execute("DELETE FROM " + table)
        key_column = next(iter(con_obj.keyed_by), "id")
        key = "key" if con_obj.keyed_by else "CASE WHEN key = '' THEN '0' ELSE key END"
        if con_obj.keyed_by:
            _refuse_null_keys(con, con_obj, key_column)
        try:
            con.execute("INSERT INTO " + table + " (" + quote_identifier(key_column) + ", in_conflict, shadow_price) "
                        "SELECT " + key + ", in_conflict, shadow_price FROM "
                        + _solved("constraint", con_obj._concept_name))
        except Exception as exc:
            reraise_interrupt()
            raise ValueError("Problem.solve(): constraint " + repr(con_obj._concept_name) + " reports its rows by key "
                             + repr(str(key_column)) + ", but its key texts do not fit that key's column: check "
                             "keyed_by. Nothing was written. " + type(exc).__name__ + ": " + str(exc)) from exc
    return {"report": report, "solved_values": solved_values}


def _refuse_null_keys(con, con_obj, key_column):
    """A group over a property that holds NULL is a group of its own, reported under a NULL key. The constraint's
    table keys its rows by that key (a primary key, which holds no NULL), and a NULL key must never be written as
    another key (such as ''), so the solve is refused, naming the constraint and the key."""
    nulls = con.execute("SELECT count(*) FROM " + _solved("constraint", con_obj._concept_name)
                        + " WHERE key IS NULL").fetchone()[0]
    if nulls:
        raise ValueError("Problem.solve(): constraint " + repr(con_obj._concept_name) + " has a group whose key "
                         + repr(str(key_column)) + " is NULL: the rows it groups hold NULL there, and the "
                         "constraint's table keys its rows by " + repr(str(key_column)) + ", which cannot hold "
                         "NULL. Fill in the data or filter those rows out. Nothing was written.")


def _populate_targets(con, var):
    """The (join, column, table) triples a variable's write-back updates, and the (target, error) pairs of the tables
    that lack the column: those are left out, so that the write-back's transaction never meets a failing UPDATE."""
    join, column, concepts = _resolve_populate_target(var)
    out, errors = [], []
    for concept in concepts:
        try:
            con.execute("SELECT " + quote_identifier(column) + " FROM " + quote_identifier(concept.table_name)
                        + " LIMIT 0").fetchall()
        except Exception as exc:
            reraise_interrupt()
            errors.append((concept.table_name + "." + column, exc))
            continue
        out.append((join, column, concept.table_name))
    return out, errors


def _mark_written_relations(model):
    """The write-back changed property columns that rules may read: mark the rules for evaluation, so that the next
    read derives from the solved values rather than from the values before the solve."""
    model.changes.data_dirty("a solver wrote its solution back")


def _write_back(con, table, column, join, sol_table, value_sql):
    con.execute("\n            UPDATE " + quote_identifier(table) + " tbl SET " + quote_identifier(column) + " = "
                + value_sql + " FROM " + sol_table + " sol WHERE " + join + ";")
