from ..relationship import NegatedExpression
from ..interrupts import reraise_interrupt


def anyof(*args):
    """Declares that at least one of the given concepts/expressions must be true."""
    if not args:
        raise ValueError("anyof() requires at least one argument")
    result = args[0]
    for arg in args[1:]:
        result = result | arg
    return result


def exclusive(*args):
    """Declares that the given concepts/expressions are mutually exclusive
    (at most one of them may be true)."""
    if len(args) < 2:
        raise ValueError("exclusive() requires at least two arguments")
    result = None
    for i in range(len(args)):
        for j in range(i + 1, len(args)):
            pair = NegatedExpression(args[i] & args[j])
            result = pair if result is None else result & pair
    return result


def oneof(*args):
    """Declares that exactly one of the given concepts/expressions must be
    true (combines anyof's "at least one" and exclusive's "at most one")."""
    return anyof(*args) & exclusive(*args)


def unique(*props):
    """Declares a uniqueness constraint on one or more properties of the
    same concept -- no two entities may share the same combination of
    values for them."""
    if not props:
        raise ValueError("unique() requires at least one property")
    concept_ref = None
    col_names = []
    for p in props:
        if not hasattr(p, "concept_ref") or not hasattr(p, "name"):
            raise ValueError("unique() arguments must be property references")
        if concept_ref is None:
            concept_ref = p.concept_ref
        col_names.append(p.name)
    from ..loader_helpers import quote_identifier

    concept = concept_ref.concept if hasattr(concept_ref, "concept") else concept_ref
    model = concept.model
    keys = ", ".join(quote_identifier(c) for c in col_names)
    not_null = " AND ".join(quote_identifier(c) + " IS NOT NULL" for c in col_names)
    sql = (
        "SELECT " + keys + " FROM " + quote_identifier(concept.table_name) + " WHERE " + not_null
        + " GROUP BY " + keys + " HAVING COUNT(*) > 1;"
    )
    model._unique_counter = getattr(model, "_unique_counter", 0) + 1
    name = "unique_" + str(id(model)) + "_" + str(model._unique_counter)
    try:
        model.con.execute("SELECT lumo_register_constraint(?, ?)", [name, sql]).fetchall()
    except Exception:
        reraise_interrupt()
        pass
    from ..query import Query

    model._requirements.append((name, None, Query(model, [])))
    model.constraints[name] = sql
    return name
