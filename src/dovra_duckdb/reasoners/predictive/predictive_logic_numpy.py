"""Soft-logic truth trees with hand-written gradients, for the GNN's numpy back-end.

Each node computes its truth forward and pushes a cotangent back into a gradient array; the connectives are
Lukasiewicz's, with torch's conventions at the kinks (the gradient passes at a clamp's bound; |x| has slope 0 at 0).
Constants stay 0-dimensional until the root, as torch's do, so they broadcast against operands restricted to the
rows of a relational constraint.
"""
import numpy as np

_DTYPE = np.float32


def _as_array(v, like):
    arr = np.asarray(v, dtype=_DTYPE)
    if arr.ndim == 0:
        return np.full_like(like, float(arr), dtype=_DTYPE)
    return arr.astype(_DTYPE, copy=False)


def _indices(indices):
    return None if indices is None else np.asarray(indices, dtype=np.int64)


class _Node:
    def forward(self, probs):
        raise NotImplementedError

    def backward(self, cot, probs, d_probs):
        raise NotImplementedError


class _Probs(_Node):
    """The prediction vector, or the entries of it that a relational constraint's rows select."""

    def __init__(self, indices=None):
        self.indices = _indices(indices)

    def forward(self, probs):
        return probs if self.indices is None else probs[self.indices]

    def backward(self, cot, probs, d_probs):
        if self.indices is None:
            d_probs += cot
        else:
            # Unbuffered: a node that several joined rows select receives every row's contribution.
            np.add.at(d_probs, self.indices, cot)


class _Const(_Node):
    """A literal or a static property's values; no gradient."""

    def __init__(self, value, indices=None):
        self.value = value
        self.indices = _indices(indices)

    def forward(self, probs):
        if self.value is None:
            base = np.zeros_like(probs)
        else:
            base = np.asarray(self.value, dtype=_DTYPE)
            if base.ndim == 0:
                return base
        return base if self.indices is None else base[self.indices]

    def backward(self, cot, probs, d_probs):
        pass


class _Not(_Node):
    def __init__(self, sub):
        self.sub = sub

    def forward(self, probs):
        return 1.0 - self.sub.forward(probs)

    def backward(self, cot, probs, d_probs):
        self.sub.backward(-cot, probs, d_probs)


class _Ones(_Node):
    """A presence test: always satisfied over the whole prediction vector."""

    def __init__(self, sub=None):
        self.sub = sub

    def forward(self, probs):
        return np.ones_like(probs)

    def backward(self, cot, probs, d_probs):
        pass


class _Binary(_Node):
    """Every connective, its forward formula beside its derivative."""

    def __init__(self, op, left, right):
        self.op = op
        self.left = left
        self.right = right
        self._mask = None
        self._sign = None

    def forward(self, probs):
        a = np.asarray(self.left.forward(probs), dtype=_DTYPE)
        b = np.asarray(self.right.forward(probs), dtype=_DTYPE)
        op = self.op
        if op == "&":
            raw = a + b - 1.0
            self._mask = (raw >= 0.0).astype(_DTYPE)
            return np.maximum(raw, 0.0)
        if op == "|":
            raw = a + b
            self._mask = (raw <= 1.0).astype(_DTYPE)
            return np.minimum(raw, 1.0)
        if op == "implies":
            raw = (1.0 - a) + b
            self._mask = (raw <= 1.0).astype(_DTYPE)
            return np.minimum(raw, 1.0)
        if op in ("=", "=="):
            self._sign = np.sign(a - b).astype(_DTYPE)
            return 1.0 - np.abs(a - b)
        if op == "!=":
            self._sign = np.sign(a - b).astype(_DTYPE)
            return np.abs(a - b)
        self._mask = np.zeros_like(a)
        return np.zeros_like(a)

    def backward(self, cot, probs, d_probs):
        op = self.op
        if op in ("&", "|"):
            g = cot * self._mask
            left, right = g, g
        elif op == "implies":
            g = cot * self._mask
            left, right = -g, g
        elif op in ("=", "=="):
            g = -cot * self._sign
            left, right = g, -g
        elif op == "!=":
            g = cot * self._sign
            left, right = g, -g
        else:
            return
        self.left.backward(left, probs, d_probs)
        self.right.backward(right, probs, d_probs)


def logic_loss_and_grad(nodes, probs):
    """Sum over roots of mean(1 - truth), and its gradient with respect to probs (float32, shaped like probs)."""
    probs = np.asarray(probs, dtype=_DTYPE)
    total = 0.0
    d_probs = np.zeros_like(probs)
    for node in nodes:
        truth = _as_array(node.forward(probs), probs)
        total += float(np.mean(1.0 - truth))
        k = max(truth.size, 1)
        node.backward(np.full_like(truth, -1.0 / k), probs, d_probs)
    return total, d_probs


def compile_expr_numpy(expr, target_prop_name, node_values, var_to_indices=None):
    """The truth tree of a condition over the predicted property (same dispatch as the torch compiler)."""
    from .predictive_logic import _leaf_name_and_key, _unwrap
    from ...expression import Expression, NegatedExpression, PresenceExpression, PropertyReference, \
        PropertyReferenceCall
    from ...property import Property

    expr = _unwrap(expr, NegatedExpression, PresenceExpression)

    def sub(node):
        return compile_expr_numpy(node, target_prop_name, node_values, var_to_indices)

    if isinstance(expr, (PropertyReference, PropertyReferenceCall, Property)):
        name, key = _leaf_name_and_key(expr)
        indices = var_to_indices[key] if var_to_indices and key in var_to_indices else None
        if name == target_prop_name:
            return _Probs(indices)
        return _Const(node_values.get(name), indices)
    if isinstance(expr, NegatedExpression):
        return _Not(sub(expr.expr))
    if isinstance(expr, PresenceExpression):
        return _Ones()
    if isinstance(expr, Expression):
        return _Binary(expr.op, sub(expr.left), sub(expr.right))
    if isinstance(expr, (bool, int, float)):
        return _Const(float(expr))
    return _Const(0.0)
