"""A fitted GNN's predictions as database objects that queries read: the prediction table, its companion concept,
the source concept's prediction columns and the "predictions" relation."""
import pandas as pd

from ...concept import Concept
from ...concept_helpers import mark_system_output
from ...property import ForeignKey, Property
from .predictive_data import (PREDICTION_COLUMNS, get_df, get_gnn_pk_column, refuse_inside_transaction,
                              resolve_concept_name, unwatched)
from ...interrupts import reraise_interrupt
from ...loader import _transaction


def predictions_fallback(gnn, ids, src_cname):
    """The prediction triple of the nearest-neighbour model for `ids`, in their order."""
    if gnn.fallback_model is None:
        raise RuntimeError("GNN.predictions() needs a fitted estimator: the last fit() did not finish, so there is "
                           "no model to predict with -- call fit() again.")
    probs, labels, values = [], [], []
    index = gnn.node_to_idx[src_cname]
    for key in ids:
        idx = index.get(key)
        if idx is None:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        feat = gnn.features_dict[src_cname][idx].reshape(1, -1)
        if gnn.task_type == "regression":
            clipped = max(0.0, float(gnn.fallback_model.predict(feat)[0]))
            values.append(clipped)
            probs.append(1.0)
            labels.append(clipped)
        else:
            labels.append(int(gnn.fallback_model.predict(feat)[0]))
            probs.append(float(gnn.fallback_model.predict_proba(feat)[0][1]))
            values.append(0.0)
    return probs, labels, values


def _in_process_triple(gnn, ids, src_cname):
    from .predictive_nn import HAS_TORCH_PYG

    if HAS_TORCH_PYG and gnn.torch_model is not None:
        from .predictive_nn import evaluate_gnn_local, gnn_outputs, model_digest

        # The model runs over the data read when it was fitted: its output is kept with the model, that data and
        # the digest of the model's weights and settings it came from.
        model, data = gnn.torch_model, gnn.pyg_data
        digest = model_digest(model)
        kept = gnn.__dict__.get("_kept_outputs")
        if kept is None or kept[0] is not model or kept[1] is not data or kept[2:4] != (digest, src_cname):
            kept = gnn._kept_outputs = (model, data, digest, src_cname, gnn_outputs(model, data, src_cname))
        return evaluate_gnn_local(model, data, ids, gnn.node_to_idx, src_cname, gnn.task_type, outputs=kept[4])
    if getattr(gnn, "numpy_model", None) is not None:
        from .predictive_numpy import evaluate_gnn_numpy

        return evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, src_cname, gnn.task_type)
    return predictions_fallback(gnn, ids, src_cname)


def _native_rows(gnn, src_cname, domain, ids, use_cached_onnx_export):
    """The prediction rows of inference inside DuckDB through lumo's ONNX runtime; None when that road is not open
    or does not work."""
    from .predictive_nn import HAS_TORCH_PYG

    try:
        has_onnx = gnn.model.con.execute("SELECT lumo_has_onnxruntime()").fetchall()[0][0]
    except Exception:
        reraise_interrupt()
        has_onnx = False
    if not (HAS_TORCH_PYG and gnn.torch_model is not None and has_onnx):
        return None
    try:
        # lumo reads the nodes and edges on a connection of its own, blind to an open transaction's writes.
        refuse_inside_transaction(gnn.model, "lumo_gnn_infer")
    except ValueError:
        return None
    try:
        from .predictive_onnx import onnx_prediction_rows

        return onnx_prediction_rows(gnn, src_cname, domain, ids, use_cached_onnx_export=use_cached_onnx_export)
    except Exception:
        reraise_interrupt()
        return None


def _kept_home(gnn, src_cname, table_name):
    """The companion concept and the "predictions" relation that an earlier call made for `src_cname`, when the model
    still holds them and DuckDB holds the tables as that call left them (the prediction table's columns, the source
    table's prediction columns): a later call then only replaces the rows. None otherwise; with it, the SQL type of
    the source table's key column (None when unknown)."""
    home = gnn.__dict__.get("_prediction_home")
    model = gnn.model
    src_concept = model._concepts.get(src_cname)
    if home is None or src_concept is None:
        return None, None
    src, companion, relation, pk_col, columns = home
    if (src != src_cname or model._concepts.get(companion._concept_name) is not companion
            or get_gnn_pk_column(src_concept) != pk_col):
        return None, None
    source = src_concept.table_name.lower()
    live = {name: (names, types) for name, names, types in unwatched(model, lambda con: con.execute(
        "SELECT lower(table_name), list(column_name ORDER BY column_index), list(data_type ORDER BY column_index) "
        "FROM duckdb_columns() WHERE lower(table_name) IN (?, ?) AND NOT internal GROUP BY ALL",
        [table_name.lower(), source]).fetchall())}
    names, types = live.get(source, ((), ()))
    if live.get(table_name.lower(), (None,))[0] != columns or not set(PREDICTION_COLUMNS) <= set(names):
        return None, None
    key_types = [kind for name, kind in zip(names, types) if name.lower() == pk_col.lower()]
    return home, key_types[0] if len(key_types) == 1 else None


def _trained_concept(gnn):
    name = getattr(gnn, "train_cname", None)
    if name:
        return name
    if not gnn.node_to_idx:
        raise RuntimeError("GNN.predictions() needs a fitted estimator: call fit() first.")
    return next(iter(gnn.node_to_idx))


def predictions(gnn, domain=None, use_cached_onnx_export=False):
    """Materialises predictions for `domain` and returns the "predictions" relation that reaches them."""
    from ...loader_helpers import quote_identifier

    model = gnn.model
    con = model.con
    domain_cname = resolve_concept_name(domain)
    if domain is None:
        # No domain: every node of the concept the estimator was trained on.
        src_cname = _trained_concept(gnn)
        ids = list(gnn.idx_to_node.get(src_cname, {}).values())
    else:
        keys = get_df(gnn, domain).iloc[:, 0]
        # One prediction row per entity, however often the domain lists it.
        ids = list(keys[~keys.astype(str).duplicated()])
        src_cname = domain_cname if domain_cname in gnn.node_to_idx else _trained_concept(gnn)
    table_name = "lumo_pred_" + gnn.gnn_name
    table = quote_identifier(table_name)
    rows = _native_rows(gnn, src_cname, domain, ids, use_cached_onnx_export)
    native = rows is not None
    if rows is None:
        probs, labels, values = _in_process_triple(gnn, ids, src_cname)
        rows = pd.DataFrame({"id": [str(k) for k in ids], "probs": [float(p) for p in probs],
                             "predicted_labels": [int(v) for v in labels],
                             "predicted_value": [float(v) for v in values]})
    home, key_type = _kept_home(gnn, src_cname, table_name)
    rows = _as_arrow(rows)
    if rows.num_rows * 2 > len(gnn.node_to_idx.get(src_cname) or ()):
        key_type = None  # most of the source's rows are matched: picking them first by key costs more than it saves
    written = gnn.__dict__.get("_prediction_rows_written")
    # A repeated call over an unchanged graph writes nothing: every table stays as it was, and so does every compiled
    # query and passed check that rests on it. DuckDB is asked only when the rows are those the last call wrote.
    if (home is not None and written is not None and written[0] is home and written[1].equals(rows)
            and _rows_in_place(gnn, home, table, model._concepts[src_cname], key_type, rows)):
        return home[2]
    gnn._prediction_rows_written = None
    view = "lumo_prediction_rows_" + str(id(rows))
    # Writes of rows alone: what the model's queries compile to stays as it was.
    write_rows = getattr(con, "execute_rows_only", con.execute)
    # One transaction (the caller's, when one is open): a crash leaves the last call's rows and their mirror, or
    # this call's, never a table emptied or a mirror of other rows. Where the companion is kept, rows alone change.
    with _transaction(model, rows_only=home is not None):
        unwatched(model, lambda raw: raw.register(view, rows))
        try:
            if home is None:
                con.execute(f"DROP TABLE IF EXISTS {table};")
                con.execute(f"CREATE TABLE {table} AS SELECT * FROM {quote_identifier(view)};")
            else:
                # The table stays as the companion concept knows it: its rows are replaced, its key column filled.
                pk_col = home[3]
                filled = f", id AS {quote_identifier(pk_col)}" if pk_col in home[4] and pk_col != "id" else ""
                write_rows(f"DELETE FROM {table};")
                write_rows(f"INSERT INTO {table} BY NAME SELECT id, probs, predicted_labels, predicted_value{filled} "
                           f"FROM {quote_identifier(view)};")
        finally:
            unwatched(model, lambda raw: raw.unregister(view))
        if home is None:
            relation = _make_home(gnn, src_cname, table_name)
        else:
            relation = home[2]
        _mirror_into_source(gnn, model._concepts[src_cname], key_type, table)
    gnn._prediction_rows_written = (gnn._prediction_home, rows)
    if native:
        from .predictive_onnx import mark_after_own_writes

        mark_after_own_writes(gnn)
    return relation


def _as_arrow(rows):
    import pyarrow

    return rows if isinstance(rows, pyarrow.Table) else pyarrow.Table.from_pandas(rows, preserve_index=False)


def _rows_in_place(gnn, home, table, src_concept, key_type, rows):
    """Whether DuckDB holds, at one moment, what writing `rows` would leave: the prediction table holds exactly these
    rows in this order (its key column filled from their ids) and the source concept's prediction columns hold their
    values."""
    from ...loader_helpers import quote_identifier

    pk_col, columns = home[3], home[4]
    row, new = "__lumo_row", "__lumo_new"
    unfilled = "0"
    if pk_col in columns and pk_col != "id":
        unfilled = (f"(SELECT count(*) FROM {table} AS {new} "
                    f"WHERE CAST({new}.{quote_identifier(pk_col)} AS VARCHAR) IS DISTINCT FROM {new}.id)")
    differ = " OR ".join(f"{row}.{quote_identifier(column)} IS DISTINCT FROM {new}.{field}"
                         for column, field in zip(PREDICTION_COLUMNS, ("probs", "predicted_labels", "predicted_value")))
    unmirrored = (f"(SELECT count(*) FROM {quote_identifier(src_concept.table_name)} AS {row} JOIN {table} AS {new} "
                  f"ON {_source_key_matches(src_concept, key_type, table)} WHERE {differ})")
    try:
        # One statement, so that the table and the source concept are seen at the same moment.
        held = unwatched(gnn.model, lambda con: con.execute(
            f"SELECT id, probs, predicted_labels, predicted_value, {unfilled} AS __lumo_unfilled, "
            f"{unmirrored} AS __lumo_unmirrored FROM {table}").to_arrow_table())
        if held.num_rows != rows.num_rows:
            return False
        if held.num_rows and (held.column(4)[0].as_py() or held.column(5)[0].as_py()):
            return False
        held = held.select(range(4))
        return held.equals(rows.select(range(4)).cast(held.schema))
    except Exception:
        reraise_interrupt()
        return False


# Key types whose text form reads back as the same value: a source row's key then equals its prediction row's id
# cast to the key's type, so the source rows that the prediction table `table` holds can be picked by key alone.
_KEY_TYPES_READ_BACK = frozenset({"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                                  "UINTEGER", "UBIGINT", "UHUGEINT", "DATE", "UUID"})


def _source_key_matches(src_concept, key_type, table):
    """The condition that a source row (__lumo_row) and a row of the prediction table `table` (__lumo_new) are of one
    key. With a key type given whose text form reads back, the source rows are first picked by key, so that only
    those have their key cast to text."""
    from ...loader_helpers import quote_identifier

    key = f"__lumo_row.{quote_identifier(get_gnn_pk_column(src_concept))}"
    condition = f"CAST({key} AS VARCHAR) = __lumo_new.id"
    if key_type in _KEY_TYPES_READ_BACK:
        condition += f" AND {key} IN (SELECT TRY_CAST(id AS {key_type}) FROM {table})"
    return condition


def _mirror_into_source(gnn, src_concept, key_type, table):
    """The source concept's prediction columns take the prediction rows' values (rows not predicted keep theirs)."""
    from ...loader_helpers import quote_identifier

    source = quote_identifier(src_concept.table_name)
    con = gnn.model.con
    # Both sides under aliases of their own: a user table named like a generated alias (p, pred, ...) never makes a
    # reference ambiguous. A write of rows alone: what the model's queries compile to stays as it was.
    getattr(con, "execute_rows_only", con.execute)(f"""
        UPDATE {source} AS __lumo_row
        SET predictions_probs = __lumo_new.probs,
            predictions_predicted_labels = __lumo_new.predicted_labels,
            predictions_predicted_value = __lumo_new.predicted_value
        FROM {table} AS __lumo_new
        WHERE {_source_key_matches(src_concept, key_type, table)};""")


def _make_home(gnn, src_cname, table_name):
    """Declares the companion concept over the prediction table, the source concept's prediction columns and the
    "predictions" relation between them; returns the relation."""
    from ...loader_helpers import quote_identifier
    from .predictive import GNNPredictionRelation, _register_concept_predictions_properties

    model = gnn.model
    con = model.con
    table = quote_identifier(table_name)
    companion = mark_system_output(Concept(model, "GNNPredictions_" + gnn.gnn_name, table_name=table_name))
    name = companion._concept_name
    companion.probs = Property(model, "{Concept:" + name + "} has {Primitive:Float:probs}")
    companion.predicted_labels = Property(model, "{Concept:" + name + "} has {Primitive:Integer:predicted_labels}")
    companion.predicted_value = Property(model, "{Concept:" + name + "} has {Primitive:Float:predicted_value}")
    src_concept = model._concepts.get(src_cname)
    if src_concept is None:
        raise ValueError(f"Concept '{src_cname}' is not registered in the model; its predictions have no home.")
    _register_concept_predictions_properties(model, src_concept)
    source = quote_identifier(src_concept.table_name)
    # No statement here may fail on purpose: inside the caller's transaction a failed one would abort it.
    for column, sql_type in zip(PREDICTION_COLUMNS, ("DOUBLE", "INTEGER", "DOUBLE")):
        con.execute(f"ALTER TABLE {source} ADD COLUMN IF NOT EXISTS {column} {sql_type};")
    pk_col = get_gnn_pk_column(src_concept)
    key = quote_identifier(pk_col)
    link = Property(model, "{Concept:" + name + "} has {Concept:" + src_concept._concept_name + "}", column_name="id",
                    mapped_to=ForeignKey("id"))
    link.name = src_cname.lower()
    link.is_concept_to_concept = True
    companion.properties[link.name] = link
    setattr(companion, link.name, link)
    relation = GNNPredictionRelation(model, "{Concept:" + src_concept._concept_name + "} has {Concept:" + name + "}",
                                     companion.ref("gnn_preds_" + gnn.gnn_name), column_name="id",
                                     mapped_to=ForeignKey(pk_col))
    relation.name = "predictions"
    relation.is_concept_to_concept = True
    columns = [row[0] for row in con.execute(f"DESCRIBE {table};").fetchall()]
    if pk_col in columns and pk_col != "id":
        con.execute(f"UPDATE {table} SET {key} = id;")
    gnn._prediction_home = (src_cname, companion, relation, pk_col, columns)
    return relation
