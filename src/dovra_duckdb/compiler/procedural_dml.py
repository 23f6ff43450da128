"""The DML of the procedural loop language: where a relation is stored, and the statement lists of `empty`,
`assign` and `upsert` over a scratch table of source rows.

Source rows are always materialised first into a temporary scratch table, so a statement that computes a relation's
new content from its current content reads the content from before the list began. The builders return text only;
the one exception is the upsert's constraint check, which reads the catalog when the list is built.
"""
import itertools
import threading

from ..expression import (AliasedExpression, BaseExpression, PresenceExpression, PropertyReference,
                          PropertyReferenceCall, RelationshipCall)
from ..relationship import ForeignKey, JoinTable, Property
from ..relationship import Relationship
from ..loader_helpers import quote_identifier, sql_string_literal
from .utils import get_pk_column

_tmp_name_counter = itertools.count()
_tmp_name_lock = threading.Lock()


def _name_repr(obj):
    return repr(getattr(obj, "name", obj))


def _table_of(model, concept_name):
    return model._concepts[concept_name].table_name


def _bridge(mapping):
    return {"table": mapping.table_name, "src_col": mapping.source_key, "tgt_col": mapping.target_key}


def resolve_relation_physical(relation, model):
    """The physical record of a relation: its storage kind, table and columns (unquoted)."""
    if isinstance(relation, Relationship):
        if relation.is_concept_to_concept and getattr(relation, "value_type", None) is not None:
            if not isinstance(relation.mapped_to, JoinTable):
                raise ValueError(
                    "Weighted-binary relationship " + _name_repr(relation) + " must be JoinTable-mapped for "
                    "procedural DML -- weighted-binary relations are always JoinTable-backed.")
            return dict(kind="weighted_join_table", **_bridge(relation.mapped_to),
                        value_col=relation.value_column_name or "value")
        mapping = relation.mapped_to
        primitive = getattr(relation, "primitive_bridge_mapping", None)
        if primitive is not None and primitive():
            return dict(kind="value_join_table", **_bridge(mapping))
        if isinstance(mapping, JoinTable):
            return dict(kind="join_table", **_bridge(mapping))
        if relation.target_concept_name is None:
            concept = model._concepts[relation.source_concept_name]
            target_type = getattr(relation, "target_type", None)
            is_boolean = target_type is not None and getattr(target_type, "sql_type", None) == "BOOLEAN"
            return dict(kind="flag_column", table=concept.table_name, pk_col=get_pk_column(concept),
                        value_col=relation.column_name or relation.name, is_boolean=bool(is_boolean))
        if isinstance(mapping, ForeignKey):
            on_source = bool(getattr(relation, "fk_on_source", False))
            concept = model._concepts[relation.source_concept_name if on_source else relation.target_concept_name]
            record = dict(kind="fk_column", table=concept.table_name, pk_col=get_pk_column(concept),
                          value_col=mapping.column_name)
            if not on_source:
                # The column on the target's row holds the source's key.
                record["fk_on_target"] = True
            return record
        # No explicit mapping: the bridge that declaring the relationship created, named from the two tables.
        return dict(kind="join_table",
                    table="rel_" + _table_of(model, relation.source_concept_name) + "_" + relation.name + "_"
                    + _table_of(model, relation.target_concept_name),
                    src_col="source_id", tgt_col="target_id")
    if isinstance(relation, Property):
        if relation.is_concept_to_concept and getattr(relation, "target_type", None) is not None:
            if not isinstance(relation.mapped_to, JoinTable):
                raise ValueError(
                    "Weighted-binary property " + _name_repr(relation) + " must be JoinTable-mapped for procedural "
                    "DML -- weighted-binary properties are always JoinTable-backed.")
            return dict(kind="weighted_join_table", **_bridge(relation.mapped_to),
                        value_col=relation.column_name or relation.name)
        roles = getattr(relation, "concepts_and_roles", None)
        if roles and len(roles) > 2:
            raise ValueError("Ternary (edge-table) Property " + _name_repr(relation)
                             + " is not yet supported by the procedural tremo DSL.")
        concept = model._concepts[relation.source_concept_name]
        if relation.is_concept_to_concept:
            mapping = relation.mapped_to
            if isinstance(mapping, JoinTable):
                return dict(kind="join_table", **_bridge(mapping))
            value_col = mapping.column_name if isinstance(mapping, ForeignKey) else (
                relation.column_name or relation.name)
            return dict(kind="fk_column", table=concept.table_name, pk_col=get_pk_column(concept),
                        value_col=value_col)
        return dict(kind="scalar_column", table=concept.table_name, pk_col=get_pk_column(concept),
                    value_col=relation.column_name or relation.name)
    raise ValueError("Unsupported relation type for procedural DML: " + type(relation).__name__)


def extract_consequence(cons):
    """(relation, source variable, value) of one consequence; a weighted one's value is (target, value)."""
    if isinstance(cons, PropertyReferenceCall):
        prop_ref = cons.prop_ref
        if not isinstance(prop_ref, PropertyReference):
            raise ValueError(
                "Bare (concept-less) Property calls must be declared inside a `with model.procedure(...) as p:` "
                "block, which auto-anchors them to a hidden singleton concept.")
        prop_obj = prop_ref.prop_obj
        target = cons.target
        if (isinstance(target, tuple) and len(target) == 2 and getattr(prop_obj, "is_concept_to_concept", False)
                and getattr(prop_obj, "target_type", None) is not None):
            return prop_obj, prop_ref.concept_ref, (target[0], target[1])
        return prop_obj, prop_ref.concept_ref, target
    if isinstance(cons, RelationshipCall):
        rel, args = cons.rel, cons.args
        if (len(args) == 3 and getattr(rel, "is_concept_to_concept", False)
                and getattr(rel, "value_type", None) is not None):
            return rel, args[0], (args[1], args[2])
        if len(args) == 2:
            return rel, args[0], args[1]
        raise ValueError(
            "Unsupported arity " + str(len(args)) + " for relationship consequence " + _name_repr(rel)
            + " in the procedural DML layer -- flag/scalar relations need an explicit value (e.g. "
            "`Frontier(node, True)`); a weighted-binary relation needs (source, target, value); higher-arity "
            "edge-properties are not yet supported.")
    raise ValueError("Unsupported consequence type for procedural DML: " + type(cons).__name__)


def _key(var):
    return getattr(var, get_pk_column(var))


def build_source_select(model, filters, cons):
    """(relation, physical record, the statement that fills the scratch table, the scratch table's name)."""
    from ..query import Query

    relation, source_var, value = extract_consequence(cons)
    phys = resolve_relation_physical(relation, model)
    projections = [_key(source_var)]
    kind = phys["kind"]
    read_value = None
    if kind == "weighted_join_table":
        target_var, read_value = value
        projections += [_key(target_var), read_value]
    elif kind in ("flag_column", "scalar_column", "value_join_table"):
        read_value = value
        projections.append(value)
    else:
        projections.append(_key(value))
    filters = list(filters)
    if isinstance(read_value, BaseExpression):
        # A value read from the model gives a fact only where it is there: an entity that lacks the member it
        # reads has no row, so its stored value stays (an upsert) or is cleared like any row not named (an assign).
        filters.append(PresenceExpression(read_value))
    query = Query(model, filters)
    query.select(*[AliasedExpression(p, "c" + str(i)) for i, p in enumerate(projections)])
    query._allow_cross_join = True
    with _tmp_name_lock:
        tmp_name = "__tremo_src_" + str(next(_tmp_name_counter))
    create_stmt = "CREATE OR REPLACE TEMP TABLE " + quote_identifier(tmp_name) + " AS " + query.to_sql() + ";"
    return relation, phys, create_stmt, tmp_name


def _clear_default_literal(phys):
    return "FALSE" if phys.get("is_boolean") else "NULL"


def _texts(phys, tmp_name=None):
    q = quote_identifier
    t = dict(T=q(phys["table"]))
    for key, name in (("src_col", "S"), ("tgt_col", "G"), ("value_col", "V"), ("pk_col", "K")):
        if key in phys:
            t[name] = q(phys[key])
    if tmp_name is not None:
        t["X"] = q(tmp_name)
    return t


def _column_update(phys, t):
    if phys.get("fk_on_target"):
        # The target's row holds the source's key: find the row by the target key, write the source key.
        return "UPDATE {T} SET {V} = __src.c0 FROM {X} AS __src WHERE {T}.{K} = __src.c1;".format(**t)
    return "UPDATE {T} SET {V} = __src.c1 FROM {X} AS __src WHERE {T}.{K} = __src.c0;".format(**t)


def _one_value_check(phys, t):
    """A statement that stops the list when the scratch rows give one key of a single-valued relation two values.

    The UPDATE ... FROM and the keyed insert would otherwise keep one of them, chosen by nothing the program says.
    """
    kind = phys["kind"]
    if kind == "weighted_join_table":
        key, value, where = "c0, c1", "c2", phys["table"] + "." + phys["value_col"]
    elif phys.get("fk_on_target"):
        key, value, where = "c1", "c0", phys["table"] + "." + phys["value_col"]
    else:
        key, value, where = "c0", "c1", phys["table"] + "." + phys["value_col"]
    head = sql_string_literal(where + " takes one value per key, but the rows to write give the key ")
    tail = sql_string_literal(" more than one")
    return ("SELECT error(concat(" + head + ", CAST(row(" + key + ") AS VARCHAR), " + tail + ")) FROM {X} "
            "GROUP BY ".format(**t) + key + " HAVING count(DISTINCT " + value + ") > 1 LIMIT 1;")


def _cleared(phys):
    return _clear_default_literal(phys) if phys["kind"] == "flag_column" else "NULL"


def build_empty_sql(phys, model):
    """The statement list that empties a relation."""
    t = _texts(phys)
    if phys["kind"] in ("flag_column", "scalar_column", "fk_column"):
        return ["UPDATE {T} SET {V} = ".format(**t) + _cleared(phys) + ";"]
    return ["DELETE FROM {T};".format(**t)]


def build_assign_sql(phys, create_stmt, tmp_name):
    """The statement list that replaces a relation with the scratch table's rows."""
    t = _texts(phys, tmp_name)
    kind = phys["kind"]
    if kind in ("flag_column", "scalar_column", "fk_column"):
        return [create_stmt, _one_value_check(phys, t), "UPDATE {T} SET {V} = ".format(**t) + _cleared(phys) + ";",
                _column_update(phys, t)]
    # Repeated source rows would hit the bridge's key after the DELETE and leave it empty.
    if kind == "weighted_join_table":
        return [create_stmt, _one_value_check(phys, t), "DELETE FROM {T};".format(**t),
                "INSERT INTO {T} ({S}, {G}, {V}) SELECT DISTINCT c0, c1, c2 FROM {X};".format(**t)]
    return [create_stmt, "DELETE FROM {T};".format(**t),
            "INSERT INTO {T} ({S}, {G}) SELECT DISTINCT c0, c1 FROM {X};".format(**t)]


def build_upsert_sql(phys, create_stmt, tmp_name, arity, model):
    """The statement list that merges the scratch table's rows into a relation."""
    t = _texts(phys, tmp_name)
    kind = phys["kind"]
    if kind == "weighted_join_table" and arity != 2:
        raise ValueError("upsert on a weighted-binary relation (" + repr(phys["table"]) + ") must use with_arity(2) "
                         "(keyed on its (src, tgt) pair) -- got arity " + str(arity) + ".")
    if kind in ("join_table", "value_join_table") and arity != 0:
        raise NotImplementedError(
            "Keyed (arity>0) upsert on a plain (unweighted) join table isn't supported -- declare the relation as "
            "a weighted-binary Property/Relationship (2 concepts + 1 value) instead if you need a keyed value "
            "merge.")
    if kind in ("join_table", "value_join_table", "weighted_join_table"):
        _validate_conflict_key(model, phys["table"], [phys["src_col"], phys["tgt_col"]])
    if kind in ("flag_column", "scalar_column", "fk_column"):
        return [create_stmt, _one_value_check(phys, t), _column_update(phys, t)]
    if kind == "weighted_join_table":
        return [create_stmt, _one_value_check(phys, t),
                "INSERT INTO {T} ({S}, {G}, {V}) SELECT DISTINCT c0, c1, c2 FROM {X} ON CONFLICT ({S}, {G}) DO UPDATE "
                "SET {V} = EXCLUDED.{V} WHERE {V} IS DISTINCT FROM EXCLUDED.{V};".format(**t)]
    return [create_stmt,
            "INSERT INTO {T} ({S}, {G}) SELECT DISTINCT c0, c1 FROM {X} ON CONFLICT ({S}, {G}) DO NOTHING;".format(**t)]


def _validate_conflict_key(model, table, key_cols):
    rows = model.con.execute(
        "SELECT constraint_type, constraint_column_names FROM duckdb_constraints() WHERE table_name = ? AND "
        "constraint_type IN ('PRIMARY KEY', 'UNIQUE')", (table,)).fetchall()
    for _, columns in rows:
        if list(columns) == list(key_cols):
            return
    raise ValueError("upsert(with_arity=" + str(len(key_cols)) + ") on " + repr(table) + " requires a UNIQUE/PRIMARY "
                     "KEY constraint on exactly the columns " + repr(list(key_cols)) + "; none was found. Declare "
                     "that constraint on the relation's backing table before upserting into it.")
