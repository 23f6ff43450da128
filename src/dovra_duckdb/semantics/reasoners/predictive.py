from dovra_duckdb.reasoners.predictive import GNN, PropertyTransformer  # noqa: F401
