from .graph import Graph
from .graph_proxies import GraphNodeProxy, GraphEdgeProxy, GraphAlgorithmRelationship

__all__ = ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
