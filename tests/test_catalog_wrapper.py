"""The public Catalog wrapper over the extension's catalog."""
import duckdb
import pytest

from dovra_duckdb.catalog import Catalog
from dovra_duckdb.compiler import catalog_sync
from dovra_duckdb.model import Model


def test_constraints_round_trip_and_clear():
    m = Model()
    m.con.execute("SELECT lumo_register_constraint(?, ?)", ("no_minors", "SELECT 1 WHERE false")).fetchall()
    catalog = Catalog(m)
    assert catalog.get_constraints() == {"no_minors": "SELECT 1 WHERE false"}
    before = catalog_sync._SYNC_EPOCH[0]
    assert catalog.clear() is None
    assert catalog_sync._SYNC_EPOCH[0] > before
    assert catalog.get_constraints() == {}


@pytest.mark.parametrize("kind", ["no-extension", "raw-connection-no-extension", "no-connection"])
def test_failures_are_swallowed(kind):
    m = Model(require_extension=False, connection=duckdb.connect())
    if kind == "raw-connection-no-extension":
        m.con = duckdb.connect()
    elif kind == "no-connection":
        m.con = None
    before = catalog_sync._SYNC_EPOCH[0]
    catalog = Catalog(m)
    assert catalog.clear() is None
    assert catalog_sync._SYNC_EPOCH[0] > before
    assert catalog.get_constraints() == {}


def test_raw_connection_with_extension(lumo_con):
    m = Model()
    m.con = lumo_con
    lumo_con.execute("SELECT lumo_register_constraint(?, ?)", ("c", "SELECT 1")).fetchall()
    assert Catalog(m).get_constraints() == {"c": "SELECT 1"}
