"""Re-synchronisation of a model into lumo's catalog, under a process-wide sync epoch and per-database locks.

lumo keeps one semantic catalog per database instance, shared by every model over that database. A model pushes its
share by clearing the catalog and registering everything again; the epoch moves on every clear, so a model knows
when another clear has wiped its entries. Lock order everywhere: the connection's statement lock, then the catalog
lock of the database.
"""
import contextlib
import threading
from ..interrupts import reraise_interrupt

_SYNC_EPOCH = [0]
_SYNC_EPOCH_LOCK = threading.Lock()
_DB_LOCKS: dict = {}
_DB_LOCKS_GUARD = threading.Lock()
_CATALOG_RESYNC_LOCK = threading.RLock()


def _bump_sync_epoch():
    """Move the epoch and return the value this very call established."""
    with _SYNC_EPOCH_LOCK:
        _SYNC_EPOCH[0] += 1
        return _SYNC_EPOCH[0]


def invalidate_sync_epoch():
    """Make every model re-synchronise at its next compilation (the shared catalog was cleared or changed)."""
    _bump_sync_epoch()


def _statement_runner(con):
    """The connection's `execute_catalog_neutral` when it has one (no registration flush first), else `execute`."""
    run = getattr(con, "execute_catalog_neutral", None)
    if not run:
        run = getattr(con, "execute", None)
    return run


def _database_key(model):
    """The sorted (name, file) pairs of `PRAGMA database_list`, cached on the model; '' when they cannot be had."""
    key = getattr(model, "_lumo_database_key", None)
    if key is not None:
        return key
    key = ""
    try:
        run = _statement_runner(getattr(model, "con", None))
        if run is not None:
            rows = run("PRAGMA database_list").fetchall()
            key = repr(tuple(sorted((row[1], row[2]) for row in rows)))
    except Exception:
        reraise_interrupt()
        key = ""
    try:
        model._lumo_database_key = key
    except Exception:
        reraise_interrupt()
        pass
    return key


def _catalog_lock(model):
    """The re-entrant catalog lock of the model's database (not acquired here)."""
    key = _database_key(model)
    if not key:
        return _CATALOG_RESYNC_LOCK
    with _DB_LOCKS_GUARD:
        lock = _DB_LOCKS.get(key)
        if lock is None:
            lock = threading.RLock()
            _DB_LOCKS[key] = lock
    return lock


def _connection_lock(model):
    """The connection's re-entrant statement lock, or a no-op context over a raw DuckDB connection."""
    statement_lock = getattr(getattr(model, "con", None), "statement_lock", None)
    if statement_lock is None:
        return contextlib.nullcontext()
    return statement_lock()


def _is_clean(model):
    """True while the model's schema is clean and its recorded epoch is the current one."""
    return (not getattr(model, "_schema_dirty", True)) and getattr(model, "_catalog_synced_epoch", -1) == _SYNC_EPOCH[0]


def sync_catalog_to_cpp(model, force=False):
    """Re-register the model's whole share of lumo's catalog, unless it is known to be in sync (or `force`)."""
    with _connection_lock(model):
        with _catalog_lock(model):
            _sync_catalog_to_cpp_locked(model, force)


def _clear_catalog(model):
    from ..catalog_batch import drop_before_clear

    con = model.con
    # The clear's statement would first issue the model's queued registrations, only for the clear to wipe them and
    # the pass to register the same objects again: each is registered once, by the pass.
    drop_before_clear(model)
    # The flag tells the proxy that this clear is ours: it must not move the epoch itself, since the pass records
    # the epoch of its own bump right after.
    try:
        con.__dict__["_lumo_internal_catalog_clear"] = True
    except Exception:
        reraise_interrupt()
        pass
    try:
        con.execute("SELECT lumo_clear_catalog();")
    except Exception:
        reraise_interrupt()
        pass
    finally:
        try:
            con.__dict__.pop("_lumo_internal_catalog_clear", None)
        except Exception:
            reraise_interrupt()
            pass


def _key_column_text(concept):
    scheme = concept.get_identity_scheme()
    properties = getattr(concept, "properties", None) or {}
    entries = []
    for key in scheme or {}:
        member = properties.get(key)
        column = getattr(member, "column_name", None) if member is not None else None
        entries.append(column if column is not None else key)
    return ",".join(entries) if entries else "id"


def _concept_sync_helpers():
    def get_all_properties(concept):
        merged = {}
        for parent in getattr(concept, "extends", None) or []:
            merged.update(get_all_properties(parent))
        merged.update(getattr(concept, "properties", None) or {})
        return merged

    def get_inherited_property_names(concept):
        names = set()
        for parent in getattr(concept, "extends", None) or []:
            names.update((getattr(parent, "properties", None) or {}).keys())
            names.update(get_inherited_property_names(parent))
        return names

    return get_all_properties, get_inherited_property_names


def _bridge_mapping(model, concept_name, member_name, member, target_name):
    from ..relationship import Relationship, jt_mapping_string, resolve_bridge_qualification

    bridge_for = getattr(member, "bridge_for", None)
    bridge = bridge_for(concept_name) if bridge_for is not None else member.mapped_to
    source = getattr(member, "source_concept_name", None) or concept_name
    resolved = resolve_bridge_qualification(model, bridge, source, target_name)
    if resolved is not bridge:
        # Keep the model's own objects in step with what the catalog was given.
        bridges = getattr(member, "_concept_bridges", None)
        if isinstance(bridges, dict) and bridges and concept_name in bridges:
            bridges[concept_name] = resolved
        if member.mapped_to is bridge:
            member.mapped_to = resolved
        bridge = resolved
    if isinstance(member, Relationship):
        value_col = None
        if getattr(member, "value_type", None) is not None:
            value_col = getattr(member, "value_column_name", None) or "value"
    else:
        value_col = None
        if getattr(member, "target_type", None) is not None:
            value_col = getattr(member, "column_name", None) or member_name
    return jt_mapping_string(bridge, value_col=value_col, middle=getattr(member, "middle_columns", ()))


def _register_member(model, batch, concept, concept_name, member_name, member, inherited_names):
    c2c = getattr(member, "is_concept_to_concept", False)
    column_name = getattr(member, "column_name", None)
    if not c2c and not getattr(member, "is_primitive_valued", False) and member_name in inherited_names:
        # A sub-concept gets an inherited value member only when its own table carries the column.
        if column_name and not member._column_exists(concept.table_name, column_name):
            return
    primitive_bridge = getattr(member, "primitive_bridge_mapping", None)
    mapping = primitive_bridge(concept_name) if primitive_bridge is not None else None
    if mapping:
        batch.add("lumo_register_relationship", [concept_name, member_name, "", mapping])
        return
    if c2c:
        from ..relationship import ForeignKey, JoinTable, Relationship

        if hasattr(member, "target_concept_name"):
            target_name = member.target_concept_name
        else:
            target_name = member.target_concept._concept_name
        mapped_to = getattr(member, "mapped_to", None)
        if isinstance(mapped_to, ForeignKey):
            # The direction must be the declaration's: a relationship stored on the target side keeps its column
            # on the target's rows, holding source keys, also when source and target are the same concept.
            fkt = isinstance(member, Relationship) and not getattr(member, "fk_on_source", False)
            mapping = ("FKT:" if fkt else "FK:") + str(mapped_to.column_name)
        elif isinstance(mapped_to, JoinTable):
            mapping = _bridge_mapping(model, concept_name, member_name, member, target_name)
        else:
            mapping = "FK:" + str(column_name)
        batch.add("lumo_register_relationship", [concept_name, member_name, target_name, mapping])
        for prop_name in (getattr(member, "properties", None) or {}):
            batch.add("lumo_register_relationship_property", [member_name, prop_name])
        for algebraic in getattr(member, "_algebraic_properties", None) or []:
            batch.add("lumo_register_relationship_property", [member_name, algebraic])
        return
    batch.add("lumo_register_property", [concept_name, member_name, column_name])


def _sync_catalog_to_cpp_locked(model, force):
    """The pass itself; the caller holds the statement lock and the catalog lock."""
    from ..catalog_batch import CatalogBatch

    if not force and _is_clean(model):
        return
    batch = CatalogBatch()
    had_errors = False
    cache = getattr(model, "_plan_cache", None)
    if cache is not None:
        cache.clear()
    _clear_catalog(model)
    my_epoch = _bump_sync_epoch()

    views = getattr(model, "views", None)
    if views:
        for view_name, view_sql in list(views.items()):
            try:
                model.con.execute("SELECT lumo_register_view(?, ?)", [view_name, view_sql]).fetchall()
            except Exception:
                reraise_interrupt()
                had_errors = True

    get_all_properties, get_inherited_property_names = _concept_sync_helpers()
    for concept in model.concepts:
        concept_name = getattr(concept, "_concept_name", None)
        try:
            parents = getattr(concept, "extends", None) or []
            parent_text = ",".join(p._concept_name for p in parents)
            batch.add("lumo_register_concept",
                      [concept_name, concept.table_name, _key_column_text(concept), parent_text])
            if getattr(concept, "_is_cte_backed", False):
                batch.add("lumo_mark_concept_synthetic", [concept_name])
            all_properties = get_all_properties(concept)
            inherited_names = get_inherited_property_names(concept)
            for member_name, member in all_properties.items():
                try:
                    _register_member(model, batch, concept, concept_name, member_name, member, inherited_names)
                except Exception as e:
                    reraise_interrupt()
                    had_errors = True
                    print(f"WARNING: failed to register property {member_name} on {concept_name}: {e}")
        except Exception as e:
            reraise_interrupt()
            had_errors = True
            print(f"WARNING: failed to register concept {concept_name}: {e}")

    for fn, params, error in batch.flush(model.con):
        had_errors = True
        print(f"WARNING: failed to register {fn}{tuple(params)}: {error}")

    for hook in list(getattr(model, "_extra_catalog_syncs", None) or []):
        try:
            hook()
        except Exception as e:
            reraise_interrupt()
            had_errors = True
            print(f"WARNING: failed to re-run extra catalog sync: {e}")

    constraints = getattr(model, "constraints", None)
    if constraints:
        for name, violation_sql in list(constraints.items()):
            try:
                model.con.execute("SELECT lumo_register_constraint(?, ?)", [name, violation_sql]).fetchall()
            except Exception as e:
                reraise_interrupt()
                had_errors = True
                print(f"WARNING: failed to re-register constraint {name}: {e}")

    rules = getattr(model, "datalog_rules", None)
    if rules:
        from .datalog_catalog_sync import sync_datalog_rules

        sync_datalog_rules(model)

    _retry_recorded_fk_failures(model)

    if had_errors:
        return
    model._catalog_synced_epoch = my_epoch
    model.changes.schema_synced()


def register_cte_concept(model, concept, properties):
    """Register a compiler-internal, CTE-backed concept directly in lumo's catalog: no DDL, no dirty mark.

    Returns True when every registration landed, False otherwise, so that a caller can leave its model out of sync
    and have the next compilation retry instead of running with the concept missing.
    """
    try:
        con = model.con
        name = concept._concept_name
        con.execute("SELECT lumo_register_concept(?, ?, ?, ?);", [name, concept.table_name, "id", ""]).fetchall()
        con.execute("SELECT lumo_mark_concept_synthetic(?);", [name]).fetchall()
        for prop_name, prop in properties.items():
            con.execute("SELECT lumo_register_property(?, ?, ?);", [name, prop_name, prop.column_name]).fetchall()
    except Exception:
        reraise_interrupt()
        return False
    return True


def _retry_recorded_fk_failures(model):
    """Ask lumo again for foreign keys it refused for missing parent rows, which later data may have supplied."""
    failures = model.__dict__.get("_fk_registration_failures")
    if not failures:
        return
    run = _statement_runner(getattr(model, "con", None))
    if run is None:
        return
    still_failing = []
    for entry in failures:
        if "does not reference" not in (entry.get("error") or ""):
            still_failing.append(entry)
            continue
        try:
            run("SELECT lumo_register_fk(?, ?, ?, ?);", tuple(entry["params"])).fetchall()
        except Exception as e:
            reraise_interrupt()
            still_failing.append({"params": entry["params"], "error": str(e)})
    model._fk_registration_failures = still_failing
