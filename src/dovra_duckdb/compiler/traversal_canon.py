"""Canonical names for the path and regular-path traversals of a query, before its plan-cache key is taken.

A traversal takes a provisional variable name ("path_var_q<n>", "rpq_var_q<n>") from a per-model counter when it is
built. Names must be unique within one query, and a query rebuilt after a compile should take the same names so that
it finds its plan-cache entry: the first holder of a name keeps it, later holders and unnamed traversals take the
lowest free index of their prefix, and the model's provisional counters restart at 0.
"""


def canonicalize_traversal_vars(query):
    """Give every traversal reachable from `query` a name unique within the query; returns nothing."""
    from .alias_canon import _walk

    traversals = []
    _walk(query, set(), [], [], traversals)
    if not traversals:
        return
    taken = set()
    pending = []
    for traversal in traversals:
        name = traversal.__dict__.get("_var_name")
        if isinstance(name, str) and name not in taken:
            taken.add(name)
        else:
            pending.append(traversal)
    for traversal in pending:
        index = 0
        while True:
            candidate = traversal._var_prefix + "_q" + str(index)
            index += 1
            if candidate in taken:
                continue
            # The rebind refuses a name whose stub table belongs to another concept; the traversal then keeps
            # its old name and the next index is tried.
            traversal._rebind_traversal_var(candidate)
            if traversal.__dict__.get("_var_name") == candidate:
                taken.add(candidate)
                break
    model = getattr(traversals[0], "model", None)
    if model is not None:
        model.__dict__["_traversal_var_gen"] = {}
