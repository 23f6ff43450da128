"""The aggregate node: an SQL aggregate function over one argument, with optional grouping and filters."""

from dovra_duckdb.dsl_validation import normalize_single_value_query_argument, reject_none, reject_per_builder
from dovra_duckdb.expression import BaseExpression


class AggregateExpression(BaseExpression):
    """Represents a SQL aggregate function (e.g. SUM, COUNT, MIN, MAX, AVG) within a query."""

    _child_fields = ("arg", "_over", "_per", "_filters")

    def __init__(self, func, arg):
        if isinstance(arg, str):
            name = str(func).lower()
            raise TypeError(
                f"{name}({arg!r}) received a bare string -- that's SQL syntax, not Dovra; a string literal never "
                "identifies rows to aggregate over (extract_variables can't resolve one to a concept, so it "
                "silently compiles with no FROM clause at all). Pass the concept or property directly instead, "
                f"e.g. {name}(Sale)."
            )
        arg = normalize_single_value_query_argument(arg, func)
        self.func = func
        self.arg = arg
        self._per = []
        self._filters = []

    def per(self, *grouping):
        """Specifies the grouping columns/concepts for the aggregate."""
        reject_per_builder(grouping)
        reject_none(grouping, "per")
        self._per.extend(grouping)
        return self

    def where(self, *filters):
        """Specifies conditional filtering on the aggregate."""
        reject_none(filters, "where")
        self._filters.extend(filters)
        return self

    def __repr__(self):
        text = f"{self.func}({self.arg})"
        if self._filters:
            text += f" FILTER ({self._filters})"
        if self._per:
            text += f" GROUP BY {self._per}"
        return text
