"""Set-operation queries: the union, union-all, intersection or difference of several member queries."""
import threading

from .expression import BaseExpression
from .query_postprocess import (
    _drop_internal_columns, empty_frame, exact_frame, json_records, records_of, restore_temporal_columns,
)

# Serialises the alias counter of construction, so two threads building set-operation queries on one model
# cannot draw the same alias.
_COUNTER_LOCK = threading.Lock()

_SELECT_MESSAGE = (
    "UnionQuery.select(...) (calling .select() directly on a union()/concat()/intersect()/except_() result) is "
    "not supported -- it's silently ignored by the compiler, not applied. Index into the union instead and select "
    "that: where(...).select(u[0].alias('col'), ...) or model.select(u[0].alias('col'), ...), which already works "
    "for subsetting, reordering, and computing over the combined result."
)


def _connection_lock(model):
    from .query import _connection_lock as lock

    return lock(model)


class UnionQuery:
    """The rows of several queries combined by one SQL set operation (UNION, UNION ALL, INTERSECT, EXCEPT)."""

    _child_fields = ("queries",)
    _is_query = True

    @property
    def model(self):
        """The model of the first member."""
        return self.queries[0].model

    def __init__(self, queries, set_op="UNION"):
        self.queries = list(queries)
        self.set_op = set_op
        self.projections = []
        model = self.queries[0].model
        with _COUNTER_LOCK:
            model.ref_counter = getattr(model, "ref_counter", 0) + 1
            number = model.ref_counter
        self.alias = str(set_op).lower() + "_" + str(number)

    def __getitem__(self, idx):
        return UnionColumnReference(self, idx)

    def select(self, *projections):
        raise ValueError(_SELECT_MESSAGE)

    def pivot(self, index_idx, columns_idx, values_idx, column_values, agg_func="sum"):
        """A grouped query over the combined rows with one conditional aggregate per pivot value."""
        from .query import Query

        return Query(self.model).pivot(
            index=self[index_idx],
            columns=self[columns_idx],
            values=self[values_idx],
            column_values=column_values,
            agg_func=agg_func,
        )

    def to_df(self, params=None):
        """Run the set operation and return its rows as a pandas DataFrame."""
        with _connection_lock(self.model):
            return self._to_df_locked(params)

    def _to_df_locked(self, params=None):
        from .compiler.main import compile_query
        from .query_postprocess import _needs_python_postprocess, post_process_results

        model = self.model
        model._check_before_read()
        sql = compile_query(self)
        if params is not None:
            from .compiler.ast_serializer import moment_parameters

            params = moment_parameters(self, params)
        if params is not None or not _needs_python_postprocess(self):
            args = () if params is None else (params,)
            frame = exact_frame(lambda text, fetch: fetch(model.con.execute(text, *args)), sql)[0]
            return _drop_internal_columns(frame)
        import pandas as pd

        records = post_process_results(self, json_records(model.exec_sql(sql, raise_on_error=True)))
        if not records:
            frame = empty_frame(model, sql)
            return frame if frame is not None else pd.DataFrame()
        return restore_temporal_columns(model, sql, pd.DataFrame(records), records)

    def to_dict(self, params=None):
        """The rows as a list of dicts, with pandas' nullable column types."""
        return records_of(self.to_df(params))

    def to_sql(self):
        """The SQL text that `to_df` runs."""
        from .compiler.main import compile_query

        with _connection_lock(self.model):
            return compile_query(self)

    def to_concept(self):
        """The CTE-backed concept standing for this set operation's rows (declared once, no table)."""
        from .compiler.catalog_sync import register_cte_concept
        from .compiler.query_prepasses import _stable_cte_alias
        from .concept import Concept
        from .expression import AliasedExpression, DistinctExpression
        from .property import Property

        model = self.model
        columns = []
        for p in self.queries[0].projections:
            # A distinct projection holds the columns themselves.
            columns += list(p.exprs) if isinstance(p, DistinctExpression) else [p]
        names = [p.alias_name if isinstance(p, AliasedExpression) else "col_" + str(i) for i, p in enumerate(columns)]
        own = vars(self).get("_to_concept_alias")
        if own is not None and model._concepts.get(own) is not None:
            return model._concepts[own]
        existing = model._concepts.get(self.alias)
        if existing is not None and _names_match(existing, names):
            _attach_rows(existing, self)
            return existing
        stable = _stable_cte_alias(model, self, namespace="to_concept")
        if stable is not None and stable != self.alias:
            entry = model._concepts.get(stable)
            if entry is None:
                self.alias = stable
            elif vars(entry).get("_is_cte_backed", False) and sorted(entry.properties) == sorted(names):
                self.alias = stable
                _attach_rows(entry, self)
                return entry
        was_dirty = model.changes.schema
        alias = self.alias
        if model._concepts.get(alias) is not None:
            # The alias already names the concept that a filter over this set operation extracted, with its
            # columns named by position: the caller's concept takes a name of its own and keeps the column names.
            base, n = alias + "_concept", 1
            alias = base
            while model._concepts.get(alias) is not None:
                n += 1
                alias = base + "_" + str(n)
        self._to_concept_alias = alias
        concept = Concept(model, alias, table_name=alias, sync=False)
        concept._is_cte_backed = True
        _attach_rows(concept, self)
        properties = {}
        # A generated alias may hold a blank ("union all_7"), which a declaration placeholder cannot carry.
        declared = alias.replace(" ", "_")
        for name in names:
            prop = Property(model, "{Concept:" + declared + "} has " + name, column_name=name, short_name=name,
                            sync=False)
            concept.properties[name] = prop
            properties[name] = prop
        registered = register_cte_concept(model, concept, properties)
        # A refused registration leaves the model dirty, so the next compilation registers the concept again.
        if registered is not False:
            model.changes.schema_back_to(was_dirty)
        return concept


def _names_match(concept, names):
    return vars(concept).get("_is_cte_backed", False) and sorted(concept.properties) == sorted(names)


def _attach_rows(concept, union_query):
    """Let a query that reads the concept find its rows: the set operation travels with it as a CTE."""
    if vars(concept).get("_is_cte_backed", False) and "_cte_source" not in vars(concept):
        concept._cte_source = union_query


def concept_rows_sql(concept):
    """The SQL of a set-operation concept's rows under the concept's own column names, or None.

    The set operation names its columns after its first member's projections; the concept may name them
    otherwise ("col_<i>" for an unaliased column), so the rows are renamed by position.
    """
    from .loader_helpers import quote_identifier

    source = vars(concept).get("_cte_source")
    if source is None:
        return None
    names = [getattr(prop, "column_name", None) or name for name, prop in concept.properties.items()]
    return ("SELECT * FROM (" + source.to_sql() + ") AS " + quote_identifier(concept._concept_name) + "("
            + ", ".join(quote_identifier(n) for n in names) + ")")


class UnionColumnReference(BaseExpression):
    """Column `idx` of a set-operation query, used as an expression."""

    _child_fields = ("union_query",)

    def __init__(self, union_query, idx):
        self.union_query = union_query
        self.idx = idx

    def __hash__(self):
        return hash((id(self.union_query), self.idx))

    def _dedup_key(self):
        return (UnionColumnReference, id(self.union_query), self.idx)

    def __str__(self):
        return "UnionCol(" + str(self.union_query.alias) + ", " + str(self.idx) + ")"

    __repr__ = __str__
