"""Explanations of one GNN prediction as tables, views and concepts that queries read."""
from ...concept_helpers import mark_system_output
from ...loader import _transaction
from ...loader_helpers import quote_identifier, sql_string_literal


def _structural(gnn, target_id, source):
    """Every edge that touches the target, with a fixed weight, when no model explainer can run."""
    node_weights, edge_weights = [], []
    target_row = gnn.node_to_idx[source].get(target_id)
    if target_row is None:
        return node_weights, edge_weights
    adjacency = {}
    for etype, pairs in gnn.edge_index_dict.items():
        s, _, d = etype
        for u, v in pairs:
            adjacency.setdefault((s, u), []).append((etype, u, v))
            adjacency.setdefault((d, v), []).append((etype, u, v))
    for (s, _, d), u, v in adjacency.get((source, target_row), []):
        src_key, dst_key = gnn.idx_to_node[s][u], gnn.idx_to_node[d][v]
        edge_weights.append((src_key, dst_key, 0.8))
        node_weights.append((src_key, 0.8))
        node_weights.append((dst_key, 0.8))
    return node_weights, edge_weights


def explain(gnn, target_id, top_k=5, method="ood_robust", noise_std=0.1):
    """Explains the prediction for `target_id`; returns the (ExplainNode, ExplainEdge) concepts."""
    from ...property import Property
    from .predictive_nn import HAS_TORCH_PYG

    node_weights = [(target_id, 1.0)]
    edge_weights = []
    source = gnn.train_cname if getattr(gnn, "train_cname", None) else list(gnn.node_to_idx)[0]
    if HAS_TORCH_PYG and gnn.torch_model is not None and gnn.pyg_data is not None:
        from .predictive_nn import explain_gnn_local

        nodes, edges = explain_gnn_local(gnn.torch_model, gnn.pyg_data, target_id, gnn.node_to_idx, gnn.idx_to_node,
                                         source, gnn.task_type, top_k, method, noise_std)
    elif getattr(gnn, "numpy_model", None) is not None:
        from .predictive_numpy import explain_gnn_numpy

        nodes, edges = explain_gnn_numpy(gnn.numpy_model, gnn.numpy_state, target_id, gnn.node_to_idx,
                                         gnn.idx_to_node, source, gnn.task_type, top_k, noise_std,
                                         seed=getattr(gnn, "seed", 42))
    else:
        nodes, edges = _structural(gnn, target_id, source)
    node_weights += nodes
    edge_weights += edges

    name = gnn.gnn_name
    con = gnn.model.con
    node_table = quote_identifier("lumo_explain_nodes_" + name)
    edge_table = quote_identifier("lumo_explain_edges_" + name)
    literal = sql_string_literal(target_id)
    node_view_name = "explain_nodes_" + name
    edge_view_name = "explain_edges_" + name
    node_view, edge_view = quote_identifier(node_view_name), quote_identifier(edge_view_name)
    # One transaction: a crash leaves the last explanation's tables and views whole, or this one's, never a
    # table cut short or a view dropped.
    with _transaction(gnn.model):
        con.execute(f"DROP TABLE IF EXISTS {node_table};")
        con.execute(f"DROP TABLE IF EXISTS {edge_table};")
        con.execute(f"CREATE TABLE {node_table} (target_id VARCHAR, node_id VARCHAR, weight DOUBLE);")
        con.execute(f"CREATE TABLE {edge_table} (target_id VARCHAR, src_id VARCHAR, dst_id VARCHAR, weight DOUBLE);")
        seen = set()
        for node_id, weight in node_weights:
            if node_id in seen:
                continue
            con.execute(f"INSERT INTO {node_table} VALUES (?, ?, ?);", [str(target_id), str(node_id), float(weight)])
            seen.add(node_id)
        seen_edges = set()
        for src_id, dst_id, weight in edge_weights:
            if (src_id, dst_id) in seen_edges:
                continue
            con.execute(f"INSERT INTO {edge_table} VALUES (?, ?, ?, ?);",
                        [str(target_id), str(src_id), str(dst_id), float(weight)])
            seen_edges.add((src_id, dst_id))
        con.execute(f"DROP VIEW IF EXISTS {node_view};")
        con.execute(f"DROP VIEW IF EXISTS {edge_view};")
        con.execute(f"CREATE VIEW {node_view} AS SELECT node_id AS node, weight FROM {node_table} "
                    f"WHERE target_id = {literal};")
        con.execute(f"CREATE VIEW {edge_view} AS SELECT src_id AS src, dst_id AS dst, weight FROM {edge_table} "
                    f"WHERE target_id = {literal};")
    model = gnn.model
    node_concept = mark_system_output(model.Concept("ExplainNode_" + name, table_name=node_view_name))
    node_concept.node = Property(model, "{Concept:" + node_concept._concept_name + "} has {Primitive:String:node}")
    node_concept.weight = Property(model, "{Concept:" + node_concept._concept_name + "} has {Primitive:Float:weight}")
    edge_concept = mark_system_output(model.Concept("ExplainEdge_" + name, table_name=edge_view_name))
    edge_concept.src = Property(model, "{Concept:" + edge_concept._concept_name + "} has {Primitive:String:src}")
    edge_concept.dst = Property(model, "{Concept:" + edge_concept._concept_name + "} has {Primitive:String:dst}")
    edge_concept.weight = Property(model, "{Concept:" + edge_concept._concept_name + "} has {Primitive:Float:weight}")
    return node_concept, edge_concept
