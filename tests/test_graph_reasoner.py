"""The graph reasoner's Python side: construction, the algorithm relations and their catalogue, the node and edge
proxies, the package surface, and what a process without networkit is told."""
import re
import subprocess
import sys
import textwrap

import pytest

from dovra_duckdb import Boolean, Float, Integer, Model, Relationship, String
from dovra_duckdb.compiler.ast_serializer_graph import ALGO_COLUMNS
from dovra_duckdb.compiler.ast_serializer_query import serialize_query
from dovra_duckdb.loader import load_facts
from dovra_duckdb.reasoners.graph import Graph, GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy

AGGREGATOR_ERROR = ("Graph(aggregator={}) is not a supported aggregator. Supported: avg, max, mean, min, sum, or None "
                    "to keep parallel edges as separate edges (a multigraph).")


@pytest.fixture
def m():
    return Model()


def test_default_construction_declares_node_and_edge(m):
    m.use_cpp_compiler = False
    g = Graph(m, directed=True, weighted=False)
    node, edge = m._concepts["Node"], m._concepts["Edge"]
    assert (g._node_concept, g._edge_concept) == (node, edge)
    assert list(node.get_identity_scheme()) == ["id"] and node.get_identity_scheme()["id"] is String
    assert set(edge.properties) >= {"src", "dst"} and "weight" not in edge.properties
    assert g._edge_weight_relationship is None and g.EdgeWeight is None and g.aggregator is None
    assert g.EdgeSrc is g._edge_src_relationship and g.EdgeDst is g._edge_dst_relationship
    assert m.use_cpp_compiler is True
    second = Graph(m, directed=False, weighted=True)
    assert (second._node_concept, second._edge_concept) == (node, edge)
    assert "weight" in edge.properties and second.EdgeWeight is not None
    assert edge.properties["weight"].fstring == "{Concept:Edge} has weight {Primitive:Float:weight}"


def test_given_node_concept_is_the_edges_endpoint(m):
    person = m.Concept("Person", identify_by={"pid": Integer})
    g = Graph(m, directed=True, weighted=False, node_concept=person)
    assert "Node" not in m._concepts and g._node_concept is person
    assert m._concepts["Edge"].properties["src"].fstring == "{Concept:Edge} has src {Concept:Person}"


def test_existing_node_concept_is_taken_unchanged(m):
    node = m.Concept("Node", identify_by={"k": Integer})
    assert Graph(m, directed=True, weighted=False)._node_concept is node


@pytest.mark.parametrize("value, stored", [(" SUM ", "sum"), ("Mean ", "mean"), ("avg", "avg"), (None, None)])
def test_aggregator_is_normalised(m, value, stored):
    assert Graph(m, directed=True, weighted=False, aggregator=value).aggregator == stored


@pytest.mark.parametrize("value, shown", [("median", "'median'"), (3, "3")])
def test_unsupported_aggregator(m, value, shown):
    m.use_cpp_compiler = False
    with pytest.raises(ValueError) as e:
        Graph(m, directed=True, weighted=False, aggregator=value)
    assert str(e.value) == AGGREGATOR_ERROR.format(shown)
    assert m.use_cpp_compiler is True and "Node" not in m._concepts


def test_given_edge_concept(m):
    e = m.Concept("Link")
    with pytest.raises(ValueError, match=r"requires edge_weight_relationship to be passed alongside it\.$"):
        Graph(m, directed=True, weighted=True, edge_concept=e)
    g = Graph(m, directed=True, weighted=False, edge_concept=e)
    assert (g._edge_src_relationship, g._edge_dst_relationship, g._edge_weight_relationship) == (None, None, None)
    g = Graph(m, directed=True, weighted=1, edge_src_relationship="ignored")
    assert g.weighted == 1 and g._edge_src_relationship is not None
    assert not isinstance(g._edge_src_relationship, str)


@pytest.mark.parametrize("argument, member, message", [
    ("edge_concept", "referred", "got the relationship Customer.referred, not a concept: pass the concept whose "
                                 "instances are the edges; for edges that a relationship between nodes holds, declare "
                                 "an edge concept"),
    ("edge_concept", "tag", "got the property Customer.tag, not a concept"),
    ("node_concept", "tag", "got the property Customer.tag, not a concept: pass the concept whose instances are the "
                            "nodes."),
])
def test_a_member_given_for_a_concept_is_refused_at_construction(m, argument, member, message):
    """A relationship or property where a concept belongs would fail only at the first query, in the compiler."""
    customer = m.Concept("Customer", identify_by={"cid": String})
    customer.referred = m.Relationship(f"{customer} referred {customer:other}")
    customer.tag = m.Property(f"{customer} has {String:tag}")
    for given in (getattr(customer, member), customer.properties[member]):
        with pytest.raises(TypeError, match="^" + re.escape("Graph(" + argument + "=...) " + message)):
            Graph(m, directed=True, weighted=False, **{argument: given})


@pytest.mark.parametrize("call", [lambda m: Graph(m), lambda m: Graph(m, True, False),
                                  lambda m: Graph(m, directed=True, weighted=False, colour=1)])
def test_construction_argument_binding(m, call):
    with pytest.raises(TypeError):
        call(m)


NODE_COLUMNS = {"node", "node_u", "node_v", "node_a", "node_b", "node_c", "neighbor_node", "inneighbor_node",
                "outneighbor_node", "common_neighbor_node"}


def method_names():
    return [n for n, f in vars(Graph).items() if callable(f) and not n.startswith("_")]


def test_every_method_matches_the_result_column_table(m):
    g = Graph(m, directed=True, weighted=False)
    names = method_names()
    assert len(names) == 36
    relations = []
    for name in names:
        result = getattr(g, name)()
        relations.extend(result if isinstance(result, tuple) else [result])
    assert sorted(r.name for r in relations) == sorted(ALGO_COLUMNS)
    for r in relations:
        assert r.arity == len(r.column_types) == len(ALGO_COLUMNS[r.name])
        assert r.name == r.algo_name and isinstance(r, Relationship) and r.graph is g
        for column, kind in zip(ALGO_COLUMNS[r.name], r.column_types):
            node_column = column in NODE_COLUMNS
            assert (kind is g._node_concept) == node_column
            assert node_column or kind in (Integer, Float, Boolean)


def options(query):
    text = serialize_query(query)
    return text[text.index("[5,aggregator,"):].split("]")[1:]


def test_pagerank_relation_and_its_options(m):
    g = Graph(m, directed=True, weighted=False)
    rel = g.pagerank()
    assert list(rel.kwargs.items()) == [("damping_factor", 0.85), ("tolerance", 1e-06), ("max_iter", 200),
                                        ("diagnostic_info", False)]
    n, s = g.Node.ref(), Float.ref()
    assert options(m.select(n.id, s).where(rel(n, s)))[:4] == [
        "[5,param_damping_factor,0.85", "[5,param_tolerance,1e-06", "[5,param_max_iter,200",
        "[5,param_diagnostic_info,0"]
    sent = options(m.select(n.id, s).where(g.pagerank(0.9, 1e-08, 50, diagnostic_info=True)(n, s)))
    assert sent[:4] == ["[5,param_damping_factor,0.9", "[5,param_tolerance,1e-08", "[5,param_max_iter,50",
                        "[5,param_diagnostic_info,1"]


def test_parameter_binding_and_extra_keywords(m):
    g = Graph(m, directed=True, weighted=False)
    assert g.neighbor().kwargs == {"of": None}
    assert list(g.reachable(x=5).kwargs.items())[-2:] == [("use_cache", False), ("x", 5)]
    assert list(g.reachable(full=True).kwargs).count("full") == 1
    assert g.louvain(randomization_seed=0).kwargs["randomization_seed"] == 0
    assert g.leiden(2).kwargs["resolution"] == 2
    with pytest.raises(TypeError, match=r"^dovra_duckdb\.reasoners\.graph\.graph_proxies\.GraphAlgorithmRelationship\(\) "
                                        r"got multiple values for keyword argument 'arity'$"):
        g.reachable(arity=5)
    for bad in (lambda: g.neighbor(g.Node.ref()), lambda: g.degree(k=1), lambda: g.pagerank(1, 2, 3, 4),
                lambda: g.weakly_connected_component(graph=1)):
        with pytest.raises(TypeError):
            bad()
    low, high = g.diameter_range()
    assert (low.name, high.name, low.kwargs, high.column_types) == ("min_bound", "max_bound", {}, [Integer])
    first, second = g.degree(), g.degree()
    assert first is not second and vars(first).keys() == vars(second).keys() and first.kwargs == second.kwargs
    assert g.is_connected().kwargs == {"use_cache": False} and g.is_acyclic().kwargs == {}


def test_node_set_parameter_travels_as_alias(m):
    g = Graph(m, directed=True, weighted=False)
    n, k = g.Node.ref(), Integer.ref()
    assert "[5,param_of," + n.alias + "]" in serialize_query(m.select(n.id).where(g.degree(of=n)(n, k)))
    assert "param_of" not in serialize_query(m.select(n.id).where(g.degree()(n, k)))
    assert "[5,param_use_cache,1]" in serialize_query(m.select(n.id).where(g.reachable(use_cache=True)(n, n)))
    with pytest.raises(ValueError, match=r"^degree\(of=\.\.\.\) was given a str, which resolves to no query alias"):
        serialize_query(m.select(n.id).where(g.degree(of="")(n, k)))


def test_relation_fields_and_calls(m):
    g = Graph(m, directed=True, weighted=False)
    rel = g.distance()
    assert (rel.model, rel.is_concept_to_concept, rel.mapped_to, rel.source_concept_name,
            rel.target_concept_name) == (m, False, None, None, None)
    a, b = g.Node.ref(), g.Node.ref()
    call = rel(a, b)
    assert call.rel is rel and tuple(call.args) == (a, b) and tuple(rel().args) == ()
    with pytest.raises(TypeError):
        rel(a, of=b)
    assert rel._sync_schema(g._node_concept) is None
    assert [n for n in vars(GraphAlgorithmRelationship) if not n.startswith("__") or n in ("__init__", "__call__")] == [
        "__init__", "_sync_schema", "__call__", "to_df", "to_dict", "inspect"]


def test_to_df_to_dict_and_inspect(m, capsys):
    g = Graph(m, directed=False, weighted=False, node_concept=m.Concept("City", identify_by={"code": String}))
    city = g._node_concept
    load_facts(m, [city.new(code=c) for c in "xyz"])
    load_facts(m, [g.Edge.new(src=city.lookup(code="x"), dst=city.lookup(code="y"))])
    assert g.num_nodes().to_df().values.tolist() == [[3]]
    assert sorted(tuple(d.values()) for d in g.degree().to_dict()) == [("x", 1), ("y", 1), ("z", 0)]
    rel = g.num_nodes()
    assert rel.inspect() is rel
    printed = capsys.readouterr().out
    assert printed.endswith("\n") and "3" in printed and printed.strip().splitlines()[-1].strip() == "3"


def test_proxies_forward_to_the_current_concepts(m):
    g = Graph(m, directed=True, weighted=True)
    assert isinstance(g.Node, GraphNodeProxy) and isinstance(g.Edge, GraphEdgeProxy)
    assert g.Node.ref().concept is g._node_concept and g.Edge.ref().concept is g._edge_concept
    assert object.__getattribute__(g.Node.new(id="k"), "_concept") is g._node_concept
    seen = []
    g._edge_concept.new = lambda **kw: seen.append(kw) or kw
    a, b = g.Node.ref(), g.Node.ref()
    g.Edge.new(src=a, dst=b)
    g.Edge.new(a, b, 1.5)
    g.Edge.new()
    g.Edge.new(src=a, dst=b, weight=0)
    assert seen == [{"src": a, "dst": b}, {"src": a, "dst": b, "weight": 1.5}, {}, {"src": a, "dst": b, "weight": 0}]
    with pytest.raises(TypeError):
        g.Edge.new(src=a, dst=b, label=1)
    del g._edge_concept.new
    g.Node.score = m.Property(f"{g._node_concept} has score {Float}")
    assert "score" in g._node_concept.properties and g.Node.score.prop_obj is g._node_concept.properties["score"]
    other = m.Concept("Other", identify_by={"id": String})
    g.Node.graph = g
    assert g.Node.graph is g and "graph" not in g._node_concept.properties
    g._node_concept = other
    assert g.Node.ref().concept is other


def test_package_surface():
    import dovra_duckdb
    import dovra_duckdb.reasoners.graph as package

    namespace = {}
    exec("from dovra_duckdb.reasoners.graph import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"Graph", "GraphNodeProxy", "GraphEdgeProxy",
                                                 "GraphAlgorithmRelationship"}
    assert package.__all__ == ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
    assert package.__doc__ is None and dovra_duckdb.Graph is Graph
    names = dovra_duckdb.__all__
    assert names[names.index("per") + 1:names.index("per") + 3] == ["Graph", "path"]


ABSENT = textwrap.dedent("""
    import importlib.util, sys
    real = importlib.util.find_spec
    importlib.util.find_spec = lambda name, *a: None if name == "networkit" else real(name, *a)
    from dovra_duckdb import Model, Float
    from dovra_duckdb.loader import load_facts
    from dovra_duckdb.reasoners.graph import Graph
    m = Model()
    g = Graph(m, directed=True, weighted=False)
    load_facts(m, [g.Node.new(id="a")])
    {setting}
    print("NODES", g.num_nodes().to_df().values.tolist())
    try:
        g.leiden().to_df()
    except Exception as e:
        print("ERROR", e)
""")


@pytest.mark.parametrize("setting, message", [
    ("", "lumo: graph algorithms need NetworKit, which could not be opened (no library path set"),
    # A regular file that is no library: the setting takes it, opening it fails.
    ("import dovra_duckdb; m.con.execute(\"SET lumo_networkit_library = '%s'\" % dovra_duckdb.__file__)",
     "lumo: graph algorithms need NetworKit, which could not be opened from \"/"),
])
def test_a_process_without_networkit_loads_lumo_and_is_told_what_to_install(setting, message):
    script = ABSENT.format(setting=setting)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60).stdout
    assert "NODES [[1]]" in out
    assert message in out and "pip install networkit" in out
