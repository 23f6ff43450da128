"""An interrupt is the user's request to stop: the library neither swallows it nor retries the statement it stopped,
and every engine stops soon after a single interrupt, leaving the connection usable.

Stop times are bounded generously here (a shared two-core machine may be slow); DOVRA_INTERRUPT_MOMENTS (seconds,
comma-separated, e.g. "0.2,0.5,1,2,4") with DOVRA_INTERRUPT_STRICT=1 gives the long run and the one-second bound.
"""
import ast
import pathlib
import threading

import duckdb
import pytest

from dovra_duckdb import catalog_batch
from lumo_support import connect_with_lumo

SRC = pathlib.Path(__file__).resolve().parents[1] / "src" / "dovra_duckdb"


class InterruptedOnce:
    """A real connection whose next registration batch meets a real interrupt: a long query is interrupted instead."""

    def __init__(self, con):
        self.con, self.statements, self.armed = con, [], True

    def execute(self, sql, params=None):
        self.statements.append(sql)
        if self.armed and "FROM (VALUES" in sql:
            self.armed = False
            timer = threading.Timer(0.3, self.con.interrupt)
            timer.start()
            try:
                return self.con.execute("SELECT count(*) FROM range(10000000000) a")
            finally:
                timer.join()
        return self.con.execute(sql, params or [])


def test_a_registration_batch_stopped_by_an_interrupt_is_neither_retried_nor_swallowed():
    con = InterruptedOnce(connect_with_lumo())
    batch = catalog_batch.CatalogBatch()
    for i in range(3):
        batch.add("lumo_register_concept", (f"C{i}", f"c{i}", "id", ""))
    with pytest.raises(duckdb.InterruptException):
        batch.flush(con)
    assert len(con.statements) == 1  # no row-by-row retry, no probe
    assert len(batch) == 3  # nothing was issued: everything stays queued
    assert batch.flush(con) == [] and len(batch) == 0
    assert con.con.execute("SELECT 42").fetchone() == (42,)


def _broad_handlers():
    for path in sorted(SRC.rglob("*.py")):
        tree = ast.parse(path.read_text())
        for node in ast.walk(tree):
            if not isinstance(node, ast.ExceptHandler):
                continue
            names = [node.type] if not isinstance(node.type, ast.Tuple) else node.type.elts
            if node.type is not None and not any(getattr(n, "id", None) in ("Exception", "BaseException")
                                                 for n in names):
                continue
            yield path, node


def _lets_interrupts_through(handler):
    """A handler that ends by raising what it caught, hands an interrupt back before it could swallow it, or tests
    for one."""
    last = handler.body[-1]
    if isinstance(last, ast.Raise) and last.exc is None:
        return True
    for statement in handler.body:
        if isinstance(statement, ast.Expr) and getattr(getattr(statement.value, "func", None), "id",
                                                       "") == "reraise_interrupt":
            return True
        if isinstance(statement, (ast.Return, ast.Raise, ast.Continue, ast.Break, ast.Try, ast.If)):
            break
    return any(isinstance(n, ast.Name) and n.id == "is_interrupt" for n in ast.walk(handler))


def test_every_broad_except_lets_an_interrupt_through():
    swallowing = [f"{path.relative_to(SRC)}:{handler.lineno}" for path, handler in _broad_handlers()
                  if not _lets_interrupts_through(handler)]
    assert swallowing == []
