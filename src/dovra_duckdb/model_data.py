"""Data frames, existing tables and integer ranges made into named relations on a model's connection."""
import threading
import weakref

import numpy
import pandas
import pyarrow

from .catalog_batch import _statement_lock
from .interrupts import reraise_interrupt

# Generated names ("df_<n>", "lumo_range_<n>") are drawn from one registry per database, shared by every live model
# of the process, so that a second model on the same database never clears the relation of the first.
_NAME_LOCK = threading.Lock()
_FILE_COUNTERS: dict = {}
_MEMORY_COUNTERS: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()


def _name_counters(model):
    """The counter dict (prefix to last number) of the model's database."""
    counters = model.__dict__.get("_generated_name_counters")
    if counters is not None:
        return counters
    con = model.con
    run = getattr(con, "execute_catalog_neutral", None) or con.execute
    try:
        rows = run("PRAGMA database_list").fetchall()
        files = tuple(sorted((str(r[1]), str(r[2] or "")) for r in rows))
    except Exception:
        reraise_interrupt()
        files = ()
    with _NAME_LOCK:
        if any(f for _, f in files):
            counters = _FILE_COUNTERS.setdefault(files, {})
        else:
            # In-memory databases all look alike from SQL; the raw connection tells them apart.
            raw = vars(con).get("_con", con) if hasattr(con, "__dict__") else con
            try:
                counters = _MEMORY_COUNTERS.setdefault(raw, {})
            except TypeError:
                counters = {}
    model.__dict__["_generated_name_counters"] = counters
    return counters


def _draw_name(model, counter_attr, prefix):
    """Next generated name of a kind; the model's own counter keeps growing as well."""
    counters = _name_counters(model)
    with _NAME_LOCK:
        n = max(counters.get(prefix, 0), getattr(model, counter_attr, 0)) + 1
        counters[prefix] = n
        setattr(model, counter_attr, n)
    return prefix + str(n)


def _draw_df_name(model):
    """A fresh "df_<n>" name (also for aliased views of data-frame wrappers)."""
    return _draw_name(model, "_df_counter", "df_")


def _clear_name(model, q):
    for kind in ("TABLE", "VIEW"):
        try:
            model.con.execute("DROP " + kind + " IF EXISTS " + q)
        except Exception:
            reraise_interrupt()
            pass


def table(model, table_name):
    """Wrap an existing table (optionally qualified with ".") as a relation named by its bare name."""
    from .loader_helpers import quote_identifier
    from .wrapper import DataFrameWrapper

    with _statement_lock(model):
        parts = table_name.split(".")
        qualified = ".".join(quote_identifier(p) for p in parts)
        df = model.con.execute("SELECT * FROM " + qualified).df()
        bare = parts[-1]
        q = quote_identifier(bare)
        exists = model.con.execute(
            "SELECT count(*) FROM information_schema.tables WHERE table_name = ? "
            "AND table_schema = current_schema() AND table_catalog = current_database()",
            [bare],
        ).fetchone()[0]
        model.con.register(bare, df)
        # Never replace an existing table: the user's own table would lose its constraints and defaults. The
        # registration already serves the bare name on this connection.
        if not exists:
            model.con.execute("CREATE TABLE " + q + " AS SELECT * FROM " + q + ";")
        return DataFrameWrapper(df, name=bare, model=model)


def data(model, df):
    """Wrap a pandas DataFrame as a relation "df_<n>" (registered and materialised)."""
    from .loader_helpers import quote_identifier
    from .wrapper import DataFrameWrapper

    with _statement_lock(model):
        name = _draw_df_name(model)
        q = quote_identifier(name)
        _clear_name(model, q)
        model.con.register(name, _scan_source(df))
        model.con.execute("CREATE OR REPLACE TABLE " + q + " AS SELECT * FROM " + q + ";")
        wrapper = DataFrameWrapper(df, name=name, model=model)
        # The registered frame (or its Arrow table) shadows the table of the same name; loaders read the table by
        # its full name, so the frame is read once, here.
        run = getattr(model.con, "execute_catalog_neutral", None) or model.con.execute
        where = run("SELECT current_database(), current_schema()").fetchone()
        if where is not None:
            wrapper._materialized_as = (where[0], where[1], name)
        return wrapper


# pandas' nullable numbers and booleans: a value array and a mask, read alike from the frame and through Arrow.
_MASKED_DTYPES = (
    pandas.Int8Dtype, pandas.Int16Dtype, pandas.Int32Dtype, pandas.Int64Dtype, pandas.UInt8Dtype, pandas.UInt16Dtype,
    pandas.UInt32Dtype, pandas.UInt64Dtype, pandas.Float32Dtype, pandas.Float64Dtype, pandas.BooleanDtype,
)


def _arrow_faithful(dtype):
    """Whether DuckDB reads a column of this dtype through Arrow with the same type and values as from pandas."""
    if isinstance(dtype, numpy.dtype):
        # float16 has no Arrow road in DuckDB; timedeltas stay on the frame's road; zoned datetimes are not NumPy's.
        return dtype.kind in "biuM" or (dtype.kind == "f" and dtype.itemsize >= 4)
    if isinstance(dtype, pandas.StringDtype):
        return True
    if isinstance(dtype, pandas.ArrowDtype):
        t = dtype.pyarrow_dtype
        types = pyarrow.types
        return (types.is_boolean(t) or types.is_integer(t) or types.is_float32(t) or types.is_float64(t)
                or types.is_string(t) or types.is_large_string(t))
    return isinstance(dtype, _MASKED_DTYPES)


def _scan_source(df):
    """What DuckDB scans for a frame: the frame itself, or an Arrow table of the same columns.

    Scanning a pandas frame makes DuckDB convert Arrow-backed columns (pandas' default strings among them) to
    Python objects first; through Arrow they are read in place. Only frames whose every column reads the same
    both ways take that road (an allow-list of dtypes, unique text column names); any other frame, object columns,
    categoricals and zoned datetimes among them, is scanned as before.
    """
    if not isinstance(df, pandas.DataFrame) or isinstance(df.columns, pandas.MultiIndex):
        return df
    columns = list(df.columns)
    if not columns or not all(type(c) is str for c in columns) or len(set(columns)) != len(columns):
        return df
    if not all(_arrow_faithful(dtype) for dtype in df.dtypes):
        return df
    try:
        # Arrow would share the frame's NumPy buffers, and a change made to the frame afterwards would then show
        # through the relation; the deep copy duplicates those buffers only (Arrow-backed columns are immutable).
        return pyarrow.Table.from_pandas(df.copy(deep=True), preserve_index=False)
    except (pyarrow.ArrowException, ValueError, TypeError):
        return df


def range_(model, *args):
    """A table of integers as Python's ``range`` reads its bounds; per row of a concept when bounds reference one."""
    from .loader_helpers import quote_identifier
    from .wrapper import DataFrameWrapper

    if not 1 <= len(args) <= 3:
        raise ValueError("range() takes 1 to 3 integer arguments: (stop) / (start, stop) / (start, stop, step)")
    with _statement_lock(model):
        concept = _sole_concept_in(args)
        if concept is not None:
            return _relational_range(model, concept, args)
        bounds = ", ".join(str(int(a)) for a in args)
        name = _draw_name(model, "_range_counter", "lumo_range_")
        q = quote_identifier(name)
        _clear_name(model, q)
        model.con.execute("CREATE OR REPLACE TABLE " + q + " AS SELECT * FROM range(" + bounds + ")")
        df = model.con.execute("SELECT * FROM " + q).df()
        return DataFrameWrapper(df, name=name, model=model)


def _sole_concept_in(args):
    expressions = [a for a in args if not isinstance(a, (int, float))]
    if not expressions:
        return None
    from .compiler.utils import extract_variables
    from .concept import Concept

    concepts = []
    for arg in expressions:
        found = set()
        extract_variables(arg, found)
        for var in found:
            target = var.concept if hasattr(var, "concept") else var
            if isinstance(target, Concept) and not any(c is target for c in concepts):
                concepts.append(target)
    if not concepts:
        return None
    if len(concepts) > 1:
        names = ", ".join(getattr(c, "_concept_name", None) or str(c) for c in concepts)
        raise ValueError(
            f"range() bounds reference more than one concept ({names}), so there is no single row set to generate a "
            "range per. Use bounds from one concept, or build the combination explicitly with model.data()."
        )
    return concepts[0]


def _bound_sql(model, arg, table_sql):
    import re

    from .expression import PropertyReference
    from .loader_helpers import quote_identifier

    if isinstance(arg, (int, float)):
        return str(int(arg))
    if isinstance(arg, PropertyReference):
        return table_sql + "." + quote_identifier(arg.prop_obj.column_name)
    from .compiler import compile_query
    from .proxy_lexer import _matches_outside_literals

    sql = compile_query(model.select(arg)).strip()
    # The projection is cut out of the compiled text; only a single SELECT ... FROM with nothing nested can be cut
    # safely, anything else would splice a fragment of another clause into the range call.
    selects = list(_matches_outside_literals(re.compile(r"\bselect\b", re.I), sql))
    froms = list(_matches_outside_literals(re.compile(r"\bfrom\b", re.I), sql))
    start = sql.find("SELECT ")
    end = sql.rfind(" FROM ")
    if start != 0 or end < 0 or len(selects) != 1 or len(froms) != 1 or froms[0].start() != end + 1:
        raise ValueError(f"range() could not evaluate the bound {arg!r} against its concept")
    expr = sql[start + len("SELECT "):end].strip()
    return re.sub(r'\s+AS\s+"[^"]*"$', "", expr)


def _relational_range(model, concept, args):
    from .loader_helpers import quote_identifier
    from .wrapper import DataFrameWrapper

    t = quote_identifier(concept.table_name)
    bounds = ", ".join(_bound_sql(model, a, t) for a in args)
    keys = list(concept.get_identity_scheme())
    if not keys:
        raise ValueError(
            f"range() needs {concept._concept_name} to have an identity so the generated rows can be joined back "
            "to the row that produced them."
        )
    key_sql = ", ".join(t + "." + quote_identifier(k) for k in keys)
    name = _draw_name(model, "_range_counter", "lumo_range_")
    q = quote_identifier(name)
    _clear_name(model, q)
    model.con.execute(
        "CREATE OR REPLACE TABLE " + q + " AS SELECT " + key_sql + ', __r.range AS "range" FROM ' + t
        + ", range(" + bounds + ") AS __r(range)"
    )
    df = model.con.execute("SELECT * FROM " + q).df()
    model.con.register(name, df)
    return DataFrameWrapper(df, name=name, model=model)
