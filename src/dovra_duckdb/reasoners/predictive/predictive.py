"""The GNN estimator: declared over a Graph, fitted on the torch back-end, the numpy back-end or a nearest-neighbour
fallback, scored on its validation split, and read back as predictions, embeddings and explanations."""
from __future__ import annotations

import contextlib
import warnings
from typing import Any

import numpy as np
import pandas as pd

from ...property import Property
from ...relationship import Relationship
from . import predictive_onnx, predictive_predict
from .predictive_transformer import FallbackModel, PropertyTransformer
from .predictive_data import get_df, get_gnn_pk_column, one_label_per_key, prepare_gnn_data, resolve_concept_name
from .predictive_metrics import align_classification_labels, compute_metric, format_metric, validate_eval_metric
from .predictive_nn import HAS_TORCH_PYG, resolve_torch_device, torch_threads_for, train_gnn_local
from ...interrupts import reraise_interrupt

_NUMPY_NOTICE = (
    "Lumo GNN: torch/torch_geometric not available -- trained with the numpy backend. Same architecture (2-layer "
    "hetero SAGE, same per-relation message passing, same high/low-pass selection) and the same training objective; "
    "no GPU, and explain() is supported but slower.")
_FALLBACK_WARNING = (
    "WARNING: torch/torch_geometric not available -- falling back to a structure-blind 1-nearest-neighbor model "
    "over raw node features. This does NOT perform any graph message passing and is not equivalent to the "
    "requested GNN; predictions may differ materially from a real GNN trained on the same data.")


def _register_concept_predictions_properties(model, src_concept):
    """Declares the three prediction value properties on the source concept (an existing member is kept)."""
    from ...expression import PropertyReference

    for prop_name, type_name in (("predictions_probs", "Float"), ("predictions_predicted_labels", "Integer"),
                                 ("predictions_predicted_value", "Float")):
        if prop_name in src_concept.properties:
            continue
        prop = Property(model, "{Concept:" + src_concept._concept_name + "} has {Primitive:" + type_name + ":" + prop_name
                        + "}")
        prop.name = prop_name
        src_concept.properties[prop_name] = prop
        setattr(src_concept, prop_name, PropertyReference(src_concept, prop_name, prop))


class GNNPredictionRelation(Relationship):
    """The "predictions" relation from a source concept to its predictions; unknown members are those of the
    prediction rows."""

    def __init__(self, model, fstring, concept, **kwargs):
        super().__init__(model, fstring, mapped_to=kwargs.get("mapped_to"), inverse=kwargs.get("inverse"))
        self.concept = concept
        self.column_name = kwargs.get("column_name", "id")

    def __getattr__(self, name):
        concept = vars(self).get("concept")
        # Until the base constructor has finished there is nothing to forward to.
        if concept is None or name.startswith("__"):
            raise AttributeError(name)
        return type(concept).__getattr__(concept, name)

    def __getitem__(self, key):
        return self.concept[key]


def get_target_property_name(train_rel):
    """The name of the target property of a training relation (its second projection), or None."""
    projections = getattr(train_rel, "projections", None)
    if projections is None or len(projections) <= 1:
        return None
    target = projections[1]
    if hasattr(target, "expr"):
        target = target.expr
    return getattr(target, "name", None) if hasattr(target, "name") else None


@contextlib.contextmanager
def _requirements_bypassed(model):
    old = getattr(model, "_bypass_requirements", False)
    model._bypass_requirements = True
    try:
        yield
    finally:
        model._bypass_requirements = old


def _source_concept(train_cname, node_to_idx):
    return train_cname if train_cname else next(iter(node_to_idx))


class GNN:
    """A graph neural network over a Graph of the model, trained on a relation of (node key, label) rows."""

    def __init__(self, exp_database=None, exp_schema=None, graph=None, property_transformer=None, train=None,
                 validation=None, task_type="binary_classification", eval_metric=None, device="cpu", seed=42,
                 logic_constraints=None, logic_weight=0.1, allow_fallback=False, **kwargs):
        self.allow_fallback = allow_fallback
        self.model = graph.model
        self.graph = graph
        self.property_transformer = property_transformer or PropertyTransformer()
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
        self.eval_score = None
        self.device = device
        if HAS_TORCH_PYG:
            resolve_torch_device(device)
        self.seed = seed
        self.logic_constraints = logic_constraints
        self.logic_weight = logic_weight
        self.hyperparams = kwargs
        self.gnn_name = "gnn_" + str(id(self))
        self.node_to_idx = {}
        self.idx_to_node = {}
        self.id_to_concept = {}
        self.features_dict = {}
        self.edge_index_dict = {}
        self.torch_model = None
        self.numpy_model = None
        self.numpy_state = None
        self.backend = None
        self.pretrained_model = None
        self.fallback_model = None
        self.pyg_data = None
        self.train_cname = None

    def fit(self) -> None:
        """Trains the estimator on the model's current data; the results are the estimator's attributes."""
        model = self.model
        with _requirements_bypassed(model), torch_threads_for(model):
            model.flush_and_evaluate()
            prepare_gnn_data(self)
            train_cname = resolve_concept_name(self.train_rel)
            self.train_cname = train_cname
            train_df = one_label_per_key(get_df(self, self.train_rel), "GNN: `train`")
            val_df = one_label_per_key(get_df(self, self.val_rel), "GNN: `validation`")
            compiled_losses = []
            target_prop = None
            if train_cname:
                from .predictive_logic import compile_logic_constraints

                target_prop = get_target_property_name(self.train_rel)
                if target_prop:
                    compiled_losses = compile_logic_constraints(
                        model, train_cname, target_prop, self.node_to_idx, self.logic_constraints,
                        backend="torch" if HAS_TORCH_PYG else "numpy")
            if self.logic_constraints and not compiled_losses:
                warnings.warn(
                    f"lumo: {len(self.logic_constraints)} logic constraint(s) compiled to no loss term and are NOT "
                    "being enforced -- this model trains unconstrained", RuntimeWarning, stacklevel=2)
            self.compiled_losses = compiled_losses
            if HAS_TORCH_PYG:
                self.torch_model, self.pyg_data = train_gnn_local(
                    self.features_dict, self.edge_index_dict, train_df, val_df, train_cname, self.task_type,
                    self.node_to_idx, self.hyperparams, self.id_to_concept, pretrained_model=self.pretrained_model,
                    logic_losses=compiled_losses, logic_weight=self.logic_weight, device=self.device)
                self.backend = "torch"
            elif self.allow_fallback:
                self._fit_fallback(train_df, val_df, train_cname)
                self.backend = "nearest-neighbour"
            else:
                from .predictive_numpy import classify_relationship_homophily_numpy, train_gnn_numpy

                homophily = classify_relationship_homophily_numpy(self.features_dict, self.edge_index_dict)
                relation_high_pass = {etype: h <= 0.3 for etype, h in homophily.items()}
                self.numpy_model, self.numpy_state = train_gnn_numpy(
                    self.features_dict, self.edge_index_dict, train_df, val_df, train_cname, self.task_type,
                    self.node_to_idx, self.hyperparams, self.id_to_concept, relation_high_pass=relation_high_pass,
                    seed=self.seed, logic_losses=compiled_losses, logic_weight=self.logic_weight)
                self.backend = "numpy"
                notice = _NUMPY_NOTICE
                if compiled_losses:
                    notice += f" {len(compiled_losses)} logic constraint(s) enforced."
                print(notice)
            self._evaluate_on_validation(val_df, train_cname)
            self.onnx_model_path = None
            # What the last model predicted is no answer of this one.
            self._kept_predictions = self._kept_outputs = None
        return None

    def _evaluate_on_validation(self, val_df, train_cname):
        """Scores the fitted model on the validation split and prints the metric; never fails the fit."""
        metric = self.eval_metric
        if metric is None:
            return
        try:
            src_cname = _source_concept(train_cname, self.node_to_idx)
            ids = list(val_df.iloc[:, 0])
            y_true = list(val_df.iloc[:, 1])
            if not ids:
                print(f"Lumo eval_metric: validation split is empty; {metric} not computed")
                return
            if HAS_TORCH_PYG and self.torch_model is not None:
                from .predictive_nn import evaluate_gnn_local

                probs, labels, values = evaluate_gnn_local(self.torch_model, self.pyg_data, ids, self.node_to_idx,
                                                           src_cname, self.task_type)
            elif self.numpy_model is not None:
                from .predictive_numpy import evaluate_gnn_numpy

                probs, labels, values = evaluate_gnn_numpy(self.numpy_model, self.numpy_state, ids,
                                                           self.node_to_idx, src_cname, self.task_type)
            else:
                probs, labels, values = self._predictions_fallback(ids, src_cname)
            if self.task_type == "regression":
                y_pred, y_score = values, None
            else:
                y_true, y_pred = align_classification_labels(y_true, labels)
                y_score = probs
            self.eval_score = compute_metric(metric, y_true, y_pred=y_pred, y_score=y_score)
            print("Lumo validation " + format_metric(metric, self.eval_score))
        except Exception as exc:
            reraise_interrupt()
            print(f"Lumo eval_metric: could not compute {metric} ({type(exc).__name__}: {exc})")

    def _fit_fallback(self, train_df, val_df, train_cname):
        """Trains the nearest-neighbour model over the source concept's raw node features."""
        print(_FALLBACK_WARNING)
        src_cname = _source_concept(train_cname, self.node_to_idx)
        feats = self.features_dict[src_cname]
        index = self.node_to_idx[src_cname]
        X_train, y_train = [], []
        for nid, label in zip(train_df.iloc[:, 0], train_df.iloc[:, 1]):
            if pd.notna(label) and nid in index:
                X_train.append(feats[index[nid]])
                y_train.append(label)
        self.fallback_model = FallbackModel(self.task_type)
        if X_train:
            self.fallback_model.fit(np.array(X_train), np.array(y_train))
        else:
            print("WARNING: X_train is empty!")

    def export_onnx(self, path=None):
        return predictive_onnx.export_onnx(self, path)

    def predictions(self, domain: Any = None, use_cached_onnx_export: bool = False) -> Any:
        with torch_threads_for(self.model):
            return predictive_predict.predictions(self, domain, use_cached_onnx_export)

    def _predictions_fallback(self, ids, src_cname):
        return predictive_predict.predictions_fallback(self, ids, src_cname)

    def pretrain(self, method="link_prediction", epochs=100, **kwargs):
        """Pretrains an encoder on the graph alone (torch only); a later torch fit warm-starts from it."""
        self.model._check_before_read()
        prepare_gnn_data(self)
        if not HAS_TORCH_PYG:
            print("WARNING: torch/torch_geometric not available -- skipping pretraining.")
            self.pretrained_model = None
            return None
        from .predictive_pretrain import pretrain_gnn_local

        settings = {**self.hyperparams, "n_epochs": epochs, **kwargs}
        with torch_threads_for(self.model):
            self.pretrained_model = pretrain_gnn_local(self.features_dict, self.edge_index_dict, method=method,
                                                       hyperparams=settings, node_to_idx=self.node_to_idx)
        return None

    def get_embeddings(self, concept_name):
        """Node key -> learned vector for one node concept (pretrained encoder first, else the trained model)."""
        if not HAS_TORCH_PYG:
            raise RuntimeError("PyTorch/PyG is required to extract GNN embeddings.")
        if self.pretrained_model is None and self.torch_model is None:
            raise RuntimeError("Cannot extract embeddings: GNN has not been trained or pretrained yet.")
        import torch
        from .predictive_nn import _hetero_data

        sizes = {t: len(f) for t, f in self.features_dict.items()}
        node_types = set(self.features_dict)
        for (src, _, dst), pairs in self.edge_index_dict.items():
            node_types.update((src, dst))
            if len(pairs):
                arr = np.asarray(pairs).reshape(-1, 2)
                sizes[src] = max(sizes.get(src, 0), int(arr[:, 0].max()) + 1)
                sizes[dst] = max(sizes.get(dst, 0), int(arr[:, 1].max()) + 1)
        for t, keys in self.node_to_idx.items():
            node_types.add(t)
            sizes[t] = max(sizes.get(t, 0), len(keys))
        data = _hetero_data(self.features_dict, self.edge_index_dict, node_types, sizes)
        encoder = self.pretrained_model if self.pretrained_model is not None else self.torch_model
        device = next(encoder.parameters()).device
        data = data.to(device)
        with torch.no_grad():
            out = encoder(data.x_dict, data.edge_index_dict)
        if concept_name not in out:
            raise ValueError("Concept '" + concept_name + "' not found in GNN graph.")
        rows = out[concept_name].cpu().tolist()
        return {key: rows[row] for key, row in self.node_to_idx.get(concept_name, {}).items() if row < len(rows)}

    def save_embeddings(self, concept_name, column_name):
        """Writes the concept's embeddings into a DOUBLE[] column of its table, in one set-based update."""
        from ...loader_helpers import quote_identifier

        concept = self.model._concepts.get(concept_name)
        if concept is None:
            raise ValueError("Concept '" + concept_name + "' not found in model.")
        key = quote_identifier(get_gnn_pk_column(concept))
        embeddings = self.get_embeddings(concept_name)
        frame = pd.DataFrame({"id": [str(k) for k in embeddings], column_name: list(embeddings.values())})
        table = quote_identifier(concept.table_name)
        column = quote_identifier(column_name)
        from ...durable_schema import change_columns
        from ...loader import _transaction

        con = self.model.con
        # One transaction: a crash leaves the column as it was (or absent), never added and left empty.
        with _transaction(self.model):
            live = [row[1] for row in con.execute(f"PRAGMA table_info({table});").fetchall()]
            if column_name not in live:
                change_columns(self.model, concept.table_name, [(column_name, "DOUBLE[]", None)])
            con.register("temp_emb_df", frame)
            try:
                # Both sides under aliases of their own, whatever the user's tables are called.
                con.execute(f"UPDATE {table} AS __lumo_row SET {column} = __lumo_new.{column} FROM temp_emb_df AS "
                            f"__lumo_new WHERE CAST(__lumo_row.{key} AS VARCHAR) = __lumo_new.id;")
            finally:
                con.unregister("temp_emb_df")

    def explain(self, target_id, top_k=5, method="ood_robust", noise_std=0.1):
        from .predictive_explain import explain

        return explain(self, target_id, top_k, method, noise_std)
