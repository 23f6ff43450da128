"""Loading the rows a table already holds into an incremental view of the extension."""
from .loader_helpers import quote_identifier, sql_string_literal as _string_literal


def fivm_bulk_load(con, view_name, table_name, payload_column=None):
    """Propagate every row of ``table_name`` into the view ``view_name`` in one statement; returns the row count.

    ``payload_column`` names the column that carries each row's payload (weight or multiplicity); without it every
    row propagates with the Boolean payload 'true'.
    """
    columns = [row[1] for row in con.execute("PRAGMA table_info(" + quote_identifier(table_name) + ");").fetchall()]
    if not columns:
        raise ValueError("fivm_bulk_load: table '" + str(table_name) + "' not found or has no columns")
    if payload_column is None:
        payload = "'true'"
    else:
        if str(payload_column).lower() not in {c.lower() for c in columns}:
            raise ValueError("fivm_bulk_load: payload_column '" + str(payload_column) + "' is not a column of '"
                             + str(table_name) + "'")
        payload = "CAST(" + quote_identifier(payload_column) + " AS VARCHAR)"
    values = ", ".join("CAST(" + quote_identifier(c) + " AS VARCHAR)" for c in columns)
    sql = ("SELECT lumo_fivm_propagate(" + _string_literal(view_name) + ", " + _string_literal(table_name) + ", 1, ["
           + values + "], " + payload + ") FROM " + quote_identifier(table_name) + ";")
    return len(con.execute(sql).fetchall())
