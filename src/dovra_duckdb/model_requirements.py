"""Requirements of a model (violation SQL, registration, the checks before reads) and the settling of its rules."""
import json

import duckdb

from .compiler.utils import DisjointSets, extract_variables
from .concept import Concept
from .concept_helpers import ConceptReference
from .expression import (
    AliasedExpression, Expression, NegatedExpression, PresenceExpression, PropertyReference, PropertyReferenceCall,
    declares_direct_supertype,
)
from .loader_helpers import quote_identifier
from .write_epochs import calls_extension, epochs_of
from .interrupts import reraise_interrupt

_MAX_ROUNDS = 10
_AGGREGATE_OPS = ("sum", "count", "avg", "min", "max")


class RuleResult:
    """One rule's outcome when rules are settled in a diagnostic mode ("collect" or "skip")."""

    __slots__ = ("rule", "description", "ok", "error")

    def __init__(self, rule, description, ok, error=None):
        self.rule = rule
        self.description = description
        self.ok = ok
        self.error = error

    def __repr__(self):
        status = "ok" if self.ok else "FAILED: " + type(self.error).__name__ + ": " + str(self.error)
        return "RuleResult(" + repr(self.description) + ", " + status + ")"


# -- settling rules --------------------------------------------------------------------------------------------


def flush_and_evaluate(model, on_error="raise"):
    """Alternate Datalog evaluation and the flush of body-less rules until neither has work left (10 rounds at most)."""
    from .model_rules import (
        ComputedMemberConflict, ComputedMemberReadOnly, restore_loads_rolled_back, settle_computed_members,
    )

    restore_loads_rolled_back(model)
    no_rules = not getattr(model, "datalog_rules", None) and not getattr(model, "_pending_rules", None)
    try:
        settle_computed_members(model)
    except (ComputedMemberConflict, ComputedMemberReadOnly):
        if no_rules:
            raise
        # The rules settle all the same; the members are tried again after them, where the refusal comes back.
    if on_error == "raise" and no_rules:
        return None  # no rule to evaluate or flush: this runs before most statements, so it asks nothing more
    from .compiler.datalog_compiler import (
        confirm_rules_inputs, evaluate_datalog_rules, evaluate_datalog_rules_incremental,
    )

    if getattr(model, "_deferring_evaluation", False):
        return None if on_error == "raise" else []
    confirm_rules_inputs(model)
    if on_error == "raise":
        for _ in range(_MAX_ROUNDS):
            was_dirty = getattr(model, "datalog_dirty", False)
            had_pending = bool(getattr(model, "_pending_rules", None))
            if not was_dirty and not had_pending:
                break
            if was_dirty:
                try:
                    evaluate_datalog_rules(model)
                except duckdb.InterruptException:
                    raise
                except Exception as exc:
                    reraise_interrupt()
                    raise ValueError(str(exc)) from exc
                if not had_pending and getattr(model, "datalog_dirty", False):
                    break  # evaluation declined (no rules, or it is switched off): another round would do the same
            if had_pending:
                model.flush_pending_rules()
                if getattr(model, "datalog_rules", None):
                    model.changes.rules_dirty("pending rules were flushed")
        settle_computed_members(model)  # after what the rules wrote (a computed member may read it)
        return None

    results_by_id = {}
    attempted_with_nothing_pending = False

    def record(results):
        for result in results or ():
            results_by_id[id(result.rule)] = result

    for _ in range(_MAX_ROUNDS):
        was_dirty = getattr(model, "datalog_dirty", False)
        had_pending = bool(getattr(model, "_pending_rules", None))
        if not was_dirty and not had_pending:
            break
        if was_dirty:
            if not had_pending and attempted_with_nothing_pending:
                break
            record(evaluate_datalog_rules_incremental(model, on_error))
            attempted_with_nothing_pending = not had_pending
        if had_pending:
            record(model.flush_pending_rules(on_error))
            if getattr(model, "datalog_rules", None):
                model.changes.rules_dirty("pending rules were flushed")
            attempted_with_nothing_pending = False
    settle_computed_members(model)
    return list(results_by_id.values())


# -- violation SQL ---------------------------------------------------------------------------------------------


def rewrite_implies(expr):
    """The expression with every ``a implies b`` as ``(not a) | b``; a query's filters are rewritten in place.

    A part without an implication is returned as it is (the same object), so that a query's filters keep their
    identity, which the record of a passed check is keyed by.
    """
    from .query import Query

    if expr is None:
        return None
    if isinstance(expr, Query):
        rewritten = [rewrite_implies(f) for f in expr.filters]
        if any(new is not old for new, old in zip(rewritten, expr.filters)):
            expr.filters = rewritten
        return expr
    if isinstance(expr, Expression):
        left = rewrite_implies(expr.left)
        right = rewrite_implies(expr.right)
        if expr.op == "implies":
            return Expression(NegatedExpression(left), "|", right)
        if left is expr.left and right is expr.right:
            return expr
        return Expression(left, expr.op, right)
    if hasattr(expr, "expr"):
        inner = rewrite_implies(expr.expr)
        return expr if inner is expr.expr else type(expr)(inner)
    return expr


def has_aggregate(expr):
    from .aggregate_expression import AggregateExpression

    if isinstance(expr, AggregateExpression):
        return True
    if hasattr(expr, "expr") and has_aggregate(expr.expr):
        return True
    if not isinstance(expr, Expression):
        return False
    if expr.op in _AGGREGATE_OPS:
        return True
    if hasattr(expr, "left") and has_aggregate(expr.left):
        return True
    if hasattr(expr, "right") and has_aggregate(expr.right):
        return True
    if hasattr(expr, "args") and any(has_aggregate(a) for a in expr.args):
        return True
    return False


def _concepts_of(variables, skip_ids=()):
    """The concepts among ``variables`` (a reference stands for its concept), each once, compared by identity."""
    concepts, seen = [], set()
    for var in variables:
        if isinstance(var, ConceptReference):
            var = var.concept
        if not isinstance(var, Concept) or id(var) in seen or id(var) in skip_ids:
            continue
        seen.add(id(var))
        concepts.append(var)
    return concepts


def _wrapped(subquery_sql):
    return "SELECT 1 FROM (" + subquery_sql + ") sub WHERE sub.violation"


def build_violation_sql(model, condition, existing_violation_query=None):
    """(SQL that returns a row exactly when ``condition`` is violated, the violation query kept with it)."""
    from .query import Query

    condition = rewrite_implies(condition)
    if isinstance(condition, (PropertyReference, PropertyReferenceCall)) or \
            type(condition).__name__ in ("PropertyReference", "PropertyReferenceCall"):
        condition = PresenceExpression(condition)

    if hasattr(condition, "to_sql"):
        agg_filters = [f for f in condition.filters if has_aggregate(f)]
        if not agg_filters:
            return condition.to_sql(), condition
        non_agg_filters = [f for f in condition.filters if not has_aggregate(f)]
        violation_expr = agg_filters[0]
        for f in agg_filters[1:]:
            violation_expr = Expression(violation_expr, "|", f)
        ref_vars = set()
        for f in condition.filters:
            _outer_variables(f, ref_vars)
        sub = Query(model, _concepts_of(ref_vars) + non_agg_filters)
        sub.select(AliasedExpression(_empty_sums_are_zero(violation_expr), "violation"))
        return _wrapped(sub.to_sql()), condition

    if has_aggregate(condition):
        ref_vars = set()
        _outer_variables(condition, ref_vars)
        connected_ids = {id(v.concept) for v in ref_vars
                         if isinstance(v, ConceptReference) and getattr(v, "relationship_path", None) is not None
                         and isinstance(v.concept, Concept)}
        query_concepts = _concepts_of(ref_vars, connected_ids)
        connecting_filters = []
        existing_filters = list(getattr(existing_violation_query, "filters", None) or [])
        if existing_violation_query is not None and len(query_concepts) >= 2:
            connecting_filters = _connecting_filters(query_concepts, existing_filters)
        sub = Query(model, list(query_concepts) + connecting_filters)
        sub.select(AliasedExpression(NegatedExpression(_empty_sums_are_zero(condition)), "violation"))
        return _wrapped(sub.to_sql()), Query(model, [])

    ref_vars = set()
    extract_variables(condition, ref_vars)
    violation_query = Query(model, _concepts_of(ref_vars)).where(NegatedExpression(condition))
    return violation_query.to_sql(), violation_query


def _empty_sums_are_zero(expr):
    """``expr`` with each sum read as 0 where it sums nothing: a group without members (an element that no set
    covers) holds a requirement on its sum as the solver holds the same constraint, not as an unknown."""
    from .aggregate_expression import AggregateExpression
    from .expression import FunctionCallExpression

    if isinstance(expr, AggregateExpression):
        if (expr.func or "").lower() == "sum":
            return FunctionCallExpression("coalesce", [expr, 0])
        return expr
    if type(expr) is Expression:
        left, right = _empty_sums_are_zero(expr.left), _empty_sums_are_zero(expr.right)
        if left is expr.left and right is expr.right:
            return expr
        return Expression(left, expr.op, right)
    if isinstance(expr, (AliasedExpression, NegatedExpression, PresenceExpression)):
        inner = _empty_sums_are_zero(expr.expr)
        if inner is expr.expr:
            return expr
        if isinstance(expr, AliasedExpression):
            return AliasedExpression(inner, expr.alias_name)
        if isinstance(expr, NegatedExpression):
            return NegatedExpression(inner, strict_sql=getattr(expr, "strict_sql", False))
        return type(expr)(inner)
    if isinstance(expr, FunctionCallExpression):
        args = [_empty_sums_are_zero(a) if not isinstance(a, list) else a for a in expr.args]
        if all(a is b for a, b in zip(args, expr.args)):
            return expr
        return FunctionCallExpression(expr.func_name, args)
    return expr


def _outer_variables(expr, out):
    """Add to ``out`` the variables that ``expr`` reads outside the aggregates with a ``.where`` of their own.

    Such an aggregate ranges over its own variables, joined by its own conditions; only its ``.per`` keys are read
    by the requirement itself. An aggregate without conditions of its own pools the requirement's rows, so its
    variables are the requirement's.
    """
    from .aggregate_expression import AggregateExpression
    from .expression import FunctionCallExpression

    if isinstance(expr, AggregateExpression):
        own = getattr(expr, "_filters", None) or ()
        for child in ([] if own else [expr.arg]) + list(getattr(expr, "_per", None) or ()):
            _outer_variables(child, out)
        return
    if isinstance(expr, Expression):
        _outer_variables(expr.left, out)
        _outer_variables(expr.right, out)
    elif isinstance(expr, (AliasedExpression, NegatedExpression, PresenceExpression)):
        _outer_variables(expr.expr, out)
    elif isinstance(expr, FunctionCallExpression):
        for arg in expr.args:
            for item in (arg if isinstance(arg, list) else [arg]):
                _outer_variables(item, out)
    elif expr is not None:
        extract_variables(expr, out)


def _connecting_filters(query_concepts, filters):
    """The filters, when they join every bare concept into one group; otherwise ValueError."""
    bare_ids = {id(c) for c in query_concepts}
    sets = DisjointSets(bare_ids)

    for f in filters:
        f_vars = set()
        extract_variables(f, f_vars)
        ids = [id(c) for c in _concepts_of(f_vars) if id(c) in bare_ids]
        for other in ids[1:]:
            sets.union(ids[0], other)
    if len({sets.find(i) for i in bare_ids}) > 1:
        names = ", ".join(c._concept_name for c in query_concepts)
        raise ValueError(
            "Requirement condition references multiple concepts (" + names + ") purely as bare aggregate/.per() "
            "targets, with no relationship_path traversal and no connecting .where(...) join ever attached between "
            "them. Compiling this as-is would silently join these concepts with an unscoped CROSS JOIN instead of a "
            "real per-group aggregate check, making this requirement pass or fail incorrectly with no error. Add a "
            ".where(<join condition>) call connecting these concepts before this requirement is checked, e.g. "
            "model.require(sum(X.amount).per(Y) <= 100).where(X.some_fk == Y).")
    return list(filters)


# -- requirements ----------------------------------------------------------------------------------------------


def require(model, arg1, arg2=None, name=None):
    """Register a requirement; returns its `RequirementWrapper`."""
    from .model_helpers import RequirementWrapper

    if isinstance(arg1, str):
        req_name, condition = arg1, arg2
    else:
        condition = arg1
        req_name = name if name else arg2
    if req_name is None:
        counter = getattr(model, "_requirement_counter", 0) + 1
        model._requirement_counter = counter
        req_name = "requirement_" + str(id(model)) + "_" + str(counter)
    sql_violation, violation_query = build_violation_sql(model, condition)
    try:
        model.con.execute("SELECT lumo_register_constraint(?, ?)", [req_name, sql_violation]).fetchall()
    except Exception:
        reraise_interrupt()
        pass
    record = (req_name, condition, violation_query)
    model._requirements.append(record)
    model.constraints[req_name] = sql_violation
    return RequirementWrapper(model, record)


def build_identity_constraint_gql(model, concept):
    """The query that lists the identity values carried by more than one row of ``concept``'s table."""
    table = quote_identifier(concept.table_name)
    keys = list(concept.get_identity_scheme() or {}) or ["id"]
    key_list = ", ".join(quote_identifier(k) for k in keys)
    clauses = []
    if concept.get_identity_includes_type():
        for sub in model.concepts:
            if declares_direct_supertype(sub, concept):
                clauses.append("NOT (c1:" + sub._concept_name + ")")
                clauses.append("NOT (c2:" + sub._concept_name + ")")
    text = "SELECT " + key_list + " FROM " + table + " c1"
    if clauses:
        text += " WHERE " + " AND ".join(clauses)
    return text + " GROUP BY " + key_list + " HAVING COUNT(*) > 1"


def check_requirements(model, force=False):
    """Settle the rules, then fail at the first duplicated identity or violated requirement (ValueError).

    A check that passed is not run again until a table it reads may have been written (see `write_epochs`); a
    concept whose table carries a PRIMARY KEY, or a UNIQUE constraint over NOT NULL columns, on exactly its identity
    is not checked, since DuckDB upholds that itself. ``force`` runs every check whatever was seen.
    """
    if getattr(model, "_bypass_requirements", False):
        model.flush_and_evaluate()
        return
    model.flush_and_evaluate()
    epochs = epochs_of(model.con)
    writes = _WriteCount(model)
    passes = model.__dict__.setdefault("_passed_checks", {})
    if force:
        passes.clear()
    views = getattr(model, "views", None) or {}
    constraints = _ConstraintsRead(model, [c.table_name for c in model.concepts
                                           if getattr(c, "_synced", True) is not False
                                           and c._concept_name not in views])
    for concept in model.concepts:
        if getattr(concept, "_synced", True) is False:
            continue
        if concept._concept_name in views:
            continue  # a view concept has no table of its own: its rows are its query's
        scheme = concept.identity_key_names()
        if not scheme:
            continue
        table = concept.table_name
        tables = {table.lower()}
        record_key = ("identity", concept._concept_name, table, tuple(scheme))
        if record_key in passes and _key_upheld_as_kept(model, table, list(scheme)):
            continue  # DuckDB upholds the key whatever was written since: no write count is asked for
        if not _must_run(model, epochs, passes, record_key, writes, tables):
            continue
        epoch = epochs.now() if epochs is not None else None
        written = writes.value()  # before the check reads: a write after it counts against the pass
        if _key_is_upheld(model, epochs, writes, table, list(scheme), constraints):
            passes[record_key] = (epoch, tables, written, None)
            continue
        # The table's marks, taken before the check reads its rows (the key's question reads the catalog only), and
        # only for a check that runs: a key DuckDB upholds keeps no marks.
        marks = _marks(model, tables)
        key_list = ", ".join(quote_identifier(k) for k in scheme)
        query = ("SELECT " + key_list + " FROM " + quote_identifier(table) + " GROUP BY " + key_list
                 + " HAVING COUNT(*) > 1;")
        if json.loads(_run_check(model, query)):
            raise ValueError("Identity uniqueness violation for concept '" + concept._concept_name + "'")
        passes[record_key] = (epoch, tables, written, marks)
    requirements = list(model.requirements)
    shape = _model_shape(model) if requirements else None
    for name, condition, violation_query in requirements:
        constraints = model.constraints
        record_key = ("requirement", name, id(condition), id(violation_query), shape,
                      tuple(map(id, getattr(violation_query, "filters", None) or ())),
                      None if condition is not None else constraints.get(name))
        if not _must_run(model, epochs, passes, record_key, writes):
            continue
        epoch = epochs.now() if epochs is not None else None
        written = writes.value()
        marks = None
        # The entry is set aside while the violation query compiles, without marking the schema changed: putting
        # it back asks for a re-synchronisation only when one ran without it meanwhile.
        entries = getattr(constraints, "data", constraints)
        synced_epoch = getattr(model, "_catalog_synced_epoch", None)
        saved = entries.pop(name, None) if name in entries else None
        had_entry = saved is not None
        try:
            if condition is not None:
                sql = build_violation_sql(model, condition, violation_query)[0]
            else:
                sql = saved
            answer = _run_check(model, sql)
        finally:
            if had_entry:
                entries[name] = saved
                if getattr(model, "_catalog_synced_epoch", None) != synced_epoch:
                    model.changes.schema_dirty("a requirement's check was synced in a changed form")
        if json.loads(answer):
            raise ValueError("Requirement '" + name + "' violated")
        if epochs is not None:
            read = _tables_read(model, sql)
            passes[record_key] = (epoch, read, written, _marks(model, read) if marks is None else marks)


def _run_check(model, sql):
    """Run one check's SQL; the counter lets a caller see which checks ran."""
    model.__dict__["_check_statements"] = model.__dict__.get("_check_statements", 0) + 1
    return model.exec_sql(sql, raise_on_error=True)


class _WriteCount:
    """The write count of one round of checks, asked for once and only when a check has a pass to keep."""

    def __init__(self, model):
        self._model = model
        self._asked = False
        self._value = None

    def value(self):
        if not self._asked:
            self._asked = True
            self._value = _write_count(self._model)
        return self._value


# The write count and whether the connection holds temporary tables or views (registered frames among them), whose
# writes no commit counts: while one exists the count cannot vouch that nothing was written.
_WRITE_COUNT_PROBE = ("SELECT lumo_write_count(), EXISTS (SELECT 1 FROM duckdb_tables() WHERE temporary) "
                      "OR EXISTS (SELECT 1 FROM duckdb_views() WHERE temporary AND NOT internal)")


def _write_count(model):
    """DuckDB's count of commits that wrote, on any connection of the database (the raw one, cursors and relations
    included), as the extension keeps it; None when it cannot vouch for the reader (an open transaction that has
    written, a temporary table or view on the connection) or is not loaded.

    A check's pass is kept only while this count stands: the statements the proxy sees tell which tables changed,
    the count tells that nothing changed on a road the proxy does not see.
    """
    proxy = model.con
    raw = getattr(proxy, "__dict__", {}).get("_con")
    if raw is None:
        return None
    # lumo's change count moves whenever a commit changed something or the model's connection ran a statement that
    # may write, so while it stands the write count asked for last still holds, and is read without a statement.
    from .compiler.datalog_compiler import change_count, library_count

    changes = change_count(model)
    kept = model.__dict__.get("_write_count_kept")
    if changes is not None and kept is not None and kept[0] == changes:
        return kept[1]
    # No temporary table or view is made or dropped while lumo's catalog change count stands: the connection's
    # temporary objects are listed again only once it moved since they were last found to be none.
    catalog = library_count(model, "lumo_catalog_change_count")
    listed = catalog is not None and model.__dict__.get("_no_temporary_objects_at") == catalog
    try:
        keep = getattr(proxy, "_keep_open_results", None)
        if keep is not None:
            keep()  # the call must not replace a result the caller has yet to read
        count, temporary = raw.execute("SELECT lumo_write_count(), false" if listed else _WRITE_COUNT_PROBE).fetchone()
    except Exception:
        reraise_interrupt()
        return None
    if temporary:
        return None  # a temporary table's or a registered frame's writes move no commit count
    if catalog is not None:
        model.__dict__["_no_temporary_objects_at"] = catalog
    if changes is not None:
        model.__dict__["_write_count_kept"] = (changes, count)
    return count


def _marks(model, tables):
    """The extension's marks (row count and hash sums) of ``tables`` as the model's connection sees them, in one
    statement; None when the tables are not known or cannot be marked."""
    if not tables:
        return None
    raw = getattr(model.con, "__dict__", {}).get("_con")
    if raw is None:
        return None
    names = sorted(tables)
    try:
        keep = getattr(model.con, "_keep_open_results", None)
        if keep is not None:
            keep()
        return raw.execute("SELECT " + ", ".join(
            "(SELECT lumo_table_mark(0, rowid, *COLUMNS(*)) FROM " + quote_identifier(name) + ")"
            for name in names)).fetchone()
    except Exception:
        reraise_interrupt()
        return None


def _must_run(model, epochs, passes, record_key, writes, tables=None):
    """Whether a check must run: it never passed, something was written since on a road the statements do not show,
    or a table it read may have been written since it passed."""
    if epochs is None:
        return True
    record = passes.get(record_key)
    if record is None:
        return True
    epoch, read, written, marks = record
    read = read if tables is None else tables
    if epochs.changed_since(read, epoch):
        return True
    if written is not None and written == writes.value():
        return False
    # Something was written on a road the statements do not show (or the reader's own transaction has written):
    # the pass holds while the tables it read hold the same rows.
    if marks is None or _marks(model, read) != marks:
        return True
    passes[record_key] = (epoch, read, writes.value(), marks)
    return False


def _model_shape(model):
    """What a requirement's compiled SQL depends on besides its own condition."""
    return (len(model.concepts), len(getattr(model, "views", None) or ()), len(getattr(model, "datalog_rules", None)
                                                                           or ()))


class _ConstraintsRead:
    """The key constraints of the concepts' tables, read for all of them in one statement when the first is asked
    for: (constraint type, its columns, how many tables bear the name) per table name as given."""

    def __init__(self, model, tables):
        self.model, self.tables, self.rows = model, list(dict.fromkeys(tables)), None

    def of(self, table):
        if self.rows is None or table not in self.rows:
            names = self.tables if table in self.tables else [table]
            # The tables of each name counted in one grouped scan, not once per constraint row.
            rows = self.model.con.execute(
                "WITH u AS (SELECT name, lower(name) AS l FROM unnest(?::VARCHAR[]) AS u(name)), "
                "n AS (SELECT lower(table_name) AS l, count(*) AS tables FROM duckdb_tables() "
                "WHERE lower(table_name) IN (SELECT l FROM u) GROUP BY ALL) "
                "SELECT u.name, c.constraint_type, c.constraint_column_names, n.tables "
                "FROM u JOIN duckdb_constraints() c ON lower(c.table_name) = u.l JOIN n ON n.l = u.l "
                "WHERE c.constraint_type IN ('PRIMARY KEY', 'UNIQUE', 'NOT NULL')", [names]).fetchall()
            self.rows = self.rows or {}
            for name in names:
                self.rows[name] = []
            for name, kind, columns, tables in rows:
                self.rows[name].append((kind, columns, tables))
        return self.rows[table]


def _key_upheld_as_kept(model, table, keys):
    """True when ``_key_is_upheld`` found DuckDB upholding ``keys`` on ``table`` under lumo's catalog change count as
    it stands now, which no write but a change of the catalog moves; asks DuckDB nothing."""
    from .compiler.datalog_compiler import library_count

    record = model.__dict__.get("_upheld_keys", {}).get((table.lower(), tuple(k.lower() for k in keys)))
    catalog = library_count(model, "lumo_catalog_change_count")
    return record is not None and catalog is not None and record[3] == catalog and record[1]


def _key_is_upheld(model, epochs, writes, table, keys, constraints=None):
    """Whether DuckDB upholds uniqueness of exactly ``keys`` on ``table`` (one table of that name, no NULL keys).

    The answer is kept while lumo's count of catalog changes (moved by any statement of any connection of the
    process that may create, alter or drop something, as the column cache relies on) stands where it stood when the
    answer was read; without that count, until the table may have been redefined or anything was written since.
    ``constraints`` (a _ConstraintsRead) reads the tables' constraints together.
    """
    from .compiler.datalog_compiler import library_count

    known = model.__dict__.setdefault("_upheld_keys", {})
    key = (table.lower(), tuple(k.lower() for k in keys))
    record = known.get(key)
    catalog = library_count(model, "lumo_catalog_change_count")
    if record is not None and catalog is not None and record[3] == catalog:
        return record[1]
    if (record is not None and epochs is not None and record[2] is not None and record[2] == writes.value()
            and not epochs.redefined_since(key[0], record[0])):
        return record[1]
    epoch = epochs.now() if epochs is not None else None
    try:
        rows = (constraints or _ConstraintsRead(model, [table])).of(table)
    except Exception:
        reraise_interrupt()
        return False
    wanted = set(key[1])
    not_null = {c.lower() for kind, columns, _ in rows if kind == "NOT NULL" for c in columns}
    upheld = any(
        tables == 1 and kind != "NOT NULL" and {c.lower() for c in columns} == wanted
        and (kind == "PRIMARY KEY" or wanted <= not_null)
        for kind, columns, tables in rows)
    known[key] = (epoch, upheld, writes.value(), catalog)
    return upheld


def _tables_read(model, sql):
    """The lower-case names of the tables ``sql`` reads (through views too); None when they are not known."""
    if calls_extension(sql):
        return None  # a graph walk or algorithm reads the tables of its catalog, which the text does not name
    try:
        names = sorted({name.lower() for name in model.con.get_table_names(sql)})
        if not names:
            return None
        found = model.con.execute(
            "SELECT lower(table_name), count(*) FROM duckdb_tables() WHERE list_contains(?, lower(table_name)) "
            "GROUP BY ALL", [names]).fetchall()
    except Exception:
        reraise_interrupt()
        return None
    # A name that is no table of its own (a registered frame, a table function) or that names several: read all.
    if sorted(name for name, count in found if count == 1) != names:
        return None
    return set(names)
