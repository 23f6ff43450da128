"""The procedural loop language (tremo): `with model.procedure(*outputs) as p:` changes stored relations step by
step, at once or recorded inside `with p.loop():` and replayed as a do-while loop until a break condition holds.

A scope may write only the relations it was given and those declared while it is open. Declarations are tracked
through wrappers installed on the model's `Concept`, `Property` and `Relationship` entry points while any scope of
the model is open; each wrapper consults the calling thread's own stack of open scopes, so a scope on one thread
never claims another thread's declarations, and the model's entry points are restored when the last scope closes.
"""
import re
import threading

from .compiler.procedural_dml import (build_assign_sql, build_empty_sql, build_source_select, build_upsert_sql,
                                      resolve_relation_physical)
from .expression import AliasedExpression, PropertyReference
from .loader import _statement_lock, _transaction
from .loader_helpers import quote_identifier
from .types import Integer

MAX_LOOP_ITERATIONS = 10000

_CONCEPT_PLACEHOLDER_RE = re.compile(r"\{Concept:")

_hooks_lock = threading.Lock()
_thread_state = threading.local()


def _relation_identity(obj):
    if isinstance(obj, PropertyReference):
        return id(obj.prop_obj)
    return id(obj)


def _open_scopes(model):
    """The calling thread's open scopes on `model`, outermost first."""
    stacks = getattr(_thread_state, "stacks", None)
    if stacks is None:
        stacks = _thread_state.stacks = {}
    return stacks.setdefault(id(model), [])


def _record(model, result):
    for scope in _open_scopes(model):
        scope._local_ids.add(_relation_identity(result))
    return result


class _ModelHooks:
    """The wrappers installed on one model while any of its scopes is open, with the entry points they replace."""

    def __init__(self, model):
        self.model = model
        self.count = 0
        self.saved = {name: model.__dict__.get(name) for name in ("Concept", "Property", "Relationship")}
        self.orig_concept = model.Concept
        self.orig_property = model.Property
        self.orig_relationship = model.Relationship

    def install(self):
        model = self.model
        model.Concept = lambda *args, **kwargs: _record(model, self.orig_concept(*args, **kwargs))
        model.Relationship = lambda *args, **kwargs: _record(model, self.orig_relationship(*args, **kwargs))
        model.Property = self.wrap_property

    def restore(self):
        for name, value in self.saved.items():
            if value is None:
                self.model.__dict__.pop(name, None)
            else:
                setattr(self.model, name, value)

    def wrap_property(self, fstring, *args, **kwargs):
        model = self.model
        if not _open_scopes(model) or _CONCEPT_PLACEHOLDER_RE.search(fstring):
            return _record(model, self.orig_property(fstring, *args, **kwargs))
        singleton = _get_singleton_concept(model)
        prop = self.orig_property("{Concept:" + singleton._concept_name + "} " + fstring, *args, **kwargs)
        return _record(model, getattr(singleton, prop.name))


def _get_singleton_concept(model):
    """The hidden one-row concept that anchors properties declared without a concept."""
    singleton = model.__dict__.get("_proc_singleton")
    if singleton is not None:
        return singleton
    singleton = model.Concept("_ProcSingleton", identify_by={"id": Integer})
    model.con.execute("INSERT OR IGNORE INTO " + quote_identifier(singleton.table_name) + " (id) VALUES (0)")
    model._proc_singleton = singleton
    return singleton


def _run_list(model, stmts):
    """Run statements in order in one transaction: the caller's when one is open (found without issuing BEGIN, whose
    failure would abort it), else one of their own, so a failure leaves nothing half-applied."""
    stmts = list(stmts)
    if not stmts:
        return
    with _statement_lock(model), _transaction(model):
        for text in stmts:
            model.con.execute(text)


class ProcedureContext:
    """A procedure scope: writes to its outputs and to what it declares, at once or recorded in a loop."""

    def __init__(self, model, outputs):
        self.model = model
        self.outputs = outputs
        self._output_ids = {_relation_identity(o) for o in outputs}
        self._local_ids = set()
        self._active_loop = None

    def __enter__(self):
        model = self.model
        with _hooks_lock:
            hooks = model.__dict__.get("_proc_hooks")
            if hooks is None:
                hooks = _ModelHooks(model)
                model.__dict__["_proc_hooks"] = hooks
                hooks.install()
            hooks.count += 1
        self._orig_concept = hooks.orig_concept
        self._orig_property = hooks.orig_property
        self._orig_relationship = hooks.orig_relationship
        _open_scopes(model).append(self)
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        model = self.model
        stack = _open_scopes(model)
        if self in stack:
            stack.remove(self)
        with _hooks_lock:
            hooks = model.__dict__.get("_proc_hooks")
            if hooks is not None:
                hooks.count -= 1
                if hooks.count <= 0:
                    hooks.restore()
                    model.__dict__["_proc_hooks"] = None
        return False

    def _check_relation_scope(self, relation):
        identity = _relation_identity(relation)
        if identity in self._output_ids or identity in self._local_ids:
            return
        name = getattr(relation, "name", relation)
        raise ValueError(
            "Relation " + repr(name) + " is neither a procedure output (pass it as a model.procedure(...) argument) "
            "nor declared inside the procedure body -- a procedure can't mutate a global relation it wasn't given.")

    def _dispatch(self, stmts):
        if self._active_loop is not None:
            self._active_loop.statements.extend(stmts)
            self._active_loop._lists.append(list(stmts))
            return
        _run_list(self.model, stmts)
        self.model.changes.rules_dirty("a procedure's statements wrote")

    def _source_select(self, filters, cons):
        # Recorded statements are replayed while the data changes; their compile rests on no fact about the data
        # (lumo drops a join only on a foreign key that DuckDB enforces).
        return build_source_select(self.model, filters, cons)

    def assign(self, cons, *filters):
        """Replace the relation that `cons` writes with the rows it yields under `filters`."""
        relation, phys, create_stmt, tmp_name = self._source_select(filters, cons)
        self._check_relation_scope(relation)
        self._dispatch(build_assign_sql(phys, create_stmt, tmp_name))

    def empty(self, relation):
        """Clear one relation."""
        self._check_relation_scope(relation)
        target = relation.prop_obj if isinstance(relation, PropertyReference) else relation
        phys = resolve_relation_physical(target, self.model)
        self._dispatch(build_empty_sql(phys, self.model))

    def with_arity(self, n):
        """The merge of width `n`: `p.with_arity(n).upsert(...)`."""
        return _ArityBuilder(self, n)

    def raw_sql(self, sql):
        """Run (or record) literal SQL, one text or an iterable of texts."""
        self._dispatch([sql] if isinstance(sql, str) else list(sql))

    def loop(self):
        """A do-while loop: `with p.loop():` records, then replays until a `break_if` condition holds."""
        return LoopContext(self)

    def break_if(self, *filters, empty=False):
        """End the loop after a round in which rows satisfy `filters` (with empty=True: in which none do)."""
        from .query import Query

        loop = self._active_loop
        if loop is None:
            raise ValueError("p.break_if(...) may only be called inside a `with p.loop():` block.")
        query = Query(self.model, list(filters))
        query.select(AliasedExpression(1, "one"))
        sql = query.to_sql()
        loop.break_conditions.append(("SELECT EXISTS (" + sql + ")", empty))


class _ArityBuilder:
    def __init__(self, proc, arity):
        self.proc = proc
        self.arity = arity

    def upsert(self, cons, *filters):
        """Merge the rows of `cons` under `filters` into its relation, leaving unmatched rows as they are."""
        proc = self.proc
        relation, phys, create_stmt, tmp_name = proc._source_select(filters, cons)
        proc._check_relation_scope(relation)
        proc._dispatch(build_upsert_sql(phys, create_stmt, tmp_name, self.arity, proc.model))


class LoopContext:
    """The recording, then the driving, of one `with p.loop():` block."""

    def __init__(self, proc):
        self.proc = proc
        self.statements = []
        self.break_conditions = []
        # The recorded lists, so that each replays in its own transaction as it would have run at once.
        self._lists = []

    def __enter__(self):
        if self.proc._active_loop is not None:
            raise ValueError("Nested `with p.loop():` blocks are not supported by the current tremo DSL "
                             "implementation -- run them sequentially instead.")
        self.proc._active_loop = self
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        self.proc._active_loop = None
        if exc_type is None:
            self._drive()
        return False

    def _drive(self):
        model = self.proc.model
        if not self.break_conditions:
            raise ValueError("`with p.loop():` body recorded no p.break_if(...) condition -- it would never "
                             "terminate.")
        for _ in range(MAX_LOOP_ITERATIONS):
            for stmts in self._lists:
                _run_list(model, stmts)
            model.changes.rules_dirty("a procedure's loop wrote")
            for test, empty in self.break_conditions:
                row_exists = bool(model.con.execute(test).fetchone()[0])
                if row_exists != bool(empty):
                    return
        raise RuntimeError("Loop did not converge within " + str(MAX_LOOP_ITERATIONS)
                           + " iterations -- check the break_if(...) condition(s).")
