from dovra_duckdb.reasoners.graph import Graph, GraphNodeProxy, GraphEdgeProxy, GraphAlgorithmRelationship  # noqa: F401
