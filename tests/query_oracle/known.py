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


def known_open(bad):
    """The name of the known fault every road's answer shows, or None."""
    for name, text in KNOWN_OPEN.items():
        if bad and all(isinstance(v, str) and text in v for v in bad.values()):
            return name
    return None



# Wrong answers found beside the generated shapes and not fixed yet, with their repros (world of tests/query_oracle).
KNOWN_OPEN_WRONG_ROWS = {}
