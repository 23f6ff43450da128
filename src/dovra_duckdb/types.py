"""Primitive value types of the Dovra language and the typed value variables made from them.

A type writes itself into declaration strings as a "{Primitive:...}" placeholder, which the declaration
parser reads back, and maps to the DuckDB column type the library creates for it.
"""

import difflib
import re
import uuid

from dovra_duckdb.expression import BaseExpression


class Type:
    """A primitive type: the name users write and its DuckDB SQL type."""

    def __init__(self, name, sql_type):
        self.name = name
        self.sql_type = sql_type

    def ref(self, alias=None):
        """A typed value variable of this type; without an alias it gets a fresh random name."""
        if alias is None:
            alias = "val_ref_" + uuid.uuid4().hex[:8]
        return PrimitiveReference(self, alias)

    def __str__(self):
        return "{Primitive:" + str(self.name) + "}"

    def __repr__(self):
        return str(self.name)

    def __format__(self, role):
        # The format text is a role name in a declaration string, never a width or alignment.
        if role == "":
            return "{Primitive:" + str(self.name) + "}"
        return "{Primitive:" + str(self.name) + ":" + role + "}"


class NumberType:
    """The type family behind `Number`; only `Number.size(P, S)` yields a Type."""

    def size(self, precision, scale):
        """The decimal type DECIMAL(precision,scale)."""
        return Type(f"Number.size({precision},{scale})", f"DECIMAL({precision},{scale})")


Float = Type("Float", "DOUBLE")
Integer = Type("Integer", "BIGINT")
String = Type("String", "VARCHAR")
Boolean = Type("Boolean", "BOOLEAN")
Date = Type("Date", "DATE")
DateTime = Type("DateTime", "TIMESTAMP")
Any = Type("Any", "DOUBLE")

Number = NumberType()

PRIMITIVE_TYPE_NAMES = {
    "Float": Float,
    "Integer": Integer,
    "String": String,
    "Boolean": Boolean,
    "Date": Date,
    "DateTime": DateTime,
}

_NUMBER_SIZE_PREFIX_RE = re.compile(r"Number\.size\((\d+)\s*,\s*(\d+)\)")
_NUMBER_SIZE_RE = None


class PrimitiveReference(BaseExpression):
    """A free value variable of a primitive type, named by `var_name`."""

    def __init__(self, type_obj, alias):
        self.type_obj = type_obj
        self.var_name = alias

    def __eq__(self, other):
        if other is self:
            return True
        if isinstance(other, PrimitiveReference):
            from dovra_duckdb.expression import caller_is_internal_ast_code

            if caller_is_internal_ast_code():
                return self.var_name == other.var_name
        from dovra_duckdb.expression import Expression

        return Expression(self, "=", other)

    def __hash__(self):
        return hash(self.var_name)

    def _dedup_key(self):
        return ("PrimitiveReference", self.var_name)

    def __repr__(self):
        return str(self.var_name)

    def __format__(self, role):
        text = "{Primitive:" + str(self.type_obj.name) + ":" + str(self.var_name)
        if role:
            text += ":" + role
        return text + "}"


def resolve_primitive_type_name(name):
    """The Type of one of the six primitive type names; ValueError for anything else."""
    if name in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[name]
    hint = ""
    if isinstance(name, str):
        matches = difflib.get_close_matches(name, list(PRIMITIVE_TYPE_NAMES), n=1)
        if matches:
            hint = f" Did you mean {matches[0]!r}?"
    valid = ", ".join(sorted(PRIMITIVE_TYPE_NAMES))
    raise ValueError(f"Unrecognized primitive type name {name!r}.{hint} Valid names: {valid}.")


def resolve_sql_type(target_type, default="VARCHAR"):
    """The DuckDB SQL type text of a type object or type name."""
    if target_type is None:
        return default
    if hasattr(target_type, "sql_type"):
        return target_type.sql_type
    if isinstance(target_type, str) and target_type.startswith("Number.size("):
        match = _NUMBER_SIZE_PREFIX_RE.match(target_type)
        if match:
            return f"DECIMAL({match.group(1)},{match.group(2)})"
    if isinstance(target_type, str) and target_type == "Any":
        return "DOUBLE"
    return resolve_primitive_type_name(target_type).sql_type


def resolve_type_role(value):
    """A Type for a type name where one can be made, else `value` unchanged. Never raises."""
    global _NUMBER_SIZE_RE
    if not isinstance(value, str):
        return value
    if value in PRIMITIVE_TYPE_NAMES:
        return PRIMITIVE_TYPE_NAMES[value]
    if value.startswith("Number.size("):
        if _NUMBER_SIZE_RE is None:
            _NUMBER_SIZE_RE = re.compile(r"^Number\.size\((\d+)\s*,\s*(\d+)\)$")
        match = _NUMBER_SIZE_RE.match(value)
        if match:
            return Type(value, f"DECIMAL({match.group(1)},{match.group(2)})")
    return value
