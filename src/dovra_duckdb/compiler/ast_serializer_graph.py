"""The graph-algorithm node: one call of a graph algorithm as a relationship-call node (kind 14).

The node names the algorithm, carries the aliases of the variables that receive its result columns, and one
options child with the result column names, a description of the graph and the algorithm's parameters. The
extension runs the algorithm inside the compiled query.
"""
from urllib.parse import quote as _percent_encode
from ..interrupts import reraise_interrupt
from .ast_kinds import NodeKind, const, node as ast_node

# The result columns of each algorithm, in the order the call's arguments receive them.
ALGO_COLUMNS = {
    "num_nodes": ("count",),
    "num_edges": ("count",),
    "degree": ("node", "node_degree"),
    "indegree": ("node", "node_indegree"),
    "outdegree": ("node", "node_outdegree"),
    "weighted_degree": ("node", "node_weighted_degree"),
    "weighted_indegree": ("node", "node_weighted_indegree"),
    "weighted_outdegree": ("node", "node_weighted_outdegree"),
    "degree_centrality": ("node", "centrality"),
    "pagerank": ("node", "score"),
    "eigenvector_centrality": ("node", "centrality"),
    "betweenness_centrality": ("node", "centrality"),
    "reachable": ("node_u", "node_v"),
    "distance": ("node_u", "node_v", "score"),
    "weakly_connected_component": ("node", "component_id"),
    "min_bound": ("value",),
    "max_bound": ("value",),
    "is_connected": ("connected",),
    "is_acyclic": ("acyclic",),
    "jaccard_similarity": ("node_u", "node_v", "score"),
    "cosine_similarity": ("node_u", "node_v", "score"),
    "adamic_adar": ("node_u", "node_v", "score"),
    "preferential_attachment": ("node_u", "node_v", "score"),
    "infomap": ("node", "community_label"),
    "louvain": ("node", "community_label"),
    "label_propagation": ("node", "community_label"),
    "leiden": ("node", "community_label"),
    "local_clustering_coefficient": ("node", "coefficient"),
    "average_clustering_coefficient": ("coefficient",),
    "neighbor": ("node", "neighbor_node"),
    "inneighbor": ("node", "inneighbor_node"),
    "outneighbor": ("node", "outneighbor_node"),
    "common_neighbor": ("node_u", "node_v", "common_neighbor_node"),
    "triangle": ("node_a", "node_b", "node_c"),
    "unique_triangle": ("node_a", "node_b", "node_c"),
    "num_triangles": ("count",),
    "triangle_count": ("node", "triangle_count"),
}


def escape(s):
    """The field text of this node: empty for any false value, else the percent-encoded text form."""
    if not s:
        return ""
    return _percent_encode(str(s), safe="/")


def _get_alias(value):
    from .utils import get_alias

    return get_alias(value)


def _concept_name(concept):
    name = getattr(concept, "_concept_name", None)
    return name if name else concept.name


def _end_concept(graph, relationship):
    """The concept at the far end of an edge relationship, when the model knows it; else the node concept."""
    concept = graph._node_concept
    if relationship is None:
        return concept
    target = getattr(relationship, "target_concept_name", None)
    if target is None and hasattr(relationship, "prop_obj"):
        target = getattr(relationship.prop_obj, "target_concept_name", None)
    concepts = graph.model._concepts
    if target and target in concepts:
        return concepts[target]
    return concept


def _relationship_name(relationship):
    name = getattr(relationship, "_name", None)
    if name:
        return name
    return getattr(relationship, "name", "")


def _parameter_text(rel, name, value):
    if isinstance(value, bool):
        return "1" if value else "0"
    try:
        text = _get_alias(value)
    except Exception:
        reraise_interrupt()
        text = str(value)
    if not text:
        algo = getattr(rel, "algo_name", None) or "graph algorithm"
        raise ValueError(
            f"{algo}({name}=...) was given a {type(value).__name__}, which resolves to no query alias -- the graph "
            "operator would receive an empty one. This parameter names a node set by its alias, so pass a concept "
            f"or a concept reference ({name}=Node, or {name}=Node.ref()) and express any predicate on those nodes "
            "as an ordinary filter in the query. Selecting a node set with a relationship is not supported."
        )
    return text


def _serialize_graph_algorithm(node):
    """The kind-14 node of one graph-algorithm call."""
    rel = node.rel
    args = node.args
    first_alias = _get_alias(args[0])
    g = rel.graph
    graph_options = [
        ("node_concept", _concept_name(g._node_concept)),
        ("edge_concept", _concept_name(g._edge_concept)),
        ("src_concept", _concept_name(_end_concept(g, g._edge_src_relationship))),
        ("dst_concept", _concept_name(_end_concept(g, g._edge_dst_relationship))),
        ("src_rel", _relationship_name(g._edge_src_relationship)),
        ("dst_rel", _relationship_name(g._edge_dst_relationship)),
        ("weight_rel", _relationship_name(g._edge_weight_relationship)),
    ]
    options = "".join(const(escape(value), key) for key, value in graph_options)
    options += const("1" if g.directed else "0", "directed")
    options += const("1" if g.weighted else "0", "weighted")
    options += const(escape(g.aggregator), "aggregator")
    parameters = ""
    for name, value in rel.kwargs.items():
        if value is None:
            continue
        parameters += const(escape(_parameter_text(rel, name, value)), "param_" + escape(name))
    columns = ALGO_COLUMNS.get(rel.name)
    if columns is None:
        raise ValueError(f"no result-column schema registered for graph algorithm {rel.name!r}")
    column_nodes = "".join(const(escape(column)) for column in columns)
    further = "".join(const(escape(_get_alias(arg))) for arg in args[1:])
    options_node = ast_node(NodeKind.OPTIONS, escape(rel.name), "", column_nodes + options + parameters)
    return ast_node(NodeKind.MEMBERSHIP, escape(rel.name), escape(first_alias), further + options_node)
