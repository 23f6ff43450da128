"""A trained GNN as an ONNX model file, and its inference inside DuckDB through lumo's `lumo_gnn_infer`.

The file takes the primary node type's features ("x") and one edge index ("edge_index") and returns that type's
output ("logits"); every other node type's features and every other edge type's edges travel inside it as
constants, read from the model's current data at export time.
"""
import atexit
import contextlib
import logging
import os
import shutil
import tempfile
import threading
import types
import warnings

import numpy as np

from .predictive_data import PREDICTION_COLUMNS, get_edges_query, unwatched
from ...atomic_files import replacing, temporary_beside
from ...interrupts import reraise_interrupt

_NO_MODEL = ("export_onnx() requires a trained PyTorch/PyG model or a pretrained model. The 1-nearest-neighbor "
             "fallback model cannot be exported to ONNX.")

_export_dir = None
_export_dir_lock = threading.Lock()


def _private_export_dir():
    """A directory of this process alone (mode 0700), so no other user can plant or swap an exported file; it is
    removed when the process exits."""
    global _export_dir
    with _export_dir_lock:
        if _export_dir is None or not os.path.isdir(_export_dir):
            _export_dir = tempfile.mkdtemp(prefix="lumo_gnn_")
            atexit.register(shutil.rmtree, _export_dir, ignore_errors=True)
        return _export_dir


def default_export_path(gnn):
    return os.path.join(_private_export_dir(), "lumo_gnn_" + gnn.gnn_name + ".onnx")


class _FittedEncoder:
    """The estimator's encoder with learning switched off: a re-read encodes with the state fitted at training."""

    def __init__(self, transformer):
        self._transformer = transformer

    def __getattr__(self, name):
        return getattr(self._transformer, name)

    def fit_transform(self, concept_name, df):
        return self._transformer.transform(concept_name, df)


def _current_graph_data(gnn):
    """Node features and typed edges as the database holds them now, numbered as lumo will number the rows."""
    from .predictive_data import prepare_gnn_data

    snapshot = types.SimpleNamespace(
        model=gnn.model, graph=gnn.graph, property_transformer=_FittedEncoder(gnn.property_transformer),
        train_rel=getattr(gnn, "train_rel", None), val_rel=getattr(gnn, "val_rel", None), node_to_idx={},
        idx_to_node={}, id_to_concept={}, features_dict={}, edge_index_dict={})
    prepare_gnn_data(snapshot)
    return snapshot


def _primary_edge_type(src_cname, edge_index_dict):
    """The graph's own edge type between primary nodes when there is one: that is what lumo feeds as the
    "edge_index" input. Otherwise the first edge type, or the primary type's own "to" type."""
    own = (src_cname, "to", src_cname)
    if own in edge_index_dict or not edge_index_dict:
        return own
    return next(iter(edge_index_dict))


def _edge_tensor(torch, pairs):
    if len(pairs) > 0:
        return torch.tensor(np.asarray(pairs, dtype=np.int64).reshape(-1, 2).T.copy(), dtype=torch.int64)
    return torch.zeros((2, 0), dtype=torch.int64)


def _wrapper_class(torch):
    class HomoONNXWrapper(torch.nn.Module):
        """One node type's features and one edge index in, that type's output out; the rest is frozen in."""

        def __init__(self, hetero_model, node_type, edge_type, features_dict, edge_index_dict):
            super().__init__()
            self.hetero_model = hetero_model
            self.node_type = node_type
            self.edge_type = edge_type
            self.other_features = torch.nn.ParameterDict()
            for name, feats in features_dict.items():
                if name != node_type:
                    tensor = torch.tensor(np.asarray(feats, dtype=np.float32), dtype=torch.float32)
                    self.other_features[name] = torch.nn.Parameter(tensor, requires_grad=False)
            self.can_map_edges = edge_type[0] == node_type and edge_type[2] == node_type
            self.other_edges = torch.nn.ParameterDict()
            for etype, pairs in edge_index_dict.items():
                if self.can_map_edges and etype == edge_type:
                    continue
                self.other_edges["__".join(etype)] = torch.nn.Parameter(_edge_tensor(torch, pairs),
                                                                        requires_grad=False)

        def forward(self, x, edge_index):
            x_dict = {self.node_type: x}
            for name, feats in self.other_features.items():
                x_dict[name] = feats
            ei_dict = {tuple(key.split("__")): edges for key, edges in self.other_edges.items()}
            if self.edge_type not in ei_dict:
                ei_dict[self.edge_type] = edge_index
            return self.hetero_model(x_dict, ei_dict)[self.node_type]

    return HomoONNXWrapper


def _torch_model_from_numpy(torch, numpy_model):
    """The torch twin of a numpy-trained model: the same architecture with the numpy weights copied in, so the
    exporter can write it (the two back-ends compute the same function on shared weights)."""
    from torch_geometric.nn import to_hetero

    from .predictive_nn import LocalHeteroSAGE, check_torch_type_names, get_hetero_conv_module

    edge_types = list(numpy_model.edge_types)
    first = numpy_model.conv2[edge_types[0]]
    out_channels = first.lin_self.W.shape[0]
    node_types = list(numpy_model.node_feature_dims)
    check_torch_type_names(node_types, edge_types)
    model = to_hetero(LocalHeteroSAGE(numpy_model._hidden, out_channels), (node_types, edge_types), aggr="sum")
    x_dict = {t: torch.zeros((1, dim), dtype=torch.float32) for t, dim in numpy_model.node_feature_dims.items()}
    ei_dict = {etype: torch.zeros((2, 0), dtype=torch.int64) for etype in edge_types}
    with torch.no_grad():
        model(x_dict, ei_dict)  # materialises the lazily sized layers
        for etype in edge_types:
            for layer in ("conv1", "conv2"):
                tconv = get_hetero_conv_module(getattr(model, layer), etype)
                nconv = getattr(numpy_model, layer)[etype]
                tconv.high_pass = nconv.high_pass
                for name in ("lin_src", "lin_dst", "lin_self"):
                    nlin, tlin = getattr(nconv, name), getattr(tconv, name)
                    tlin.weight.copy_(torch.tensor(nlin.W, dtype=torch.float32))
                    if nlin.b is not None:
                        tlin.bias.copy_(torch.tensor(nlin.b, dtype=torch.float32))
    return model.eval()


def _quantiser_available():
    try:
        from onnxruntime.quantization import quantize_dynamic  # noqa: F401
    except Exception:
        reraise_interrupt()
        return False
    return True


def _export_key(wrapper, node_count, edge_count):
    """A digest of everything an export writes into its file: the weights and frozen data (every tensor of the
    wrapper), each module's plain settings, the input sizes traced, and whether the file gets quantised."""
    import hashlib

    from .predictive_nn import model_digest

    digest = hashlib.sha256()
    model_digest(wrapper, digest)
    digest.update(repr((node_count, edge_count, _quantiser_available())).encode())
    return digest.hexdigest()


# The loggers through which the exporter and the quantiser talk about their own internals (opset choices, optional
# packages, pre-processing advice): nothing a user of the model can act on.
_LIBRARY_LOGGERS = ("torch.onnx", "torch.export", "torch._export", "torch.fx", "onnxscript", "onnx_ir")


class _NotFromOnnxRuntime(logging.Filter):
    """Drops the records ONNX Runtime's quantiser writes straight to the root logger."""

    def filter(self, record):
        return "onnxruntime" not in record.pathname.replace("\\", "/").split("/")


@contextlib.contextmanager
def _libraries_kept_quiet():
    """For one export or quantisation only: the libraries' own warnings and log lines are not shown. The library's
    own lines are printed as always, and the process's warning filters, loggers and handlers are as they were once
    the call ends (a root logger without handlers gets none, as `logging.warning` would otherwise give it)."""
    loggers = [logging.getLogger(name) for name in _LIBRARY_LOGGERS]
    levels = [logger.level for logger in loggers]
    root = logging.getLogger()
    quiet_root, no_handler = _NotFromOnnxRuntime(), logging.NullHandler()
    bare_root = not root.handlers
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for logger in loggers:
            logger.setLevel(logging.ERROR)
        root.addFilter(quiet_root)
        if bare_root:
            root.addHandler(no_handler)
        try:
            yield
        finally:
            for logger, level in zip(loggers, levels):
                logger.setLevel(level)
            root.removeFilter(quiet_root)
            if bare_root:
                root.removeHandler(no_handler)


def export_onnx(gnn, path=None, reuse_unchanged=False):
    """Writes the estimator's trained (else pretrained) model as an ONNX file and returns its path. A model trained
    on the numpy back-end is written through its torch twin.

    `reuse_unchanged`: when the file this estimator last wrote at that path would be written again byte for byte
    (same weights, same frozen data read now, same traced sizes, same quantisation), keep it instead of exporting
    anew; the exporter's fixed cost is seconds."""
    from .predictive_nn import HAS_TORCH_PYG

    model_to_export = gnn.torch_model if gnn.torch_model is not None else gnn.pretrained_model
    numpy_model = getattr(gnn, "numpy_model", None)
    if not HAS_TORCH_PYG or (model_to_export is None and numpy_model is None):
        raise RuntimeError(_NO_MODEL)
    import torch

    if model_to_export is None:
        model_to_export = _torch_model_from_numpy(torch, numpy_model)

    if path is None:
        path = default_export_path(gnn)
    data = _current_graph_data(gnn)
    src_cname = gnn.train_cname if gnn.train_cname else next(iter(data.node_to_idx))
    features = data.features_dict[src_cname]
    node_count, num_features = features.shape
    edge_type = _primary_edge_type(src_cname, data.edge_index_dict)
    wrapper = _wrapper_class(torch)(model_to_export, src_cname, edge_type, data.features_dict,
                                    data.edge_index_dict)
    wrapper.eval()
    dummy_x = torch.zeros((node_count, num_features), dtype=torch.float32)
    pairs = data.edge_index_dict.get(edge_type, [])
    key = None
    if reuse_unchanged:
        key = (_export_key(wrapper, node_count, len(pairs) if wrapper.can_map_edges else 0), src_cname, edge_type,
               path)
        if getattr(gnn, "_onnx_export_key", None) == key and os.path.isfile(path):
            gnn.onnx_model_path = path
            return path
    # The file is about to change: until this export ends, no key describes it.
    gnn._onnx_export_key = None
    dummy_edge = _edge_tensor(torch, pairs) if wrapper.can_map_edges else torch.zeros((2, 0), dtype=torch.int64)
    dynamic = torch.export.Dim.DYNAMIC
    # The file is written beside its place and renamed over it once whole, so a crash never leaves one cut short.
    with replacing(path) as part:
        # One self-contained file: the frozen graph data must never land in a ".data" file beside it.
        with torch.no_grad(), _libraries_kept_quiet():
            torch.onnx.export(wrapper, (dummy_x, dummy_edge), part, input_names=["x", "edge_index"],
                              output_names=["logits"], dynamic_shapes={"x": {0: dynamic}, "edge_index": {1: dynamic}},
                              opset_version=17, dynamo=True, external_data=False, verbose=False)
        _quantise(part, path)
    gnn.onnx_model_path = path
    gnn._onnx_export_key = key
    return path


def _quantise(path, target):
    """Replace the FP32 file at `path` by its INT8 quantisation where ONNX Runtime's quantiser is at hand; the
    quantiser writes beside `target`, as the export does."""
    quantized_path = None
    try:
        from onnxruntime.quantization import QuantType, quantize_dynamic

        quantized_path = temporary_beside(target)
        with _libraries_kept_quiet():
            quantize_dynamic(model_input=path, model_output=quantized_path, weight_type=QuantType.QInt8)
        if os.path.getsize(quantized_path):
            os.replace(quantized_path, path)
            print("Successfully dynamically quantized exported GNN model to INT8.")
    except Exception as exc:
        reraise_interrupt()
        print(f"WARNING: Could not quantize ONNX model to INT8: {exc}. Proceeding with FP32 model.")
    finally:
        if quantized_path is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(quantized_path)


def _read_by_graph(gnn, edges_sql, encoder_json):
    """What an export or an inference of `gnn` reads, as far as the model's declarations say: the node concepts'
    tables with the members read from each, and the SQL of the edges (the graph's and its relationships')."""
    from ...loader_helpers import quote_identifier
    from .predictive_data import get_gnn_pk_column, node_concepts, node_members, relationship_edge_queries

    model = gnn.model
    names, graph_names = node_concepts(gnn, gnn.graph)
    known = [name for name in names if name in model._concepts]
    inputs = (edges_sql, encoder_json)
    # The prediction columns a run fills in itself are no input of the graph, unless the encoder or an edge query
    # names them.
    own = {column for column in PREDICTION_COLUMNS if not any(column in text for text in inputs)}
    nodes, sqls = [], [edges_sql]
    for name in known:
        concept = model._concepts[name]
        members = tuple(sorted(pair for pair in node_members(concept) if pair[0] not in own))
        nodes.append((name, concept.table_name, get_gnn_pk_column(concept), members))
        sqls.append("SELECT * FROM " + quote_identifier(concept.table_name))
    for _, _, _, sql in relationship_edge_queries(model, graph_names, known):
        # A relationship whose edges cannot be compiled is left out of every export alike.
        sqls.append(sql if isinstance(sql, str) else None)
    return tuple(nodes), tuple(sqls), own


def _input_columns(gnn, sqls, own):
    """The primary concept's table and those of its value columns that only the encoder reads: they give the model's
    input "x", which an exported file never holds. None when the estimator has no primary concept yet."""
    from ...loader_helpers import quote_identifier
    from .predictive_data import get_gnn_pk_column, node_members

    concept = gnn.model._concepts.get(getattr(gnn, "train_cname", None) or "")
    if concept is None:
        return None
    key = get_gnn_pk_column(concept)
    texts = [sql.lower() for sql in sqls if sql is not None]
    # A column that an edge query names (quoted, as the compiler writes every name) stays in.
    columns = {column for column, _ in node_members(concept)
               if column != key and column not in own
               and not any(quote_identifier(column).lower() in text for text in texts)}
    return concept.table_name.lower(), columns


def _mark_sql(table, left_out):
    from ...loader_helpers import quote_identifier, sql_string_literal

    names = ", ".join(sql_string_literal(column) for column in sorted(left_out)) or "''"
    return (f"(SELECT lumo_table_mark(0, rowid, rowid, *COLUMNS(c -> c NOT IN ({names}))) "
            f"FROM {quote_identifier(table)})")


# What a kept mark rests on besides the rows: lumo's write count (commits that wrote, on any connection), the time
# zone, the names' resolution, and the connection's temporary tables and views (registered frames among them), whose
# writes no commit counts. A mark kept with these answers while they stand and no temporary object exists.
_MARK_PROBE = ("lumo_write_count()", "current_setting('TimeZone')", "current_database()", "current_schema()",
               "current_setting('search_path')",
               "(SELECT count(*) FROM duckdb_tables() WHERE temporary) "
               "+ (SELECT count(*) FROM duckdb_views() WHERE temporary AND NOT internal)")


def graph_mark(gnn, edges_sql, encoder_json):
    """What the rows that an export or an inference of `gnn` reads are now, as DuckDB tells it in one statement:
    the declarations read, each table's column names and lumo's mark of its rows in their order (count and two hash
    sums of the rows with their row ids, as the rule engine confirms its inputs), and the time zone dates are read
    in. Two equal marks saw the same rows, so what was computed from the first still holds at the second. The
    prediction columns that a run fills in are left out. The last mark is kept, and answers again without reading
    the graph while nothing was written since (see _MARK_PROBE).

    Returns the mark and lumo's write count read with it (None when it cannot vouch for the moment); (None, None)
    when the mark cannot be told (a table that is no stored table, a failure): then nothing is kept."""
    from ...loader_helpers import sql_string_literal

    def run(sql):
        return unwatched(gnn.model, lambda con: con.execute(sql).fetchone())

    try:
        nodes, sqls, own = _read_by_graph(gnn, edges_sql, encoder_json)
        tables = set()
        for sql in sqls:
            if sql is not None:
                tables.update(name.lower() for name in unwatched(gnn.model, lambda con: con.get_table_names(sql)))
        declarations = (nodes, sqls, tuple(sorted(tables)))
        kept = gnn.__dict__.get("_graph_mark_kept")
        if kept is not None and kept[0] == (declarations, own):
            probe = run("SELECT " + ", ".join(_MARK_PROBE))
            if probe == kept[1]:
                return kept[2], probe[0]
        own_names = ", ".join(sql_string_literal(column) for column in sorted(own)) or "''"
        listed = ", ".join(sql_string_literal(table) for table in declarations[2]) or "''"
        # Every table's column names from one read of DuckDB's catalog.
        parts = list(_MARK_PROBE) + [
            f"(SELECT list((name, columns) ORDER BY name) FROM (SELECT lower(table_name) AS name, "
            f"list(column_name ORDER BY column_index) FILTER (WHERE column_name NOT IN ({own_names})) AS columns "
            f"FROM duckdb_columns() WHERE lower(table_name) IN ({listed}) GROUP BY ALL))"]
        parts.extend(_mark_sql(table, own) for table in declarations[2])
        values = run("SELECT " + ", ".join(parts))
    except Exception:
        reraise_interrupt()
        gnn._graph_mark_kept = None
        return None, None
    probe = values[:len(_MARK_PROBE)]
    mark = (declarations, values[1:2] + values[len(_MARK_PROBE):])
    gnn._graph_mark_kept = ((declarations, own), probe, mark) if probe[0] is not None and probe[-1] == 0 else None
    return mark, probe[0]


def mark_after_own_writes(gnn):
    """Takes the graph's mark anew after the library wrote prediction rows (which no mark reads) following a run
    through lumo: the next call then finds the graph's mark kept, unless something is written meanwhile."""
    inputs = gnn.__dict__.get("_graph_mark_inputs")
    if inputs is not None and gnn.__dict__.get("_graph_mark_kept") is not None:
        graph_mark(gnn, *inputs)


def export_mark(gnn, edges_sql, encoder_json, mark, count):
    """The graph's mark with the primary concept's input columns left out, which an export never reads into its
    file: `mark` with that table's mark taken again without them. None when it cannot be told, or when lumo's write
    count `count` read with `mark` no longer stands (something was written in between)."""
    if mark is None:
        return None
    (nodes, sqls, tables), values = mark
    own = _read_by_graph(gnn, edges_sql, encoder_json)[2]
    inputs = _input_columns(gnn, sqls, own)
    if inputs is None or inputs[0] not in tables:
        return mark
    try:
        again = unwatched(gnn.model, lambda con: con.execute(
            "SELECT lumo_write_count(), " + _mark_sql(inputs[0], own | inputs[1])).fetchone())
    except Exception:
        reraise_interrupt()
        return None
    if count is None or again[0] != count:
        return None
    at = 2 + tables.index(inputs[0])
    return (nodes, sqls, tables), values[:at] + again[1:] + values[at + 1:], tuple(sorted(inputs[1]))


def _export_unless_confirmed(gnn, edges_sql, encoder_json, mark, count):
    """Exports through `export_onnx(reuse_unchanged=True)` unless the file it wrote last is confirmed without
    reading the graph: the same trained weights, and the graph's mark as at the last confirmation, or its export
    mark (which leaves out what the file never holds) as when the file was written."""
    from .predictive_nn import model_digest

    torch_model = gnn.torch_model
    path = getattr(gnn, "onnx_model_path", None)
    kept = gnn.__dict__.get("_onnx_export_confirmed")
    weights = None
    if mark is not None and torch_model is not None:
        weights = (id(torch_model), model_digest(torch_model), _quantiser_available())
    held = (weights is not None and kept is not None and path is not None and kept[0][1:] == weights
            and kept[1:3] == (path, getattr(gnn, "_onnx_export_key", None)) and os.path.isfile(path))
    if held and kept[3] == mark:
        return
    # Taken before any export: a write during the export makes the next call confirm the file anew.
    confirming = export_mark(gnn, edges_sql, encoder_json, mark, count) if weights is not None else None
    if held and confirming is not None and kept[0][0] == confirming:
        gnn._onnx_export_confirmed = kept[:3] + (mark,)
        return
    gnn._onnx_export_confirmed = None
    export_onnx(gnn, reuse_unchanged=True)
    if confirming is not None and gnn._onnx_export_key is not None:
        gnn._onnx_export_confirmed = ((confirming,) + weights, gnn.onnx_model_path, gnn._onnx_export_key, mark)


def _file_identity(path):
    try:
        info = os.stat(path)
    except OSError:
        return None
    return path, info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns


def _predicted_rows(gnn, src_cname, edges_sql, pt_json, mark, count):
    """lumo's prediction rows of every node of the concept, as an Arrow table. A run's rows are kept with the
    graph's mark and the file's identity, and answer the next call while both are unchanged."""
    kept = gnn.__dict__.get("_kept_predictions")
    file = _file_identity(gnn.onnx_model_path)
    key = None
    if mark is not None and file is not None:
        key = (mark, file, getattr(gnn, "_onnx_export_key", None), src_cname, edges_sql, pt_json, gnn.task_type)
    if key is not None and kept is not None and kept[0] == key:
        return kept[1]
    gnn._kept_predictions = None
    rows = unwatched(gnn.model, lambda con: con.execute(
        "SELECT * FROM lumo_gnn_infer(?, ?, ?, ?, ?)",
        (gnn.onnx_model_path, src_cname, edges_sql, pt_json, gnn.task_type)).to_arrow_table())
    # Kept only when the graph held still during the run: a write meanwhile may or may not have been read. lumo's
    # write count tells it without reading the graph when nothing at all was written.
    if key is not None and (_write_count_stands(gnn, count) or graph_mark(gnn, edges_sql, pt_json)[0] == mark):
        gnn._kept_predictions = (key, rows)
    return rows


def _write_count_stands(gnn, count):
    """Whether lumo's write count is still `count`: no commit has written anything since it was read."""
    if count is None:
        return False
    try:
        return unwatched(gnn.model, lambda con: con.execute("SELECT lumo_write_count()").fetchone())[0] == count
    except Exception:
        reraise_interrupt()
        return False


def onnx_prediction_rows(gnn, src_cname, domain, ids, use_cached_onnx_export=False):
    """The predictions that lumo computes from the exported model, as an Arrow table (id, probs, predicted_labels,
    predicted_value) in the concept's table order: those of every node, or of the domain's `ids` only. The whole
    graph's predictions are kept while the graph's mark and the exported file stay as they were, so that a later
    domain is answered without running the model (a node's prediction depends on every node: the quantised model
    scales each layer's input by its range over all nodes)."""
    import pyarrow
    import pyarrow.compute

    edges_sql = get_edges_query(gnn.graph, undirected=not gnn.graph.directed)
    pt_json = gnn.property_transformer.to_json()
    # The rules settle first, as before any statement that reads what they derive: the marks and lumo's run read
    # the graph past the proxy, which would settle them.
    gnn.model.flush_and_evaluate()
    gnn._graph_mark_inputs = (edges_sql, pt_json)
    mark, count = graph_mark(gnn, edges_sql, pt_json)
    if not use_cached_onnx_export or getattr(gnn, "onnx_model_path", None) is None:
        _export_unless_confirmed(gnn, edges_sql, pt_json, mark, count)
    rows = _predicted_rows(gnn, src_cname, edges_sql, pt_json, mark, count)
    if domain is not None:
        texts = pyarrow.array([str(k) for k in ids], type=pyarrow.string())
        rows = rows.filter(pyarrow.compute.is_in(rows.column("id"), value_set=texts))
    return rows


def run_onnx_inference(gnn, tbl_name, src_cname, domain, ids, use_cached_onnx_export=False):
    """Fills the table `tbl_name` with the predictions that lumo computes from the exported model (see
    `onnx_prediction_rows`)."""
    from ...loader import _transaction
    from ...loader_helpers import quote_identifier

    rows = onnx_prediction_rows(gnn, src_cname, domain, ids, use_cached_onnx_export)
    q_tbl_name = quote_identifier(tbl_name)
    con = gnn.model.con
    view = "lumo_prediction_rows_" + str(id(rows))
    con.register(view, rows)
    try:
        # One transaction (the caller's, when one is open): a crash leaves the last call's rows or this call's,
        # never the table dropped.
        with _transaction(gnn.model):
            con.execute(f"DROP TABLE IF EXISTS {q_tbl_name};")
            con.execute(f"CREATE TABLE {q_tbl_name} AS SELECT * FROM {quote_identifier(view)};")
    finally:
        con.unregister(view)
    return None
