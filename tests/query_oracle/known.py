"""Mismatches whose cause is known and not ours to fix here, told apart by what the roads answered."""

KNOWN_OPEN = {
    # DuckDB 1.5.6 fails to plan a grouped query over a join whose WHERE holds both `x IS NOT NULL` and
    # `(x = y OR x IS NOT NULL)` on a joined column (data-dependent); plain SQL repro in the h3 report.
    "duckdb-internal-bind": "INTERNAL Error: Failed to bind column reference",
    # DuckDB 1.5.6's top_n_window_elimination (with statistics propagation) fails on a join filtered to a few rows
    # under `QUALIFY row_number() OVER (ORDER BY ...) <= k` (a top(k, ...).per(...) cut); plain SQL repro in the
    # h3 report. Disabling either optimizer makes it answer.
    "duckdb-internal-cast": "INTERNAL Error: Failed to cast expression to type",
}


# Wrong rows DuckDB itself answers, told apart by the optimizer whose absence mends them (the check runs the query
# again with only that optimizer off): name -> (optimizer, plain SQL repro).
KNOWN_OPEN_DUCKDB_WRONG_ROWS = {
    # DuckDB 1.5.6's common_subplan merges two members of a UNION ALL that read the same joins with different
    # columns, and answers the first member's columns for both (join_order or column_lifetime off mends it too).
    # Expected rows: ('Dee', 0), ('cy', 0), ('Dee', 0), ('', 40); it answers ('cy', 0) in place of ('', 40).
    "duckdb-common-subplan-union": ("common_subplan", """
CREATE TABLE person (pid BIGINT, name VARCHAR, age BIGINT);
CREATE TABLE rel (source_id BIGINT, target_id BIGINT);
INSERT INTO person VALUES (1,'Dee',0),(2,'ann',61),(3,'Bob',40),(4,'',25),(5,'',25),(6,'cy',0),(7,'ann',61),(8,'',40);
INSERT INTO rel VALUES (1,1),(6,8);
SELECT * FROM (
  SELECT * FROM (SELECT p.name, p.age FROM person AS p CROSS JOIN person AS q JOIN rel ON rel.source_id = p.pid
                 WHERE q.pid = rel.target_id)
  UNION ALL
  SELECT * FROM (SELECT q.name, q.age FROM person AS p CROSS JOIN person AS q JOIN rel ON rel.source_id = p.pid
                 WHERE q.pid = rel.target_id));
"""),
}


def known_open(bad):
    """The name of the known fault every road's answer shows, or None."""
    for name, text in KNOWN_OPEN.items():
        if bad and all(isinstance(v, str) and text in v for v in bad.values()):
            return name
    return None



# Wrong answers found beside the generated shapes and not fixed yet, with their repros (world of tests/query_oracle).
KNOWN_OPEN_WRONG_ROWS = {}
