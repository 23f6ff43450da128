"""The public surface of `dovra_duckdb` and of its compiler package."""
import builtins
import importlib
import threading

import pytest

import dovra_duckdb


def test_star_import_binds_exactly_all_and_replaces_builtins():
    namespace = {"sum": builtins.sum, "max": builtins.max}
    exec("from dovra_duckdb import *", namespace)
    bound = set(namespace) - {"__builtins__"}
    assert bound == set(dovra_duckdb.__all__)
    assert len(dovra_duckdb.__all__) == len(set(dovra_duckdb.__all__))
    assert namespace["sum"] is dovra_duckdb.aggregates.sum and namespace["max"] is dovra_duckdb.aggregates.max
    assert namespace["aggregates"] is importlib.import_module("dovra_duckdb.std.aggregates")


def test_all_keeps_the_surface_order():
    names = dovra_duckdb.__all__
    assert names[:8] == ["Parameter", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable",
                         "Relationship"]
    tail = list(dovra_duckdb.aggregates.PUBLIC_NAMES) + list(dovra_duckdb.numbers.PUBLIC_NAMES)
    assert names[-len(tail):] == tail
    assert names.index("path") < names.index("count")
    assert len(names) == 130
    assert names[names.index("Graph"):names.index("least")] == ["Graph", "path", "Semiring", "TROPICAL", "VITERBI",
                                                                "SPANNING"]
    std_modules = ["strings", "math", "datetime", "aggregates", "alglib", "regex", "numbers", "constraints",
                   "list_module", "struct_module", "json_module", "blob_module", "bitstring_module", "map_module",
                   "union_module", "geometry_module", "enum_module", "system_module"]
    start = names.index("strings")
    assert names[start:start + len(std_modules) + 2] == std_modules + ["Catalog", "per"]


@pytest.mark.parametrize(
    "alias, target",
    [("Int", "Integer"), ("Int64", "Integer"), ("Bool", "Boolean")],
)
def test_type_aliases_are_the_same_objects(alias, target):
    assert getattr(dovra_duckdb, alias) is getattr(dovra_duckdb, target)


def test_counting_is_importable_but_outside_the_star_import():
    from dovra_duckdb import COUNTING
    from dovra_duckdb.compiler.datalog_semiring import COUNTING as counting

    assert COUNTING is counting and "COUNTING" not in dovra_duckdb.__all__


def test_module_bindings():
    assert dovra_duckdb.__doc__ is None
    assert not hasattr(dovra_duckdb, "_name")
    assert dovra_duckdb._aggregates_module is dovra_duckdb.aggregates
    assert dovra_duckdb.count is dovra_duckdb.aggregates.count and dovra_duckdb.per is dovra_duckdb.aggregates.per
    decimal_type = dovra_duckdb.Decimal(38, 14)
    assert (decimal_type.name, decimal_type.sql_type) == ("Number.size(38,14)", "DECIMAL(38,14)")
    assert dovra_duckdb.path.__doc__ == "Global path pattern helper using the active model context."


def test_path_needs_an_active_model_on_the_calling_thread():
    errors = []

    def run():
        try:
            dovra_duckdb.path("x")
        except ValueError as e:
            errors.append(str(e))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert errors == ["No active Model defined. Initialize a Model first."]


def test_compiler_package_names():
    import dovra_duckdb.compiler as compiler
    from dovra_duckdb.compiler import main, utils

    assert compiler.compile_query is main.compile_query
    for name in ("get_pk_column", "get_alias", "get_table_name_with_alias", "AliasWrapper", "get_projection_columns"):
        assert getattr(compiler, name) is getattr(utils, name)
    assert not hasattr(compiler, "__all__")
    passes = importlib.import_module("dovra_duckdb.compiler.passes")
    assert [n for n in vars(passes) if not n.startswith("__")] == []
