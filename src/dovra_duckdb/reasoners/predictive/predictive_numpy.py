"""The GNN's numpy back-end: the two-layer heterogeneous SAGE network of the torch back-end, trained, evaluated and
explained with every gradient written out by hand.

Arrays are float32; parameter and gradient arrays are made once and only changed in place, because the optimiser
holds references to them.
"""
import numpy as np

from .predictive_nn import assign_node_labels, warn_overlapping_splits

_ADAM_BETAS = (0.9, 0.999)
_ADAM_EPS = 1e-08
_DTYPE = np.float32


def _kaiming_uniform_bound(fan_in):
    """The bound torch's default Linear initialisation draws from (Kaiming-uniform, a = sqrt(5))."""
    return 1.0 / np.sqrt(fan_in) if fan_in > 0 else 0.0


class _Linear:
    """y = x W^T + b, with its backward pass."""

    def __init__(self, in_features, out_features, bias, rng):
        bound = _kaiming_uniform_bound(in_features)
        self.W = rng.uniform(-bound, bound, size=(out_features, in_features)).astype(_DTYPE)
        self.b = rng.uniform(-bound, bound, size=(out_features,)).astype(_DTYPE) if bias else None
        self.dW = np.zeros_like(self.W)
        self.db = np.zeros_like(self.b) if bias else None
        self._x = None

    def forward(self, x):
        self._x = x
        y = x @ self.W.T
        if self.b is not None:
            y = y + self.b
        return y

    def backward(self, dy):
        self.dW += dy.T @ self._x
        if self.b is not None:
            self.db += dy.sum(axis=0)
        return dy @ self.W

    def zero_grad(self):
        self.dW.fill(0.0)
        if self.db is not None:
            self.db.fill(0.0)

    def params_and_grads(self):
        yield self.W, self.dW
        if self.b is not None:
            yield self.b, self.db


class _AdaptiveConv:
    """One edge type's convolution: the mean of incoming messages (low pass: the source's projection; high pass:
    destination minus source) plus a self term, with an optional per-edge mask and its gradient."""

    def __init__(self, in_src, in_dst, out_features, rng, high_pass=False):
        self.lin_src = _Linear(in_src, out_features, False, rng)
        self.lin_dst = _Linear(in_dst, out_features, False, rng)
        self.lin_self = _Linear(in_dst, out_features, True, rng)
        self.high_pass = high_pass
        self.edge_mask = None
        self._cache = None
        self.d_edge_mask = None

    def forward(self, x_src, x_dst, edge_index, num_dst):
        u, v = edge_index[0], edge_index[1]
        feat_src = self.lin_src.forward(x_src)
        feat_dst = self.lin_dst.forward(x_dst)
        self_out = self.lin_self.forward(x_dst)
        if len(u) == 0:
            self._cache = (u, v, None, None, np.zeros(num_dst, dtype=_DTYPE))
            return self_out
        pre_mask = feat_dst[v] - feat_src[u] if self.high_pass else feat_src[u]
        msg = pre_mask * self.edge_mask.reshape(-1, 1) if self.edge_mask is not None else pre_mask
        deg = np.bincount(v, minlength=num_dst).astype(_DTYPE)
        agg = np.zeros((num_dst, msg.shape[1]), dtype=_DTYPE)
        np.add.at(agg, v, msg)
        agg /= np.maximum(deg, 1.0)[:, None]
        self._cache = (u, v, pre_mask, feat_src.shape, deg)
        return self_out + agg

    def backward(self, d_out, x_src_shape, x_dst_shape):
        u, v, pre_mask, feat_src_shape, deg = self._cache
        d_x_src = np.zeros(x_src_shape, dtype=_DTYPE)
        d_x_dst = self.lin_self.backward(d_out)
        if len(u) == 0:
            return d_x_src, d_x_dst
        d_msg = d_out[v] / np.maximum(deg, 1.0)[v][:, None]
        if self.edge_mask is not None:
            self.d_edge_mask = np.sum(d_msg * pre_mask, axis=1)
            d_msg = d_msg * self.edge_mask.reshape(-1, 1)
        d_feat_src = np.zeros(feat_src_shape, dtype=_DTYPE)
        d_feat_dst = np.zeros((x_dst_shape[0], d_msg.shape[1]), dtype=_DTYPE)
        if self.high_pass:
            np.add.at(d_feat_dst, v, d_msg)
            np.add.at(d_feat_src, u, -d_msg)
        else:
            np.add.at(d_feat_src, u, d_msg)
        d_x_dst = d_x_dst + self.lin_dst.backward(d_feat_dst)
        d_x_src = d_x_src + self.lin_src.backward(d_feat_src)
        return d_x_src, d_x_dst

    def modules(self):
        return [self.lin_src, self.lin_dst, self.lin_self]


class _Adam:
    """Adam with bias correction and no weight decay, updating parameters in place."""

    def __init__(self, params_and_grads, lr):
        self.entries = list(params_and_grads)
        self.lr = lr
        self.m = [np.zeros_like(p) for p, _ in self.entries]
        self.v = [np.zeros_like(p) for p, _ in self.entries]
        self.t = 0

    def step(self):
        self.t += 1
        b1, b2 = _ADAM_BETAS
        bc1 = 1.0 - b1 ** self.t
        bc2 = 1.0 - b2 ** self.t
        for i, (p, g) in enumerate(self.entries):
            self.m[i] = b1 * self.m[i] + (1 - b1) * g
            self.v[i] = b2 * self.v[i] + (1 - b2) * (g * g)
            p -= (self.lr * (self.m[i] / bc1) / (np.sqrt(self.v[i] / bc2) + _ADAM_EPS)).astype(p.dtype)


def _softmax(z):
    shifted = z - z.max(axis=-1, keepdims=True)
    e = np.exp(shifted)
    return e / e.sum(axis=-1, keepdims=True)


def _cross_entropy(logits, targets):
    p = _softmax(logits)
    n = logits.shape[0]
    rows = np.arange(n)
    loss = float(-np.mean(np.log(np.maximum(p[rows, targets], 1e-12))))
    grad = p.copy()
    grad[rows, targets] -= 1.0
    return loss, grad / n


def _mse(pred, target):
    diff = pred - target
    return float(np.mean(diff ** 2)), (2.0 / diff.size) * diff


def classify_relationship_homophily_numpy(features_dict, edge_index_dict):
    """Mean cosine similarity of source and destination features over each relation's edges (1.0 when it cannot
    be scored); relations without edges get no entry."""
    result = {}
    for etype, edges in edge_index_dict.items():
        if len(edges) == 0:
            continue
        src_type, _, dst_type = etype
        if src_type not in features_dict or dst_type not in features_dict:
            result[etype] = 1.0
            continue
        xs = np.asarray(features_dict[src_type], dtype=_DTYPE)
        xd = np.asarray(features_dict[dst_type], dtype=_DTYPE)
        arr = np.asarray(edges, dtype=np.int64).reshape(-1, 2)
        u = np.clip(arr[:, 0], 0, xs.shape[0] - 1)
        v = np.clip(arr[:, 1], 0, xd.shape[0] - 1)
        min_dim = min(xs.shape[1], xd.shape[1])
        if min_dim == 0:
            result[etype] = 1.0
            continue
        a = xs[u, :min_dim]
        b = xd[v, :min_dim]
        norms = np.maximum(np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1), 1e-08)
        with np.errstate(invalid="ignore", over="ignore"):
            sim = float(np.mean(np.sum(a * b, axis=1) / norms))
        result[etype] = sim if np.isfinite(sim) else 1.0
    return result


class NumpyHeteroSAGE:
    """conv1 -> ReLU -> conv2, one adaptive convolution per edge type per layer, summed per destination type."""

    def __init__(self, node_feature_dims, edge_types, hidden_channels, out_channels, relation_high_pass, seed=42):
        rng = np.random.default_rng(seed)
        self.edge_types = list(edge_types)
        self.node_feature_dims = dict(node_feature_dims)
        self._hidden = hidden_channels
        self.conv1 = {}
        self.conv2 = {}
        for etype in self.edge_types:
            src, _, dst = etype
            high = bool(relation_high_pass.get(etype, False))
            self.conv1[etype] = _AdaptiveConv(node_feature_dims[src], node_feature_dims[dst], hidden_channels, rng,
                                              high)
            self.conv2[etype] = _AdaptiveConv(hidden_channels, hidden_channels, out_channels, rng, high)
        self.output_node_types = {etype[2] for etype in self.edge_types}
        self._relu_mask = {}
        self._h_relu = {}
        self._x_dict = None

    def _layer_forward(self, convs, x_dict, edge_index_dict, node_counts):
        out = {}
        for etype in self.edge_types:
            src, _, dst = etype
            contribution = convs[etype].forward(x_dict[src], x_dict[dst], edge_index_dict[etype], node_counts[dst])
            out[dst] = contribution if dst not in out else out[dst] + contribution
        return out

    def forward(self, x_dict, edge_index_dict, node_counts):
        h = self._layer_forward(self.conv1, x_dict, edge_index_dict, node_counts)
        self._relu_mask = {t: h[t] > 0 for t in h}
        h_relu = {t: h[t] * self._relu_mask[t] for t in h}
        for src, _, _ in self.edge_types:
            if src not in h_relu:
                h_relu[src] = np.zeros((node_counts[src], self._hidden), dtype=_DTYPE)
        self._h_relu = h_relu
        self._x_dict = x_dict
        return self._layer_forward(self.conv2, h_relu, edge_index_dict, node_counts)

    def backward(self, d_out_dict):
        d_h_relu = {t: np.zeros_like(a) for t, a in self._h_relu.items()}
        for etype in self.edge_types:
            src, _, dst = etype
            if dst not in d_out_dict:
                continue
            d_src, d_dst = self.conv2[etype].backward(d_out_dict[dst], self._h_relu[src].shape,
                                                      self._h_relu[dst].shape)
            d_h_relu[src] += d_src
            d_h_relu[dst] += d_dst
        d_h = {t: d_h_relu[t] * self._relu_mask[t] for t in d_h_relu if t in self._relu_mask}
        for etype in self.edge_types:
            src, _, dst = etype
            if dst not in d_h:
                continue
            self.conv1[etype].backward(d_h[dst], self._x_dict[src].shape, self._x_dict[dst].shape)

    def modules(self):
        for convs in (self.conv1, self.conv2):
            for conv in convs.values():
                yield from conv.modules()

    def zero_grad(self):
        for module in self.modules():
            module.zero_grad()


def build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, train_cname):
    """Shared setup for train/evaluate/explain: shapes, features, edge arrays."""
    node_types = {train_cname} if train_cname else set()
    edge_arrays = {}
    for etype, pairs in edge_index_dict.items():
        if len(pairs) == 0:
            continue
        src, _, dst = etype
        node_types.update((src, dst))
        edge_arrays[etype] = np.asarray(pairs, dtype=np.int64).reshape(-1, 2).T
    counts = {}
    for t in node_types:
        if t in features_dict:
            counts[t] = len(features_dict[t])
        elif node_to_idx and t in node_to_idx:
            counts[t] = len(node_to_idx[t])
        else:
            counts[t] = 1
    for (src, _, dst), arr in edge_arrays.items():
        if arr.shape[1]:
            counts[src] = max(counts[src], int(arr[0].max()) + 1)
            counts[dst] = max(counts[dst], int(arr[1].max()) + 1)
    x_dict = {}
    for t in node_types:
        if t in features_dict:
            x = np.asarray(features_dict[t], dtype=_DTYPE)
            if x.shape[0] < counts[t]:
                pad = np.zeros((counts[t] - x.shape[0], x.shape[1]), dtype=_DTYPE)
                x = np.vstack([x, pad])
        else:
            x = np.ones((counts[t], 1), dtype=_DTYPE)
        x_dict[t] = x
    return x_dict, edge_arrays, counts


def _training_concept(train_cname, node_to_idx):
    return train_cname if train_cname else next(iter(node_to_idx), None)


def _logic_gradient(pred, logic_losses, logic_weight, is_regression):
    """The soft-logic term's gradient with respect to the training concept's outputs (same objective as torch)."""
    from .predictive_logic_numpy import logic_loss_and_grad

    if is_regression:
        _, d_probs = logic_loss_and_grad(logic_losses, pred[:, 0])
        d = np.zeros_like(pred)
        d[:, 0] = logic_weight * d_probs
        return d
    if pred.shape[1] > 1:
        sm = _softmax(pred)
        _, d_probs = logic_loss_and_grad(logic_losses, sm[:, 1])
        w = logic_weight * d_probs
        e1 = np.eye(pred.shape[1], dtype=pred.dtype)[1]
        return w[:, None] * sm[:, 1:2] * (e1 - sm)
    probs = 1.0 / (1.0 + np.exp(-pred[:, 0]))
    _, d_probs = logic_loss_and_grad(logic_losses, probs)
    d = np.zeros_like(pred)
    d[:, 0] = logic_weight * d_probs * probs * (1 - probs)
    return d


def train_gnn_numpy(features_dict, edge_index_dict, train_df, val_df, train_cname, task_type, node_to_idx,
                    hyperparams, id_to_concept=None, relation_high_pass=None, seed=42, logic_losses=None,
                    logic_weight=0.1):
    """Trains the numpy model full-batch; returns (model, state)."""
    hidden = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)
    is_regression = task_type == "regression"
    relation_high_pass = relation_high_pass or {}
    x_dict, edge_arrays, node_counts = build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, train_cname)
    if not edge_arrays:
        raise ValueError(
            "GNN training failed: the graph has no edges, so there is nothing for message passing to propagate "
            "along. Check that the Graph's edge relationships actually matched rows.")
    src_cname = _training_concept(train_cname, node_to_idx)
    num_nodes = node_counts[src_cname]
    train_mask = np.zeros(num_nodes, dtype=bool)
    val_mask = np.zeros(num_nodes, dtype=bool)
    y = np.zeros(num_nodes, dtype=_DTYPE if is_regression else np.int64)
    assign_node_labels(node_to_idx, src_cname, list(train_df.iloc[:, 0]), list(train_df.iloc[:, 1]), train_mask, y,
                       is_regression)
    if not train_mask.any():
        raise ValueError(
            f"GNN training failed: the training relationship for concept '{src_cname}' matched zero nodes "
            "(train_mask is entirely False). This happens when the training relationship matches zero rows (e.g. an "
            "over-restrictive .where() filter) or when every matched training id failed to resolve against the "
            "graph's node index for this concept.")
    warn_overlapping_splits(train_df, val_df, src_cname)
    if len(val_df.columns) >= 2:
        assign_node_labels(node_to_idx, src_cname, list(val_df.iloc[:, 0]), list(val_df.iloc[:, 1]), val_mask, y,
                           is_regression)
    out_channels = 1 if is_regression else int(y[train_mask].max()) + 1
    feature_dims = {t: x.shape[1] for t, x in x_dict.items()}
    model = NumpyHeteroSAGE(feature_dims, list(edge_arrays), hidden, out_channels, relation_high_pass, seed)
    _check_trainable(model, src_cname)
    optimiser = _Adam([pg for module in model.modules() for pg in module.params_and_grads()], lr)
    for _ in range(n_epochs):
        model.zero_grad()
        pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname]
        d_pred = np.zeros_like(pred)
        if is_regression:
            _, grad = _mse(pred[train_mask][:, 0], y[train_mask])
            d_pred[train_mask] = grad[:, None]
        else:
            _, grad = _cross_entropy(pred[train_mask], y[train_mask].astype(np.int64))
            d_pred[train_mask] = grad
        if logic_losses:
            d_pred += _logic_gradient(pred, logic_losses, logic_weight, is_regression)
        model.backward({src_cname: d_pred})
        optimiser.step()
    state = {"x_dict": x_dict, "edge_arrays": edge_arrays, "node_counts": node_counts, "src_cname": src_cname,
             "task_type": task_type}
    return model, state


def _check_trainable(model, src_cname):
    if src_cname not in model.output_node_types:
        raise ValueError(
            f"GNN training failed: concept '{src_cname}' is never the destination of any edge, so message passing "
            "produces no representation for it. Give the graph an edge whose target is this concept (an "
            "undirected graph, or the reverse relationship, is usually what is wanted).")
    source_only = sorted({etype[0] for etype in model.edge_types} - model.output_node_types)
    if source_only:
        names = ", ".join(repr(n) for n in source_only)
        raise ValueError(
            f"GNN training failed: concept(s) {names} are the source of an edge but never the destination of one, "
            "so message passing produces no layer-1 representation for them and their contribution to the next "
            "layer is zero. Give each an incoming edge (an undirected graph, or the reverse relationship, is "
            "usually what is wanted), or drop the relation. The torch backend rejects this same graph outright "
            "rather than training on it.")


def evaluate_gnn_numpy(model, state, ids, node_to_idx, src_cname, task_type):
    """The prediction triple (probs, labels, values) for `ids`, in their order."""
    if model is None or state is None:
        return [], [], []
    preds = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])[src_cname]
    return _triple(preds, ids, node_to_idx[src_cname], task_type == "regression")


def _triple(preds, ids, index, is_regression):
    probs, labels, values = [], [], []
    for node_id in ids:
        i = index.get(node_id)
        if i is None or i >= len(preds):
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        row = preds[i]
        if is_regression:
            clipped = max(0.0, float(row[0]))
            values.append(clipped)
            probs.append(1.0)
            labels.append(clipped)
        else:
            p = _softmax(row)
            probs.append(float(p[1]) if len(row) > 1 else float(p[0]))
            labels.append(int(np.argmax(row)))
            values.append(0.0)
    return probs, labels, values


def _sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def _clear_masks(model):
    for etype in model.edge_types:
        model.conv1[etype].edge_mask = None
        model.conv2[etype].edge_mask = None


def explain_gnn_numpy(model, state, target_id, node_to_idx, idx_to_node, src_cname, task_type, top_k,
                      noise_std=0.1, seed=42):
    """Which edges one node's prediction rests on: per-edge masks learned so that the prediction stays close to the
    unmasked one while node features are disturbed by noise. Returns (node_weights, edge_weights)."""
    if model is None or state is None:
        return [], []
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    rng = np.random.default_rng(seed)
    x_dict, edge_arrays, node_counts = state["x_dict"], state["edge_arrays"], state["node_counts"]
    is_regression = task_type == "regression"
    _clear_masks(model)
    orig_pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname][target_idx].copy()
    target_label = int(np.argmax(orig_pred)) if not is_regression and len(orig_pred) > 1 else None
    mask_logits = {et: np.zeros(edge_arrays[et].shape[1], dtype=_DTYPE) for et in model.edge_types}
    mask_grads = {et: np.zeros_like(mask_logits[et]) for et in model.edge_types}
    opt = _Adam([(mask_logits[et], mask_grads[et]) for et in model.edge_types], 0.1)
    n_samples = 5
    for _ in range(20):
        for et in model.edge_types:
            mask_grads[et].fill(0.0)
            sig = _sigmoid(mask_logits[et])
            for conv in (model.conv1[et], model.conv2[et]):
                conv.edge_mask = sig
                conv.d_edge_mask = np.zeros_like(sig)
        perturbations, preds = [], []
        for _ in range(n_samples):
            noisy = {t: x + rng.normal(0.0, noise_std, size=x.shape).astype(_DTYPE) for t, x in x_dict.items()}
            out = model.forward(noisy, edge_arrays, node_counts)
            perturbations.append(noisy)
            preds.append(out[src_cname][target_idx].copy())
        stacked = np.stack(preds)
        mean_pred = stacked.mean(axis=0)
        n_out = int(np.prod(stacked.shape[1:])) or 1
        var_scale = 2.0 / (max(n_samples - 1, 1) * n_out)
        for i, noisy in enumerate(perturbations):
            model.zero_grad()
            out = model.forward(noisy, edge_arrays, node_counts)[src_cname]
            o = out[target_idx]
            d_pred = np.zeros_like(out)
            if is_regression:
                diff = o - orig_pred
                row = 2.0 / max(diff.size, 1) * diff / 5.0
            elif target_label is not None:
                g = _softmax(o).copy()
                g[target_label] -= 1.0
                row = g / 5.0
            else:
                t = 1.0 if orig_pred[0] > 0.0 else 0.0
                row = np.array([(_sigmoid(o[0]) - t) / 5.0], dtype=_DTYPE)
            d_pred[target_idx] = row + (var_scale * (stacked[i] - mean_pred)).astype(_DTYPE)
            model.backward({src_cname: d_pred})
            for et in model.edge_types:
                sig = model.conv1[et].edge_mask
                dsig = sig * (1 - sig)
                mask_grads[et] += (model.conv1[et].d_edge_mask + model.conv2[et].d_edge_mask) * dsig
        for et in model.edge_types:
            sig = _sigmoid(mask_logits[et])
            mask_grads[et] += (0.05 * sig * (1 - sig) / max(len(sig), 1)).astype(_DTYPE)
        opt.step()
    _clear_masks(model)
    node_weights, edge_weights = [], []
    for et, logits in mask_logits.items():
        weights = _sigmoid(logits)
        edges = edge_arrays[et]
        src_type, _, dst_type = et
        for idx in np.argsort(weights)[::-1][:top_k]:
            w = float(weights[idx])
            if w <= 0.0:
                continue
            u, v = int(edges[0, idx]), int(edges[1, idx])
            src_key = idx_to_node.get(src_type, {}).get(u)
            dst_key = idx_to_node.get(dst_type, {}).get(v)
            if src_key is None or dst_key is None:
                continue
            edge_weights.append((src_key, dst_key, w))
            node_weights.append((src_key, w))
            node_weights.append((dst_key, w))
    return node_weights, edge_weights
