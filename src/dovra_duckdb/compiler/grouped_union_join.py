"""The prepass that reads an embedded aggregate query as each row's own aggregate where that gives the same rows.

    average = union(m.select(l2.part, avg(l2.quantity).per(l2.part)))
    m.where(average[0] == p, l.quantity < 0.2 * average[1], ...)

joins every row to the one group of `average` whose key is `p`. Written so, DuckDB computes every group over all
of the member's rows, then joins; the same question asked of each row, `avg(l2.quantity).per(p).where(l2.part ==
p)`, lets DuckDB compute only the groups that the query's other conditions leave (it decorrelates the subquery
against the keys that remain). The two agree where the value is read only in a comparison that the row must meet:
a key without a group gives no row to join, and an aggregate over no rows is missing, which fails the comparison.
So the prepass applies only there, to SUM, AVG, MIN and MAX (a COUNT over no rows is 0, not missing), and only when
the member's variables are its own.

An ungrouped member (`union(m.where(...).select(avg(c2.balance)))`) has exactly one row, whatever its conditions
leave: joined, it is a cross join of that row; read in place as `avg(c2.balance).where(...)`, it is one value that
DuckDB computes once, before the rows that compare with it. There a COUNT agrees too (0 on both readings), and the
value may be read in several comparisons.
"""
from .ast_serializer import _own

_AGGREGATES = ("SUM", "AVG", "MIN", "MAX")
# An ungrouped member has one row: its count is a value like the others.
_UNGROUPED_AGGREGATES = _AGGREGATES + ("COUNT",)
_COMPARISONS = ("<", "<=", ">", ">=", "==", "=", "!=")
_ARITHMETIC = ("+", "-", "*", "/")


def _kind(node):
    return type(node).__name__


def _children(node):
    """The child nodes of an expression node, read by the names its own class declares."""
    fields = getattr(type(node), "_child_fields", ())
    if _kind(node) == "PropertyReference":
        fields = ("concept_ref", "relationship_path")
    found = []
    for field in fields:
        value = _own(node, field, None)
        if isinstance(value, (list, tuple)):
            found.extend(value)
        elif value is not None:
            found.append(value)
    return found


def _union_columns(node, out):
    """The union columns under `node` (not inside an embedded query), appended to `out`."""
    if _kind(node) == "UnionColumnReference":
        out.append(node)
        return out
    if _kind(node) in ("Query", "UnionQuery"):
        return out
    for child in _children(node):
        _union_columns(child, out)
    return out


def _variables(node, out):
    """The ids of the concepts and concept references that `node` reads (not through an embedded query)."""
    if _kind(node) in ("ConceptReference", "Concept"):
        out.add(id(node))
        return out
    if _kind(node) in ("UnionColumnReference", "Query", "UnionQuery"):
        return out
    for child in _children(node):
        _variables(child, out)
    return out


def _signature(node):
    """A comparable description of a grouping key: the same path from the same variable gives the same one."""
    kind = _kind(node)
    if kind in ("ConceptReference", "Concept"):
        return (kind, id(node))
    if kind == "PropertyReference":
        path = _own(node, "relationship_path", None)
        return (kind, _own(node, "_name", None), _signature(_own(node, "concept_ref", None)),
                _signature(path) if path is not None else None)
    return (kind, id(node))


def _unaliased(node):
    return _own(node, "expr", None) if _kind(node) == "AliasedExpression" else node


def _aggregate_member(union):
    """(member, keys, aggregates) of a union whose one member selects its grouping keys, then aggregates per exactly
    those keys (or selects aggregates alone, with no keys), under plain conditions; None otherwise. `aggregates` maps
    a column index to its aggregate."""
    queries = _own(union, "queries", None) or []
    if len(queries) != 1 or _own(union, "set_op", "UNION") not in ("UNION", "UNION ALL"):
        return None
    member = queries[0]
    if _kind(member) != "Query" or _own(member, "grouping", None) or _own(member, "_graph_ctes", None):
        return None
    if not all(_kind(f) in ("Expression", "FunctionCallExpression", "NegatedExpression") for f in member.filters):
        return None
    keys, aggregates = {}, {}
    for i, projection in enumerate(member.projections):
        node = _unaliased(projection)
        if _kind(node) == "AggregateExpression":
            if str(node.func).upper() not in _UNGROUPED_AGGREGATES or _own(node, "_over", None):
                return None
            aggregates[i] = node
        elif _kind(node) in ("PropertyReference", "ConceptReference"):
            keys[i] = node
        else:
            return None
    if not aggregates:
        return None
    if not keys:
        # One row: its conditions and values must be the member's own, with no query inside to correlate.
        reads = list(member.filters) + [node.arg for node in aggregates.values()]
        reads += [f for node in aggregates.values() for f in node._filters]
        if any(node._per for node in aggregates.values()) or any(
                _kind(n) in ("UnionColumnReference", "QueryColumnReference", "Query", "UnionQuery")
                for r in reads for n in _walk(r)):
            return None
        return member, keys, aggregates
    if any(str(node.func).upper() not in _AGGREGATES for node in aggregates.values()):
        return None
    wanted = sorted(map(repr, map(_signature, keys.values())))
    for node in aggregates.values():
        if sorted(map(repr, map(_signature, node._per))) != wanted:
            return None
    return member, keys, aggregates


def _key_equality(node, union):
    """(index, other side) when `node` equates a column of `union` with a value that does not read it."""
    if _kind(node) != "Expression" or node.op not in ("==", "="):
        return None
    for column, other in ((node.left, node.right), (node.right, node.left)):
        if (_kind(column) == "UnionColumnReference" and column.union_query is union
                and not _union_columns(other, []) and not any(_kind(n) == "AggregateExpression"
                                                              for n in _walk(other))):
            return column.idx, other
    return None


def _holder_in_comparison(condition, column):
    """The node whose `left` or `right` is `column`, when `column` sits in `condition`, a comparison, under
    arithmetic only and the other side reads no aggregate; else None."""
    if _kind(condition) != "Expression" or condition.op not in _COMPARISONS:
        return None

    def find(node):
        if _kind(node) != "Expression":
            return None
        if node.left is column or node.right is column:
            return node
        if node is not condition and node.op not in _ARITHMETIC:
            return None
        for side in (node.left, node.right):
            if _kind(side) == "Expression" and side.op in _ARITHMETIC:
                found = find(side)
                if found is not None:
                    return found
        return None

    if any(_kind(n) == "AggregateExpression" for n in _walk(condition)):
        return None
    return find(condition)


def _walk(node):
    yield node
    if _kind(node) in ("UnionColumnReference", "Query", "UnionQuery"):
        return
    for child in _children(node):
        yield from _walk(child)


def correlate_grouped_union_joins(query):
    """Rewrites, in place, each grouped embedded query of `query` joined on all its keys (see the module)."""
    from ..aggregate_expression import AggregateExpression
    from ..expression import Expression

    if _kind(query) != "Query":
        return
    unions = {}
    for column in _union_columns_of(query):
        unions.setdefault(id(column.union_query), column.union_query)
    for union in unions.values():
        _correlate(query, union, AggregateExpression, Expression)


def _union_columns_of(query):
    found = []
    for node in list(query.filters) + list(query.projections) + list(_own(query, "grouping", None) or []):
        _union_columns(node, found)
    return found


def _correlate(query, union, AggregateExpression, Expression):
    shape = _aggregate_member(union)
    if shape is None:
        return
    member, keys, aggregates = shape
    equalities, reads = {}, []
    for i, condition in enumerate(query.filters):
        columns = [c for c in _union_columns(condition, []) if c.union_query is union]
        if not columns:
            continue
        equality = _key_equality(condition, union)
        if equality is not None and equality[0] in keys and equality[0] not in equalities:
            equalities[equality[0]] = (i, equality[1])
            continue
        if len(columns) != 1 or columns[0].idx not in aggregates:
            return
        holder = _holder_in_comparison(condition, columns[0])
        if holder is None:
            return
        reads.append((holder, columns[0]))
    # Every key joined, the value read exactly once (an ungrouped member's one row as often as wanted), and nothing
    # else of the query reading the embedded query.
    if set(equalities) != set(keys) or not reads or (keys and len(reads) != 1):
        return
    if any(c.union_query is union for n in list(query.projections) + list(_own(query, "grouping", None) or [])
           for c in _union_columns(n, [])):
        return
    outer = set()
    for i, condition in enumerate(query.filters):
        if i not in {position for position, _ in equalities.values()}:
            _variables(condition, outer)
    for node in query.projections:
        _variables(node, outer)
    for _, other in equalities.values():
        _variables(other, outer)
    inner = set()
    for node in list(member.filters) + list(member.projections):
        _variables(node, inner)
    if outer & inner:
        return
    for holder, column in reads:
        source = aggregates[column.idx]
        aggregate = AggregateExpression(source.func, source.arg)
        aggregate._per = [equalities[i][1] for i in sorted(keys)]
        aggregate._filters = list(member.filters) + list(source._filters) + [
            Expression(keys[i], "==", equalities[i][1]) for i in sorted(keys)]
        if holder.left is column:
            holder.left = aggregate
        else:
            holder.right = aggregate
    dropped = {position for position, _ in equalities.values()}
    query.filters = [f for i, f in enumerate(query.filters) if i not in dropped]
