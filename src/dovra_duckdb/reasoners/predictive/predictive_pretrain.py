"""Self-supervised pretraining of a heterogeneous GraphSAGE encoder (torch road only): link prediction against
sampled non-edges, or reconstruction of masked node features."""
import numpy as np

from .predictive_nn import HAS_TORCH_PYG, _hetero_data, _node_sizes

if HAS_TORCH_PYG:
    import torch
    import torch.nn.functional as F
    from torch_geometric.nn import SAGEConv, to_hetero

_METHODS = ("link_prediction", "attribute_masking")


if HAS_TORCH_PYG:

    class BaseSAGEEncoder(torch.nn.Module):
        def __init__(self, hidden_channels, out_channels):
            super().__init__()
            self.conv1 = SAGEConv((-1, -1), hidden_channels)
            self.conv2 = SAGEConv((-1, -1), out_channels)

        def forward(self, x, edge_index):
            return self.conv2(self.conv1(x, edge_index).relu(), edge_index)

    class GNNPretrainModel(torch.nn.Module):
        def __init__(self, metadata, hidden_channels, out_channels, features_dict, method="link_prediction"):
            super().__init__()
            self.method = method
            from .predictive_nn import check_torch_type_names

            check_torch_type_names(*metadata)
            self.encoder = to_hetero(BaseSAGEEncoder(hidden_channels, out_channels), metadata, aggr="sum")
            if method == "attribute_masking":
                self.decoders = torch.nn.ModuleDict({
                    concept: torch.nn.Linear(out_channels, np.asarray(feats).shape[1])
                    for concept, feats in features_dict.items()
                })

        def forward(self, x_dict, edge_index_dict):
            return self.encoder(x_dict, edge_index_dict)

        def decode_features(self, z_dict):
            if self.method != "attribute_masking":
                return {}
            return {concept: decoder(z_dict[concept]) for concept, decoder in self.decoders.items()
                    if concept in z_dict}


def sample_negative_edges(edge_index, num_nodes_src, num_nodes_dst, num_neg_samples=None):
    """Up to `num_neg_samples` (default: the edge count) pairs that are not edges, drawn in vectorised batches
    under a budget of ten times the number wanted."""
    wanted = edge_index.size(1) if num_neg_samples is None else num_neg_samples
    positive = torch.unique(edge_index[0] * num_nodes_dst + edge_index[1])
    sources = torch.empty(0, dtype=torch.long)
    targets = torch.empty(0, dtype=torch.long)
    batch = max(wanted, 4096)
    drawn = 0
    budget = wanted * 10
    while sources.numel() < wanted and drawn < budget:
        s = torch.randint(0, num_nodes_src, (batch,), dtype=torch.long)
        d = torch.randint(0, num_nodes_dst, (batch,), dtype=torch.long)
        keep = ~torch.isin(s * num_nodes_dst + d, positive.cpu())
        sources = torch.cat([sources, s[keep]])
        targets = torch.cat([targets, d[keep]])
        drawn += batch
    return torch.stack([sources[:wanted], targets[:wanted]])


def pretrain_gnn_local(features_dict, edge_index_dict, method="link_prediction", hyperparams=None, node_to_idx=None):
    """Trains the encoder without labels; returns the model in evaluation mode, or None without torch."""
    if method not in _METHODS:
        raise ValueError(f"pretrain_gnn_local: unknown method {method!r}, expected one of {_METHODS}")
    if not HAS_TORCH_PYG:
        return None
    hyperparams = hyperparams or {}
    hidden = hyperparams.get("hidden_channels", 32)
    out_channels = hyperparams.get("out_channels", 16)
    n_epochs = hyperparams.get("n_epochs", 50)
    lr = hyperparams.get("lr", 0.01)
    mask_ratio = hyperparams.get("mask_ratio", 0.2)
    node_types, sizes = _node_sizes(features_dict, edge_index_dict, node_to_idx, [])
    if not node_types:
        node_types = set(features_dict)
    data = _hetero_data(features_dict, edge_index_dict, node_types, sizes)
    model = GNNPretrainModel(data.metadata(), hidden, out_channels, features_dict, method)
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    model.train()
    for _ in range(n_epochs):
        optimizer.zero_grad()
        if method == "link_prediction":
            _link_prediction_epoch(model, data, optimizer)
        else:
            _attribute_masking_epoch(model, data, optimizer, mask_ratio)
    model.eval()
    return model


def _link_prediction_epoch(model, data, optimizer):
    z_dict = model(data.x_dict, data.edge_index_dict)
    loss = torch.tensor(0.0)
    count = 0
    for (src, rel, dst), edge_index in data.edge_index_dict.items():
        if edge_index.size(1) == 0 or src not in z_dict or dst not in z_dict:
            continue
        z_src, z_dst = z_dict[src], z_dict[dst]
        pos = (z_src[edge_index[0]] * z_dst[edge_index[1]]).sum(dim=-1)
        neg_index = sample_negative_edges(edge_index, z_src.size(0), z_dst.size(0)).to(edge_index.device)
        if neg_index.size(1) == 0:
            continue
        neg = (z_src[neg_index[0]] * z_dst[neg_index[1]]).sum(dim=-1)
        loss = loss + F.binary_cross_entropy_with_logits(pos, torch.ones_like(pos)) \
            + F.binary_cross_entropy_with_logits(neg, torch.zeros_like(neg))
        count += 1
    if count:
        (loss / count).backward()
        optimizer.step()


def _attribute_masking_epoch(model, data, optimizer, mask_ratio):
    masks, masked_x = {}, {}
    for t in data.node_types:
        x = data[t].x
        mask = torch.rand_like(x) < mask_ratio
        copy = x.clone()
        copy[mask] = 0.0
        masks[t], masked_x[t] = mask, copy
    z_dict = model(masked_x, data.edge_index_dict)
    recon = model.decode_features(z_dict)
    loss = torch.tensor(0.0)
    count = 0
    for t, mask in masks.items():
        if t in recon and bool(mask.any()):
            loss = loss + F.mse_loss(recon[t][mask], data[t].x[mask])
            count += 1
    if count:
        (loss / count).backward()
        optimizer.step()
