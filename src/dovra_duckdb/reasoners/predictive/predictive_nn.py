"""The GNN's torch back-end: the adaptive heterogeneous SAGE model, relation homophily, training, evaluation and the
edge-mask explainer, on PyTorch with PyTorch Geometric.

Whether that road exists is settled once, at the first import (`HAS_TORCH_PYG`); the functions that every road calls
exist without torch too and answer empty results there.
"""
import warnings

import numpy as np
import pandas as pd
from ...interrupts import reraise_interrupt

try:
    import torch
    import torch.nn.functional as F
    from torch_geometric.data import HeteroData
    from torch_geometric.nn import SAGEConv, to_hetero, MessagePassing, HeteroConv  # noqa: F401
    from torch_geometric.explain import Explainer, GNNExplainer

    HAS_TORCH_PYG = True
except ImportError:
    HAS_TORCH_PYG = False


def torch_threads_for(model):
    """A context in which torch computes with as many intra-op threads as DuckDB's `threads` setting on the model's
    connection gives it (the environment variable DOVRA_TORCH_THREADS, when set, in its place), never more than
    torch would take by itself; torch's own count comes back afterwards. Torch's default is one thread per core,
    which on a machine busy with DuckDB or anything else makes its threads wait on one another for most of a fit."""
    return _TorchThreads(model)


class _TorchThreads:
    def __init__(self, model):
        self._model = model
        self._before = None

    def _wanted(self, before):
        import os

        configured = os.environ.get("DOVRA_TORCH_THREADS", "").strip()
        if configured:
            try:
                return max(int(configured), 1)
            except ValueError:
                raise ValueError(f"DOVRA_TORCH_THREADS must be a whole number of threads, not {configured!r}") \
                    from None
        try:
            duckdb_threads = int(self._model.con.execute("SELECT current_setting('threads')").fetchone()[0])
        except Exception:  # noqa: BLE001 - a model without a usable connection leaves torch as it is
            reraise_interrupt()
            return before
        return max(min(duckdb_threads, before), 1)

    def __enter__(self):
        if HAS_TORCH_PYG:
            before = torch.get_num_threads()
            wanted = self._wanted(before)
            if wanted != before:
                torch.set_num_threads(wanted)
                self._before = before
        return self

    def __exit__(self, exc_type, exc, tb):
        if self._before is not None:
            torch.set_num_threads(self._before)
            self._before = None
        return False


def resolve_torch_device(device):
    """The torch device to train on; a device this installation does not offer is refused, never replaced."""
    if not HAS_TORCH_PYG:
        return None
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        requested = device
    else:
        try:
            requested = torch.device(device)
        except (RuntimeError, TypeError, ValueError) as exc:
            raise ValueError(
                f"GNN(device={device!r}) is not a device string PyTorch understands (expected e.g. \"cpu\", "
                f"\"cuda\", \"cuda:0\", \"mps\"): {exc}") from None
    available = ["cpu"]
    if torch.cuda.is_available():
        available.append("cuda")
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        available.append("mps")
    if requested.type not in available:
        raise ValueError(
            f"GNN(device={device!r}) was requested but {requested.type!r} is not available in this PyTorch install. "
            f"Available: {', '.join(available)}. Training will NOT silently fall back to CPU -- pass device='cpu' "
            "if that is what you want.")
    return requested


def _relation_line(etype, h):
    label = "HETEROPHILY (High-Pass Conv)" if h <= 0.3 else "HOMOPHILY (Low-Pass SAGE)"
    return f"Lumo Dynamic Harmonization - Relation {etype}: homophily = {h:.4f} -> {label}"


if HAS_TORCH_PYG:

    class AdaptiveConv(MessagePassing):
        """One relation's convolution: mean of low-pass (source) or high-pass (destination minus source)
        messages, plus a self term; `_edge_mask` weights each edge's message while the explainer runs."""

        def __init__(self, in_channels, out_channels):
            super().__init__(aggr="mean")
            self.lin_src = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_dst = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_self = torch.nn.LazyLinear(out_channels)
            self.high_pass = False
            self._edge_mask = None

        def forward(self, x, edge_index):
            x_src, x_dst = (x, x) if isinstance(x, torch.Tensor) else x
            feat_src = self.lin_src(x_src)
            feat_dst = self.lin_dst(x_dst)
            out = self.propagate(edge_index, x=(feat_src, feat_dst), size=(x_src.size(0), x_dst.size(0)))
            return self.lin_self(x_dst) + out

        def message(self, x_i, x_j):
            msg = x_i - x_j if self.high_pass else x_j
            if self._edge_mask is not None:
                msg = msg * self._edge_mask.view(-1, 1)
            return msg

    class LocalHeteroSAGE(torch.nn.Module):
        def __init__(self, hidden_channels, out_channels):
            super().__init__()
            self.conv1 = AdaptiveConv((-1, -1), hidden_channels)
            self.conv2 = AdaptiveConv((-1, -1), out_channels)

        def forward(self, x, edge_index):
            x = self.conv1(x, edge_index).relu()
            return self.conv2(x, edge_index)

    def classify_relationship_homophily(features_dict, edge_index_dict):
        """Mean cosine similarity of endpoint features per relation (1.0 when it cannot be scored)."""
        result = {}
        for etype, edges in edge_index_dict.items():
            src_type, _, dst_type = etype
            if len(edges) == 0 or src_type not in features_dict or dst_type not in features_dict:
                result[etype] = 1.0
                continue
            edge_index = torch.tensor(np.asarray(edges), dtype=torch.long).t()
            x_src = torch.tensor(np.asarray(features_dict[src_type]), dtype=torch.float32)
            x_dst = torch.tensor(np.asarray(features_dict[dst_type]), dtype=torch.float32)
            src_feats = x_src[edge_index[0]]
            dst_feats = x_dst[edge_index[1]]
            if src_feats.shape[-1] == 0 or dst_feats.shape[-1] == 0:
                result[etype] = 1.0
                continue
            min_dim = min(src_feats.shape[-1], dst_feats.shape[-1])
            sim = float(F.cosine_similarity(src_feats[:, :min_dim], dst_feats[:, :min_dim], dim=-1).mean())
            result[etype] = 1.0 if pd.isna(sim) else sim
        return result

    def get_hetero_conv_module(hetero_conv, etype):
        """The copy of one layer that `to_hetero` made for an edge type, or None."""
        from torch_geometric.nn.to_hetero_transformer import key2str

        joined = "___".join(etype)
        convs = getattr(hetero_conv, "convs", None)
        if convs is not None:
            if etype in convs:
                return convs[etype]
            if joined in convs:
                return convs[joined]
        if not hasattr(hetero_conv, "__contains__"):
            return None
        if etype in hetero_conv:
            return hetero_conv[etype]
        for form in (key2str(etype), joined, "__".join(etype), ", ".join(etype), str(etype)):
            if form in hetero_conv:
                return hetero_conv[form]
        for key in hetero_conv.keys():
            if all(part in key for part in etype):
                return hetero_conv[key]
        return None


def assign_node_labels(node_to_idx, src_cname, ids, labels, mask, y, is_regression):
    """Writes each (id, label) pair into the training concept's own numbering: mask[i] and y[i]."""
    if not src_cname:
        return
    index = node_to_idx.get(src_cname, {})
    for node_id, label in zip(ids, labels):
        if node_id not in index or pd.isna(label):
            continue
        i = index[node_id]
        mask[i] = True
        y[i] = float(label) if is_regression else int(label)


def warn_overlapping_splits(train_df, val_df, src_cname, stacklevel=3):
    """Both roads warn when a node is in both splits: its validation label replaces the training one."""
    train_ids = {str(v) for v in train_df.iloc[:, 0]} if len(train_df.columns) else set()
    val_ids = {str(v) for v in val_df.iloc[:, 0]} if len(val_df.columns) else set()
    shared = train_ids & val_ids
    if shared:
        sample = sorted(shared)[:5]
        warnings.warn(
            f"lumo GNN: {len(shared)} id(s) appear in BOTH the training and validation splits for concept "
            f"'{src_cname}' (e.g. {sample}). Their validation label overwrites their training label, and the "
            "validation score is computed on rows the model trained on. Make the splits disjoint.",
            RuntimeWarning, stacklevel=stacklevel)


def _node_sizes(features_dict, edge_index_dict, node_to_idx, seed_types):
    node_types = set(seed_types)
    for (src, _, dst), pairs in edge_index_dict.items():
        if len(pairs):
            node_types.update((src, dst))
    sizes = {}
    for t in node_types:
        if t in features_dict:
            sizes[t] = len(features_dict[t])
        elif node_to_idx and t in node_to_idx:
            sizes[t] = len(node_to_idx[t])
        else:
            sizes[t] = 1
    for (src, _, dst), pairs in edge_index_dict.items():
        if len(pairs):
            arr = np.asarray(pairs).reshape(-1, 2)
            sizes[src] = max(sizes.get(src, 0), int(arr[:, 0].max()) + 1)
            sizes[dst] = max(sizes.get(dst, 0), int(arr[:, 1].max()) + 1)
    return node_types, sizes


def _hetero_data(features_dict, edge_index_dict, node_types, sizes):
    data = HeteroData()
    for t in node_types:
        if t in features_dict:
            data[t].x = torch.tensor(np.asarray(features_dict[t]), dtype=torch.float32)
        else:
            data[t].x = torch.ones((sizes.get(t, 1), 1), dtype=torch.float32)
    for etype, pairs in edge_index_dict.items():
        data[etype].edge_index = torch.tensor(np.asarray(pairs, dtype=np.int64).reshape(-1, 2),
                                              dtype=torch.long).t().contiguous()
    return data


def _warm_start(torch_model, pretrained_model):
    """Takes over the pretrained encoder's weights that fit this model. The encoder's parameters are named after
    `SAGEConv` (lin_l, lin_r) and the model's after its own projections, so names are mapped before matching."""
    pretrained = pretrained_model.encoder.state_dict()
    model_dict = torch_model.state_dict()
    renames = {".lin_l.": ".lin_src.", ".lin_r.": ".lin_self."}
    matched = {}
    for name, tensor in pretrained.items():
        candidates = [name] + [name.replace(old, new) for old, new in renames.items() if old in name]
        for candidate in candidates:
            if candidate in model_dict and model_dict[candidate].shape == tensor.shape:
                matched[candidate] = tensor
                break
    model_dict.update(matched)
    torch_model.load_state_dict(model_dict)
    print(f"Successfully loaded {len(matched)} matching parameter weights from pretrained encoder.")
    if not matched:
        warnings.warn("lumo GNN: no parameter of the pretrained encoder fits this model; training starts from a "
                      "fresh initialisation", RuntimeWarning, stacklevel=3)


def check_torch_type_names(node_types, edge_types):
    """PyTorch Geometric's heterogeneous models name their parts after the node and edge types: only letters,
    digits, spaces, '_', '-' and ':' are taken; any other name is refused before a model is built."""
    names = list(node_types) + [part for etype in edge_types for part in etype]
    for name in names:
        if not name or not all(ch.isalnum() or ch in "_ -:" for ch in str(name)):
            raise ValueError(
                f"GNN: the name {name!r} cannot name a node or edge type of a PyTorch Geometric model -- only "
                "letters, digits, spaces, '_', '-' and ':' are allowed. Rename the concept or relationship to train "
                "or export on the torch road.")


def train_gnn_local(features_dict, edge_index_dict, train_df, val_df, train_cname, task_type, node_to_idx,
                    hyperparams, id_to_concept=None, pretrained_model=None, logic_losses=None, logic_weight=0.1,
                    device="cpu"):
    """Trains the torch model full-batch; returns (torch_model, data), or (None, None) without torch."""
    if not HAS_TORCH_PYG:
        return None, None
    torch_device = resolve_torch_device(device)
    node_types, sizes = _node_sizes(features_dict, edge_index_dict, node_to_idx,
                                    [train_cname] if train_cname else [])
    data = _hetero_data(features_dict, edge_index_dict, node_types, sizes)
    src_cname = train_cname if train_cname else next(iter(node_to_idx), None)
    num_nodes = sizes[src_cname]
    is_regression = task_type == "regression"
    train_mask = torch.zeros(num_nodes, dtype=torch.bool)
    val_mask = torch.zeros(num_nodes, dtype=torch.bool)
    y = torch.zeros(num_nodes, dtype=torch.float32 if is_regression else torch.long)
    assign_node_labels(node_to_idx, src_cname, list(train_df.iloc[:, 0]), list(train_df.iloc[:, 1]), train_mask, y,
                       is_regression)
    if not bool(train_mask.any()):
        raise ValueError(
            f"GNN training failed: the training relationship for concept '{src_cname}' matched zero nodes "
            "(train_mask is entirely False). This happens when the training relationship/query matches zero rows "
            "(e.g. an over-restrictive .where() filter) or when every matched training id failed to resolve "
            "against the graph's node index for this concept. Check that the training relationship returns at "
            f"least one row whose id exists among the graph nodes for '{src_cname}'.")
    warn_overlapping_splits(train_df, val_df, src_cname)
    if len(val_df.columns) >= 2:
        assign_node_labels(node_to_idx, src_cname, list(val_df.iloc[:, 0]), list(val_df.iloc[:, 1]), val_mask, y,
                           is_regression)
    data[src_cname].y = y
    data[src_cname].train_mask = train_mask
    data[src_cname].val_mask = val_mask
    data = data.to(torch_device)
    y, train_mask = data[src_cname].y, data[src_cname].train_mask
    hidden = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)
    out_channels = 1 if is_regression else int(torch.unique(y[train_mask]).max().item() + 1)
    relation_homophily = classify_relationship_homophily(features_dict, edge_index_dict)
    check_torch_type_names(*data.metadata())
    torch_model = to_hetero(LocalHeteroSAGE(hidden, out_channels), data.metadata(), aggr="sum").to(torch_device)
    for etype in data.metadata()[1]:
        h = relation_homophily.get(etype, 1.0)
        high = h <= 0.3
        print(_relation_line(etype, h))
        for layer in (torch_model.conv1, torch_model.conv2):
            conv = get_hetero_conv_module(layer, etype)
            if conv is not None:
                conv.high_pass = high
    with torch.no_grad():
        torch_model(data.x_dict, data.edge_index_dict)
    torch_model = torch_model.to(torch_device)
    if pretrained_model is not None:
        _warm_start(torch_model, pretrained_model)
    optimizer = torch.optim.Adam(torch_model.parameters(), lr=lr)
    criterion = torch.nn.MSELoss() if is_regression else torch.nn.CrossEntropyLoss()
    torch_model.train()
    for _ in range(n_epochs):
        optimizer.zero_grad()
        pred = torch_model(data.x_dict, data.edge_index_dict)[src_cname]
        if is_regression:
            loss = criterion(pred[train_mask].squeeze(-1), y[train_mask])
        else:
            loss = criterion(pred[train_mask], y[train_mask])
        if logic_losses:
            if is_regression:
                probs = pred.squeeze(-1)
            elif pred.size(-1) > 1:
                probs = F.softmax(pred, dim=-1)[:, 1]
            else:
                probs = torch.sigmoid(pred.squeeze(-1))
            for loss_fn in logic_losses:
                val = loss_fn(probs)
                if val.numel() > 0:
                    loss = loss + logic_weight * val.mean()
        loss.backward()
        optimizer.step()
    torch_model.eval()
    return torch_model, data


def model_digest(module, digest=None):
    """A SHA-256 digest of what a torch module computes with: each submodule's plain settings and every tensor
    (names, types, shapes and values), fed into `digest` when given; its hex text."""
    import hashlib

    digest = digest or hashlib.sha256()
    for name, part in module.named_modules():
        settings = sorted((k, repr(v)) for k, v in vars(part).items()
                          if isinstance(v, (bool, int, float, str, tuple, type(None))))
        digest.update(repr((name, type(part).__qualname__, settings)).encode())
    for name, tensor in module.state_dict().items():
        array = tensor.detach().cpu().contiguous().numpy()
        digest.update(repr((name, str(array.dtype), array.shape)).encode())
        digest.update(array.tobytes())
    return digest.hexdigest()


def gnn_outputs(torch_model, pyg_data, src_cname):
    """The model's output rows for every node of `src_cname`."""
    with torch.no_grad():
        return torch_model(pyg_data.x_dict, pyg_data.edge_index_dict)[src_cname]


def evaluate_gnn_local(torch_model, pyg_data, ids, node_to_idx, src_cname, task_type, outputs=None):
    """The prediction triple (probs, labels, values) of a torch-trained model for `ids`, in their order; `outputs`:
    the model's output rows when they are at hand already."""
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], [], []
    probs, labels, values = [], [], []
    with torch.no_grad():
        preds = gnn_outputs(torch_model, pyg_data, src_cname) if outputs is None else outputs
        index = node_to_idx[src_cname]
        for node_id in ids:
            i = index.get(node_id)
            if i is None:
                probs.append(0.0)
                labels.append(0)
                values.append(0.0)
                continue
            row = preds[i]
            if task_type == "regression":
                clipped = max(0.0, float(row.reshape(-1)[0]))
                values.append(clipped)
                probs.append(1.0)
                labels.append(clipped)
            else:
                p = F.softmax(row, dim=0)
                probs.append(float(p[1]) if row.numel() > 1 else float(p[0]))
                labels.append(int(torch.argmax(row)))
                values.append(0.0)
    return probs, labels, values


def _extract_weights(edge_index, weights, etype, idx_to_node, top_k, node_weights, edge_weights):
    src_type, _, dst_type = etype
    for idx in np.argsort(weights)[::-1][:top_k]:
        w = float(weights[idx])
        if not w > 0.0:
            continue
        u, v = int(edge_index[0, idx]), int(edge_index[1, idx])
        src_key, dst_key = idx_to_node[src_type][u], idx_to_node[dst_type][v]
        edge_weights.append((src_key, dst_key, w))
        node_weights.append((src_key, w))
        node_weights.append((dst_key, w))


def explain_gnn_local(torch_model, pyg_data, target_id, node_to_idx, idx_to_node, src_cname, task_type, top_k,
                      method="ood_robust", noise_std=0.1):
    """Which edges one node's prediction rests on; returns (node_weights, edge_weights)."""
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], []
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    node_weights, edge_weights = [], []
    if method == "ood_robust":
        edge_masks = {}
        for etype, edge_index in pyg_data.edge_index_dict.items():
            edge_masks[etype] = torch.nn.Parameter(torch.zeros(edge_index.size(1), dtype=torch.float32,
                                                               device=edge_index.device))
        mask_params = list(edge_masks.values())

        def forms(etype):
            s, r, d = etype
            return ("__".join(etype), f"('{s}', '{r}', '{d}')", str(etype))

        def apply_masks():
            for name, module in torch_model.named_modules():
                if isinstance(module, MessagePassing):
                    for etype, param in edge_masks.items():
                        if any(form in name for form in forms(etype)):
                            module._edge_mask = torch.sigmoid(param)

        def remove_masks():
            for module in torch_model.modules():
                if isinstance(module, MessagePassing):
                    module._edge_mask = None

        torch_model.eval()
        with torch.no_grad():
            remove_masks()
            orig_pred = torch_model(pyg_data.x_dict, pyg_data.edge_index_dict)[src_cname][target_idx].clone()
        optimizer = torch.optim.Adam(mask_params, lr=0.1)
        criterion = torch.nn.MSELoss() if task_type == "regression" else torch.nn.CrossEntropyLoss()
        for _ in range(20):
            optimizer.zero_grad()
            apply_masks()
            rows = []
            for _ in range(5):
                noisy = {t: x + torch.randn_like(x) * noise_std for t, x in pyg_data.x_dict.items()}
                rows.append(torch_model(noisy, pyg_data.edge_index_dict)[src_cname][target_idx])
            perturb_preds = torch.stack(rows)
            if task_type == "regression":
                loss_pred = criterion(perturb_preds.mean(dim=0), orig_pred)
            elif orig_pred.numel() > 1:
                target_label = torch.full((5,), int(torch.argmax(orig_pred)), dtype=torch.long,
                                          device=perturb_preds.device)
                loss_pred = criterion(perturb_preds, target_label)
            else:
                target = torch.full((5,), 1.0 if float(orig_pred.reshape(-1)[0]) > 0 else 0.0,
                                    device=perturb_preds.device)
                loss_pred = F.binary_cross_entropy_with_logits(perturb_preds.squeeze(-1), target)
            loss_sparse = sum((torch.sigmoid(p).mean() for p in mask_params if p.numel()),
                              torch.tensor(0.0, device=perturb_preds.device))
            loss_var = perturb_preds.var(dim=0, unbiased=True).mean()
            loss = loss_pred + 0.05 * loss_sparse + 1.0 * loss_var
            loss.backward()
            optimizer.step()
        remove_masks()
        for etype, param in edge_masks.items():
            weights = torch.sigmoid(param).detach().cpu().numpy()
            edge_index = pyg_data.edge_index_dict[etype].cpu().numpy()
            _extract_weights(edge_index, weights, etype, idx_to_node, top_k, node_weights, edge_weights)
        return node_weights, edge_weights

    class HeteroModelWrapper(torch.nn.Module):
        def __init__(self, model, target_node_type):
            super().__init__()
            self.model = model
            self.target_node_type = target_node_type

        def forward(self, x_dict, edge_index_dict):
            return self.model(x_dict, edge_index_dict)[self.target_node_type]

    mode = "regression" if task_type == "regression" else "multiclass_classification"
    explainer = Explainer(model=HeteroModelWrapper(torch_model, src_cname), algorithm=GNNExplainer(epochs=10),
                          explanation_type="model", node_mask_type="attributes", edge_mask_type="object",
                          model_config=dict(mode=mode, task_level="node", return_type="raw"))
    explanation = explainer(pyg_data.x_dict, pyg_data.edge_index_dict, index=target_idx)
    for etype, mask in explanation.edge_mask_dict.items():
        if etype not in pyg_data.edge_index_dict:
            continue
        weights = mask.detach().cpu().numpy()
        edge_index = pyg_data.edge_index_dict[etype].cpu().numpy()
        _extract_weights(edge_index, weights, etype, idx_to_node, top_k, node_weights, edge_weights)
    return node_weights, edge_weights
