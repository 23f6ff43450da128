"""`Query`: the builder that `where(...)` and `select(...)` return, and the read pipeline that runs it.

On the default road DuckDB runs `SELECT * FROM "lumo_query_<ast>"` and lumo compiles the AST while it resolves the
table name; the statement is kept in the model's plan cache. Queries with parameters, and models that do not use the
extension's compiler, go through `compile_query` instead.
"""
from __future__ import annotations

import threading
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import duckdb

if TYPE_CHECKING:
    import pandas as pd

from .compiler.alias_canon import structural_plan_cache_key
from .compiler.datalog_compiler import DatalogRule, evaluate_datalog_rules
from .compiler.plan_cache import compile_generation as _compile_generation, stable_aliases as _stable_aliases
from .column_cache import _catalog_count
from .expression import BaseExpression, walk
from .relationship import NegatedExpression
from .query_postprocess import (
    exact_frame, json_records, post_process_frame, post_process_results, records_of, restore_temporal_columns,
    empty_frame, wide_integer_columns, _drop_internal_columns, _to_case_arm, _CaseChain, _needs_python_postprocess,
)
from .dsl_validation import reject_multiple_top_filters, reject_none, reject_sort_key_or_distinct
from .query_pipeline import rewrite as _pipeline_rewrite, run_prepasses
from .query_topk_distinct_limit_split import raise_if_unrewritten_topk_distinct_limit
from .interrupts import reraise_interrupt

_active_model_local = threading.local()


def _connection_lock(model):
    """The re-entrant statement lock of the model's connection, or a no-op context when it has none."""
    from .compiler.catalog_sync import _connection_lock as connection_lock

    return connection_lock(model)


class QueryColumnReference(BaseExpression):
    """Column `idx` of a query's projections, used as an expression."""

    _child_fields = ("query",)

    def __init__(self, query, idx):
        self.query = query
        self.idx = idx

    def __hash__(self):
        return hash((id(self.query), self.idx))

    def __repr__(self):
        return "QueryCol(" + str(self.query.alias) + ", " + str(self.idx) + ")"

    __str__ = __repr__


def _asserted_key_compile_count(model):
    from .compiler.main import _asserted_key_compile_count as count

    return count(model)


def _query_flags(query):
    return (
        getattr(query, "is_contradiction", False),
        getattr(query, "_graph_ctes", {}),
        getattr(query, "is_unsolvable", False),
    )


def _plan_cache_entry(query, cache_key, sql, rested_on_asserted_key=False):
    """Record the default road's statement under the query's key; nothing is kept for an asserted-key plan."""
    is_contradiction, graph_ctes, is_unsolvable = _query_flags(query)
    # Only the default road records its statement here, after the checks and rewrites before it declined.
    values = {"sql": sql, "is_contradiction": is_contradiction, "_graph_ctes": graph_ctes,
              "is_unsolvable": is_unsolvable, "default_road": True}
    cache = query.model._plan_cache
    if rested_on_asserted_key:
        cache.pop(cache_key, None)
        return values
    # setdefault keeps an entry that compile_query made, with its "compiled_sql".
    entry = cache.setdefault(cache_key, {})
    entry.update(values)
    cache[cache_key] = entry
    return entry


def _default_road_entry(model, structural_key):
    """The default road's plan-cache entry under the structural key while the schema is clean, else None."""
    from .compiler.catalog_sync import _is_clean

    if structural_key is None or not _is_clean(model):
        return None
    cache = model.__dict__.get("_plan_cache")
    entry = cache.get(structural_key) if cache is not None else None
    return entry if entry is not None and entry.get("default_road") is True else None


_LUMO_QUERY_PREFIX = 'SELECT * FROM "lumo_query_'
# What the compile of the statement just run left on this connection: its contradiction flag, the asserted-key
# counter and, when it compiled the AST given, its SQL; in one statement.
_AFTER_COMPILE_SQL = ("SELECT lumo_last_compile_was_contradiction(), lumo_asserted_key_compile_count(), "
                      "lumo_last_compiled_sql(?)")


def _ast_of(sql):
    """The AST text of the default road's statement, or '' when it is not of that form."""
    if sql.startswith(_LUMO_QUERY_PREFIX) and sql.endswith('"'):
        ast = sql[len(_LUMO_QUERY_PREFIX):-1]
        if '"' not in ast:
            return ast
    return ""


def _keep_compiled_sql(model, entry, frame, generation, compiled):
    """Keep the SQL lumo compiled the statement to beside the compile generation, so that later reads at the same
    generation run it directly and DuckDB skips the replacement scan.

    The text comes with the flags read after the compile that made it, never from a statement of its own; a read
    at a newer generation takes the replacement scan, whose compile lumo keeps in its own cache. The text is kept
    only when the answer's column names are distinct, so that it names its columns as the replacement scan's
    subquery does, and only when nothing could have changed the compile since the generation was read.
    """
    names = [str(c).lower() for c in frame.columns]
    if len(set(names)) != len(names):
        return
    if not isinstance(compiled, str) or not compiled or _compile_generation(model.con) != generation:
        return
    # Only a text the proxy reads as a plain read that cannot change the compile: anything else (an extension
    # call, a statement the proxy cannot classify) keeps the replacement scan's road.
    from .proxy_statements import compile_neutral, plain_write_target

    if compile_neutral(compiled) and plain_write_target(compiled) is None:
        entry["direct_sql"] = (generation, compiled)


def get_active_model():
    """The calling thread's active model."""
    model = getattr(_active_model_local, "model", None)
    if model is None:
        raise ValueError("No active Model defined. Initialize a Model first.")
    return model


def set_active_model(model):
    """Make `model` the calling thread's active model."""
    _active_model_local.model = model


_NESTED_SET_OPERATION_MESSAGE = (
    "where(...) with a set operation (union()/intersect()/except_()) as a filter, where one of that set "
    "operation's OWN members is itself another set operation (e.g. where(union(qA, except_(qB, qC)))), is not "
    "supported yet -- flatten the nested set operation into its own top-level query first."
)
# A count or sum with its own .where() filters or .per() keys would be applied to no branch on the recombination
# road, silently counting every row, so only plain ones are taken.
_RECOMBINATION_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter combined with an aggregate projection is only supported "
    "for a single count()/sum() over a raw primitive column -- per-branch aggregates of any other shape cannot be "
    "soundly recombined across a set operation. Select raw primitive columns instead, or aggregate after "
    "materializing each branch separately."
)


def _build_union_filter_recombination(query):
    """The set operation over one copy of the query per member of its first set-operation filter, or None.

    In each copy the set-operation filter gives way to that member's own filters; the caller's query is untouched.
    """
    from .compiler.ast_clone import clone_query
    from .union_query import UnionQuery

    index = next((i for i, f in enumerate(query.filters) if type(f) is UnionQuery), None)
    if index is None:
        return None
    set_filter = query.filters[index]
    branches = []
    for member in set_filter.queries:
        member_filters = member.__dict__.get("filters") if hasattr(member, "__dict__") else None
        if member_filters is None:
            raise NotImplementedError(_NESTED_SET_OPERATION_MESSAGE)
        branch = clone_query(query)
        del branch.filters[index]
        branch.filters.extend(member_filters)
        branches.append(branch)
    return UnionQuery(branches, set_op=set_filter.set_op)


def check_param(node):
    """True when a `Parameter` (known by its class name) occurs anywhere in the node, embedded queries included."""
    return any(type(item).__name__ == "Parameter" for item in walk(node, into_queries=True))


# The builders that `pivot` may name: looking any package attribute up by a text would let that text choose which
# function runs (`define` writes facts).
_PIVOT_AGGREGATES = frozenset({
    "count", "sum", "min", "max", "avg", "product", "stddev_samp", "string_join", "median", "mode", "entropy",
    "stddev_pop", "var_pop", "var_samp", "approx_count_distinct",
})


class Query:
    """A question over a model: filters that must all hold and the projections to return."""

    _child_fields = ("filters", "projections", "grouping")
    _is_query = True

    def __init__(self, model, filters=None):
        self.model = model
        if filters:
            reject_none(filters, "where")
            reject_sort_key_or_distinct(filters)
            reject_multiple_top_filters(filters)
        self.filters = list(filters) if filters else []
        self.projections = []
        model.ref_counter = getattr(model, "ref_counter", 0) + 1
        self.alias = "query_" + str(model.ref_counter)

    # --- builder ---------------------------------------------------------------------------------------------------

    def where(self, *filters: Any) -> Query:
        """Add filter conditions; every one of them must hold."""
        reject_none(filters, "where")
        reject_sort_key_or_distinct(filters)
        self.filters.extend(filters)
        reject_multiple_top_filters(self.filters)
        return self

    def select(self, *projections: Any) -> Query:
        """Add result columns, in order."""
        reject_none(projections, "select")
        self.projections.extend(projections)
        return self

    def cross_join(self):
        """Allow concepts that nothing relates to stand side by side (a Cartesian product)."""
        self._allow_cross_join = True
        return self

    def rollup(self, *dims):
        """Group by ROLLUP over the given dimensions."""
        self.grouping = list(dims)
        self._is_rollup = True
        return self

    def pivot(self, index, columns, values, column_values, agg_func="sum"):
        """Select the index columns and, per pivot value, the aggregate of `values` where `columns` equals it."""
        import dovra_duckdb

        index_list = list(index) if isinstance(index, (list, tuple)) else [index]
        func = getattr(dovra_duckdb, agg_func, None) if agg_func in _PIVOT_AGGREGATES else None
        if func is None:
            raise ValueError("Unknown aggregate function " + str(agg_func))
        if isinstance(column_values, dict):
            items = list(column_values.items())
        else:
            items = [(value, str(value)) for value in column_values]
        projections = list(index_list)
        for value, column_name in items:
            condition = columns == value
            projections.append(func(values).where(condition).alias(column_name))
        return self.select(*projections)

    def __getitem__(self, idx):
        raise ValueError(
            "query results can't be indexed positionally (query[0]) -- give the column a name with .alias(...) "
            "where you select it and reference it by that name, or combine queries with union()/concat() first "
            "(whose own [i] indexing does work)."
        )

    def __or__(self, other):
        return _CaseChain([_to_case_arm(self), _to_case_arm(other)])

    def __ror__(self, other):
        return _CaseChain([_to_case_arm(other), _to_case_arm(self)])

    def define(self, *consequences):
        """Derive the consequences wherever the filters hold (a rule); without filters, write them once."""
        if not self.filters:
            return self._run_raw_define(*consequences)
        from .model_rules import pending_computed_members, refuse_rule_onto_view

        rule = DatalogRule(consequences, self)
        # A define without a condition computes its member at the next statement, as if it had run already.
        pending = pending_computed_members(self.model)
        for prop in rule.head_properties:
            if getattr(prop, "definition", None) is not None or any(prop is member for member in pending):
                raise ValueError(_computed_member_message(prop))
        refuse_rule_onto_view(self.model, rule)
        self.model.datalog_rules.append(rule)
        with self.model.rule_only_change():
            self.model.changes.rules_dirty("a rule was defined")
        return self.model

    def _run_raw_define(self, *consequences):
        from .query_define import run_raw_define

        return run_raw_define(self, *consequences)

    def require(self, *conditions, name=None):
        """Register one requirement per condition, checked under this query's filters."""
        wrappers = []
        for i, condition in enumerate(conditions):
            if name is not None:
                req_name = name + "_" + str(i) if len(conditions) > 1 else name
            else:
                # A per-model number, not the query's address: the query of m.where(...).require(...) is temporary,
                # and a reused address would silently replace an earlier requirement of the same name.
                counter = getattr(self.model, "_query_requirement_counter", 0) + 1
                self.model._query_requirement_counter = counter
                req_name = "requirement_" + str(counter) + "_" + str(i)
            violation = Query(self.model, self.filters)
            violation.where(NegatedExpression(condition))
            violation._original_condition = condition
            wrappers.append(self.model.require(req_name, violation))
        return wrappers[0] if len(wrappers) == 1 else wrappers

    def recommend_views(self):
        """The advice report on views and rules for this query."""
        from .recommendation_engine import recommend

        return recommend(self)

    # --- runners ---------------------------------------------------------------------------------------------------

    def to_df(self, params: Mapping[str, Any] | None = None) -> pd.DataFrame:
        """Run the query and return its answer as a pandas DataFrame."""
        from .compiler.catalog_sync import _catalog_lock

        with _connection_lock(self.model):
            with _catalog_lock(self.model):
                return self._to_df_locked(params)

    def to_sql(self) -> str:
        """The SQL text of the query, without running it."""
        with _connection_lock(self.model):
            return self._to_sql_locked()

    def _to_sql_locked(self):
        from .compiler.main import compile_query

        rewritten = _pipeline_rewrite("sql", self)
        if rewritten is not None:
            return rewritten
        sql = compile_query(self, for_sql_text=True)
        if _window_form_hint(self) is not None:
            _refuse_ungrouped_columns(self, sql)
        return sql

    def to_dict(self, params: Mapping[str, Any] | None = None) -> list[dict[str, Any]]:
        """The answer as a list of records, one dictionary per row."""
        return records_of(self.to_df(params))

    def inspect(self) -> Query:
        """Print the answer as a table and return the query."""
        print(self.to_df().to_string(index=False))
        return self

    def _raise_if_unrewritten_topk_distinct_limit(self):
        raise_if_unrewritten_topk_distinct_limit(self)

    def _to_df_locked(self, params=None):
        if params is not None:
            from .compiler.ast_serializer import moment_parameters

            return self._to_df_params(moment_parameters(self, params))
        return self._to_df_default()

    def _to_df_params(self, params):
        from .compiler.main import compile_query

        answer = _pipeline_rewrite("params", self, params)
        if answer is not None:
            return answer
        return self._run_with_params(compile_query(self), params)

    def _run_with_params(self, sql, params):
        """The answer of `sql` run with the parameters, without the internal columns."""
        try:
            df = exact_frame(lambda text, fetch: fetch(self.model.con.execute(text, params)), sql)[0]
        except Exception as error:
            reraise_interrupt()
            raise _augment_group_by_error(self, error) from None
        return _drop_internal_columns(df)

    def _to_df_union_filter_recombination(self, uq, params):
        """Run the fanned-out set operation: a single count or sum is recombined in SQL, plain columns as rows."""
        import pandas as pd

        from .aggregate_expression import AggregateExpression
        from .expression import AliasedExpression
        from .loader_helpers import quote_identifier
        from .types import PrimitiveReference

        flat = None
        func = None
        if len(self.projections) == 1 and type(self.projections[0]) is AggregateExpression:
            agg = self.projections[0]
            func = (agg.func or "").lower()
            over = list(agg.__dict__.get("_over") or [])
            arg = agg.__dict__.get("arg")
            flat = over + ([arg] if arg is not None else [])
            plain = not agg.__dict__.get("_per") and not agg.__dict__.get("_filters")
            if (func not in ("count", "sum") or not flat or not plain
                    or any(type(a) is not PrimitiveReference for a in flat)):
                flat = None
        if flat is None:
            if any(_contains_aggregate(p) for p in self.projections):
                raise NotImplementedError(_RECOMBINATION_MESSAGE)
            return uq.to_df(params)

        # Each column is named by its variable explicitly: unification replaces a bound variable by the column it
        # is bound to, whose own name the wrapper below would not find.
        named = [AliasedExpression(a, a.var_name) for a in flat]
        for branch in uq.queries:
            branch.projections = named
        inner = uq.to_sql()
        names = [quote_identifier(a.var_name) for a in flat]
        if func == "count":
            sql = "SELECT count(*) AS count_val FROM (" + inner + ") AS sub"
            columns = ["count_val"]
        else:
            keys, value = names[:-1], names[-1]
            items = keys + ["sum(" + value + ") AS " + value]
            sql = "SELECT " + ", ".join(items) + " FROM (" + inner + ") AS sub"
            if keys:
                sql += " GROUP BY " + ", ".join(keys)
            columns = [a.var_name for a in flat]
        if params is not None:
            return exact_frame(lambda text, fetch: fetch(self.model.con.execute(text, params)), sql)[0]
        records = json_records(self.model.exec_sql(sql, raise_on_error=True))
        if not records:
            return pd.DataFrame(columns=columns)
        return restore_temporal_columns(self.model, sql, pd.DataFrame(records, columns=list(records[0].keys())),
                                        records)

    def _to_df_default(self):
        # The checks and rewrites below read the query's structure and the model's schema only: a plan-cache entry
        # made by the default road under the same structural key, while the schema stays clean, says they all
        # declined for this shape, so a repeated query goes straight to the rules, the checks and its statement.
        structural_key = structural_plan_cache_key(self)
        if _default_road_entry(self.model, structural_key) is None:
            self._default_road_checks()
            rewritten = self._default_road_rewrite()
            if rewritten is not None:
                return rewritten()
        # Rules first, so that a failing rule is reported as such (or only warned about); the requirement checks
        # then settle whatever else is pending and test the derived data.
        evaluated = self._evaluate_rules(lambda: self._default_road_ast(structural_key))
        model = self.model
        restricted = model._datalog_restricted is True
        model._datalog_restricted = False
        previous = getattr(model, "_deferring_evaluation", False)
        if restricted:
            # The rules were evaluated for the entities this query names only, and the rest stays to derive:
            # read what they derived now, before any statement settles the rules in full.
            model._deferring_evaluation = True
        try:
            self._check_requirements(evaluated)

            if not getattr(model, "use_cpp_compiler", True):
                from .compiler.main import compile_query

                # The statement orders its rows, ranks them and cuts each partition itself, over the rows before any
                # window comparison thins them: its shown text is read as it stands, as the default road reads it.
                sql = compile_query(self, for_sql_text=True)
                try:
                    answer = model.exec_sql(sql, raise_on_error=True)
                except Exception as error:
                    reraise_interrupt()
                    raise _augment_group_by_error(self, error) from None
                return self._json_finish(answer, sql)
            return self._run_default_road(structural_key)
        finally:
            if restricted:
                model._deferring_evaluation = previous

    def _default_road_checks(self):
        if check_param(self):
            raise ValueError("Query has parameters, but no 'params' dict was passed to to_df().")

    def _default_road_rewrite(self):
        """A callable giving the answer of a road other than the default one, or None when every rewrite declines."""
        return _pipeline_rewrite("default", self)

    def _check_requirements(self, evaluated):
        model = self.model
        if evaluated is not False:
            model._check_before_read()
            return
        # The user chose to read over underived data: check it without settling the failing rules again.
        previous = getattr(model, "_deferring_evaluation", False)
        model._deferring_evaluation = True
        try:
            model._check_before_read()
        finally:
            model._deferring_evaluation = previous

    def _default_road_ast(self, structural_key):
        """The AST text of the default road's statement for this query: the plan cache's, else serialised as the
        road serialises it (names and all, aliases aside)."""
        entry = _default_road_entry(self.model, structural_key)
        if entry is not None and "sql" in entry:
            return _ast_of(entry["sql"]) or None
        from .compiler.ast_clone import clone_query
        from .compiler.ast_serializer_query import serialize_query

        cloned = clone_query(self)
        run_prepasses("default", cloned)
        with _stable_aliases(cloned):
            return serialize_query(cloned)

    def _evaluate_rules(self, read=None):
        """Evaluate the rules this query may read; False when a failure was only warned about. ``read`` gives the
        AST text of the statement the query runs next, for an evaluation of the rules that statement reaches."""
        try:
            evaluate_datalog_rules(self.model, self, read=read)
        except duckdb.InterruptException:
            raise  # the caller stopped the evaluation: not a failure of the rules
        except Exception as e:
            reraise_interrupt()
            if getattr(self.model, "rule_evaluation_on_error", "raise") == "warn":
                print(f"WARNING: datalog rule evaluation failed: {e}")
                return False
            raise RuntimeError(
                f"datalog rule evaluation failed: {e}\n"
                "The relations these rules derive were not brought up to date: they keep the rows of their last "
                "successful evaluation (none before the first), so any result below this is computed over data the "
                'rules have not derived. Fix the rule, or set model.rule_evaluation_on_error = "warn" to proceed '
                'anyway.'
            ) from e

    def _run_default_road(self, structural_key=None):
        from .compiler.catalog_sync import _is_clean
        from .compiler.main import _ensure_plan_cache

        model = self.model
        # A structural key exists only for a query that holds no traversal, whose names would need canonicalizing.
        cache_key = structural_key if structural_key is not None else structural_plan_cache_key(self)
        if cache_key is None:
            from .compiler.main import _plan_cache_key
            from .compiler.traversal_canon import canonicalize_traversal_vars

            canonicalize_traversal_vars(self)
            cache_key = _plan_cache_key(self)
        cache = _ensure_plan_cache(model)
        schema_clean = _is_clean(model)
        if not schema_clean:
            cache.clear()
        entry = cache.get(cache_key) if schema_clean else None
        cache_hit = entry is not None and "sql" in entry
        if cache_hit:
            sql = entry["sql"]
            for name in ("is_contradiction", "_graph_ctes", "is_unsolvable"):
                if name in entry:
                    setattr(self, name, entry[name])
        else:
            from .compiler.ast_clone import clone_query
            from .compiler.ast_serializer_query import serialize_query
            from .compiler.catalog_sync import sync_catalog_to_cpp
            from .loader_helpers import quote_identifier

            asserted_before = _asserted_key_compile_count(model)
            cloned = clone_query(self)
            run_prepasses("default", cloned)
            sync_catalog_to_cpp(model)
            # The AST text is percent-encoded, so it holds no double quote; quoting the identifier anyway keeps any
            # text that slipped through from ever ending the identifier.
            with _stable_aliases(cloned):
                sql = "SELECT * FROM " + quote_identifier("lumo_query_" + serialize_query(cloned))

        generation = _compile_generation(model.con)
        run_sql = sql
        if cache_hit and generation is not None:
            direct = entry.get("direct_sql")
            if direct is not None and direct[0] == generation:
                run_sql = direct[1]  # lumo's own text for this statement, nothing since could change it
        read_frame = getattr(model.con, "read_frame", None)
        if read_frame is None:
            def read_frame(text, fetch):
                return fetch(model.con.execute(text))
        try:
            # Which columns are 128-bit integers or wide decimals follows from the types of the columns the statement
            # reads, kept with its entry while lumo's catalog change count stands where it stood (a column's type
            # altered moves it); else DuckDB binds the statement for its columns, which costs far less than running
            # it twice.
            count = _catalog_count(model)
            kept = entry.get("wide_integers") if cache_hit else None
            wide = kept[1] if kept is not None and count is not None and kept[0] == count else None
            # Whether the 128-bit integers and wide decimals of the last answer all fitted floats, so that this run
            # may read the statement as it is (it runs again exactly when a value no longer fits).
            plain = bool(wide is not None and entry.get("plain_decimals"))
            if wide is None:
                wide = wide_integer_columns(model.con.execute(
                    "SELECT * FROM (" + run_sql + ") AS __columns LIMIT 0").description)
            df, wide, plain = exact_frame(read_frame, run_sql, wide, plain)
        except Exception as error:
            reraise_interrupt()
            raise _augment_group_by_error(self, error) from None
        if not cache_hit:
            entry = self._finish_miss(cache_key, sql, asserted_before, df, generation)
        entry["wide_integers"] = (count, wide)
        entry["plain_decimals"] = plain
        if _needs_python_postprocess(self):
            # Ranks and top-k are finished on DuckDB's own frame, so every column keeps its type.
            return post_process_frame(self, df)
        return _drop_internal_columns(df)

    def _finish_miss(self, cache_key, sql, asserted_before, frame, generation):
        model = self.model
        row = model.con.execute(_AFTER_COMPILE_SQL, [_ast_of(sql)]).fetchone()
        if row is not None and row[0] is True:
            self.is_contradiction = True
        try:
            asserted_after = int(row[1]) if row is not None and row[1] is not None else None
        except (TypeError, ValueError):
            asserted_after = None
        rested = asserted_before is None or asserted_after is None or asserted_before != asserted_after
        entry = _plan_cache_entry(self, cache_key, sql, rested)
        if not rested and generation is not None:
            _keep_compiled_sql(model, entry, frame, generation, row[2])
        return entry

    def _json_finish(self, json_text, sql=None):
        import pandas as pd

        from .compiler.utils import get_projection_columns

        records = post_process_results(self, json_records(json_text))
        if not records:
            frame = empty_frame(self.model, sql)
            return frame if frame is not None else pd.DataFrame(columns=get_projection_columns(self))
        return restore_temporal_columns(self.model, sql, pd.DataFrame(records), records)


def _contains_aggregate(node):
    """True when an aggregate- or window-shaped node occurs anywhere under `node` (the compile driver's walk)."""
    from .compiler.main import _contains_aggregate_or_window

    return _contains_aggregate_or_window(node)


# --- GROUP BY error hint -------------------------------------------------------------------------------------------

_WINDOWABLE = ("count", "sum", "min", "max", "avg")


class _OrderedVarSetLike(list):
    """A list that ignores repeats -- aggregate trees are walked more than once."""

    def add(self, item):
        if not any(x is item for x in self):
            self.append(item)


def _collect_aggregates(node, found):
    """Add to `found` the aggregates in `node`, twelve levels deep at most."""
    from .compiler.ast_serializer import _is_kind

    for item in walk(node, max_depth=12):
        if _is_kind(item, "AggregateExpression"):
            found.add(item)


def _window_form_hint(query):
    from .compiler.ast_serializer import _is_kind

    # A grouped aggregate compared in a filter groups the query as one shown beside plain columns does.
    for part in list(getattr(query, "projections", None) or []) + list(getattr(query, "filters", None) or []):
        found = _OrderedVarSetLike()
        _collect_aggregates(part, found)
        for agg in found:
            if _is_kind(agg, "AggregateExpression") and agg._per:
                func = (agg.func or "").lower()
                if func in _WINDOWABLE:
                    return func + "_over"
    return None


def _augment_group_by_error(query, exc):
    """DuckDB's GROUP BY error with the window form that keeps every row; any other error as `query_errors` says
    it."""
    message = str(exc)
    if "must appear in the GROUP BY clause" not in message:
        from .query_errors import explain_query_error

        return explain_query_error(query, exc)
    over = _window_form_hint(query)
    if over is None:
        return exc
    return type(exc)(
        message + "\n\n"
        "Both of those suggestions come from SQL, and neither is what this query means. A plain aggregate with "
        ".per(...) groups the result, so ungrouped columns selected beside it have nowhere to go. To keep every "
        "row AND show its group's value, use the window form instead:"
        "\n    " + over + "(...).per(...)   instead of   " + over[:-5] + "(...).per(...)"
    )


def _refuse_ungrouped_columns(query, sql):
    """Refuses, as a read of the query does, the text of a query whose plain columns stand beside an aggregate that
    groups the result: DuckDB would refuse that text when it is run. Binding the text runs nothing."""
    con = query.model.con
    raw = con.__dict__.get("_con", con)
    # Each parameter bound to NULL: a statement run without a value for a parameter fails when it runs, and that
    # failure would abort the caller's open transaction (an error of binding leaves it standing).
    names = {item.name for item in walk(query, into_queries=True) if type(item).__name__ == "Parameter"}
    try:
        if names:
            raw.execute("DESCRIBE " + sql, dict.fromkeys(names))
        else:
            raw.execute("DESCRIBE " + sql)
    except Exception as error:
        reraise_interrupt()
        if "must appear in the GROUP BY clause" in str(error):
            raise _augment_group_by_error(query, error) from None


def _computed_member_message(prop):
    """Why a member cannot be both computed from its own concept's members by a define and derived by a rule."""
    name = getattr(prop, "name", None) or "the member"
    return ("the member '" + name + "' is computed for every entity by a model.define(" + name + "(...)) "
            "without a condition, so a rule cannot give it values as well (the two would both set the entities they "
            "both reach). Derive all of its values with rules (.where(...).define(...)) or compute it "
            "with one expression (e.g. a case over the conditions) instead.")
