"""The GNN estimator's public maps, built from arrays on first use.

The extraction holds node keys and edge ends as NumPy arrays. The Python dictionaries and pair lists that users
read (`node_to_idx`, `idx_to_node`, `id_to_concept`, the lists of `edge_index_dict`) are real `dict` and `list`
objects that fill themselves the first time anything reads them; the trainers read the arrays directly and never
pay for them.
"""
import numpy as np


class _FillsOnRead:
    """What a container that fills itself on first read shares: comparison and pickling see its filled contents
    (a pickled copy is a plain dict or list)."""

    __slots__ = ()
    _base = object

    def __eq__(self, other):
        if isinstance(other, _FillsOnRead):
            other._filled()
        return self._base.__eq__(self._filled(), other)

    def __ne__(self, other):
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    def __reduce__(self):
        return self._base, (self._base(self._filled()),)

    __hash__ = None  # type: ignore[assignment]  # a mutable mapping is not hashable


class LazyMap(_FillsOnRead, dict):
    """A dict whose entries come from `fill()` the first time it is read or changed."""

    __slots__ = ("_fill",)
    _base = dict

    def __init__(self, fill):
        super().__init__()
        self._fill = fill

    def _filled(self):
        fill = self._fill
        if fill is not None:
            self._fill = None
            dict.update(self, fill())
        return self

    def clear(self):
        self._fill = None
        dict.clear(self)


class EdgePairs(_FillsOnRead, list):
    """A list of (source row, target row) pairs of plain integers, held as two int64 arrays until it is read.

    `len()` and `array()` answer from the arrays; anything else fills the list first."""

    __slots__ = ("_src", "_dst")
    _base = list

    def __init__(self, src, dst):
        super().__init__()
        self._src = np.asarray(src, dtype=np.int64)
        self._dst = np.asarray(dst, dtype=np.int64)

    def _filled(self):
        if self._src is not None:
            src, dst = self._src, self._dst
            self._src = self._dst = None
            list.extend(self, zip(src.tolist(), dst.tolist()))
        return self

    def __len__(self):
        return len(self._src) if self._src is not None else list.__len__(self)

    def array(self):
        """The pairs as an (n, 2) int64 array."""
        if self._src is not None:
            return np.stack([self._src, self._dst], axis=1)
        return np.asarray(list(self), dtype=np.int64).reshape(-1, 2)

    def __array__(self, dtype=None, copy=None):
        array = self.array()
        return array if dtype is None else array.astype(dtype, copy=False)

    def __add__(self, other):
        if isinstance(other, EdgePairs):
            other._filled()
        return list.__add__(self._filled(), other)

    def __radd__(self, other):
        return list(other) + list(self._filled())

    def clear(self):
        self._src = self._dst = None
        list.clear(self)


def _reading(cls, name):
    method = getattr(cls._base, name)

    def call(self, *args, **kwargs):
        return method(self._filled(), *args, **kwargs)

    call.__name__ = name
    call.__doc__ = method.__doc__
    return call


for _name in ("__getitem__", "__setitem__", "__delitem__", "__contains__", "__iter__", "__len__", "__repr__",
              "__reversed__", "__or__", "__ror__", "__ior__", "__sizeof__", "get", "keys", "values", "items", "copy",
              "pop", "popitem", "setdefault", "update"):
    setattr(LazyMap, _name, _reading(LazyMap, _name))

for _name in ("__getitem__", "__setitem__", "__delitem__", "__contains__", "__iter__", "__repr__", "__reversed__",
              "__lt__", "__le__", "__gt__", "__ge__", "__mul__", "__rmul__", "__iadd__", "__imul__", "__sizeof__",
              "append", "extend", "insert", "pop", "remove", "copy", "count", "index", "reverse", "sort"):
    setattr(EdgePairs, _name, _reading(EdgePairs, _name))


def pair_array(pairs):
    """An edge list of `edge_index_dict` as an (n, 2) int64 array, without building its Python pairs."""
    if isinstance(pairs, EdgePairs):
        return pairs.array()
    return np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
