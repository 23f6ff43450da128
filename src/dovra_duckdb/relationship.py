import contextlib

from .expression import (
    NegatedExpression,  # noqa: F401  (imported from here by the query module)
    FunctionCallExpression,  # noqa: F401  (imported from here by the std modules)
    RelationshipCall,
    PropertyReference,
    Expression,
    _ExpressionOperators,
    caller_is_internal_ast_code,
)
from .expression import FunctionCallExpression  # noqa: F401  (the std builders take it from here)
from .property import ForeignKey, infer_name, Property
from .rpq import PathSteps
from .catalog_batch import queue
from .durable_schema import change_columns
from .column_cache import column_exists, get_columns, relation_exists
from .interrupts import reraise_interrupt


# --- bridge endpoint qualification -------------------------------------------------------------

def concept_descendants(concept):
    """Every registered concept whose `extends` chain reaches `concept`, in registry order."""
    model = getattr(concept, "model", None)
    if model is None:
        return []
    registry = getattr(model, "_concepts", None)
    others = list(registry.values()) if registry is not None else []
    own_name = _plain(concept, "_concept_name")
    result = []
    for other in others:
        if other is concept:
            continue
        pending = list(_plain(other, "extends") or [])
        seen = set()
        while pending:
            current = pending.pop(0)
            if current is concept or _plain(current, "_concept_name") == own_name:
                result.append(other)
                break
            if id(current) in seen:
                continue
            seen.add(id(current))
            pending.extend(_plain(current, "extends") or [])
    return result


def _plain(obj, name, default=None):
    """An attribute an object holds itself; never runs a concept's member lookup."""
    try:
        return vars(obj).get(name, default)
    except TypeError:
        return getattr(obj, name, default)


def bridge_endpoint_is_qualified(model, declared_concept_name):
    """Whether a bridge end for this concept stores the hierarchy-global key "<Concept>:<pk>"."""
    if not declared_concept_name:
        return False
    registry = getattr(model, "_concepts", None)
    concept = registry.get(declared_concept_name) if registry is not None else None
    if concept is None:
        return False
    descendants = concept_descendants(concept)
    if not descendants:
        return False
    if not concept.get_identity_scheme():
        return True
    for descendant in descendants:
        if len(_plain(descendant, "identify_by") or {}):
            return True
    return False


def bridge_endpoint_key_sql(expr_sql, concept_name, qualified):
    """The SQL of an end's stored key: bare, or concat('<Concept>:', key) for a qualified end."""
    if not qualified:
        return expr_sql
    from .loader_helpers import sql_string_literal

    return "concat(" + sql_string_literal(str(concept_name) + ":") + ", " + expr_sql + ")"


class JoinTable:
    """Specifies a join/bridge table mapping.

    Used for N:M relations (e.g., bridge tables or junction tables).
    """

    def __init__(self, table_name, source_key, target_key, source_qualified=None, target_qualified=None,
                 index_keys=None):
        self.table_name = table_name
        self.source_key = source_key
        self.target_key = target_key
        self.index_keys = list(index_keys) if index_keys else []
        self.source_qualified = source_qualified
        self.target_qualified = target_qualified


def bridge_key_column_cannot_be_qualified(model, table_name, key_column):
    """Whether an existing key column's type proves it cannot hold "<Concept>:<pk>" text."""
    if not table_name or not key_column:
        return False
    try:
        rows = model.con.execute(
            "SELECT data_type FROM information_schema.columns WHERE table_name = ? AND column_name = ?",
            (table_name, key_column)).fetchall()
    except Exception:
        reraise_interrupt()
        return False
    if not rows:
        return False
    data_type = (rows[0][0] or "").upper()
    return not any(word in data_type for word in ("CHAR", "TEXT", "STRING"))


def resolve_bridge_qualification(model, mapping, source_concept_name, target_concept_name):
    """Fill in the unstated qualification flags of a bridge mapping, on a copy; stated flags are kept."""
    if not isinstance(mapping, JoinTable):
        return mapping
    stated = getattr(mapping, "_stated_qualification", None)
    if stated is None:
        stated = (getattr(mapping, "source_qualified", None), getattr(mapping, "target_qualified", None))
    if stated[0] is not None and stated[1] is not None:
        return mapping

    def derive(stated_flag, concept_name, key_column):
        if stated_flag is not None:
            return stated_flag
        if not bridge_endpoint_is_qualified(model, concept_name):
            return False
        return not bridge_key_column_cannot_be_qualified(model, mapping.table_name, key_column)

    resolved = JoinTable(mapping.table_name, mapping.source_key, mapping.target_key,
                         source_qualified=derive(stated[0], source_concept_name, mapping.source_key),
                         target_qualified=derive(stated[1], target_concept_name, mapping.target_key),
                         index_keys=list(getattr(mapping, "index_keys", None) or []))
    resolved._stated_qualification = tuple(stated)
    return resolved


# --- realignment of bridges whose key form changed ----------------------------------------------

def _is_string_type(type_text):
    return any(word in type_text for word in ("CHAR", "TEXT", "STRING"))


def realign_auto_named_bridge_key_types(model, table_name, wanted, concept_names, may_drop=True):
    """Drop an empty bridge whose bare key columns must now hold qualified keys; refuse a populated one.

    With `may_drop` false (a table the user named) a mismatch is always refused: only tables the system
    created itself are ever dropped. Returns True when the table was dropped.
    """
    from .loader_helpers import quote_identifier
    from .catalog_batch import _statement_lock

    if not table_name:
        return False
    rows = model.con.execute(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ? "
        "AND table_schema = current_schema() AND table_catalog = current_database()", (table_name,)).fetchall()
    if not rows:
        return False
    have = {str(column): str(data_type or "").upper() for column, data_type in rows}
    mismatched = [column for column in wanted
                  if column in have and _is_string_type(str(wanted[column]).upper())
                  and not _is_string_type(have[column])]
    if not mismatched:
        return False
    # Count and drop under one hold of the statement lock, so no row written in between is lost.
    with _statement_lock(model):
        count = model.con.execute("SELECT count(*) FROM " + quote_identifier(table_name)).fetchall()[0][0]
        if count != 0 or not may_drop:
            concept = concept_names.get(mismatched[0]) or "the endpoint concept"
            raise ValueError(
                "lumo: the bridge table " + repr(table_name) + " already holds " + str(count) + " row(s) with "
                + ", ".join(column + " " + have[column] for column in mismatched) + ", but "
                + ", ".join(column + " " + str(wanted[column]) for column in mismatched)
                + " is now required -- declaring a subtype of " + repr(concept)
                + " after the relationship changed its key format to the hierarchy-global \"<Concept>:<pk>\", and "
                "DuckDB cannot retype a primary-key column, so the rows would have to be rewritten. Declare the "
                "subtype before the relationship, or state the format outright with "
                "mapped_to=JoinTable(..., source_qualified=...).")
        model.con.execute("DROP TABLE " + quote_identifier(table_name) + ";")
    return True


# --- index columns and catalog mapping strings ------------------------------------------------------

_MAPPING_SIGILS = (":", "!", "#", "@")


def _refuse_mapping_sigils(*named):
    """Refuse names that a catalog mapping string would read as separators.

    `named` holds (what, name) pairs; empty names are skipped.
    """
    for what, name in named:
        if not name:
            continue
        bad = [sigil for sigil in _MAPPING_SIGILS if sigil in str(name)]
        if bad:
            raise ValueError(
                f"The {what} name {name!r} cannot describe a member's storage: it holds {bad[0]!r}, which the "
                "catalog mapping string uses as a separator (':', '!', '#' and '@' are reserved there). Rename "
                "the table or column.")


def build_bridge_index_columns(declaration, table_name, mapping=None, reserved=None):
    """The bridge's extra index key columns as (name, SQL type) pairs; records their names on `mapping`."""
    from .types import resolve_sql_type
    from .loader_helpers import validate_sql_type_name

    roles = list(getattr(declaration, "extra_primitive_roles", None) or [])
    taken = {str(name).lower() for name in (reserved or ()) if name}
    result = []
    for type_name, role in roles:
        if not role:
            continue
        if role.lower() in taken:
            name = getattr(declaration, "name", None)
            raise ValueError(
                "Relationship " + repr(name if name is not None else "?") + " declares an index role " + repr(role)
                + ", but its bridge table " + repr(table_name) + " already has a column of that name (an endpoint "
                "key or the value). Index roles become real columns beside them, so the name has to be distinct "
                "-- rename the role in the reading.")
        taken.add(role.lower())
        sql_type = resolve_sql_type(type_name)
        validate_sql_type_name(sql_type, context=f"{table_name}.{role}")
        result.append((role, sql_type))
    if mapping is not None:
        mapping.index_keys = [name for name, _sql_type in result]
    return result


def bridge_table_ddl(table, source, target, index_cols=(), value=None):
    """CREATE TABLE IF NOT EXISTS of a bridge table, keyed by both endpoint keys and its index columns.

    `source`, `target` and the optional `value` are (column, SQL type) pairs; the index columns come after the keys.
    """
    from .loader_helpers import quote_identifier

    columns = [source, target] + list(index_cols) + ([value] if value is not None else [])
    keys = [source[0], target[0]] + [col for col, _t in index_cols]
    return ("CREATE TABLE IF NOT EXISTS " + quote_identifier(table) + " ("
            + ", ".join(quote_identifier(col) + " " + sql_type for col, sql_type in columns)
            + ", PRIMARY KEY (" + ", ".join(map(quote_identifier, keys)) + "));")


def jt_mapping_string(mapping, prefix="JT", value_col=None, middle=()):
    """The catalog mapping string of a bridge ("JT") or value bridge ("JV"); `middle` names the columns of the
    concepts between the two ends (a relationship over three concepts), which come before the index columns."""
    index_keys = list(middle) + list(getattr(mapping, "index_keys", None) or [])
    _refuse_mapping_sigils(("table", mapping.table_name), ("key column", mapping.source_key),
                           ("key column", mapping.target_key), ("value column", value_col),
                           *(("index column", key) for key in index_keys))
    text = prefix + ":" + str(mapping.table_name) + ":" + str(mapping.source_key) + ":" + str(mapping.target_key)
    if index_keys:
        text += "!" + ",".join(index_keys)
    if value_col:
        text += "#" + value_col
    source_q = bool(getattr(mapping, "source_qualified", None))
    target_q = bool(getattr(mapping, "target_qualified", None))
    if source_q or target_q:
        text += "@" + ("q" if source_q else "-") + ("q" if target_q else "-")
    return text


def _bridge_exists(model, table):
    """Whether the bridge is there already: a model over a read-only database declares over existing tables, and
    DuckDB refuses even CREATE ... IF NOT EXISTS there."""
    return relation_exists(model, table)


# --- Relationship -------------------------------------------------------------------------------------

class RelationshipName(str):
    """A relationship's name; its missing-attribute error explains the clash with a concept's `name`."""

    def __new__(cls, value, relationship=None):
        obj = super().__new__(cls, value)
        obj._relationship = relationship
        return obj

    def __getattr__(self, attr):
        if attr.startswith("_"):
            raise AttributeError(attr)
        relationship = vars(self).get("_relationship")
        concept = getattr(relationship, "source_concept_name", None) or getattr(
            relationship, "target_concept_name", None)
        if concept is None:
            raise AttributeError("'" + type(self).__name__ + "' object has no attribute '" + attr + "'")
        name = str(self)
        raise AttributeError(
            "'" + name + ".name' is the relationship's OWN name (the string '" + name + "'), so it has no '."
            + attr + "' -- it is not " + concept + "'s 'name' property, which is the usual intent. A Relationship "
            "has no projectable properties of its own; bind the concept to a reference and project from that "
            "instead:\n    customer = " + concept + ".ref()\n    ....where(" + name
            + "(customer)).select(customer.name.alias('customer'))")


class Relationship(PathSteps, _ExpressionOperators):
    """Represents a multi-valued (many-to-many) relationship between two concepts."""

    def __init__(self, model, fstring, mapped_to=None, required=False, inverse=None, short_name=None,
                 fk_on_source=False):
        from .property import parse_fstring_placeholders
        from . import types as _types
        from .concept_helpers import check_name_usable, check_property_name_not_reserved

        self.model = model
        self.fstring = fstring
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        self.required = required
        self.inverse = inverse
        self.fk_on_source = fk_on_source
        self.name = None
        self.source_concept_name = None
        self.target_concept_name = None
        self.is_concept_to_concept = True
        self.is_primitive_valued = False
        self.value_type = None
        self.value_column_name = None
        self.extra_primitive_roles = []

        placeholders = parse_fstring_placeholders(fstring)
        self.concepts_and_roles = [(rec["name"], rec["role"]) for rec in placeholders if rec["type"] == "Concept"]
        if self.concepts_and_roles:
            self.source_concept_name = self.concepts_and_roles[0][0]
            if len(self.concepts_and_roles) > 1:
                self.target_concept_name = self.concepts_and_roles[-1][0]
                if not short_name:
                    self.name = self.concepts_and_roles[-1][1] or infer_name(fstring)

        self._is_union_typed = False
        if self.target_concept_name is not None:
            target = model._concepts.get(self.target_concept_name)
            if target is not None and _plain(target, "_is_concept_union", False):
                self._is_union_typed = True
                self.fk_on_source = True
                self._union_members = _plain(target, "_union_members")

        if short_name is not None:
            self.name = short_name
        if not self.name:
            self.name = infer_name(fstring)
        if not self.name:
            self.name = "rel_anon_" + str(id(self))
        self.properties = {}
        self.target_type = None

        primitives = [rec for rec in placeholders if rec["type"] == "Primitive"]
        if self.target_concept_name is None:
            self.is_concept_to_concept = False
            self.column_name = self.name
            self.is_primitive_valued = bool(primitives)
            if primitives:
                value = self._choose_value_placeholder(primitives)
                self.target_type = _types.resolve_primitive_type_name(value["name"])
                if value["role"]:
                    self.name = value["role"]
                    self.column_name = self.name
            else:
                self.target_type = _types.Boolean
        elif len(self.concepts_and_roles) == 2 and primitives:
            value = self._choose_value_placeholder(primitives)
            self.value_type = value["name"]
            self.value_column_name = value["role"] or "value"

        if self.source_concept_name and self.name:
            concept = model._concepts.get(self.source_concept_name)
            if concept is not None:
                check_property_name_not_reserved(self.name, _plain(concept, "_concept_name"))
                check_name_usable("Relationship", self.name)
                concept.properties[self.name] = self
                setattr(concept, self.name, PropertyReference(concept, self.name, self))
                self._sync_schema(concept)

    def _choose_value_placeholder(self, primitives):
        """The value placeholder (the last with a role, else the first); the other roles become index roles."""
        with_roles = [rec for rec in primitives if rec["role"]]
        if not with_roles:
            return primitives[0]
        self.extra_primitive_roles = [(rec["name"], rec["role"]) for rec in with_roles[:-1]]
        return with_roles[-1]

    def __setattr__(self, attr, value):
        if attr == "name" and type(value) is str:
            value = RelationshipName(value, self)
        object.__setattr__(self, attr, value)

    @property
    def table_name(self):
        return self.mapped_to.table_name if self.mapped_to else None

    def __call__(self, *args):
        """Membership in this relationship: Rel(source, target) or Rel(source, index..., value)."""
        from .property import raise_if_weighted_binary_call_omits_value

        k = len(args)
        raise_if_weighted_binary_call_omits_value(self, args, "direct call form Rel(source, target, value)")
        roles = list(self.extra_primitive_roles or [])
        n_index = len(roles)
        if n_index > 0 and not getattr(self, "is_concept_to_concept", True) and k != n_index + 2:
            raise TypeError(
                f"{self.name!r} is indexed by {', '.join(str(role) for _t, role in roles)}, so it takes "
                f"{n_index + 2} arguments (source, {n_index} index value(s), value); {k} were given.")
        return RelationshipCall(self, args)

    def __str__(self):
        return str(self.name) if self.name else ""

    def __format__(self, format_spec):
        if not format_spec:
            return "{Concept:" + str(self.name) + "}"
        return "{Concept:" + str(self.name) + ":" + format_spec + "}"

    @property
    def subject(self):
        return self.source_concept_name

    @property
    def target(self):
        return self.target_concept_name

    # --- binding and per-concept bridges -----------------------------------------------------------

    def bind_name(self, source_concept, name):
        """Bind this relationship to `source_concept` as its member `name`, and synchronise its storage."""
        from .concept_helpers import check_name_usable, check_property_name_not_reserved

        concept_name = _plain(source_concept, "_concept_name")
        check_property_name_not_reserved(name, concept_name)
        check_name_usable("Relationship", name)
        previous = self.name
        self.name = name
        self.source_concept_name = concept_name
        if self.is_primitive_valued and previous and previous != name \
                and source_concept.properties.get(previous) is self:
            del source_concept.properties[previous]
            if isinstance(vars(source_concept).get(previous), PropertyReference):
                del vars(source_concept)[previous]
        source_concept.properties[name] = self
        setattr(source_concept, name, PropertyReference(source_concept, name, self))
        if self.target_concept_name is None:
            self.column_name = name
        self._sync_schema(source_concept)

    def bridge_for(self, concept_name=None):
        """The bridge this relationship uses for a concept; the declaring concept's storage by default."""
        if not concept_name:
            return self.mapped_to
        for records in (_plain(self, "_concept_bridges"), _plain(self, "_primitive_bridges")):
            if records:
                record = records.get(concept_name)
                if record is not None:
                    return record
        return self.mapped_to

    def primitive_bridge_mapping(self, concept_name=None):
        """The "JV" catalog mapping string of the value bridge of a concept, or None."""
        records = _plain(self, "_primitive_bridges")
        if not records:
            return None
        record = records.get(concept_name or self.source_concept_name)
        if record is None:
            return None
        return jt_mapping_string(record, prefix="JV")

    def _sync_primitive_bridge(self, source_concept):
        """Create the value bridge of this relationship for one concept and queue its registration."""
        from .loader import _transaction
        from .loader_helpers import quote_identifier, validate_sql_type_name
        from .concept_schema import _resolve_concept_identity_sql_type

        model = self.model
        value_col = self.name
        if not value_col:
            return
        concept_name = source_concept._concept_name
        source_key = "source_id"
        mapped = self.mapped_to
        if self._custom_mapping and isinstance(mapped, JoinTable):
            table = mapped.table_name
            source_key = mapped.source_key or source_key
            value_col = mapped.target_key or value_col
        else:
            table = "rel_" + source_concept.table_name.lower() + "_" + str(self.name).lower()
            claims = getattr(model, "_primitive_bridge_names", None)
            if claims is None:
                claims = {}
                model._primitive_bridge_names = claims
            claimant = claims.get(table)
            if claimant is not None and claimant is not self:
                raise ValueError(
                    f"Relationship {self.name!r} on {concept_name!r} would reuse the auto-named bridge table "
                    f"{table!r}, which another relationship already claims. Two relationships over the same concept "
                    "with the same value-role name cannot share one table -- one would silently overwrite the "
                    "other's values. Give at least one of them an explicit "
                    "mapped_to=JoinTable(table_name, 'source_id', value_column).")
            claims[table] = self
        target_type = self.target_type
        value_type = target_type.sql_type if target_type is not None and hasattr(target_type, "sql_type") \
            else "VARCHAR"
        keys = list(_plain(source_concept, "primary_keys") or []) or list(_plain(source_concept, "identify_by") or [])
        if len(keys) > 1:
            raise ValueError(
                f"Relationship {self.name!r} on {concept_name!r} is a relationship to a primitive, which is stored "
                f"in a bridge table keyed by a single source column -- but {concept_name!r} has a composite primary "
                f"key {tuple(keys)!r}. Collapsing it to its first column would let two different entities share "
                "one key and read back each other's values. Give the concept a single-column identity, or model "
                "this as a concept-to-concept relationship.")
        source_type = _resolve_concept_identity_sql_type(source_concept)
        validate_sql_type_name(source_type, context=f"{table}.{source_key}")
        validate_sql_type_name(value_type, context=f"{table}.{value_col}")
        _refuse_mapping_sigils(("table", table), ("key column", source_key), ("value column", value_col))
        q_table, q_source, q_value = quote_identifier(table), quote_identifier(source_key), quote_identifier(value_col)
        records = _plain(self, "_primitive_bridges")
        if records is None:
            records = {}
            self._primitive_bridges = records
        previous = records.get(concept_name)
        previous_table = getattr(previous, "table_name", None) if previous is not None else None
        rename_due = bool(previous_table) and previous_table != table
        index_cols = build_bridge_index_columns(self, table, reserved=(source_key, value_col))
        index_ddl = "".join(quote_identifier(col) + " " + sql_type + ", " for col, sql_type in index_cols)
        if index_cols:
            primary = q_source + "".join(", " + quote_identifier(col) for col, _t in index_cols)
        else:
            primary = q_source + ", " + q_value
        record = JoinTable(table, source_key, value_col, index_keys=[col for col, _t in index_cols])
        old_columns = [previous.source_key] + list(previous.index_keys or []) + [previous.target_key] \
            if rename_due else []
        new_columns = [source_key] + [col for col, _t in index_cols] + [value_col]
        copied = copying = False
        creating = not _bridge_exists(model, table)
        try:
            # The bridge, the values it takes in and the bridge it replaces change in one transaction: a crash
            # leaves the member reading its old rows or its new ones, never an empty bridge beside them.
            with _transaction(model) if creating or rename_due else contextlib.nullcontext():
                if creating:
                    model.con.execute("CREATE TABLE IF NOT EXISTS " + q_table + " (" + q_source + " " + source_type
                                      + ", " + index_ddl + q_value + " " + value_type + ", PRIMARY KEY (" + primary
                                      + "));")
                    if not index_cols and not rename_due:
                        self._take_in_column_values(source_concept, q_table, q_source, q_value, [str(self.name)])
                if rename_due and len(old_columns) == len(new_columns):
                    copying = True
                    model.con.execute(
                        "INSERT OR IGNORE INTO " + q_table + " (" + ", ".join(map(quote_identifier, new_columns))
                        + ") SELECT " + ", ".join(map(quote_identifier, old_columns)) + " FROM "
                        + quote_identifier(previous_table) + ";")
                    model.con.execute("DROP TABLE IF EXISTS " + quote_identifier(previous_table) + ";")
                    copied = True
        except Exception:
            reraise_interrupt()
            if not copying:
                raise
            copied = False
        if rename_due:
            if copied:
                claims = getattr(model, "_primitive_bridge_names", None)
                if claims is not None and claims.get(previous_table) is self:
                    del claims[previous_table]
            else:
                # Keep reading the rows where they are rather than pointing the member at an empty table.
                print("WARNING: the values of " + repr(str(self.name)) + " on " + repr(concept_name)
                      + " could not be copied from " + repr(previous_table) + " to " + repr(table)
                      + "; the relationship keeps using " + repr(previous_table) + ".")
                record = previous
        records[concept_name] = record
        if concept_name == self.source_concept_name or not isinstance(self.mapped_to, JoinTable):
            self.mapped_to = record
        mapping = self.primitive_bridge_mapping(concept_name)
        try:
            queue(model, "lumo_register_relationship", (concept_name, self.name, "", mapping))
        except Exception:
            reraise_interrupt()
            pass

    def _take_in_column_values(self, source_concept, q_table, q_source, q_value, candidates):
        """Copy into a bridge just made the values that the concept's own table holds in the first of `candidates`
        (column names) it has: a member declared single-valued first, then many-valued, keeps the values it had.
        The column stays as it was; a value that does not fit the bridge's type refuses the declaration."""
        from .compiler.utils import get_pk_column
        from .loader_helpers import quote_identifier

        table = getattr(source_concept, "table_name", None)
        key = get_pk_column(source_concept)
        held = {c.lower(): c for c in get_columns(self.model, table) or ()} if table else {}
        column = next((held[c.lower()] for c in candidates if c.lower() in held), None)
        if not key or column is None or column.lower() == str(key).lower():
            return
        q_column = quote_identifier(column)
        try:
            self.model.con.execute(
                "INSERT OR IGNORE INTO " + q_table + " (" + q_source + ", " + q_value + ") SELECT "
                + quote_identifier(key) + ", " + q_column + " FROM " + quote_identifier(table) + " WHERE "
                + q_column + " IS NOT NULL AND " + quote_identifier(key) + " IS NOT NULL;")
        except Exception as exc:
            reraise_interrupt()
            # The caller's transaction takes the bridge away with the copy: the next declaration tries again.
            raise ValueError(
                f"Relationship {self.name!r} on {source_concept._concept_name!r} is stored in the bridge table "
                f"{q_table}, but the values that {table!r}.{column!r} already holds could not be copied into it: "
                f"{exc}") from exc

    def _propagate_to_descendants(self, source_concept):
        """Make the member reachable by name on every existing subtype (no storage, no registration)."""
        if not self.name or _plain(self, "_propagating", False):
            return
        self._propagating = True
        try:
            for descendant in concept_descendants(source_concept):
                if self.name in descendant.properties:
                    continue
                descendant.properties[self.name] = self
                setattr(descendant, self.name, PropertyReference(descendant, self.name, self))
        finally:
            self._propagating = False

    # --- storage ----------------------------------------------------------------------------------------

    def _sync_schema(self, source_concept):
        """Create this relationship's storage for one concept and queue its registrations."""
        from .loader import _transaction
        from .model_rules import database_read_only
        from .loader_helpers import quote_identifier, validate_sql_type_name
        from .concept_schema import _resolve_concept_identity_sql_type
        from .compiler.utils import get_pk_column
        from .types import resolve_sql_type

        model = self.model
        model.changes.schema_dirty("a relationship's storage was created")
        if not getattr(source_concept, "_synced", True):
            return
        concept_name = source_concept._concept_name

        if self.target_concept_name is None and self.is_primitive_valued:
            self._sync_primitive_bridge(source_concept)
            for descendant in concept_descendants(source_concept):
                self._sync_primitive_bridge(descendant)
            self._propagate_to_descendants(source_concept)
            return

        if self.target_concept_name is None:
            column = self.name or "unary_flag"
            sql_type = getattr(self.target_type, "sql_type", None) or "BOOLEAN"
            default = "false" if sql_type == "BOOLEAN" else "NULL"
            for concept in [source_concept] + concept_descendants(source_concept):
                table = concept.table_name
                if not self._column_exists(table, column):
                    validate_sql_type_name(sql_type, context=f"{table}.{column}")
                    change_columns(model, table, [(column, sql_type, default)])
                    model.con.execute("UPDATE " + quote_identifier(table) + " SET " + quote_identifier(column)
                                      + " = " + default + ";")
            self._propagate_to_descendants(source_concept)
            return

        target = model._concepts.get(self.target_concept_name)
        if target is None:
            return

        previous_table = None
        previous_record = None
        declared = self._custom_mapping and self.mapped_to is not None
        if declared:
            self.mapped_to = resolve_bridge_qualification(model, self.mapped_to, self.source_concept_name,
                                                          self.target_concept_name)
            mapping = self.mapped_to
        else:
            source_flag = bridge_endpoint_is_qualified(model, self.source_concept_name)
            owner = source_concept
            if source_flag and model._concepts.get(self.source_concept_name) is not None:
                owner = model._concepts.get(self.source_concept_name)
            table = "rel_" + owner.table_name.lower() + "_" + str(self.name) + "_" + target.table_name.lower()
            record = JoinTable(table, "source_id", "target_id", source_qualified=source_flag,
                               target_qualified=bridge_endpoint_is_qualified(model, self.target_concept_name))
            bridges = _plain(self, "_concept_bridges")
            if bridges is None:
                bridges = {}
                self._concept_bridges = bridges
            earlier = bridges.get(concept_name)
            if earlier is not None and earlier.table_name != table:
                previous_table, previous_record = earlier.table_name, earlier
            bridges[concept_name] = record
            new_flags = (bool(record.source_qualified), bool(record.target_qualified))
            for other_name, other in list(bridges.items()):
                if other_name == concept_name or other.table_name != table:
                    continue
                if (bool(other.source_qualified), bool(other.target_qualified)) == new_flags:
                    continue
                replacement = JoinTable(other.table_name, other.source_key, other.target_key,
                                        source_qualified=record.source_qualified,
                                        target_qualified=record.target_qualified,
                                        index_keys=list(other.index_keys or []))
                bridges[other_name] = replacement
                if getattr(self.mapped_to, "table_name", None) == table:
                    self.mapped_to = replacement
            if concept_name == self.source_concept_name or not isinstance(self.mapped_to, JoinTable):
                self.mapped_to = record
            mapping = record

        value_col = None
        if isinstance(mapping, ForeignKey):
            column = mapping.column_name
            _refuse_mapping_sigils(("column", column))
            if self.fk_on_source:
                host, host_pk_of = source_concept.table_name, target
                sql_type = _resolve_concept_identity_sql_type(target)
            else:
                # The column lives on the target's table and holds source keys, self-references included.
                host, host_pk_of = target.table_name, source_concept
                sql_type = _resolve_concept_identity_sql_type(source_concept)
            if not self._column_exists(host, column):
                validate_sql_type_name(sql_type, context=f"{host}.{column}")
                change_columns(model, host, [(column, sql_type, None)])
            try:
                queue(model, "lumo_register_fk", (host, column, host_pk_of.table_name, get_pk_column(host_pk_of)))
            except Exception:
                reraise_interrupt()
                pass
        elif isinstance(mapping, JoinTable):
            table, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
            if self.value_type is not None:
                value_col = self.value_column_name or "value"
            _refuse_mapping_sigils(("table", table), ("key column", src_key), ("key column", tgt_key),
                                   ("value column", value_col))
            q_table, q_src, q_tgt = quote_identifier(table), quote_identifier(src_key), quote_identifier(tgt_key)
            src_q, tgt_q = bool(getattr(mapping, "source_qualified", None)), \
                bool(getattr(mapping, "target_qualified", None))
            src_type = "VARCHAR" if src_q else _resolve_concept_identity_sql_type(source_concept)
            tgt_type = "VARCHAR" if tgt_q else _resolve_concept_identity_sql_type(target)
            validate_sql_type_name(src_type, context=f"{table}.{src_key}")
            validate_sql_type_name(tgt_type, context=f"{table}.{tgt_key}")
            index_cols = build_bridge_index_columns(self, table, mapping,
                                                    reserved=[src_key, tgt_key, self.value_column_name])
            if self.value_type is not None:
                value_type = resolve_sql_type(self.value_type)
                validate_sql_type_name(value_type, context=f"{table}.{value_col}")
                sql = bridge_table_ddl(table, (src_key, src_type), (tgt_key, tgt_type), index_cols,
                                       (value_col, value_type))
            elif len(self.concepts_and_roles) == 3:
                sql = ("CREATE TABLE IF NOT EXISTS " + q_table + " (" + q_src + " " + src_type
                       + ", field_1 VARCHAR, " + q_tgt + " " + tgt_type + ", PRIMARY KEY (" + q_src + ", field_1, "
                       + q_tgt + "));")
            else:
                sql = bridge_table_ddl(table, (src_key, src_type), (tgt_key, tgt_type))
            realign_auto_named_bridge_key_types(
                model, table, {src_key: src_type, tgt_key: tgt_type},
                {src_key: self.source_concept_name, tgt_key: self.target_concept_name}, may_drop=not declared)
            # A read-only file is read as it is: a bridge it lacks (the one a relationship's reading names, left
            # behind by its member's name) is not made, and one left behind stays.
            writable = not database_read_only(model)
            creating = writable and not _bridge_exists(model, table)
            leftover = writable and bool(previous_table) and _bridge_exists(model, previous_table)
            retired = False
            if creating or leftover:
                # The bridge, the values it takes in, and the rows of the bridge it replaces (taken over, and that
                # bridge dropped) are written in one transaction: a crash leaves the member's rows in the old bridge
                # or in the new one, never an empty bridge that the next declaration finds made and takes nothing
                # into.
                unclaimed = leftover and self._bridge_unclaimed(previous_table)
                try:
                    with _transaction(model):
                        if creating:
                            model.con.execute(sql)
                        if (creating and not declared and not previous_table and not src_q and not tgt_q
                                and value_col is None and not index_cols and len(self.concepts_and_roles) == 2):
                            # The column a single-valued member of this name was stored in (Property's naming
                            # rule).
                            self._take_in_column_values(source_concept, q_table, q_src, q_tgt,
                                                        [str(self.name), str(self.name) + "_id"])
                        if leftover:
                            retired = self._retire_previous_bridge(previous_record, mapping, source_concept,
                                                                   index_cols, value_col, creating, unclaimed)
                except Exception:
                    reraise_interrupt()
                    if not leftover:
                        raise
                    # The rows could not be taken over: make the bridge alone and leave the old one as it is.
                    print("WARNING: the rows of " + repr(previous_table) + " could not be taken into "
                          + repr(table) + "; they were left in place.")
                    if not _bridge_exists(model, table):
                        with _transaction(model):
                            model.con.execute(sql)
            if retired:
                self._withdraw_registrations_of(previous_table)
            self._propagate_to_descendants(source_concept)
            try:
                if not src_q:
                    queue(model, "lumo_register_fk",
                          (table, src_key, source_concept.table_name, get_pk_column(source_concept)))
                if not tgt_q:
                    queue(model, "lumo_register_fk", (table, tgt_key, target.table_name, get_pk_column(target)))
            except Exception:
                reraise_interrupt()
                pass

        try:
            if isinstance(mapping, ForeignKey):
                prefix = "FK:" if self.fk_on_source else "FKT:"
                queue(model, "lumo_register_relationship",
                      (concept_name, self.name, self.target_concept_name, prefix + mapping.column_name))
            elif isinstance(mapping, JoinTable):
                queue(model, "lumo_register_relationship",
                      (concept_name, self.name, self.target_concept_name,
                       jt_mapping_string(mapping, value_col=value_col, middle=self.middle_columns)))
        except Exception:
            reraise_interrupt()
            pass

    @property
    def middle_columns(self):
        """The bridge's columns for the concepts between the two ends: "field_1" (the middle concept's key as text)
        for a relationship over three concepts, else none."""
        return ["field_1"] if len(self.concepts_and_roles) == 3 and self.value_type is None else []

    def _retire_previous_bridge(self, previous, mapping, source_concept, index_cols, value_col, fresh, unclaimed):
        """Take the rows of the bridge this relationship was stored in under its earlier name into its bridge now,
        then drop the earlier bridge when nothing else names it and it holds no row the new one lacks. Returns
        whether it was dropped.

        A bridge just made takes every row. One made before (a file written when the earlier bridge was left
        behind) holds the member's rows as they are now: it takes the earlier rows only while it is empty (a
        crash between the two once left it so), else rows deleted since would come back."""
        from .loader_helpers import quote_identifier

        new_table, old_table = quote_identifier(mapping.table_name), quote_identifier(previous.table_name)
        if not fresh and self.model.con.execute("SELECT count(*) FROM (SELECT 1 FROM " + new_table
                                                + " LIMIT 1)").fetchone()[0]:
            columns = None
        else:
            columns = self._copy_previous_bridge(previous, mapping, source_concept, index_cols, value_col)
        if columns is None:
            columns = self._previous_bridge_columns(previous, mapping, source_concept, index_cols, value_col)
        if not unclaimed or columns is None:
            return False
        new_columns, select = columns
        # Every row of the earlier bridge is in the new one as it would be copied: dropping it loses nothing.
        missing = self.model.con.execute(
            "SELECT count(*) FROM (SELECT " + ", ".join(select) + " FROM " + old_table + " EXCEPT SELECT "
            + ", ".join(map(quote_identifier, new_columns)) + " FROM " + new_table + ")").fetchone()[0]
        if missing:
            return False
        self.model.con.execute("DROP TABLE " + old_table + ";")
        return True

    def _bridge_unclaimed(self, table):
        """Whether nothing but this relationship's earlier storage names the bridge `table`: no member of the model
        (this one under another concept included), no concept's table, no incremental view, no queued foreign key
        pointing into it."""
        model = self.model
        lowered = str(table).lower()

        def names(record):
            return str(getattr(record, "table_name", None) or "").lower() == lowered

        members = {}
        for concept in list(model._concepts.values()):
            if names(concept):
                return False
            for member in list((getattr(concept, "properties", None) or {}).values()):
                members[id(member)] = member
        for member in members.values():
            own = [getattr(member, "mapped_to", None)]
            for records in (_plain(member, "_concept_bridges"), _plain(member, "_primitive_bridges")):
                own.extend((records or {}).values())
            if any(names(record) for record in own):
                return False
        batch = model.__dict__.get("_pending_catalog_batch")
        if batch is not None and any(str(row[2]).lower() == lowered
                                     for row in batch._rows["lumo_register_fk"].values()):
            return False
        try:
            if model.con.execute("SELECT count(*) FROM duckdb_functions() WHERE function_name = "
                                 "'lumo_fivm_views_for_table'").fetchone()[0] and \
                    model.con.execute("SELECT lumo_fivm_views_for_table(?)", [str(table)]).fetchone()[0]:
                return False
        except Exception:
            reraise_interrupt()
            return False
        return True

    def _withdraw_registrations_of(self, table):
        """Forget the queued foreign keys of a bridge that was dropped: they would name a table that is gone."""
        model = self.model
        batch = model.__dict__.get("_pending_catalog_batch")
        if batch is None:
            return
        rows = batch._rows["lumo_register_fk"]
        for key in [key for key, row in rows.items() if str(row[0]).lower() == str(table).lower()]:
            del rows[key]

    def _previous_bridge_columns(self, previous, mapping, source_concept, index_cols, value_col):
        """The new bridge's columns and what the earlier bridge's rows give for each: ([column], [SQL]), or None
        when the earlier key form cannot be turned into the new one."""
        from .loader_helpers import quote_identifier

        def end_sql(old_key, old_flag, new_flag, concept_name):
            if bool(old_flag) == bool(new_flag):
                return quote_identifier(old_key)
            if new_flag:
                return bridge_endpoint_key_sql(quote_identifier(old_key), concept_name, True)
            return None  # a qualified key cannot be turned back into a bare one

        source_sql = end_sql(previous.source_key, previous.source_qualified, mapping.source_qualified,
                             source_concept._concept_name)
        target_sql = end_sql(previous.target_key, previous.target_qualified, mapping.target_qualified,
                             self.target_concept_name)
        if source_sql is None or target_sql is None:
            return None
        rest = self.middle_columns + [col for col, _t in index_cols] + ([value_col] if value_col else [])
        return [mapping.source_key, mapping.target_key] + rest, \
            [source_sql, target_sql] + [quote_identifier(col) for col in rest]

    def _copy_previous_bridge(self, previous, mapping, source_concept, index_cols, value_col):
        """Carry the rows of a renamed automatic bridge into its new table, converting the key form if needed;
        returns the columns copied (see _previous_bridge_columns), or None when nothing could be."""
        from .loader_helpers import quote_identifier

        columns = self._previous_bridge_columns(previous, mapping, source_concept, index_cols, value_col)
        if columns is None:
            print("WARNING: the rows of " + repr(previous.table_name) + " were left in place: their key form "
                  "cannot be converted to the one " + repr(mapping.table_name) + " now uses.")
            return None
        new_columns, select = columns
        self.model.con.execute(
            "INSERT OR IGNORE INTO " + quote_identifier(mapping.table_name) + " ("
            + ", ".join(map(quote_identifier, new_columns)) + ") SELECT " + ", ".join(select) + " FROM "
            + quote_identifier(previous.table_name) + ";")
        return columns

    def _column_exists(self, table_name, column_name):
        return column_exists(self.model, table_name, column_name)

    # --- comparisons and operators ---------------------------------------------------------------------

    def __eq__(self, other):
        if isinstance(other, (Relationship, Property)) and caller_is_internal_ast_code():
            return self is other
        if isinstance(other, (Relationship, Property)) and other is self:
            return True
        return Expression(self, "==", other)

    def __hash__(self):
        return id(self)

    def __ne__(self, other):
        if isinstance(other, (Relationship, Property)) and caller_is_internal_ast_code():
            return self is not other
        if isinstance(other, (Relationship, Property)) and other is self:
            return False
        return Expression(self, "!=", other)
