"""The compile driver: a query to DuckDB SQL text through lumo's `lumo_compile_ast`, with the plan cache.

Every module that `compile_query` uses is imported when it runs, which keeps the compiler out of the import cycle
between the language classes and the compiler.
"""
import re
from ..interrupts import reraise_interrupt

_POSTPROCESS_ONLY_ALIAS_RE = re.compile(r"^__(sort|group)_key_\d+$")

_FLAG_NAMES = ("is_contradiction", "_graph_ctes", "is_unsolvable")


def _model_of(query):
    queries = getattr(query, "queries", None)
    if queries:
        return queries[0].model
    return query.model


def _ensure_plan_cache(model):
    if not hasattr(model, "_plan_cache"):
        from .plan_cache import new_plan_cache

        model._plan_cache = new_plan_cache()
    return model._plan_cache


def _plan_cache_key(query):
    """The query's canonical plan-cache key (generated aliases replaced by positional names), serialised once per
    state of the query and of its model's schema."""
    from .alias_canon import memoized_plan_cache_key, structural_plan_cache_key
    from .ast_serializer_query import serialize_query
    from .catalog_sync import _SYNC_EPOCH

    key = structural_plan_cache_key(query)
    if key is not None:
        return key
    model = _model_of(query)
    context = (_SYNC_EPOCH[0], getattr(model, "_catalog_synced_epoch", None), getattr(model, "_schema_dirty", True))
    return memoized_plan_cache_key(query, serialize_query, context)


def _run_prepasses(working):
    """The prepasses of the compile road, in the read pipeline's order (`query_pipeline.PREPASSES`)."""
    from ..query_pipeline import run_prepasses

    run_prepasses("compile", working)


def _asserted_key_compile_count(model):
    """lumo's count of compiles that rested on a merely asserted foreign key; None when it cannot be established.

    Under contention a fetch can return no row or another statement's row, so the conversion is guarded too.
    """
    try:
        row = model.con.execute("SELECT lumo_asserted_key_compile_count()").fetchone()
        if row is None or row[0] is None:
            return None
        return int(row[0])
    except Exception:
        reraise_interrupt()
        return None


def _contains_aggregate_or_window(node):
    """True when an aggregate- or window-shaped node occurs anywhere under `node` (case-chain arms included)."""
    from ..expression import walk
    from .utils import is_aggregate_or_window_shaped

    return any(is_aggregate_or_window_shaped(item) for item in walk(node))


def _strip_postprocess_only_columns(query):
    """Drop the synthetic sort/group-key projections that exist only for in-process post-processing; the names of
    those kept (an aggregate or window among them groups the query) are returned, for the text to leave out."""
    from ..expression import AliasedExpression

    if getattr(query, "queries", None) is not None and hasattr(query, "set_op"):
        for member in query.queries:
            _strip_postprocess_only_columns(member)
        return []
    kept = []
    hidden = []
    for p in query.projections:
        if isinstance(p, AliasedExpression) and _POSTPROCESS_ONLY_ALIAS_RE.match(p.alias_name or ""):
            if not _contains_aggregate_or_window(p.expr):
                continue
            hidden.append(p.alias_name)
        kept.append(p)
    query.projections = kept
    return hidden


def _without_columns(sql, names):
    """`sql` answering every column but `names`, in the same order of rows (a projection keeps its input's order)."""
    if not names:
        return sql
    from ..loader_helpers import quote_identifier

    return ("SELECT * EXCLUDE (" + ", ".join(quote_identifier(n) for n in names) + ") FROM (" + sql
            + ") AS " + quote_identifier("lumo_shown"))


def _compile_failure(model, ast):
    """The ValueError of a failed compile, with lumo's own reason: `lumo_compile_ast` answers only with an empty
    text, while the table-name road raises lumo's message, so the same AST is bound there (and never run)."""
    from ..loader_helpers import quote_identifier

    reason = None
    try:
        model.con.execute("SELECT * FROM " + quote_identifier("lumo_query_" + ast) + " LIMIT 0").fetchall()
    except Exception as error:
        reraise_interrupt()
        text = str(error)
        start = text.find("lumo: ")
        reason = text[start:] if start >= 0 else text
    return ValueError("C++ AST compilation failed" + (": " + reason if reason else ""))


def compile_query(query, for_sql_text=False):
    """The DuckDB SQL text of a `Query` or `UnionQuery`, compiled by lumo and kept in the model's plan cache."""
    from .catalog_sync import _connection_lock

    # A connection serves one pending result, and a compile is several statements and fetches; internal callers
    # (range bounds, computed properties, view definitions) may reach here without the runners' lock.
    with _connection_lock(_model_of(query)):
        return _compile_query_locked(query, for_sql_text)


def _compile_query_locked(query, for_sql_text):
    from .ast_clone import clone_query
    from .ast_serializer import written_parameters
    from .ast_serializer_query import serialize_query
    from .catalog_sync import _is_clean, sync_catalog_to_cpp
    from .plan_cache import compile_generation, stable_aliases
    from .sql_postprocess import postprocess_sql
    from .traversal_canon import canonicalize_traversal_vars

    model = _model_of(query)
    cache = _ensure_plan_cache(model)
    canonicalize_traversal_vars(query)
    clean = _is_clean(model)
    if not clean:
        cache.clear()
    key = _plan_cache_key(query)
    if for_sql_text:
        key = ("for_sql_text", key)
    entry = cache.get(key) if clean else None
    generation = compile_generation(model.con)
    # Kept text answers only at the compile generation it was made at: a registration into lumo's catalog made in
    # SQL leaves the model's schema clean but may change what the query compiles to.
    if (entry is not None and "compiled_sql" in entry and generation is not None
            and entry.get("compiled_generation") == generation):
        for name in _FLAG_NAMES:
            if name in entry:
                setattr(query, name, entry[name])
        return entry["compiled_sql"]

    before = _asserted_key_compile_count(model)
    working = clone_query(query)
    _run_prepasses(working)
    # The text answers the columns the query shows: a sort key kept because it groups the query is left out of it.
    hidden = _strip_postprocess_only_columns(working) if for_sql_text else []
    model = _model_of(working)
    sync_catalog_to_cpp(model)
    generation = compile_generation(model.con)

    with stable_aliases(working), written_parameters() as parameter_names:
        ast = serialize_query(working)
    row = model.con.execute("SELECT lumo_compile_ast(?)", [ast]).fetchone()
    if row is None or not row[0]:
        raise _compile_failure(model, ast)
    raw_sql = row[0]
    flag = model.con.execute("SELECT lumo_last_compile_was_contradiction()").fetchone()
    if flag is not None and flag[0] is True:
        query.is_contradiction = True
    after = _asserted_key_compile_count(model)
    rested_on_asserted_key = before is None or after is None or before != after

    for name in _FLAG_NAMES:
        if hasattr(working, name):
            setattr(query, name, getattr(working, name))
    compiled = _without_columns(postprocess_sql(raw_sql, parameter_names), hidden)

    if rested_on_asserted_key:
        cache.pop(key, None)
        return compiled
    entry = cache.setdefault(key, {})
    entry["compiled_sql"] = compiled
    entry["compiled_generation"] = generation
    for name in _FLAG_NAMES:
        if hasattr(query, name):
            entry[name] = getattr(query, name)
    cache[key] = entry
    return compiled
