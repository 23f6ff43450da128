"""Query parameters: values supplied when a query runs, not when it is built.

A parameter travels by name alone: into the AST as a marker literal, and out of the compiled SQL as a DuckDB
named parameter, so its name must be valid in both places.
"""

import re

from dovra_duckdb.expression import BaseExpression

_VALID_PARAMETER_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Parameter(BaseExpression):
    """A named query parameter, bound when the query runs (`$name` in DuckDB)."""

    def __init__(self, name):
        if not isinstance(name, str):
            raise TypeError(f"Parameter name must be a string, got {type(name).__name__}")
        # fullmatch, not match: `$` would also accept a name ending in a line break.
        if not _VALID_PARAMETER_NAME.fullmatch(name):
            raise ValueError(
                f"Parameter({name!r}) is not a valid parameter name -- must start with a letter or underscore "
                "and contain only letters, digits, and underscores, matching DuckDB's own named-parameter "
                "syntax ($name)."
            )
        self.name = name

    def __repr__(self):
        return f"Parameter({self.name})"
