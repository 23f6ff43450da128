"""Unions of concepts: a view over several concepts' identities, usable as a relationship target."""
from .column_cache import relation_exists
from .concept import Concept
from .loader_helpers import quote_identifier, sql_string_literal


def concept_union(*concepts, name=None):
    """Declare a union of two or more concepts, stored as a view with the columns id and concept_type."""
    from .property import Property
    from .compiler.utils import get_pk_column
    from .compiler.catalog_sync import register_cte_concept

    if len(concepts) < 2:
        raise ValueError("concept_union(...) requires at least 2 concept types, got " + str(len(concepts)))
    first_model = None
    for index, member in enumerate(concepts):
        if not isinstance(member, Concept):
            raise TypeError("concept_union(...) member " + repr(member)
                            + " is not a concrete Concept -- primitive/value types cannot be union members")
        if vars(member).get("_is_concept_union", False):
            raise NotImplementedError("concept_union(...) of a concept_union (" + repr(member._concept_name)
                                      + ") is not supported yet")
        if len(member.identify_by) > 1:
            raise ValueError("concept_union(...) member " + repr(member._concept_name) + " has a composite "
                             "identify_by -- composite primary keys are not supported for union members in v1")
        if index == 0:
            first_model = member.model
        elif member.model is not first_model:
            raise ValueError("concept_union(...) members must all belong to the same Model")
    if len({member._concept_name for member in concepts}) != len(concepts):
        raise ValueError("concept_union(...) received the same concept more than once")

    model = first_model
    base = name if name else "union_" + "_".join(member._concept_name.lower() for member in concepts)
    # The view is created with CREATE OR REPLACE, so a name held by any other relation (a user's own view or
    # table) is skipped as well: replacing it would destroy the user's object.
    view_name, counter = base, 1
    while view_name in model._concepts or relation_exists(model, view_name):
        counter += 1
        view_name = base + "_" + str(counter)

    members = {}
    branches = []
    for member in concepts:
        key_column = get_pk_column(member)
        members[member._concept_name] = (member.table_name, key_column)
        branches.append("SELECT CAST(" + quote_identifier(key_column) + " AS VARCHAR) AS id, "
                        + sql_string_literal(member._concept_name) + " AS concept_type FROM "
                        + quote_identifier(member.table_name))
    # Every check comes before the view is made: a refused union leaves nothing behind.
    union_sql = "\nUNION ALL\n".join(branches)
    total, distinct = model.con.execute(
        "SELECT count(*), count(DISTINCT id) FROM (" + union_sql + ")").fetchone()
    if total != distinct:
        raise ValueError("concept_union(" + ", ".join(member._concept_name for member in concepts) + ") members have "
                         + str(total - distinct) + " colliding id value(s) across their tables at declaration time "
                         "-- union members must have disjoint identity values")
    model.con.execute("CREATE OR REPLACE VIEW " + quote_identifier(view_name) + " AS\n" + union_sql + ";")
    try:
        union = Concept(model, view_name, table_name=view_name, sync=False)
        union._is_cte_backed = True
        union._is_concept_union = True
        union._union_members = members
        id_prop = Property(model, "{Concept:" + view_name + "} has id", column_name="id", short_name="id",
                           sync=False)
        union.properties["id"] = id_prop
        type_prop = Property(model, "{Concept:" + view_name + "} has type", column_name="concept_type",
                             short_name="concept_type", sync=False)
        union.properties["concept_type"] = type_prop
        register_cte_concept(model, union, {"id": id_prop, "concept_type": type_prop})
    except BaseException:
        if model._concepts.get(view_name) is not None and vars(model._concepts[view_name]).get("_is_concept_union"):
            del model._concepts[view_name]
        model.con.execute("DROP VIEW IF EXISTS " + quote_identifier(view_name) + ";")
        raise
    model.changes.schema_dirty("a union concept was declared")
    return union
