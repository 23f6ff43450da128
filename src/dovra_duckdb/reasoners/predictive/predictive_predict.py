"""A fitted GNN's predictions as database objects that queries read: the prediction table, its companion concept,
the source concept's prediction columns and the "predictions" relation."""
import pandas as pd

from ...concept import Concept
from ...concept_helpers import mark_system_output
from ...property import ForeignKey, Property
from .predictive_data import get_df, get_gnn_pk_column, refuse_inside_transaction, resolve_concept_name
from ...interrupts import reraise_interrupt


def predictions_fallback(gnn, ids, src_cname):
    """The prediction triple of the nearest-neighbour model for `ids`, in their order."""
    if gnn.fallback_model is None:
        raise RuntimeError("GNN.predictions() needs a fitted estimator: the last fit() did not finish, so there is "
                           "no model to predict with -- call fit() again.")
    probs, labels, values = [], [], []
    index = gnn.node_to_idx[src_cname]
    for key in ids:
        idx = index.get(key)
        if idx is None:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        feat = gnn.features_dict[src_cname][idx].reshape(1, -1)
        if gnn.task_type == "regression":
            clipped = max(0.0, float(gnn.fallback_model.predict(feat)[0]))
            values.append(clipped)
            probs.append(1.0)
            labels.append(clipped)
        else:
            labels.append(int(gnn.fallback_model.predict(feat)[0]))
            probs.append(float(gnn.fallback_model.predict_proba(feat)[0][1]))
            values.append(0.0)
    return probs, labels, values


def _in_process_triple(gnn, ids, src_cname):
    from .predictive_nn import HAS_TORCH_PYG

    if HAS_TORCH_PYG and gnn.torch_model is not None:
        from .predictive_nn import evaluate_gnn_local

        return evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, src_cname, gnn.task_type)
    if getattr(gnn, "numpy_model", None) is not None:
        from .predictive_numpy import evaluate_gnn_numpy

        return evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, src_cname, gnn.task_type)
    return predictions_fallback(gnn, ids, src_cname)


def _native_inference(gnn, table, src_cname, domain, ids, use_cached_onnx_export):
    """Inference inside DuckDB through lumo's ONNX runtime; False when that road is not open or does not work."""
    from .predictive_nn import HAS_TORCH_PYG

    try:
        has_onnx = gnn.model.con.execute("SELECT lumo_has_onnxruntime()").fetchall()[0][0]
    except Exception:
        reraise_interrupt()
        has_onnx = False
    if not (HAS_TORCH_PYG and gnn.torch_model is not None and has_onnx):
        return False
    try:
        # lumo reads the nodes and edges on a connection of its own, blind to an open transaction's writes.
        refuse_inside_transaction(gnn.model, "lumo_gnn_infer")
    except ValueError:
        return False
    try:
        from .predictive_onnx import run_onnx_inference

        run_onnx_inference(gnn, table, src_cname, domain, ids, use_cached_onnx_export=use_cached_onnx_export)
        return True
    except Exception:
        reraise_interrupt()
        return False


def _trained_concept(gnn):
    name = getattr(gnn, "train_cname", None)
    if name:
        return name
    if not gnn.node_to_idx:
        raise RuntimeError("GNN.predictions() needs a fitted estimator: call fit() first.")
    return next(iter(gnn.node_to_idx))


def predictions(gnn, domain=None, use_cached_onnx_export=False):
    """Materialises predictions for `domain` and returns the "predictions" relation that reaches them."""
    from ...loader_helpers import quote_identifier
    from .predictive import GNNPredictionRelation, _register_concept_predictions_properties

    model = gnn.model
    con = model.con
    domain_cname = resolve_concept_name(domain)
    if domain is None:
        # No domain: every node of the concept the estimator was trained on.
        src_cname = _trained_concept(gnn)
        ids = list(gnn.idx_to_node.get(src_cname, {}).values())
    else:
        keys = get_df(gnn, domain).iloc[:, 0]
        # One prediction row per entity, however often the domain lists it.
        ids = list(keys[~keys.astype(str).duplicated()])
        src_cname = domain_cname if domain_cname in gnn.node_to_idx else _trained_concept(gnn)
    table_name = "lumo_pred_" + gnn.gnn_name
    table = quote_identifier(table_name)
    if not _native_inference(gnn, table_name, src_cname, domain, ids, use_cached_onnx_export):
        probs, labels, values = _in_process_triple(gnn, ids, src_cname)
        con.execute(f"DROP TABLE IF EXISTS {table};")
        frame = pd.DataFrame({"id": [str(k) for k in ids], "probs": [float(p) for p in probs],
                              "predicted_labels": [int(v) for v in labels],
                              "predicted_value": [float(v) for v in values]})
        con.register("temp_pred_df", frame)
        con.execute(f"CREATE TABLE {table} AS SELECT * FROM temp_pred_df;")
        con.unregister("temp_pred_df")
    companion = mark_system_output(Concept(model, "GNNPredictions_" + gnn.gnn_name, table_name=table_name))
    name = companion._concept_name
    companion.probs = Property(model, "{Concept:" + name + "} has {Primitive:Float:probs}")
    companion.predicted_labels = Property(model, "{Concept:" + name + "} has {Primitive:Integer:predicted_labels}")
    companion.predicted_value = Property(model, "{Concept:" + name + "} has {Primitive:Float:predicted_value}")
    src_concept = model._concepts.get(src_cname)
    if src_concept is None:
        raise ValueError(f"Concept '{src_cname}' is not registered in the model; its predictions have no home.")
    _register_concept_predictions_properties(model, src_concept)
    source = quote_identifier(src_concept.table_name)
    # No statement here may fail on purpose: inside the caller's transaction a failed one would abort it.
    for column, sql_type in (("predictions_probs", "DOUBLE"), ("predictions_predicted_labels", "INTEGER"),
                             ("predictions_predicted_value", "DOUBLE")):
        con.execute(f"ALTER TABLE {source} ADD COLUMN IF NOT EXISTS {column} {sql_type};")
    pk_col = get_gnn_pk_column(src_concept)
    key = quote_identifier(pk_col)
    # Both sides under aliases of their own: a user table named like a generated alias (p, pred, ...) never makes a
    # reference ambiguous.
    con.execute(f"""
        UPDATE {source} AS __lumo_row
        SET predictions_probs = __lumo_new.probs,
            predictions_predicted_labels = __lumo_new.predicted_labels,
            predictions_predicted_value = __lumo_new.predicted_value
        FROM {table} AS __lumo_new
        WHERE CAST(__lumo_row.{key} AS VARCHAR) = __lumo_new.id;""")
    link = Property(model, "{Concept:" + name + "} has {Concept:" + src_concept._concept_name + "}", column_name="id",
                    mapped_to=ForeignKey("id"))
    link.name = src_cname.lower()
    link.is_concept_to_concept = True
    companion.properties[link.name] = link
    setattr(companion, link.name, link)
    relation = GNNPredictionRelation(model, "{Concept:" + src_concept._concept_name + "} has {Concept:" + name + "}",
                                     companion.ref("gnn_preds_" + gnn.gnn_name), column_name="id",
                                     mapped_to=ForeignKey(pk_col))
    relation.name = "predictions"
    relation.is_concept_to_concept = True
    columns = {row[0] for row in con.execute(f"DESCRIBE {table};").fetchall()}
    if pk_col in columns and pk_col != "id":
        con.execute(f"UPDATE {table} SET {key} = id;")
    return relation
