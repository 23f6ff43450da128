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


# Wrong answers found beside the generated shapes and not fixed yet, with their repros (world of tests/query_oracle):
KNOWN_OPEN_WRONG_ROWS = {
    # An aggregate per P over a variable of its own (O, read nowhere else) with conditions of its own, beside an
    # ungrouped aggregate: its keys stay inside it, the query has no grouping and answers distinct values, so two
    # people showing the same values become one row (without max(P.age) there is a row per person).
    "own-variable-per-key-beside-scalar":
        "m.select(P.score, count(O).per(P).where(O.buyer == P), max(P.age))",
    # count() alone beside a negated filter on one variable: the variable is taken as quantified inside the
    # negation (NOT EXISTS over people), so the count is 0 or 1 instead of the number of people it lets through.
    "count-beside-negated-filter-only":
        "m.where(not_(P.active != True)).select(count())",
}
