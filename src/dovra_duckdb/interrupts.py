"""An interrupt (``con.interrupt()``) stops the whole operation it lands in.

Much of the library tolerates a failed statement: a probe answers "unknown", a batch is retried row by row, a
registration is reported instead of raised. None of that may apply to DuckDB's InterruptException, which is the
user's request to stop, not a failure of the statement: every broad ``except`` of the package calls
``reraise_interrupt()`` first.
"""
import sys

import duckdb


def is_interrupt(exc):
    """Whether ``exc`` is a request to stop rather than a failure."""
    return isinstance(exc, (duckdb.InterruptException, KeyboardInterrupt))


def reraise_interrupt():
    """Inside an ``except`` block: raise the exception being handled again when it is an interrupt."""
    exc = sys.exc_info()[1]
    if is_interrupt(exc):
        raise exc
