"""Predictive reasoning: graph neural networks over a model's graph, and the feature encoder they train on."""
from .predictive import GNN
from .predictive_transformer import PropertyTransformer

__all__ = ["GNN", "PropertyTransformer"]
