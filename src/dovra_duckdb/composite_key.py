"""SQL text of the single scalar identity of an entity identified by several keys.

The concept table's generated `id` column uses this text; anything that recomputes a composite identity must
produce the same text, so the casting and escaping live here only.
"""

COMPOSITE_KEY_SEPARATOR = "_"


def escaped_key_part_sql(part_sql):
    """One key part cast to VARCHAR, backslashes doubled and then underscores escaped.

    Doubling backslashes first keeps the encoding injective: a separator is exactly an underscore not
    preceded by an odd run of backslashes.
    """
    return "replace(replace(CAST(" + part_sql + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')"


def composite_key_sql(part_sqls):
    """CONCAT_WS of the escaped key parts, in key order (NULL parts are skipped by CONCAT_WS)."""
    parts = ", ".join(escaped_key_part_sql(part) for part in part_sqls)
    return "CONCAT_WS('" + COMPOSITE_KEY_SEPARATOR + "', " + parts + ")"
