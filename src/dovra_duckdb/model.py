"""The root object of the Dovra semantic layer: a model over one DuckDB connection."""
from __future__ import annotations

import collections
import threading
import os
import warnings
from contextlib import contextmanager as _contextmanager
from typing import TYPE_CHECKING, Any

import duckdb

from . import durable_schema
from . import model_requirements as _model_requirements
from . import model_rules as _model_rules
from . import path as _path
from . import procedural as _procedural
from . import rpq as _rpq
from .model_changes import ModelChanges
from .model_connection import load_lumo_extension
from .model_data import data as _data
from .model_data import range_ as _range_
from .model_data import table as _table
from .model_sql import exec_sql as _exec_sql
from .proxy import ConnectionProxy
from .interrupts import reraise_interrupt

if TYPE_CHECKING:  # the language classes import this module at load time; annotations name them lazily
    from collections.abc import Mapping

    import pandas as pd

    from .concept import Concept as _Concept
    from .query import Query
    from .relationship import Property as _Property
    from .relationship import Relationship as _Relationship
    from .types import Type

# The language classes and the query modules are imported where first used: the package's root imports this module
# before them.


class _DirtySetDict(collections.UserDict):
    """A dict-like that makes the model's schema dirty on any write or delete."""

    def __init__(self, model, *args, **kwargs):
        self._model = model
        super().__init__(*args, **kwargs)

    def __setitem__(self, key, value):
        self.data[key] = value
        self._model.changes.schema_dirty("a declaration was registered")

    def __delitem__(self, key):
        del self.data[key]
        self._model.changes.schema_dirty("a declaration was removed")


class _DirtyAppendList(list):
    """A list that makes the model's schema dirty on append(). See _DirtySetDict."""

    def __init__(self, model, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._model = model

    def append(self, value):
        super().append(value)
        self._model.changes.schema_dirty("an item was appended")


class Model:
    """Central database context for the Dovra semantic layer."""

    # The three change flags live on ``changes``; these properties keep their old names readable and settable.

    @property
    def datalog_dirty(self):
        """True when rules or data changed since the last successful Datalog evaluation."""
        return self.changes.rules

    @datalog_dirty.setter
    def datalog_dirty(self, value):
        if value:
            self.changes.rules_dirty("set on the model")
        else:
            self.changes.rules_clean()

    @property
    def _datalog_data_dirty(self):
        """True when data the rules read may have changed since their last full evaluation."""
        return self.changes.data

    @_datalog_data_dirty.setter
    def _datalog_data_dirty(self, value):
        self.changes.data = bool(value)

    @property
    def _schema_dirty(self):
        """True when a declaration changed since lumo's catalog was last synced."""
        return self.changes.schema

    @_schema_dirty.setter
    def _schema_dirty(self, value):
        if value:
            self.changes.schema_dirty("set on the model")
        else:
            self.changes.schema_synced()

    @_contextmanager
    def rule_only_change(self):
        """Declare that the enclosed change adds rules but touches no data."""
        with self.changes.rule_only_change():
            yield self

    def __init__(self, name: str = "model", db_path: str = ":memory:",
                 connection: duckdb.DuckDBPyConnection | None = None, config: Mapping[str, Any] | None = None,
                 require_extension: bool = True) -> None:
        # Every attribute that other modules keep on the model is declared here, with why it is kept.
        self.changes = ModelChanges()  # what changed since the rules settled and the catalog synced
        self.name = name
        self.ref_counter: int = 0  # numbers generated relation and helper-concept names
        # Settings a user may change.
        self.auto_evaluate_rules: bool = True  # reads settle dirty rules first
        self.rule_evaluation_on_error: str = "raise"  # a failing rule raises, or only warns ("warn")
        self.enable_fivm_bridge: bool = False  # recursive relations of two shapes go to lumo's incremental views
        # Rule evaluation in progress and what it confirmed.
        self._deferring_evaluation: bool = False  # inside deferred_evaluation() or a load: rules do not settle
        self._evaluating_datalog: bool = False  # rules are evaluating: their own writes do not make them dirty
        self._writing_solution: bool = False  # a solver writes its answer back: no rule settles on that write
        self._datalog_restricted: bool = False  # the last evaluation derived only one query's entities
        self._datalog_evaluated_rules: list | None = None  # the rules of the last full evaluation
        self._rules_commit_mark: Any = None  # DuckDB's commit mark when the rules last settled
        self._rules_confirmed_in: Any = None  # the statement-lock hold that last confirmed that mark
        self._rules_confirmed_count: Any = None  # lumo's change count that last confirmed that mark
        self._derived_tables: Any = None  # (rules' shape, tables they derive), for the proxy's read checks
        self._computed_members: dict = {}  # member -> the UPDATE that writes its definition into its column
        self._computed_mark: Any = None  # DuckDB's commit mark when the computed members were last written
        self._computed_count: Any = None  # lumo's change count that last confirmed that mark
        # Requirements and checks.
        self._requirement_counter: int = 0  # numbers unnamed requirements
        self._query_requirement_counter: int = 0  # numbers requirements a query declares
        self._unique_counter: int = 0  # numbers unique constraints of the standard library
        self._passed_checks: dict = {}  # checks that passed, with the write count they passed on
        self._check_statements: int = 0  # how many check statements ran (read by tests of the checks' cost)
        self._write_count_kept: Any = None  # (changes, count): the write count while no change was seen
        self._upheld_keys: dict = {}  # identity keys confirmed unique, per table
        # Catalog sync to lumo.
        self._catalog_synced_epoch: int | None = None  # the sync epoch the catalog last matched
        self._lumo_database_key: str | None = None  # the attached databases lumo's catalog belongs to
        self._pending_catalog_batch: Any = None  # catalog calls queued to go to lumo in one batch
        self._fk_registration_failures: list = []  # foreign keys lumo refused, retried when data arrives
        self._fk_registration_report: dict | None = None  # the outcome of the last register_fks()
        self._loaded_lumo_path: str | None = None  # where the lumo extension was loaded from
        self._loaded_anofox_tabfm_path: str | None = None  # where the table model extension was loaded from
        # Incremental views of recursive relations.
        self.fivm_propagation_failures: list | None = None  # propagation failures, recorded after the first warning
        self._fivm_bridge_registered: Any = None  # relations handed to lumo's incremental views
        self._fivm_bridge_stale: set = set()  # registrations to forget before the next sync
        self._fivm_weighted_node_tables: dict = {}  # weighted view name to its node table
        self._fivm_weighted_edge_ends: dict = {}  # weighted view name to its edge ends
        self._fivm_weighted_bridge_meta: dict = {}  # per weighted view, what rebuilds it
        self._fivm_base_rule_reseed_meta: dict = {}  # per base rule, what reseeds its view
        # Names and helpers generated on the model.
        self._generated_name_counters: dict | None = None  # the database's shared name counters
        self._df_counter: int = 0  # numbers data frames wrapped as relations
        self._range_counter: int = 0  # numbers range tables
        self._ref_view_names: Any = None  # views made for references to wrapped relations
        self._topk_cte_concepts: dict = {}  # helper concepts of top-k splits, per query shape
        self._traversal_var_gen: dict | None = None  # traversal variable names handed out
        self._primitive_bridge_names: Any = None  # names claimed by bridges of primitive-valued members
        self._prescriptive_var_seq: int | None = None  # the last solver variable number (seeded from the database)
        self._prescriptive_constraint_seq: int | None = None  # the last solver constraint number
        self._proc_singleton: Any = None  # the model's default procedural scope
        self._proc_hooks: Any = None  # declaration hooks while procedural scopes are open
        self._bypass_local = threading.local()  # per thread: reads skip the integrity checks (a GNN fit)
        if connection is None and db_path == ":memory:":
            db_path = os.environ.get("LUMO_DB_PATH", db_path)
        raw = self._open_connection(db_path, connection, config)
        from .compiler.datalog_magic import remove_left_behind

        remove_left_behind(raw)
        self.con = ConnectionProxy(raw, self)
        self.use_cpp_compiler = True
        from .compiler.plan_cache import new_plan_cache

        self._plan_cache = new_plan_cache()
        self.extension_loaded = load_lumo_extension(self)
        if require_extension and not self.extension_loaded:
            raise RuntimeError(
                "lumo extension could not be loaded -- this Model cannot compile queries without it (see the "
                "'Error loading lumo: ...' message above for the specific cause). Common causes: the extension "
                "hasn't been built (run `make example` or `make install` in the repository) or the wheel's bundled "
                "binary is missing; or, if you passed your own connection=, it wasn't created with "
                "allow_unsigned_extensions=true (lumo is "
                "unsigned). Pass require_extension=False to construct a degraded Model anyway (e.g. for static "
                "inspection or tests that never evaluate a query); model.extension_loaded reports the actual state "
                "either way."
            )
        self.changes.schema_dirty("a new model")
        self._concepts = _DirtySetDict(self)  # name to concept, in declaration order
        self.views = _DirtySetDict(self)  # views of concepts defined by a select
        self.constraints = _DirtySetDict(self)  # named constraints
        self._requirements: list = []  # (name, requirement) pairs checked before reads
        self._pending_rules: list = []  # body-less rules waiting for their where()
        self.datalog_rules = _DirtyAppendList(self)  # the rules lumo evaluates
        self._extra_catalog_syncs = _DirtyAppendList(self)  # callbacks that add to the catalog sync (solvers)
        from .query import set_active_model

        set_active_model(self)
        from .model_helpers import Enum as _EnumBase

        class BoundEnum(_EnumBase):
            _model = self

        self.Enum = BoundEnum

    @staticmethod
    def _open_connection(db_path, connection, config):
        if connection is not None:
            return connection
        base = {"allow_unsigned_extensions": "true"}
        if config is not None and hasattr(config, "get_connection"):
            try:
                return config.get_connection(None).get_session().con
            except Exception as exc:
                # Say so: the program would otherwise work on a different (often empty) database unawares.
                reraise_interrupt()
                print(
                    "WARNING: could not take the connection from the given config object ("
                    + str(exc) + "); opened a fresh DuckDB connection on " + str(db_path) + " instead"
                )
                return durable_schema.connect(db_path, dict(base))
        cfg = dict(base)
        if config and isinstance(config, dict):
            cfg.update(config)
        return durable_schema.connect(db_path, cfg)

    @property
    def con(self):
        """The model's connection (normally its ``ConnectionProxy``); every statement goes through it."""
        return self.__dict__.get("con")

    @con.setter
    def con(self, value):
        if self.__dict__.get("_pending_catalog_batch") is not None:
            target = self.__dict__.get("con")
            if target is None:
                target = value
            if target is not None:
                from .catalog_batch import drain

                drain(self, target)
        self.__dict__["con"] = value

    @property
    def concepts(self):
        """A new list of the model's concepts, in declaration order."""
        return list(self._concepts.values())

    @property
    def concept_index(self):
        """The concept registry itself (name to ``Concept``)."""
        return self._concepts

    @property
    def requirements(self):
        return self._requirements

    # -- declarations ------------------------------------------------------------------------------------------

    def Table(self, table_name):
        """Wrap an existing database table as a relation usable in queries."""
        return _table(self, table_name)

    def Concept(self, name: str, table_name: str | None = None,
                identify_by: Mapping[str, Type | _Concept] | None = None, extends: list[_Concept] | None = None,
                identity_includes_type: bool = False,
                partition_by: Any = None, partitions: Any = None, sync: bool = True) -> _Concept:
        """Declare a concept, or return the one already declared under ``name``."""
        existing = self._concepts.get(name)
        if existing is not None:
            return existing
        from .concept import Concept

        return Concept(self, name, table_name=table_name, identify_by=identify_by, extends=extends,
                       identity_includes_type=identity_includes_type, partition_by=partition_by,
                       partitions=partitions, sync=sync)

    def Property(self, fstring: str, column_name: str | None = None, mapped_to: Any = None, required: bool = False,
                 inverse: str | None = None, short_name: str | None = None) -> _Property:
        """Declare a functional member from a declaration string."""
        from .property import Property

        return Property(self, fstring, column_name=column_name, mapped_to=mapped_to, required=required,
                        inverse=inverse, short_name=short_name)

    def Relationship(self, fstring: str, mapped_to: Any = None, required: bool = False, inverse: str | None = None,
                     short_name: str | None = None) -> Any:
        """Declare a multi-valued member; a string naming no concept declares a scalar variable."""
        from .property import unreadable_placeholder
        from .relationship import Relationship

        # A placeholder the grammar cannot read would make the relationship name no concept, and so declare a
        # scalar variable in its place: it is refused instead.
        unreadable = unreadable_placeholder(fstring) if isinstance(fstring, str) else None
        if unreadable is not None:
            raise ValueError(
                f"the placeholder {unreadable!r} in the relationship {fstring!r} cannot be read: a concept named in a "
                "relationship holds only ASCII letters, digits, '_', '.', ',' and parentheses, and a role only ASCII "
                "letters, digits and '_'")
        rel = Relationship(self, fstring, mapped_to=mapped_to, required=required, inverse=inverse,
                           short_name=short_name)
        if rel.concepts_and_roles:
            return rel
        return self._declare_scalar_variable(rel)

    _SCALAR_TABLE = "lumo_scalar"
    _SCALAR_CONCEPT = "LumoScalar"

    def _declare_scalar_variable(self, rel):
        """Back an unparented scalar with a column of the hidden one-row table; returns its property reference."""
        from .loader_helpers import quote_identifier, validate_sql_type_name
        from .types import Integer, resolve_sql_type

        from .loader import _transaction

        t = quote_identifier(self._SCALAR_TABLE)
        column = rel.name
        target_type = getattr(rel, "target_type", None)
        sql_type = resolve_sql_type(target_type)
        validate_sql_type_name(sql_type, self._SCALAR_TABLE + "." + column)
        concept = self._concepts.get(self._SCALAR_CONCEPT)
        # The table, its one row and the column come together: a crash leaves none of them or all.
        with _transaction(self):
            if concept is None:
                concept = self.Concept(self._SCALAR_CONCEPT, table_name=self._SCALAR_TABLE,
                                       identify_by={"lumo_scalar_id": Integer})
                # Asked first: a read-only database refuses even an INSERT that would write nothing.
                if not self.con.execute("SELECT EXISTS (SELECT 1 FROM " + t + ")").fetchone()[0]:
                    self.con.execute("INSERT INTO " + t + " (lumo_scalar_id) VALUES (1);")
            present = {row[1] for row in self.con.execute("PRAGMA table_info(" + t + ")").fetchall()}
            if column not in present:
                durable_schema.change_columns(self, self._SCALAR_TABLE, [(column, sql_type, None)])
        prop = self.Property(
            "{Concept:" + self._SCALAR_CONCEPT + "} has {Primitive:" + target_type.name + ":" + column + "}"
        )
        setattr(concept, column, prop)
        return getattr(concept, column)

    def procedure(self, *outputs):
        """Open a procedural scope (a context manager) whose outputs are ``outputs``."""
        return _procedural.ProcedureContext(self, outputs)

    def path(self, *args):
        """A path pattern over ``args``."""
        return _path.PathPattern(self, args)

    def rpq(self, start, pattern, end=None, selector=None, restrictor=None, start_where=None):
        """A regular path query; the selector defaults to ANY_SHORTEST and the restrictor to WALK."""
        if selector is None:
            selector = _rpq.Selector.ANY_SHORTEST
        if restrictor is None:
            restrictor = _rpq.Restrictor.WALK
        return _rpq.RpqQuery(self, start, pattern, end=end, selector=selector, restrictor=restrictor,
                            start_where=start_where)

    def data(self, df: pd.DataFrame) -> Any:
        """Wrap a pandas DataFrame as a relation "df_<n>" usable in queries and fact loading."""
        return _data(self, df)

    def range(self, *args):
        """A table of integers, as ``range`` reads its bounds; per concept row when bounds reference a concept."""
        return _range_(self, *args)

    # -- queries -----------------------------------------------------------------------------------------------

    def where(self, *filters: Any) -> Query:
        """A new query over this model with ``filters``."""
        from .query import Query

        return Query(self, filters)

    def select(self, *projections: Any) -> Query:
        """A new query over this model projecting ``projections``."""
        from .query import Query

        return Query(self).select(*projections)

    def union(self, *queries):
        from .semantic_helpers import union

        return union(*queries)

    def intersect(self, *queries):
        from .semantic_helpers import intersect

        return intersect(*queries)

    def except_(self, *queries):
        from .semantic_helpers import except_

        return except_(*queries)

    def exec_sql(self, query: str, raise_on_error: bool = False) -> str:
        """Run one statement and return its rows as JSON text (an array of objects)."""
        return _exec_sql(self, query, raise_on_error=raise_on_error)

    exec_gql = exec_sql

    # -- rules and requirements --------------------------------------------------------------------------------

    def define(self, *rules):
        """Declare rules (heads wait for ``where``), views of concepts defined by a select, or facts."""
        return _model_rules.define(self, *rules)

    def define_facts(self, *consequences):
        return _model_rules.define_facts(self, *consequences)

    def _build_violation_sql(self, condition):
        return _model_requirements.build_violation_sql(self, condition)

    def _build_identity_constraint_gql(self, concept):
        return _model_requirements.build_identity_constraint_gql(self, concept)

    def require(self, arg1: Any, arg2: Any = None, name: str | None = None) -> Any:
        """Register a requirement; returns its handle."""
        return _model_requirements.require(self, arg1, arg2, name)

    def flush_pending_rules(self, on_error="raise"):
        return _model_rules.flush_pending_rules(self, on_error)

    @_contextmanager
    def deferred_evaluation(self):
        """Suspend rule settling for the block; the outermost block settles once on normal exit."""
        previous = self._deferring_evaluation
        self._deferring_evaluation = True
        try:
            yield self
        except BaseException:
            self._deferring_evaluation = previous
            raise
        self._deferring_evaluation = previous
        if not previous:
            self.flush_and_evaluate()

    def flush_and_evaluate(self, on_error: str = "raise") -> Any:
        """Settle pending body-less rules and dirty Datalog rules."""
        return _model_requirements.flush_and_evaluate(self, on_error)

    def check_requirements(self):
        """Run every identity check and requirement now, also those that passed on data not seen to change since."""
        return _model_requirements.check_requirements(self, force=True)

    def _check_before_read(self):
        """The checks before a read: those whose tables may have changed since they last passed."""
        return _model_requirements.check_requirements(self)

    @property
    def _bypass_requirements(self):
        """While true on this thread, the checks before reads only settle rules. Kept per thread: one thread's
        GNN fit must not switch off the integrity checks of another thread's reads."""
        return getattr(self._bypass_local, "value", False)

    @_bypass_requirements.setter
    def _bypass_requirements(self, value):
        self._bypass_local.value = value

    def register_fks(self, connection=None):
        """Register with lumo the foreign keys that the model's storage implies and the database upholds.

        Each candidate (child table, child column, parent table, parent column) is checked first: the parent column
        must carry a single-column PRIMARY KEY or UNIQUE constraint and the child column must be NOT NULL. The
        outcome is left in ``_fk_registration_report``.
        """
        from .compiler.utils import get_pk_column
        from .loader_helpers import sql_string_literal

        con = connection if connection is not None else self.con
        if con is None:
            return None
        if connection is None:
            from .compiler.datalog_compiler import _in_user_transaction

            if _in_user_transaction(self):
                # lumo checks a foreign key on committed data: a refusal there would abort the transaction.
                raise ValueError("lumo: register_fks cannot run inside an open transaction (its checks read "
                                 "committed data); call it after COMMIT")
        candidates = list(dict.fromkeys(self._fk_candidates(get_pk_column)))
        registered = 0
        nullable, not_unique, errors = [], [], []
        for child_t, child_c, parent_t, parent_c in candidates:
            arrow = f"{child_t}.{child_c} -> {parent_t}.{parent_c}"
            try:
                row = con.execute(
                    "SELECT COUNT(*) FROM duckdb_constraints() WHERE table_name = " + sql_string_literal(parent_t)
                    + " AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1"
                    " AND list_contains(constraint_column_names, " + sql_string_literal(parent_c) + ");"
                ).fetchone()
                if not row or row[0] == 0:
                    not_unique.append(arrow)
                    continue
                row = con.execute(
                    'SELECT "notnull" FROM pragma_table_info(' + sql_string_literal(child_t) + ") WHERE name = "
                    + sql_string_literal(child_c) + ";"
                ).fetchone()
                if not row or not row[0]:
                    nullable.append(f"{child_t}.{child_c}")
                    continue
                con.execute("SELECT lumo_register_fk(?, ?, ?, ?);", [child_t, child_c, parent_t, parent_c]).fetchall()
                registered += 1
            except Exception as exc:
                reraise_interrupt()
                errors.append(f"{arrow}: {exc}")
        self._fk_registration_report = {
            "discovered": len(candidates),
            "registered": registered,
            "rejected_nullable_child": nullable,
            "rejected_parent_not_unique": not_unique,
            "rejected_error": errors,
        }
        if candidates and registered == 0 and not_unique:
            warnings.warn(
                f"lumo: discovered {len(candidates)} foreign key(s) and registered none -- every referenced parent "
                "lacks a single-column PRIMARY KEY/UNIQUE, so join elimination and every other foreign-key-dependent "
                "optimization is inert. For a benchmark fixture this usually means the data was generated before its "
                "loader began emitting constraints." + " First few: " + str(not_unique[:3]),
                RuntimeWarning,
                stacklevel=2,
            )
        if getattr(self, "_plan_cache", None) is not None:
            self._plan_cache.clear()
        return None

    def _fk_candidates(self, get_pk_column):
        """Foreign-key candidates implied by the storage mappings of the model's members, in discovery order."""
        from .property import ForeignKey, Property
        from .relationship import JoinTable, Relationship

        for concept in list(self._concepts.values()):
            if not concept.table_name:
                continue
            for member in concept.properties.values():
                if isinstance(member, Relationship):
                    source = self._concepts.get(member.source_concept_name)
                    target = self._concepts.get(member.target_concept_name)
                    mapping = member.mapped_to
                    if source is None or target is None:
                        continue
                    if isinstance(mapping, JoinTable):
                        yield (mapping.table_name, mapping.source_key, source.table_name, get_pk_column(source))
                        yield (mapping.table_name, mapping.target_key, target.table_name, get_pk_column(target))
                    elif isinstance(mapping, ForeignKey):
                        if member.fk_on_source:
                            yield (source.table_name, mapping.column_name, target.table_name, get_pk_column(target))
                        else:
                            yield (target.table_name, mapping.column_name, source.table_name, get_pk_column(source))
                elif isinstance(member, Property) and member.target_concept_name:
                    target = self._concepts.get(member.target_concept_name)
                    if target is not None:
                        yield (concept.table_name, member.column_name, target.table_name, get_pk_column(target))
