"""`Graph`: a node concept and an edge concept of a model, and the graph algorithms over them as relations."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any

from ...types import Boolean, Float, Integer, String
from .graph_proxies import GraphEdgeProxy, GraphNodeProxy

if TYPE_CHECKING:
    from ...model import Model

# Accepted names for combining the weights of parallel edges; the graph sends the name, never the aggregate.
_AGGREGATORS = {
    "sum": "SUM",
    "max": "MAX",
    "min": "MIN",
    "mean": "AVG",
    "avg": "AVG",
}


def _validate_aggregator(aggregator):
    """Normalises the name, or refuses one the engine cannot deliver."""
    if aggregator is None:
        return None
    name = str(aggregator).strip().lower()
    if name in _AGGREGATORS:
        return name
    raise ValueError(
        f"Graph(aggregator={aggregator!r}) is not a supported aggregator. Supported: "
        + ", ".join(sorted(_AGGREGATORS))
        + ", or None to keep parallel edges as separate edges (a multigraph)."
    )


def _refuse_member_as_concept(argument, value):
    """A member (a relationship or property, or one read through a concept) is not a concept: the graph's first
    query would fail in the compiler, far from the call that caused it."""
    from ...concept import Concept
    from ...expression import PropertyReference
    from ...property import Property
    from ...relationship import Relationship

    if value is None or isinstance(value, Concept) or not isinstance(value, (Property, Relationship,
                                                                             PropertyReference)):
        return
    member = value.prop_obj if isinstance(value, PropertyReference) else value
    kind = "relationship" if isinstance(member, Relationship) else "property"
    role = "nodes" if argument == "node_concept" else "edges"
    hint = ("" if argument == "node_concept" else
            "; for edges that a relationship between nodes holds, declare an edge concept with a source and a "
            "destination relationship to the node concept, fill it from that relationship, and pass it with "
            "edge_src_relationship= and edge_dst_relationship=")
    shown = str(getattr(member, "source_concept_name", None) or "?") + "." + str(getattr(member, "name", None) or "?")
    raise TypeError("Graph(" + argument + "=...) got the " + kind + " " + shown + ", not a concept: pass the "
                    "concept whose instances are the " + role + hint + ".")


def _relation_class():
    from .graph_proxies import GraphAlgorithmRelationship

    return GraphAlgorithmRelationship


class Graph:
    """A graph over a model: nodes are the instances of a node concept, edges those of an edge concept."""

    def __init__(self, model: Model, *, directed: bool, weighted: bool, aggregator: str | None = None,
                 node_concept: Any = None, edge_concept: Any = None, edge_src_relationship: Any = None,
                 edge_dst_relationship: Any = None, edge_weight_relationship: Any = None) -> None:
        self.model = model
        model.use_cpp_compiler = True
        self.directed = directed
        self.weighted = weighted
        self.aggregator = _validate_aggregator(aggregator)
        _refuse_member_as_concept("node_concept", node_concept)
        _refuse_member_as_concept("edge_concept", edge_concept)
        if node_concept is None:
            node_concept = model._concepts.get("Node")
            if node_concept is None:
                node_concept = model.Concept("Node", identify_by={"id": String})
        if edge_concept is None:
            edge_concept = model._concepts.get("Edge")
            if edge_concept is None:
                edge_concept = model.Concept("Edge")
                edge_concept.src = model.Relationship(f"{edge_concept:} has src {node_concept:}")
                edge_concept.dst = model.Relationship(f"{edge_concept:} has dst {node_concept:}")
            if weighted and "weight" not in edge_concept.properties:
                edge_concept.weight = model.Property(f"{edge_concept:} has weight {Float:weight}")
            edge_src_relationship = edge_concept.src
            edge_dst_relationship = edge_concept.dst
            if weighted:
                edge_weight_relationship = edge_concept.weight
        elif weighted and edge_weight_relationship is None:
            raise ValueError(
                "Graph(edge_concept=..., weighted=True) requires edge_weight_relationship to be passed alongside it."
            )
        self._node_concept = node_concept
        self._edge_concept = edge_concept
        self._edge_src_relationship = edge_src_relationship
        self._edge_dst_relationship = edge_dst_relationship
        self._edge_weight_relationship = edge_weight_relationship
        self.Node = GraphNodeProxy(self)
        self.Edge = GraphEdgeProxy(self)
        self.EdgeSrc = edge_src_relationship
        self.EdgeDst = edge_dst_relationship
        self.EdgeWeight = edge_weight_relationship

    def num_nodes(self):
        """How many nodes the graph has."""
        return _relation_class()(self, "num_nodes", arity=1, column_types=[Integer])

    def num_edges(self):
        """How many edges the graph has."""
        return _relation_class()(self, "num_edges", arity=1, column_types=[Integer])

    def neighbor(self, *, of=None):
        """Pairs (node, neighbour) joined by an edge either way."""
        return _relation_class()(self, "neighbor", arity=2, column_types=[self._node_concept, self._node_concept],
            of=of)

    def inneighbor(self, *, of=None):
        """Pairs (node, in-neighbour): an edge runs from the in-neighbour to the node."""
        return _relation_class()(self, "inneighbor", arity=2, column_types=[self._node_concept, self._node_concept],
            of=of)

    def outneighbor(self, *, of=None):
        """Pairs (node, out-neighbour): an edge runs from the node to the out-neighbour."""
        return _relation_class()(self, "outneighbor", arity=2, column_types=[self._node_concept, self._node_concept],
            of=of)

    def common_neighbor(self, *, full=None, from_=None, to=None, between=None):
        """Triples (u, v, w): w is a neighbour of both u and v."""
        return _relation_class()(self, "common_neighbor", arity=3,
            column_types=[self._node_concept, self._node_concept, self._node_concept], full=full, from_=from_, to=to,
            between=between)

    def degree(self, *, of=None):
        """The degree of each node."""
        return _relation_class()(self, "degree", arity=2, column_types=[self._node_concept, Integer], of=of)

    def indegree(self, *, of=None):
        """The in-degree of each node."""
        return _relation_class()(self, "indegree", arity=2, column_types=[self._node_concept, Integer], of=of)

    def outdegree(self, *, of=None):
        """The out-degree of each node."""
        return _relation_class()(self, "outdegree", arity=2, column_types=[self._node_concept, Integer], of=of)

    def weighted_degree(self, *, of=None):
        """The sum of the weights of the edges at each node."""
        return _relation_class()(self, "weighted_degree", arity=2, column_types=[self._node_concept, Float], of=of)

    def weighted_indegree(self, *, of=None):
        """The sum of the weights of the edges into each node."""
        return _relation_class()(self, "weighted_indegree", arity=2, column_types=[self._node_concept, Float], of=of)

    def weighted_outdegree(self, *, of=None):
        """The sum of the weights of the edges out of each node."""
        return _relation_class()(self, "weighted_outdegree", arity=2, column_types=[self._node_concept, Float], of=of)

    def degree_centrality(self, *, of=None):
        """The degree centrality of each node."""
        return _relation_class()(self, "degree_centrality", arity=2, column_types=[self._node_concept, Float], of=of)

    def eigenvector_centrality(self, tolerance=1e-06, max_iter=200, *, diagnostic_info=False):
        """The eigenvector centrality of each node."""
        return _relation_class()(self, "eigenvector_centrality", arity=2, column_types=[self._node_concept, Float],
            tolerance=tolerance, max_iter=max_iter, diagnostic_info=diagnostic_info)

    def betweenness_centrality(self, num_pivots=100, *, diagnostic_info=False):
        """The betweenness centrality of each node, estimated from `num_pivots` source nodes."""
        return _relation_class()(self, "betweenness_centrality", arity=2, column_types=[self._node_concept, Float],
            num_pivots=num_pivots, diagnostic_info=diagnostic_info)

    def pagerank(self, damping_factor=0.85, tolerance=1e-06, max_iter=200, *, diagnostic_info=False):
        """The PageRank score of each node."""
        return _relation_class()(self, "pagerank", arity=2, column_types=[self._node_concept, Float],
            damping_factor=damping_factor, tolerance=tolerance, max_iter=max_iter, diagnostic_info=diagnostic_info)

    def triangle(self, *, full=None):
        """Triples of nodes that form a triangle, in every order."""
        return _relation_class()(self, "triangle", arity=3,
            column_types=[self._node_concept, self._node_concept, self._node_concept], full=full)

    def unique_triangle(self, *, full=None):
        """Triples of nodes that form a triangle, each triangle once."""
        return _relation_class()(self, "unique_triangle", arity=3,
            column_types=[self._node_concept, self._node_concept, self._node_concept], full=full)

    def num_triangles(self):
        """How many triangles the graph has."""
        return _relation_class()(self, "num_triangles", arity=1, column_types=[Integer])

    def triangle_count(self, *, of=None):
        """How many triangles contain each node."""
        return _relation_class()(self, "triangle_count", arity=2, column_types=[self._node_concept, Integer], of=of)

    def local_clustering_coefficient(self, *, of=None):
        """The local clustering coefficient of each node."""
        return _relation_class()(self, "local_clustering_coefficient", arity=2,
            column_types=[self._node_concept, Float], of=of)

    def average_clustering_coefficient(self):
        """The average clustering coefficient of the graph."""
        return _relation_class()(self, "average_clustering_coefficient", arity=1, column_types=[Float])

    def reachable(self, *, full=None, from_=None, to=None, between=None, use_cache=False, **kwargs):
        """Pairs (u, v): v can be reached from u."""
        return _relation_class()(self, "reachable", arity=2, column_types=[self._node_concept, self._node_concept],
            full=full, from_=from_, to=to, between=between, use_cache=use_cache, **kwargs)

    def distance(self, *, full=None, from_=None, to=None, between=None):
        """The shortest-path distance from u to v."""
        return _relation_class()(self, "distance", arity=3,
            column_types=[self._node_concept, self._node_concept, Float], full=full, from_=from_, to=to,
            between=between)

    def weakly_connected_component(self, *, of=None, use_cache=False, **kwargs):
        """The weakly connected component of each node."""
        return _relation_class()(self, "weakly_connected_component", arity=2,
            column_types=[self._node_concept, Integer], of=of, use_cache=use_cache, **kwargs)

    def diameter_range(self):
        """A lower and an upper bound of the diameter, as two relations (min_bound, max_bound)."""
        relation = _relation_class()
        min_bound = relation(self, "min_bound", arity=1, column_types=[Integer])
        max_bound = relation(self, "max_bound", arity=1, column_types=[Integer])
        return min_bound, max_bound

    def is_connected(self, *, use_cache=False, **kwargs):
        """Whether the graph is connected."""
        return _relation_class()(self, "is_connected", arity=1, column_types=[Boolean], use_cache=use_cache, **kwargs)

    def is_acyclic(self):
        """Whether the graph has no cycle."""
        return _relation_class()(self, "is_acyclic", arity=1, column_types=[Boolean])

    def jaccard_similarity(self, *, full=None, from_=None, to=None, between=None):
        """The Jaccard similarity of two nodes' neighbourhoods."""
        return _relation_class()(self, "jaccard_similarity", arity=3,
            column_types=[self._node_concept, self._node_concept, Float], full=full, from_=from_, to=to,
            between=between)

    def cosine_similarity(self, *, full=None, from_=None, to=None, between=None):
        """The cosine similarity of two nodes' neighbourhoods."""
        return _relation_class()(self, "cosine_similarity", arity=3,
            column_types=[self._node_concept, self._node_concept, Float], full=full, from_=from_, to=to,
            between=between)

    def adamic_adar(self, *, full=None, from_=None, to=None, between=None):
        """The Adamic-Adar index of a pair of nodes."""
        return _relation_class()(self, "adamic_adar", arity=3,
            column_types=[self._node_concept, self._node_concept, Float], full=full, from_=from_, to=to,
            between=between)

    def preferential_attachment(self, *, full=None, from_=None, to=None, between=None):
        """The preferential-attachment score of a pair of nodes."""
        return _relation_class()(self, "preferential_attachment", arity=3,
            column_types=[self._node_concept, self._node_concept, Float], full=full, from_=from_, to=to,
            between=between)

    def infomap(self, max_levels=1, max_sweeps=10, level_tolerance=0.01, sweep_tolerance=0.0001,
            teleportation_rate=0.15, visit_rate_tolerance=1e-15, randomization_seed=8675309, *,
            diagnostic_info=False):
        """The Infomap community of each node."""
        return _relation_class()(self, "infomap", arity=2, column_types=[self._node_concept, Integer],
            max_levels=max_levels, max_sweeps=max_sweeps, level_tolerance=level_tolerance,
            sweep_tolerance=sweep_tolerance, teleportation_rate=teleportation_rate,
            visit_rate_tolerance=visit_rate_tolerance, randomization_seed=randomization_seed,
            diagnostic_info=diagnostic_info)

    def louvain(self, max_levels=1, max_sweeps=10, level_tolerance=0.01, sweep_tolerance=0.0001,
            randomization_seed=8675309, *, diagnostic_info=False):
        """The Louvain community of each node.

        One level is the whole multilevel method: nodes move between communities while modularity gains (at most
        `max_sweeps` passes per graph), the communities become the nodes of a coarser graph, and so on until no node
        moves, then back down with the nodes of each finer graph moving again. A further level runs the method on
        the graph of the communities found, while the level before gained at least `level_tolerance`."""
        return _relation_class()(self, "louvain", arity=2, column_types=[self._node_concept, Integer],
            max_levels=max_levels, max_sweeps=max_sweeps, level_tolerance=level_tolerance,
            sweep_tolerance=sweep_tolerance, randomization_seed=randomization_seed, diagnostic_info=diagnostic_info)

    def leiden(self, resolution=1.0, max_levels=100, *, of=None):
        """The Leiden community of each node (deterministic; each community is connected)."""
        return _relation_class()(self, "leiden", arity=2, column_types=[self._node_concept, Integer],
            resolution=resolution, max_levels=max_levels, of=of)

    def label_propagation(self, max_sweeps=10, sweep_tolerance=0.0001, randomization_seed=8675309, *,
            diagnostic_info=False):
        """The label-propagation community of each node."""
        return _relation_class()(self, "label_propagation", arity=2, column_types=[self._node_concept, Integer],
            max_sweeps=max_sweeps, sweep_tolerance=sweep_tolerance, randomization_seed=randomization_seed,
            diagnostic_info=diagnostic_info)
