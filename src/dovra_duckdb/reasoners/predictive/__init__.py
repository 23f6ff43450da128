"""Predictive reasoning: feature encoding, graph data for GNNs, soft-logic constraints and metrics."""
from .predictive_transformer import PropertyTransformer

__all__ = ["PropertyTransformer"]
