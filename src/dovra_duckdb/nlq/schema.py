"""The model's schema as plain text for code-generation prompts."""

_GRAPH_ALGORITHM_METHODS = (
    "num_nodes", "num_edges", "neighbor", "inneighbor", "outneighbor", "common_neighbor", "degree", "indegree",
    "outdegree", "weighted_degree", "weighted_indegree", "weighted_outdegree", "degree_centrality",
    "eigenvector_centrality", "betweenness_centrality", "pagerank", "triangle", "unique_triangle", "num_triangles",
    "triangle_count", "local_clustering_coefficient", "average_clustering_coefficient", "reachable", "distance",
    "weakly_connected_component", "diameter_range", "is_connected", "is_acyclic", "jaccard_similarity",
    "cosine_similarity", "adamic_adar", "preferential_attachment", "infomap", "louvain", "label_propagation",
)


def serialize_model_schema(model, graphs=None) -> str:
    """Concepts with their identity and members, then each graph with its algorithm methods."""
    lines = []
    for concept in model.concepts:
        name = concept._concept_name
        header = "Concept " + str(name)
        if concept.identify_by:
            header += "  (identity: " + ", ".join(str(k) for k in concept.identify_by) + ")"
        lines.append(header)
        if not concept.properties:
            lines.append("    (no properties declared)")
        for prop_name, prop in concept.properties.items():
            target = prop.target
            line = f"    {name}.{prop_name} -> {target}"
            if prop.is_concept_to_concept:
                line += "   (relationship)"
            lines.append(line)
        lines.append("")
    for graph_name, graph in (graphs or {}).items():
        kind = "directed" if graph.directed else "undirected"
        weighting = "weighted" if graph.weighted else "unweighted"
        lines.append(f"Graph {graph_name}  ({kind}, {weighting}; nodes: {graph._node_concept._concept_name}, "
                     f"edges: {graph._edge_concept._concept_name})")
        lines.append(f"    {graph_name}.Node.ref(...) / {graph_name}.Edge.ref(...) -- reference the concepts above")
        lines.append(f"    Call an algorithm like a relationship inside where(...), e.g. {graph_name}.pagerank()"
                     f"(node_ref, score_ref). Available: " + ", ".join(_GRAPH_ALGORITHM_METHODS))
        lines.append("")
    if not lines:
        return "(this model declares no concepts)\n"
    return "\n".join(lines).rstrip() + "\n"
