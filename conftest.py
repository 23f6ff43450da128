import pytest

from lumo_support import connect_with_lumo


@pytest.fixture
def lumo_con():
    """A raw DuckDB connection with the built lumo extension loaded."""
    con = connect_with_lumo()
    yield con
    con.close()
