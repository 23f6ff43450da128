"""Reading a model's graph for a GNN: node index maps, feature matrices, typed edge lists and relation frames.

Every read runs as SQL in DuckDB and comes back as Arrow (or a pandas frame without PyArrow); edges are resolved
column-wise against the index maps, never row by row against the database.
"""
import numpy as np
import pandas as pd
from ...interrupts import reraise_interrupt

try:
    import pyarrow as pa
except ImportError:
    pa = None

from ...concept import Concept
from ...concept_helpers import ConceptReference
from ...expression import AliasedExpression, PropertyReference
from ...loader_helpers import quote_identifier
from ...property import ForeignKey, Property  # noqa: F401  (ForeignKey: part of this module's namespace)
from ...relationship import Relationship
from .predictive_maps import EdgePairs, LazyMap, pair_array
from .predictive_transformer import PropertyTransformer, get_concept_name

_MISSING = object()


# The source concept's columns that mirror its predictions, filled in by GNN.predictions().
PREDICTION_COLUMNS = ("predictions_probs", "predictions_predicted_labels", "predictions_predicted_value")


def _attr(obj, name, default=None):
    """getattr that treats only AttributeError as absence (other errors of a member look-up propagate)."""
    try:
        return getattr(obj, name)
    except AttributeError:
        return default


def resolve_concept_name(expr):
    """The concept whose entities an estimator argument names, or None."""
    if expr is None:
        return None
    if isinstance(expr, Concept):
        return expr._concept_name
    if isinstance(expr, (Property, Relationship)):
        return expr.source_concept_name
    for name in ("concept_ref", "concept"):
        value = _attr(expr, name, _MISSING)
        if value is not _MISSING:
            return resolve_concept_name(value)
    source = _attr(expr, "source_concept_name", _MISSING)
    if source is not _MISSING:
        return source
    projections = _attr(expr, "projections", None)
    if projections:
        return resolve_concept_name(projections[0])
    return None


def unwatched(model, run):
    """`run(connection)` on the model's own connection past the proxy's watch of statements, for reads of lumo's marks
    and of the prediction tables, and for the frame of prediction rows that a write of the library reads. These change
    no table and nothing a query compiles to, but a statement that names lumo's functions or tables counts there as
    one that may write anything, and would make every compiled query and passed check of the model look stale. A
    result the caller has yet to read is kept aside first, as the proxy does."""
    proxy = model.con
    raw = getattr(proxy, "__dict__", {}).get("_con")
    if raw is None:
        return run(proxy)
    with proxy.statement_lock():
        proxy._keep_open_results()
        return run(raw)


def refuse_inside_transaction(model, who):
    """Raises when the caller's connection has an open transaction: `who` reads its input on a connection of its
    own, which would not see that transaction's uncommitted writes (and its refusal from inside the database would
    abort the caller's transaction)."""
    from ...loader import _in_transaction

    if _in_transaction(model):
        raise ValueError(who + " cannot run inside an open transaction: it reads its input on a connection of its "
                         "own, which does not see the transaction's uncommitted writes; run it after COMMIT or "
                         "ROLLBACK.")


def get_gnn_pk_column(concept):
    """The single key column of a node concept; a composite identity is refused rather than truncated."""
    scheme = _attr(concept, "identify_by", None) or {}
    keys = list(scheme)
    if len(keys) > 1:
        name = _attr(concept, "_concept_name", None) or _attr(concept, "name", _MISSING)
        if name is _MISSING:
            name = str(concept)
        raise ValueError(
            f"{name} has a composite primary key ({keys}) -- the GNN/predictive reasoner only supports a "
            "single-column primary key for a node concept today. Use a concept with a single-column identify_by, "
            "or add a synthetic single-column surrogate key, for GNN training/prediction.")
    return keys[0] if keys else "id"


def node_key(ref):
    """A node variable's key: its concept's identity member, read under that member's own name, so that a member
    named id that is not the identity never stands in for the key."""
    return getattr(ref, get_gnn_pk_column(ref.concept))


def _relation_target(rel):
    name = _attr(rel, "target_concept_name", None)
    if name is None and _attr(rel, "prop_obj", _MISSING) is not _MISSING:
        name = _attr(rel.prop_obj, "target_concept_name", None)
    return name


def _member_name(rel):
    return _attr(rel, "_name", None) or rel.name


def call_rel_or_prop(rel, src, dst):
    """The filter "src is linked to dst through rel", whatever kind of relation object the graph holds."""
    if isinstance(rel, PropertyReference):
        return getattr(src, rel._name)(dst)
    if _attr(rel, "prop_obj", _MISSING) is not _MISSING:
        return getattr(src, _member_name(rel))(dst)
    flag = _attr(rel, "is_concept_to_concept", _MISSING)
    if flag is not _MISSING and not flag:
        return PropertyReference(src, _member_name(rel), rel)(dst)
    return rel(src, dst)


def _edge_end_concepts(graph):
    """The concepts of an edge's two ends: each relation's target concept, else the graph's node concept."""
    concepts = graph.model._concepts

    def endpoint(attr_name):
        rel = _attr(graph, attr_name, None)
        if rel is not None:
            name = _relation_target(rel)
            if name and name in concepts:
                return concepts[name]
        return graph._node_concept

    return endpoint("_edge_src_relationship"), endpoint("_edge_dst_relationship")


def get_edges_query(graph, undirected):
    """One SQL text listing the graph's edges as (src, src_type, dst, dst_type, weight), mirrored when undirected."""
    from ...compiler.main import compile_query

    model = graph.model
    src_concept, dst_concept = _edge_end_concepts(graph)
    edge_concept = graph._edge_concept
    src_ref = src_concept.ref("src_ref")
    dst_ref = dst_concept.ref("dst_ref")
    edge_ref = edge_concept.ref("edge_ref")
    default_shape = (edge_concept._concept_name == "Edge" and "src" in edge_concept.properties
                     and "dst" in edge_concept.properties)

    query = model.select(
        node_key(src_ref).alias("src"), AliasedExpression(src_concept._concept_name, "src_type"),
        node_key(dst_ref).alias("dst"), AliasedExpression(dst_concept._concept_name, "dst_type"))
    if default_shape:
        query.where(call_rel_or_prop(edge_concept.src, edge_ref, src_ref),
                    call_rel_or_prop(edge_concept.dst, edge_ref, dst_ref))
        if graph.weighted and "weight" in edge_concept.properties:
            weight = edge_ref.weight.alias("weight")
        else:
            weight = AliasedExpression(1.0, "weight")
    else:
        for attr_name, argument in (("_edge_src_relationship", "edge_src_relationship"),
                                    ("_edge_dst_relationship", "edge_dst_relationship")):
            if _attr(graph, attr_name, None) is None:
                raise ValueError(
                    f"the graph's edges ({edge_concept._concept_name}) have no member naming their "
                    f"{'source' if 'src' in argument else 'target'} node, so there are no edges to learn from: pass "
                    f"{argument}=<the edge concept's member> to Graph(...), e.g. Graph(m, ..., "
                    f"edge_concept={edge_concept._concept_name}, edge_src_relationship="
                    f"{edge_concept._concept_name}.src, edge_dst_relationship={edge_concept._concept_name}.dst)")
        query.where(call_rel_or_prop(graph._edge_src_relationship, edge_ref, src_ref),
                    call_rel_or_prop(graph._edge_dst_relationship, edge_ref, dst_ref))
        rel = graph._edge_weight_relationship
        if graph.weighted and rel is not None:
            prop_obj = _attr(rel, "prop_obj", None) or rel
            weight = PropertyReference(edge_ref, _member_name(rel), prop_obj).alias("weight")
        else:
            weight = AliasedExpression(1.0, "weight")
    query.select(weight)
    base_sql = compile_query(query)
    if not undirected:
        return base_sql
    pad = "\n            "
    return (f"{pad}SELECT src, src_type, dst, dst_type, weight FROM ({base_sql}){pad}UNION ALL"
            f"{pad}SELECT dst, dst_type, src, src_type, weight FROM ({base_sql})\n        ")


def get_df(gnn_obj, rel):
    """What an estimator was given to name its labels or domain, as a frame: column 0 the key, column 1 the value."""
    model = gnn_obj.model
    if _attr(rel, "to_df", _MISSING) is not _MISSING:
        return rel.to_df()
    if isinstance(rel, Concept):
        ref = rel.ref()
        return model.select(node_key(ref)).to_df()
    if isinstance(rel, ConceptReference):
        return model.con.execute(f"SELECT * FROM {quote_identifier(rel.concept.table_name)}").df()
    if isinstance(rel, PropertyReference):
        rel = rel.prop_obj
    if isinstance(rel, (Property, Relationship)):
        src = model._concepts[rel.source_concept_name].ref("src")
        mapping = rel.primitive_bridge_mapping() if hasattr(rel, "primitive_bridge_mapping") else None
        if isinstance(mapping, str) and mapping:
            _, table, source_key, value_column = mapping.split(":", 3)
            return model.con.execute(
                f"SELECT {quote_identifier(source_key)}, {quote_identifier(value_column)} "
                f"FROM {quote_identifier(table)}").df()
        member = getattr(src, rel.name)
        if _attr(rel, "is_concept_to_concept", False):
            tgt = model._concepts[rel.target_concept_name].ref("tgt")
            return model.select(node_key(src), node_key(tgt)).where(member == tgt).to_df()
        return model.select(node_key(src), member).to_df()
    return pd.DataFrame()


def _is_missing_label(value):
    if value is None:
        return True
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):  # a collection of labels
        return False


def one_label_per_key(frame, who, multi_label=False):
    """A label frame (column 0 the key, column 1 the label) with one row per key, keys in first-seen order.

    A label is a fact about one entity: rows repeating a key's label say it once, and a missing label beside a
    known one adds nothing. With `multi_label` a key's rows are its labels, gathered into one list. Two different
    labels for one key are refused: the entity would be learnt, scored or predicted once per label."""
    if frame.shape[1] < 2 or len(frame) == 0:
        return frame
    keys = frame.iloc[:, 0].astype(str)
    if keys.is_unique:
        return frame
    chosen, gathered = {}, {}
    for row, (key, label) in enumerate(zip(keys, frame.iloc[:, 1])):
        values = gathered.setdefault(key, [])
        chosen.setdefault(key, row)
        if _is_missing_label(label):
            continue
        if not values:
            chosen[key] = row
        for value in (label if multi_label and not isinstance(label, (str, bytes)) else [label]):
            if value not in values:
                values.append(value)
        if len(values) > 1 and not multi_label:
            raise ValueError(f"{who}: the key {key} has more than one label ({values[0]!r}, {values[1]!r}); "
                             "each entity takes one label -- remove the extra rows, or pass multi_label=True to "
                             "learn label sets.")
    result = frame.iloc[list(chosen.values())].copy()
    if multi_label:
        lists = [values or None for values in gathered.values()]
        result[result.columns[1]] = pd.Series(lists, index=result.index, dtype=object)
    return result.reset_index(drop=True)


def node_concepts(gnn_obj, graph):
    transformer = gnn_obj.property_transformer
    node_concepts = []

    def add(names, name):
        if name not in names:
            names.append(name)

    for kind in (transformer.category, transformer.continuous, transformer.datetime, transformer.integer,
                 transformer.text):
        for prop in kind:
            add(node_concepts, get_concept_name(prop.concept_ref))
    if graph._node_concept is not None:
        add(node_concepts, graph._node_concept._concept_name)
    graph_node_concepts = list(node_concepts)
    for attr_name in ("_edge_src_relationship", "_edge_dst_relationship"):
        rel = _attr(graph, attr_name, None)
        if rel is not None:
            name = _relation_target(rel)
            if name:
                add(node_concepts, name)
                add(graph_node_concepts, name)
    if len(node_concepts) > 1 and "Node" in node_concepts:
        targets = {resolve_concept_name(_attr(gnn_obj, "train_rel", None)),
                   resolve_concept_name(_attr(gnn_obj, "val_rel", None))}
        if "Node" not in targets:
            node_concepts.remove("Node")
    return node_concepts, graph_node_concepts


def node_members(concept):
    """The (column, member name) pairs a node concept's rows are read with: its value members."""
    members = []
    for prop in concept.properties.values():
        if isinstance(prop, Relationship) or _attr(prop, "is_concept_to_concept", False):
            continue
        members.append((_attr(prop, "column_name", None) or prop.name, prop.name))
    return members


def _node_select(concept, pk_col):
    entries = [quote_identifier(pk_col)]
    for column, name in node_members(concept):
        entry = quote_identifier(column)
        if column != name:
            entry = f"{entry} AS {quote_identifier(name)}"
        if entry not in entries:
            entries.append(entry)
    return f"SELECT {', '.join(entries)} FROM {quote_identifier(concept.table_name)}"


class _NodeKeys:
    """One node concept's keys in row order, with vectorised key -> row look-ups. The maps users read are built
    from here on first use (the last row of a repeated key wins, as in `node_to_idx`)."""

    def __init__(self, array, as_read):
        self.array = array
        self._as_read = as_read
        self._list = self._texts = self._by_value = self._by_text = None

    def __len__(self):
        return len(self.array)

    def keys(self):
        """The keys as read, a Python list."""
        if self._list is None:
            self._list = self._as_read()
        return self._list

    def texts(self):
        """The keys' text forms, in row order."""
        if self._texts is None:
            if self.array.dtype.kind in "iu":
                self._texts = self.array.astype(str).astype(object)
            else:
                self._texts = np.array([str(k) for k in self.keys()], dtype=object)
        return self._texts

    def node_to_idx(self):
        index = dict(zip(self.keys(), range(len(self))))
        index.update(zip(self.texts().tolist(), range(len(self))))
        return index

    def idx_to_node(self):
        return dict(enumerate(self.keys()))

    @staticmethod
    def _unique(index):
        """The index to look keys up in, and the row of each of its entries (None: the entry's own position)."""
        if index.is_unique:
            return index, None
        keep = ~index.duplicated(keep="last")
        return index[keep], np.flatnonzero(keep)

    @staticmethod
    def _find(table, values):
        index, rows = table
        found = index.get_indexer(values)
        if rows is None or not len(rows):
            return found
        return np.where(found >= 0, rows[np.maximum(found, 0)], -1)

    def text(self, values):
        if self._by_text is None:
            self._by_text = self._unique(pd.Index(self.texts(), dtype=object))
        return self._find(self._by_text, pd.Index(np.asarray(values).astype(str), dtype=object))

    def value_then_text(self, values):
        """Row indices of `values` (-1 where absent): looked up as read, then by text form."""
        values = np.asarray(values)
        if self._by_value is None:
            mixed = self.array.dtype == object and len({type(k) for k in self.array[:1000]}) > 1
            self._by_value = self._unique(pd.Index(self.array, dtype=object if mixed else None))
        # A key found as read has the same index as its text form, so trying values first only saves the
        # string conversion when both sides hold the same type.
        try:
            found = self._find(self._by_value, pd.Index(values))
        except TypeError:
            found = np.full(len(values), -1, dtype=np.int64)
        missing = found < 0
        if missing.any():
            found[missing] = self.text(values[missing])
        return found


def _key_column(rows, pk_col):
    """A node table's key column as an array, and a function giving it as read (a Python list)."""
    if pa is not None:
        column = rows.column(pk_col)
        if pa.types.is_integer(column.type) and column.null_count == 0:
            array = column.to_numpy()
            return array, array.tolist
        keys = column.to_pylist()
        return np.array(keys, dtype=object), lambda: keys
    keys = list(rows[pk_col])
    return rows[pk_col].to_numpy(), lambda: keys


def _index_concept(gnn_obj, name, concept, train_cname):
    """Reads one node concept once, numbers its rows and encodes its features. Its keys, or None when the
    concept has no rows."""
    model = gnn_obj.model
    pk_col = get_gnn_pk_column(concept)
    result = model.con.execute(_node_select(concept, pk_col))
    rows = result.to_arrow_table() if pa is not None else result.df()
    if len(rows) == 0:
        return None
    nodes = _NodeKeys(*_key_column(rows, pk_col))
    gnn_obj.idx_to_node[name] = LazyMap(nodes.idx_to_node)
    gnn_obj.node_to_idx[name] = LazyMap(nodes.node_to_idx)

    transformer = gnn_obj.property_transformer
    train_rel = _attr(gnn_obj, "train_rel", None)
    train_ids = None
    if name == train_cname and train_rel is not None:
        frame = get_df(gnn_obj, train_rel)
        if len(frame.columns):
            train_ids = set(frame.iloc[:, 0].astype(str))
    features = None
    if train_ids:
        # An object index: an inferred text dtype would test membership key by key in Python.
        positions = np.flatnonzero(pd.Index(nodes.texts(), dtype=object).isin(list(train_ids)))
        if len(positions):
            if pa is not None:
                subset = rows.take(pa.array(positions, type=pa.int64()))
            else:
                subset = rows.iloc[positions]
            transformer.fit_transform(name, subset)
            features = transformer.transform(name, rows)
    if features is None:
        features = transformer.fit_transform(name, rows)
    gnn_obj.features_dict[name] = features
    return nodes


def _id_to_concept(lookups):
    """The one key -> concept map over every node concept: keys as read, then their text forms; a key shared by
    two concepts goes to the one read later."""
    def fill():
        owners = {}
        for name, nodes in lookups.items():
            owners.update(dict.fromkeys(nodes.keys(), name))
            owners.update(dict.fromkeys(nodes.texts().tolist(), name))
        return owners
    return fill


def _append_pairs(edge_index_dict, key, src_idx, dst_idx):
    src_idx, dst_idx = np.asarray(src_idx, dtype=np.int64), np.asarray(dst_idx, dtype=np.int64)
    keep = (src_idx >= 0) & (dst_idx >= 0)
    if not keep.all():
        src_idx, dst_idx = src_idx[keep], dst_idx[keep]
    if not len(src_idx):
        return
    earlier = edge_index_dict.get(key)
    if earlier is not None:
        before = pair_array(earlier)
        src_idx = np.concatenate([before[:, 0], src_idx])
        dst_idx = np.concatenate([before[:, 1], dst_idx])
    edge_index_dict[key] = EdgePairs(src_idx, dst_idx)


def _placeholder_concept(gnn_obj, graph, lookups):
    """The concept a placeholder end ("Node", NULL, empty) of a graph edge stands for: the concept the estimator
    learns on, else the graph's node concept. An end's type comes from the edge's relationship, never from looking
    its key up across concepts: two concepts may well number their rows alike."""
    for name in (resolve_concept_name(_attr(gnn_obj, "train_rel", None)),
                 _attr(_attr(graph, "_node_concept", None), "_concept_name", None)):
        if name in lookups:
            return name
    return next(iter(lookups), None)


def _read_columns(con, sql):
    """The result of `sql` as {column name: Arrow column, or NumPy array without PyArrow}."""
    result = con.execute(sql)
    if pa is None:
        frame = result.df()
        return {name: frame[name].to_numpy() for name in frame.columns}
    table = result.to_arrow_table()
    return {name: table.column(name) for name in table.column_names}


def _values(column):
    """A key column as a NumPy array: integers as they are, anything else as Python objects."""
    if pa is None or isinstance(column, np.ndarray):
        return column
    if pa.types.is_integer(column.type) and column.null_count == 0:
        return column.to_numpy()
    if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
        return column.to_numpy(zero_copy_only=False)
    return np.array(column.to_pylist(), dtype=object)


def _type_name(value, placeholder_concept):
    """The concept an edge-end type names (the placeholder for a missing or generic one)."""
    text = str(value).strip("'")
    return placeholder_concept if value is None or pd.isna(value) or text in ("Node", "None", "") else text


def _coded_edges_sql(graph):
    """The graph's edges with each end's type as a small code rather than a text: the types are the two end
    concepts' names, so DuckDB numbers them (0 and 1; 2 for anything else) instead of Python encoding two texts a
    row. Returns the SQL and the type each code stands for."""
    from ...loader_helpers import sql_string_literal

    quote = "'"
    types = [concept._concept_name for concept in _edge_end_concepts(graph)]

    def code(column):
        # Both sides without the quotes a name's literal may keep around it, as the names are read elsewhere.
        arms = " ".join(f"WHEN {sql_string_literal(str(name).strip(quote))} THEN {i}" for i, name in enumerate(types))
        return f"CAST(CASE trim(CAST({column} AS VARCHAR), {sql_string_literal(quote)}) {arms} ELSE 2 END AS TINYINT)"

    sql = (f"SELECT src, {code('src_type')} AS src_code, dst, {code('dst_type')} AS dst_code FROM ("
           f"{get_edges_query(graph, undirected=not graph.directed)}) AS lumo_edges")
    return sql, types


def _type_codes(column, types, placeholder_concept):
    """Row codes of an edge-end code column and the concept name each code stands for (None: no concept). A
    code 2 (a type that names neither end concept) cannot come from the edge query; it stands for no concept."""
    codes = np.asarray(column if pa is None or isinstance(column, np.ndarray) else column.to_numpy(), dtype=np.int64)
    return codes, [_type_name(name, placeholder_concept) for name in types] + [placeholder_concept]


def _graph_edges(gnn_obj, graph, lookups):
    model = gnn_obj.model
    sql, types = _coded_edges_sql(graph)
    columns = _read_columns(model.con, sql)
    if len(columns["src"]) == 0:
        return
    placeholder_concept = _placeholder_concept(gnn_obj, graph, lookups)
    src_codes, src_names = _type_codes(columns["src_code"], types, placeholder_concept)
    dst_codes, dst_names = _type_codes(columns["dst_code"], types, placeholder_concept)
    combined = src_codes.astype(np.int64) * len(dst_names) + dst_codes
    ends = (_values(columns["src"]), _values(columns["dst"]))
    groups = {}
    for code in np.flatnonzero(np.bincount(combined)).tolist():
        s_label, d_label = src_names[code // len(dst_names)], dst_names[code % len(dst_names)]
        if s_label is not None and d_label is not None:
            groups.setdefault((s_label, d_label), []).append(code)
    for (s_label, d_label) in sorted(groups):
        src_lookup, dst_lookup = lookups.get(s_label), lookups.get(d_label)
        if src_lookup is None or dst_lookup is None:
            continue
        codes = groups[(s_label, d_label)]
        rows = np.flatnonzero(combined == codes[0] if len(codes) == 1 else np.isin(combined, codes))
        src, dst = ends
        if len(rows) < len(combined):
            src, dst = src[rows], dst[rows]
        _append_pairs(gnn_obj.edge_index_dict, (s_label, "to", d_label),
                      src_lookup.value_then_text(src), dst_lookup.value_then_text(dst))


def relationship_edge_queries(model, graph_node_concepts, known):
    """The relationships between two of the graph's node concepts (both in `known`), each once, with the SQL text
    listing its pairs (a, b) of node keys, or the error its compilation raised."""
    from ...compiler.main import compile_query

    seen = set()
    for concept in list(model._concepts.values()):
        for member in list(concept.properties.values()):
            if not isinstance(member, Relationship) or member.target_concept_name is None:
                continue
            # A relationship is filed under its verb and under its role name: its edges are read once.
            if id(member) in seen:
                continue
            seen.add(id(member))
            src, dst = member.source_concept_name, member.target_concept_name
            if not (src in graph_node_concepts and dst in graph_node_concepts and src in known and dst in known):
                continue
            a = model._concepts[src].ref("a")
            b = model._concepts[dst].ref("b")
            try:
                yield member, src, dst, compile_query(
                    model.select(node_key(a).alias("a"), node_key(b).alias("b")).where(member(a, b)))
            except Exception as exc:
                reraise_interrupt()
                yield member, src, dst, exc


def _relationship_edges(gnn_obj, graph_node_concepts, lookups):
    model = gnn_obj.model
    for member, src, dst, sql in relationship_edge_queries(model, graph_node_concepts, lookups):
        try:
            if isinstance(sql, Exception):
                raise sql
            pairs = _read_columns(model.con, sql)
            if len(pairs["a"]):
                _append_pairs(gnn_obj.edge_index_dict, (src, member.name, dst),
                              lookups[src].value_then_text(_values(pairs["a"])),
                              lookups[dst].value_then_text(_values(pairs["b"])))
        except Exception as exc:
            reraise_interrupt()
            print(f"WARNING: failed to load relationship edges for {member.name}: {exc}")


def prepare_gnn_data(gnn_obj):
    """Fills the estimator's five maps from the model: node indices, feature matrices and typed edge lists."""
    model = gnn_obj.model
    graph = gnn_obj.graph
    # A second extraction must not append to edge lists whose row numbers belong to an earlier read.
    for name in ("node_to_idx", "idx_to_node", "features_dict", "edge_index_dict"):
        getattr(gnn_obj, name).clear()
    names, graph_node_concepts = node_concepts(gnn_obj, graph)
    train_cname = resolve_concept_name(_attr(gnn_obj, "train_rel", None))
    lookups = {}
    for name in names:
        concept = model._concepts.get(name)
        if concept is None:
            continue
        lookup = _index_concept(gnn_obj, name, concept, train_cname)
        if lookup is not None:
            lookups[name] = lookup
    gnn_obj.id_to_concept = LazyMap(_id_to_concept(dict(lookups)))
    _graph_edges(gnn_obj, graph, lookups)
    _relationship_edges(gnn_obj, graph_node_concepts, lookups)
    return None
