"""Python post-processing of query results fetched as JSON, and the `|` case-when chains between queries.

Results of queries with a rank projection or a top filter are ordered, ranked and cut per partition here, from
the hidden `__sort_key_<i>` and `__group_key_<j>` columns that the last compile prepass appends.
"""
import decimal
import json
import re

from .expression import AliasedExpression, BaseExpression
from .interrupts import reraise_interrupt

_SORT_KEY = "__sort_key_"
_GROUP_KEY = "__group_key_"


# ---------------------------------------------------------------------------------------------------------------
# Result columns and records
# ---------------------------------------------------------------------------------------------------------------

def _drop_internal_columns(df):
    """The frame without the hidden columns (named "__...") that the compile adds for ordering and grouping.

    They are deleted from `df` itself, which every caller made for this read alone: a few times cheaper than
    `DataFrame.drop`, which builds a new index and frame.
    """
    for name in dict.fromkeys(_internal_names(df)):
        del df[name]
    return df


def _internal_names(df):
    return [c for c in df.columns if str(c).startswith("__")]


def result_columns(model, sql):
    """The visible column names the statement `sql` answers with (None when they cannot be read).

    An empty answer read back as JSON text carries no names; asking the statement itself gives the very names a
    full answer has, DuckDB's own name of an unaliased lone expression included.
    """
    if not sql:
        return None
    try:
        cursor = model.con.execute("SELECT * FROM (" + sql + ") LIMIT 0")
        return [d[0] for d in cursor.description if not str(d[0]).startswith("__")]
    except Exception:
        reraise_interrupt()
        return None


def empty_frame(model, sql):
    """The frame of an answer of no rows, read back as JSON text (which carries neither names nor types): the
    statement's own columns, of the types the frame roads give them. None when the statement cannot be asked."""
    if not sql:
        return None
    try:
        frame = exact_frame(lambda text, fetch: fetch(model.con.execute(text)),
                            "SELECT * FROM (" + sql + ") AS __empty LIMIT 0")[0]
    except Exception:
        reraise_interrupt()
        return None
    return _drop_internal_columns(frame)


# DuckDB's frame holds its 128-bit integers (a sum of integers among them) as float64, which loses digits above
# 2**53; the query roads read them as BIGINT instead, with the exact text beside the values BIGINT cannot hold.
_WIDE_INTEGERS = frozenset(("HUGEINT", "UHUGEINT"))
_EXACT_PREFIX = "__exact_integer_"
# It holds every decimal as float64 too, which keeps at most 15 significant digits: a column of a decimal type wider
# than that (a sum of decimals among them) comes back as floats while every value has at most 15 significant digits
# (the nearest float reads back as the same decimal), else as the decimals themselves.
_FLOAT_DIGITS = 15
# The largest scale whose power of ten a float64 holds exactly: below 10**15 units, the frame's float of a decimal
# of such a scale (its units over that power) is the nearest float.
_EXACT_SCALE = 22
_DECIMAL_TYPE = re.compile(r"DECIMAL\((\d+), *(\d+)\)")


def wide_decimal_scale(kind, of_lists=False):
    """The scale of a DECIMAL type wider than float64 holds (as DuckDB's result description names it), else None;
    with `of_lists`, the scale of the elements of such a type's lists, or lists of lists ("DECIMAL(38,4)[]",
    "DECIMAL(38,4)[][]")."""
    text = str(kind) if kind is not None else ""
    if of_lists:
        if not text.endswith("[]"):
            return None
        text = text[:-2 * list_depth(text)]
    match = _DECIMAL_TYPE.fullmatch(text)
    if match is None or int(match.group(1)) <= _FLOAT_DIGITS:
        return None
    return int(match.group(2))


def list_depth(kind):
    """How many lists deep a type's values are: 0 for a plain value, 1 for "DECIMAL(38,4)[]", 2 for a list of such
    lists."""
    text, depth = str(kind), 0
    while text.endswith("[]"):
        text, depth = text[:-2], depth + 1
    return depth


def wide_integer_columns(description):
    """The visible columns of a result's description that DuckDB's frame cannot hold exactly, in column order, each
    as (name, scale): scale None for a 128-bit integer, the decimal's scale for a wide decimal, (its elements'
    scale, lists deep) for lists (or lists of lists) of wide decimals. None when there are
    such columns and a name repeats: the rewrite reads columns by name, which the statement's own description
    does not tell apart (a description of `SELECT * FROM (<statement>)` does, as DuckDB's frame names them)."""
    names = [str(d[0]) for d in description or ()]
    repeated = len({n.lower() for n in names}) != len(names)
    wide = []
    for d in description or ():
        name, kind = str(d[0]), str(d[1])
        if name.startswith("__"):
            continue
        if kind in _WIDE_INTEGERS:
            wide.append((name, None))
        elif kind.startswith("DECIMAL"):
            scale, element = wide_decimal_scale(kind), wide_decimal_scale(kind, of_lists=True)
            if scale is not None:
                wide.append((name, scale))
            elif element is not None:
                wide.append((name, (element, list_depth(kind))))
    return None if wide and repeated else wide


def exact_integers_sql(sql, wide, as_text=False):
    """`sql` with each column of `wide` read so that the frame holds it exactly where it can, and beside it a
    column for the values it cannot: a 128-bit integer as BIGINT, flagged (true) where BIGINT cannot hold the value;
    a wide decimal as it is (the frame's float64), with the text of each value from 10**15 units of its scale up,
    where the float may not hold every digit (missing below), so that the answer needs no second run. With
    `as_text`, each column as the text of its values instead (for the rare integer answer that needs it: a flag
    costs far less than a column of text). A decimal of a scale whose power of ten a float64 does not hold is
    always read as text: the frame's float of it is not the nearest one. A list of wide decimals is read as such
    a decimal is, the texts of its elements beside it where one of them reaches that bound."""
    from .loader_helpers import quote_identifier

    replaced, flags = [], []
    for i, (name, scale) in enumerate(wide):
        q = quote_identifier(name)
        if isinstance(scale, tuple):
            texts = "VARCHAR" + "[]" * scale[1]
            if as_text or scale[0] > _EXACT_SCALE:
                replaced.append("CAST(" + q + " AS " + texts + ") AS " + q)
                continue
            # (the elements of lists of lists, taken out of their lists)
            elements = "flatten(" * (scale[1] - 1) + q + ")" * (scale[1] - 1)
            beyond = ("greatest(abs(list_max(" + elements + ")), abs(list_min(" + elements + "))) >= " +
                      _bound_sql(scale[0]))
            flags.append(", CASE WHEN " + beyond + " THEN CAST(" + q + " AS " + texts + ") END AS " +
                         quote_identifier(_EXACT_PREFIX + str(i)))
            continue
        if as_text or (scale is not None and scale > _EXACT_SCALE):
            replaced.append("CAST(" + q + " AS VARCHAR) AS " + q)
            continue
        if scale is None:
            narrow = "TRY_CAST(" + q + " AS BIGINT)"
            replaced.append(narrow + " AS " + q)
            beyond = narrow + " IS NULL AND " + q + " IS NOT NULL"
        else:
            beyond = "abs(" + q + ") >= " + _bound_sql(scale)
            flags.append(", CASE WHEN " + beyond + " THEN CAST(" + q + " AS VARCHAR) END AS " +
                         quote_identifier(_EXACT_PREFIX + str(i)))
            continue
        flags.append(", COALESCE(" + beyond + ", FALSE) AS " + quote_identifier(_EXACT_PREFIX + str(i)))
    head = "SELECT * REPLACE (" + ", ".join(replaced) + ")" if replaced else "SELECT *"
    return head + "".join(flags) + " FROM (" + sql + ") AS __exact_integers"


def _bound_sql(scale):
    """The SQL literal of 10**15 units of `scale` as a decimal of that scale: from it up, a float64 may not hold
    every digit of a value."""
    bound = format(decimal.Decimal(1).scaleb(_FLOAT_DIGITS - scale), "f")
    return "CAST('" + bound + "' AS DECIMAL(38, " + str(scale) + "))"


def _missing(value):
    import pandas as pd

    return value is None or value is pd.NA or (isinstance(value, float) and value != value)


def _beyond_bigint(df, wide):
    """(whether a 128-bit integer's flag of `exact_integers_sql` is set, {column: its values with the text of
    each value a float may not hold in place} for the wide decimals that hold such a value); the flags and texts
    leave the frame."""
    beyond, exact = False, {}
    for i, (name, scale) in enumerate(wide):
        flag = _EXACT_PREFIX + str(i)
        if flag not in df.columns:
            continue
        if scale is None:
            beyond = beyond or bool(df[flag].any())
        elif df[flag].notna().any():
            exact[name] = [v if _missing(t) else t for v, t in zip(df[name], df[flag])]
        del df[flag]
    return beyond, exact


def integer_column(values, index):
    """Python integers (None for a missing one) as DuckDB's frame holds a 64-bit integer column: int64, Int64
    beside a missing value, and, past what 64 bits hold, the integers themselves, exact."""
    import pandas as pd

    if any(v is not None and not -2 ** 63 <= v < 2 ** 63 for v in values):
        return pd.Series([pd.NA if v is None else v for v in values], index=index, dtype=object)
    return pd.Series(values, index=index, dtype="Int64" if any(v is None for v in values) else "int64")


# Room for every digit of a DECIMAL(38, s) value and of its scale.
_DECIMAL_CONTEXT = decimal.Context(prec=80)


def _significant_digits(value):
    return len("".join(map(str, value.as_tuple().digits)).strip("0"))


def _exact_decimals(values, scale):
    """Each of `values` (texts, decimals, integers or floats that hold them exactly) as the decimal at `scale`, None
    for a missing one."""
    unit = decimal.Decimal(1).scaleb(-scale)
    return [None if _missing(v) else
            decimal.Decimal(repr(float(v)) if isinstance(v, float) else v).quantize(unit, context=_DECIMAL_CONTEXT)
            for v in values]


def _nested_decimals(value, scale, depth):
    """One value `depth` lists deep (a frame's (masked) array or a list, of texts, decimals, integers or floats that
    hold them exactly) as nested lists of the decimals at `scale`; None for a missing list or element."""
    import numpy as np

    if depth == 0:
        return _exact_decimals([value], scale)[0]
    if value is np.ma.masked or _missing(value):
        return None
    mask = np.ma.getmaskarray(value) if isinstance(value, np.ma.MaskedArray) else [False] * len(value)
    items = np.ma.getdata(value) if isinstance(value, np.ma.MaskedArray) else value
    return [None if m else _nested_decimals(e, scale, depth - 1) for e, m in zip(items, mask)]


def _frame_list(items, depth):
    """Nested lists of decimals (None where missing) as DuckDB's frame holds such a value: an array of float64 for
    the innermost lists, of objects for the others, each masked where an element is missing."""
    import numpy as np

    if depth == 1:
        data = np.array([0.0 if d is None else float(d) for d in items], dtype="float64")
    else:
        data = np.empty(len(items), dtype=object)
        for i, item in enumerate(items):
            data[i] = None if item is None else _frame_list(item, depth - 1)
    return np.ma.masked_array(data, mask=[d is None for d in items]) if None in items else data


def _object_list(items, depth):
    """Nested lists of decimals as arrays of objects: the decimals themselves, None where missing."""
    import numpy as np

    data = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        data[i] = item if depth == 1 or item is None else _object_list(item, depth - 1)
    return data


def decimal_lists(values, index, scale, depth=1):
    """The values of a column of lists (`depth` lists deep) of wide decimals (each list's elements as
    `decimal_column` takes them; a missing list None or NA) as the query roads give such a column: DuckDB's frame's
    arrays of float64 (masked where an element is missing) while every element has at most 15 significant digits,
    else arrays of the decimals themselves (None for a missing element); a missing list as pandas' NA."""
    import pandas as pd

    rows = [_nested_decimals(v, scale, depth) for v in values]

    def elements(r, d):
        for item in r:
            if d == 1:
                yield item
            elif item is not None:
                yield from elements(item, d - 1)

    if all(d is None or _significant_digits(d) <= _FLOAT_DIGITS for r in rows if r is not None
           for d in elements(r, depth)):
        return pd.Series([pd.NA if r is None else _frame_list(r, depth) for r in rows], index=index, dtype=object)
    return pd.Series([pd.NA if r is None else _object_list(r, depth) for r in rows], index=index, dtype=object)


def decimal_column(values, index, scale):
    """The values of a wide decimal column (texts, decimals, integers or floats that hold them exactly; None or NaN
    for a missing one), each at the column's scale, as the query roads give such a column: float64 while every
    value has at most 15 significant digits (NaN for a missing one), else the decimals themselves (pandas' NA for
    a missing one)."""
    import pandas as pd

    exact = _exact_decimals(values, scale)
    if all(d is None or _significant_digits(d) <= _FLOAT_DIGITS for d in exact):
        return pd.Series([float("nan") if d is None else float(d) for d in exact], index=index, dtype="float64")
    return pd.Series([pd.NA if d is None else d for d in exact], index=index, dtype=object)


# Every integer below 2**53 in magnitude is a float64 exactly, and a 128-bit integer from there up becomes a float no
# smaller: the float of a 128-bit integer below this bound is the integer itself.
_EXACT_FLOAT_INTEGER = 2.0 ** 53


def _floats_hold(frame, wide):
    """Whether DuckDB's own frame of a statement holds its wide columns `wide` exactly: every 128-bit integer below
    2**53, every wide decimal below 10**15 units of its scale, where the nearest float reads back as the decimal.
    The floats of values at a bound or just under it count as beyond it: conversion to float may round a value
    across the bound."""
    import numpy as np

    for name, scale in wide:
        if name not in frame.columns:
            return False
        values = frame[name].to_numpy()
        if values.dtype != np.float64:
            return False
        limit = _EXACT_FLOAT_INTEGER if scale is None else float(decimal.Decimal(1).scaleb(_FLOAT_DIGITS - scale))
        if np.any(np.abs(values) >= limit * (1 - 1e-9)):
            return False
    return True


def _integers_fit_floats(frame, wide):
    """Whether the 128-bit integer columns of an exact read all hold values that DuckDB's own frame holds exactly
    (below 2**53), so that the next read may take the statement as it is."""
    import numpy as np

    for name, scale in wide:
        if scale is None:
            values = frame[name].to_numpy(dtype="float64", na_value=np.nan)
            if np.any(np.abs(values) >= _EXACT_FLOAT_INTEGER * (1 - 1e-9)):
                return False
    return True


def _as_integers(frame, wide):
    """The 128-bit integer columns of DuckDB's own frame (floats that hold them exactly) typed as the exact read
    types them: int64, or Int64 beside a missing value."""
    for name, scale in wide:
        if scale is None:
            column = frame[name]
            frame[name] = column.astype("Int64" if column.isna().any() else "int64")


def exact_frame(read, sql, wide=None, plain=False):
    """(frame, wide columns, whether the next run may be plain) of the statement `sql`, its 128-bit integer and wide
    decimal columns exact.

    `read(text, fetch)` runs a statement and returns `fetch(result)`. `wide` is what an earlier run of the same
    statement found, or None: the statement then runs as it is, and again through `exact_integers_sql` only when
    its answer holds such a column. `plain` (from an earlier run whose wide decimals all fitted floats) runs the
    statement as it is when every wide column is a decimal whose float is the nearest: its frame is then the answer
    while every value still fits a float, else the statement runs again through `exact_integers_sql`.
    """
    if wide is None:
        wide, frame = read(sql, lambda result: _frame_unless_wide(result, sql))
        if frame is not None:
            return frame, wide, False
        if wide is None:
            # A name shown twice: the columns as the frame names them apart ("x", "x_1").
            wide = read("SELECT * FROM (" + sql + ") AS __columns LIMIT 0",
                        lambda result: wide_integer_columns(result.description)) or []
    if not wide:
        return read(sql, _frame_of_text(sql)), wide, False
    floats_only = all(scale is None or (isinstance(scale, int) and scale <= _EXACT_SCALE) for _, scale in wide)
    if plain and floats_only:
        frame = read(sql, _frame_of_text(sql))
        if _floats_hold(frame, wide):
            _as_integers(frame, wide)
            return frame, wide, True
    text = exact_integers_sql(sql, wide)
    frame = read(text, _frame_of_text(text))
    as_text, exact = _beyond_bigint(frame, wide)
    if as_text:
        text = exact_integers_sql(sql, wide, as_text=True)
        frame = read(text, _frame_of_text(text))
    for name, scale in wide:
        if isinstance(scale, tuple):
            if as_text or scale[0] > _EXACT_SCALE or name in exact:
                frame[name] = decimal_lists(exact.get(name, list(frame[name])), frame.index, scale[0], scale[1])
        elif scale is None and as_text:
            frame[name] = integer_column([None if v is None or v != v else int(v) for v in frame[name].astype(object)],
                                         frame.index)
        elif scale is not None and (as_text or scale > _EXACT_SCALE):
            frame[name] = decimal_column(list(frame[name]), frame.index, scale)
        elif name in exact:
            frame[name] = decimal_column(exact[name], frame.index, scale)
    return frame, wide, floats_only and not exact and not as_text and _integers_fit_floats(frame, wide)


# A run of digits and points no shorter than a number of 16 significant digits written with a point: the JSON text
# holds no such number unless it has one. (Each digit and point made one mark, then one search for the run: a
# regular expression scans the text some ten times slower.)
_DIGIT_MARKS = str.maketrans(dict.fromkeys("0123456789.", "#"))
_LONG_RUN = "#" * 17


def _json_number(text):
    """A JSON number with a point or an exponent: a float while it has at most 15 significant digits, which the
    float holds; else the decimal of the text, so that no digit of a wide decimal is lost before its column is
    typed (`restore_temporal_columns` turns those of a float column back into floats)."""
    mantissa = text.lower().split("e", 1)[0].lstrip("-").replace(".", "").strip("0")
    return float(text) if len(mantissa) <= _FLOAT_DIGITS else decimal.Decimal(text)


def json_records(text):
    """The rows of the JSON text a query road fetched, no digit of a wide decimal lost."""
    if _LONG_RUN not in text.translate(_DIGIT_MARKS):
        return json.loads(text)
    return json.loads(text, parse_float=_json_number)


def _as_floats(value):
    """`value` (as the JSON text gave it) with every decimal in it a float, as a column of floats holds it."""
    if isinstance(value, decimal.Decimal):
        return float(value)
    if isinstance(value, list):
        return [_as_floats(v) for v in value]
    if isinstance(value, dict):
        return {k: _as_floats(v) for k, v in value.items()}
    return value


def _frame_of_text(text):
    """The fetch of the frame of the statement `text`, whose last answer's size chooses how it is built."""
    from .proxy_results import frame_of

    return lambda result: frame_of(result, text)


def _frame_unless_wide(result, text):
    wide = wide_integer_columns(result.description)
    return wide, (None if wide or wide is None else _frame_of_text(text)(result))


def restore_temporal_columns(model, sql, df, records=None):
    """`df` built from JSON text, with its date, timestamp, UUID, integer and Boolean columns typed as DuckDB's own
    frame of `sql` types them (the query roads' frame for 128-bit integers): the text carries dates and UUIDs as
    strings, and pandas makes integers beside a missing value floats and Booleans beside one objects. `records` are the rows `df` was
    built from, read for the exact integers. Columns of other types are left as they are."""
    import pandas as pd

    visible = [c for c in df.columns if not str(c).startswith("__")]
    texts = [c for c in visible if df[c].map(type).eq(str).any()]
    # The kinds of value in each column of objects: the JSON text's decimals stand among them.
    cells = {c: set(df[c].map(type).unique()) for c in visible if df[c].dtype == object} if df.columns.is_unique else {}
    loose = [c for c in visible if df[c].dtype == object or df[c].dtype.kind in "fiu"]
    if not sql or not (texts or loose):
        return df
    types = _column_types(model, sql)
    if types is None:
        return df
    kinds, dtypes = types
    for column in loose:
        if not df.columns.is_unique:
            continue
        if (decimal.Decimal in cells.get(column, ()) or dict in cells.get(column, ())) and wide_decimal_scale(
                kinds.get(column)) is None:
            # A float the JSON text wrote with more than 15 significant digits was read as a decimal.
            df[column] = pd.Series([_as_floats(v) for v in df[column]], index=df.index)
        if _is_list_type(kinds.get(column)):
            df[column] = _lists(model, df[column], kinds[column])
        elif column not in texts:
            _restore_exact_column(df, column, kinds.get(column), dtypes.get(column), records)
    for column in texts:
        dtype = dtypes.get(column)
        if kinds.get(column) == "UUID" and df.columns.is_unique:
            import uuid

            # DuckDB's frame holds UUID objects, a missing one as pandas' NA.
            df[column] = pd.Series([uuid.UUID(v) if isinstance(v, str) else pd.NA for v in df[column]],
                                   index=df.index, dtype=object)
            continue
        if dtype is not None and pd.api.types.is_timedelta64_dtype(dtype):
            df[column] = _intervals(model, df[column])
            continue
        if dtype is None or not pd.api.types.is_datetime64_any_dtype(dtype):
            continue
        zone = getattr(dtype, "tz", None)
        try:
            values = pd.to_datetime(df[column], format="ISO8601", utc=zone is not None)
            df[column] = (values.dt.tz_convert(zone) if zone is not None else values).astype(dtype)
        except (ValueError, TypeError, OverflowError):
            continue  # a value pandas cannot hold (DuckDB's infinite timestamps): the text stays
    return df


# The column types of the statements last read back, per model: (catalog change count, DuckDB's type names,
# the dtypes of DuckDB's frame) by statement text.
_COLUMN_TYPES_ATTR = "_read_back_column_types"
_COLUMN_TYPES_KEPT = 256


def _column_types(model, sql):
    """({column: DuckDB type name}, {column: dtype of DuckDB's frame}) of the statement `sql`, None when it cannot be
    asked. They are asked of DuckDB by a statement of no rows and kept while nothing that may change what a name
    stands for (a create, alter or drop on any connection, a rollback) has run since: the catalog change count that
    lumo keeps, read without a statement, stands where it stood."""
    from collections import OrderedDict

    from .column_cache import _catalog_count

    count = _catalog_count(model)
    kept = vars(model).get(_COLUMN_TYPES_ATTR)
    if count is not None and kept is not None:
        entry = kept.get(sql)
        if entry is not None and entry[0] == count:
            kept.move_to_end(sql)
            return entry[1]
    try:
        result = model.con.execute("SELECT * FROM (" + sql + ") LIMIT 0")
        description = result.description
        probe = result.df()
    except Exception:
        reraise_interrupt()
        return None
    types = ({str(d[0]): str(d[1]) for d in description or ()}, {c: d for c, d in zip(probe.columns, probe.dtypes)})
    if count is not None and count == _catalog_count(model):
        if kept is None:
            kept = OrderedDict()
            setattr(model, _COLUMN_TYPES_ATTR, kept)
        kept[sql] = (count, types)
        kept.move_to_end(sql)
        while len(kept) > _COLUMN_TYPES_KEPT:
            kept.popitem(last=False)
    return types


def _restore_exact_column(df, column, kind, dtype, records):
    """Type the JSON column `column` of DuckDB type `kind` as DuckDB's frame holds it: integers as `dtype` (the
    nullable kind of it beside a missing value), 128-bit ones as `exact_frame` reads them, Booleans as bool or
    pandas' nullable Boolean, and a column of missing values alone as `dtype`."""
    import pandas as pd

    if kind is None or dtype is None:
        return
    scale = wide_decimal_scale(kind)
    if scale is not None:
        values = [r.get(column) for r in records] if records is not None else list(df[column])
        try:
            df[column] = decimal_column(values, df.index, scale)
        except (TypeError, ValueError, ArithmeticError):
            pass  # not decimals after all (a value the post-processing made): left as pandas read them
        return
    if dtype.kind in "fMm" and kind not in _WIDE_INTEGERS and df[column].dtype == object and df[column].isna().all():
        # Nothing but missing values: the text gave pandas no type to read, DuckDB's frame has its own.
        df[column] = pd.Series(None, index=df.index, dtype=dtype)
        return
    if kind == "BOOLEAN":
        values = df[column]
        df[column] = values.astype("boolean" if values.isna().any() else bool)
        return
    if dtype.kind == "f" and kind not in _WIDE_INTEGERS and df[column].dtype.kind in "iu":
        # Whole numbers the text wrote without a point, of a column DuckDB's frame holds as floats.
        df[column] = df[column].astype(dtype)
        return
    if kind not in _WIDE_INTEGERS and dtype.kind not in "iu":
        return
    if kind not in _WIDE_INTEGERS and df[column].dtype == dtype:
        return  # already DuckDB's own type (no missing value made pandas read the integers as floats)
    values = [r.get(column) for r in records] if records is not None else list(df[column])
    try:
        values = [None if v is None or (isinstance(v, float) and v != v) else int(v) for v in values]
    except (TypeError, ValueError, OverflowError):
        return  # not integers after all (a value the post-processing made): left as pandas read them
    if kind in _WIDE_INTEGERS:
        df[column] = integer_column(values, df.index)
        return
    if any(v is None for v in values):
        name = str(dtype)
        df[column] = pd.array(values, dtype=("UInt" + name[4:]) if name.startswith("uint") else "Int" + name[3:])
    else:
        df[column] = pd.array(values, dtype=dtype)


# A list type as DuckDB's result description names it: an element type of letters, digits, blanks, commas and
# parentheses (BIGINT, DECIMAL(10,2), TIMESTAMP WITH TIME ZONE), then one or more "[]".
_LIST_TYPE = re.compile(r"[A-Z][A-Z0-9_ ]*(\([0-9, ]*\))?(\[\])+")


def _is_list_type(kind):
    return kind is not None and _LIST_TYPE.fullmatch(kind) is not None


def _lists(model, column, kind):
    """The lists of `column` (as the JSON text gave them) read back by DuckDB itself as values of `kind`, so that
    they become what its frame holds: NumPy arrays of the element type (masked where an element is missing), a
    missing list as pandas' NA."""
    scale, depth = wide_decimal_scale(kind, of_lists=True), list_depth(kind)

    def elements(v, d):
        for e in v:
            if d == 1:
                yield e
            elif isinstance(e, list):
                yield from elements(e, d - 1)

    if scale is not None and any(e is not None and not isinstance(e, float)
                                 for v in column if isinstance(v, list) for e in elements(v, depth)):
        # The JSON text held an element as a decimal or an integer, which may have more digits than a float holds.
        return decimal_lists(list(column), column.index, scale, depth)
    texts = [None if v is None or (not isinstance(v, (list, str)) and v != v) else
             v if isinstance(v, str) else json.dumps(_as_floats(v), default=str) for v in column]
    try:
        values = model.con.execute(
            "SELECT CAST(CAST(unnest(?::VARCHAR[]) AS JSON) AS " + kind + ") AS v", [texts]).df()["v"]
    except Exception:
        reraise_interrupt()
        return column
    values.index = column.index
    return values


def _intervals(model, column):
    """The interval texts of `column` (DuckDB's own, as "1 year 2 days 03:04:05") read back by DuckDB itself, so that
    they become the durations its frame holds, a month counted as 30 days."""
    texts = [None if v is None or (not isinstance(v, str) and v != v) else str(v) for v in column]
    try:
        values = model.con.execute("SELECT CAST(unnest(?::VARCHAR[]) AS INTERVAL) AS v", [texts]).df()["v"]
    except Exception:
        reraise_interrupt()
        return column
    values.index = column.index
    return values


def records_of(df):
    """The rows of a DataFrame as dictionaries, in pandas' nullable types, a missing value as pandas' NA."""
    import pandas as pd

    converted = df.convert_dtypes()
    columns = list(converted.columns)
    if converted.columns.is_unique:
        # A column's tolist() gives the Python values to_dict gives, a column at a time rather than a cell at a time.
        values = [converted.iloc[:, i].tolist() for i in range(len(columns))]
        records = [dict(zip(columns, row)) for row in zip(*values)] if columns else [{} for _ in range(len(converted))]
    else:
        records = converted.to_dict(orient="records")
    # to_dict hands a missing value back as None; the nullable types mean NA.
    missing = converted.isna().to_numpy()
    for index in missing.any(axis=1).nonzero()[0]:  # only the rows that miss a value are visited
        row = records[index]
        for column, flag in zip(columns, missing[index]):
            if flag:
                row[column] = pd.NA
    return records


# ---------------------------------------------------------------------------------------------------------------
# Ranks and top-k
# ---------------------------------------------------------------------------------------------------------------

def _is_rank(node):
    return type(node).__name__ == "RankExpression"


def _is_top(node):
    return type(node).__name__ == "TopExpression"


def _detect_rank_and_top(query):
    """(rank projections as (RankExpression, result key) pairs, top filters), each in query order."""
    ranks = []
    for i, projection in enumerate(getattr(query, "projections", None) or []):
        aliased = isinstance(projection, AliasedExpression)
        node = projection.expr if aliased else projection
        if _is_rank(node):
            ranks.append((node, projection.alias_name if aliased else "rank_" + str(i)))
    tops = [f for f in getattr(query, "filters", None) or [] if _is_top(f)]
    return ranks, tops


def _needs_python_postprocess(query):
    """Whether the query's result must pass through `post_process_results` (the JSON road)."""
    ranks, tops = _detect_rank_and_top(query)
    return bool(ranks or tops)


def _strip_internal(records):
    for record in records:
        for key in [k for k in record if str(k).startswith("__")]:
            del record[key]
    return records


def _same_keys(a, b):
    """Whether two sort-key or grouping lists are the same expressions (compared by identity, item by item)."""
    a, b = list(a or ()), list(b or ())
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if _key_expr(x) is not _key_expr(y) or _key_direction(x) != _key_direction(y):
            return False
    return True


def _key_expr(key):
    # Fields are read from the instance dict: probing a property reference for a missing name would navigate.
    return vars(key).get("expr", key) if type(key).__name__ == "SortKey" else key


def _key_direction(key):
    return vars(key).get("direction") if type(key).__name__ == "SortKey" else None


# DuckDB orders NaN above every number and holds all NaNs equal, when it sorts, ranks and partitions alike; a NaN
# read back as a Python float equals nothing, itself included, so it stands for this one marker in every key.
_NAN = type("_NaN", (), {"__repr__": lambda self: "NaN"})()


def _canonical(value):
    return _NAN if isinstance(value, float) and value != value else value


def _order_key(value):
    """The sort key of a value as DuckDB orders it: NaN above every number; a NULL apart, last ascending."""
    nan = isinstance(value, float) and value != value
    return (value is None, nan, None if nan or value is None else value)


def _partitions(records, names):
    groups = {}
    for record in records:
        key = tuple(_canonical(record.get(name)) for name in names)
        groups.setdefault(key, []).append(record)
    return list(groups.values())


def _rank_values(func, keys):
    """The values of a ranking function over one partition's key tuples, in sorted order."""
    n = len(keys)
    values = []
    competition = 0
    dense = 0
    for p, key in enumerate(keys):
        if p == 0 or key != keys[p - 1]:
            competition = p + 1
            dense += 1
        if func == "dense_rank":
            values.append(dense)
        elif func == "row_number":
            values.append(p + 1)
        elif func == "percent_rank":
            values.append(0.0 if n <= 1 else (competition - 1) / (n - 1))
        elif func == "cume_dist":
            last = p
            while last + 1 < n and keys[last + 1] == key:
                last += 1
            values.append((last + 1) / n)
        else:
            values.append(competition)
    return values


def post_process_results(query, records):
    """Order, rank and cut the records of a rank or top-k query; internal "__" columns are always removed."""
    ranks, tops = _detect_rank_and_top(query)
    if not ranks and not tops:
        return _strip_internal(records)
    if not records:
        return records
    first = records[0]
    # The hidden columns carry the keys of the last rank projection (else of the top filter): that one governs.
    if ranks:
        governing = ranks[-1][0]
        default_direction, bottom = "ASC", False
    else:
        governing = tops[0]
        default_direction = "DESC"
        bottom = getattr(governing, "kind", "top") == "bottom"
    sort_keys = list(getattr(governing, "sort_keys", None) or [])
    grouping = list(getattr(governing, "grouping", None) or [])
    n = len(sort_keys)
    sort_names = [_SORT_KEY + str(i) for i in range(n)]

    for i in range(n - 1, -1, -1):
        name = sort_names[i]
        if name not in first:
            continue
        direction = _key_direction(sort_keys[i]) or default_direction
        descending = (direction == "DESC") != bottom
        records.sort(key=lambda r, name=name: _order_key(r.get(name)), reverse=descending)

    group_names = [_GROUP_KEY + str(n + j) for j in range(len(grouping))]
    have_keys = n >= 1 and all(name in first for name in sort_names + group_names)
    for node, result_key in ranks:
        # Only projections ordered and partitioned like the governing one have their keys in the hidden columns;
        # any other keeps the value the query computed for it.
        if not have_keys or not (node is governing or (
                _same_keys(node.sort_keys, sort_keys) and _same_keys(node.grouping, grouping))):
            continue
        func = getattr(node, "func", "rank") or "rank"
        for partition in _partitions(records, group_names):
            keys = [tuple(_canonical(r.get(name)) for name in sort_names) for r in partition]
            for record, value in zip(partition, _rank_values(func, keys)):
                record[result_key] = value

    if tops:
        top = tops[0]
        limit = getattr(top, "limit", None)
        top_grouping = list(getattr(top, "grouping", None) or [])
        cut = True
        if top_grouping:
            # The partition columns belong to the governing expression; another grouping has none to read.
            partitioned_alike = top is governing or _same_keys(top_grouping, grouping)
            names = [_GROUP_KEY + str(n + j) for j in range(len(top_grouping))]
            cut = partitioned_alike and all(name in first for name in names)
        else:
            names = []
        if cut:
            kept = []
            for partition in _partitions(records, names):
                kept.extend(partition if limit is None else partition[:limit])
            records = kept
    return _strip_internal(records)


def post_process_frame(query, df):
    """`post_process_results` on the frame DuckDB returned, so every column keeps DuckDB's own type.

    Orders and cuts as the records road does: stable sorts from the last key to the first, NULLs placed as Python's
    sort of `(value is None, value)` places them, top-k per partition in the partitions' order of first appearance.
    Rank values are computed on records, then the columns get their frame types back.
    """
    ranks, tops = _detect_rank_and_top(query)
    if not ranks and not tops:
        return _drop_internal_columns(df)
    if not len(df.index) or not len(df.columns):
        return _drop_internal_columns(df)
    if not _internal_names(df):
        # No hidden keys came back: the statement itself ordered the rows (NULLs first when descending, last when
        # ascending, as the records road places them), computed the ranks and applied the limit, so no sort is left
        # to do. The records road would give a rank query's columns their frame types back: they keep them here.
        if ranks:
            return _cut_to_limit(df, tops[0]).reset_index(drop=True) if tops else df.reset_index(drop=True)
        return _top_finished(df, tops[0])
    return _post_process_keyed_frame(query, df, ranks, tops)


def _cut_to_limit(df, top):
    """The frame cut to the top's limit, unless the top is per partition (the statement cut each partition)."""
    limit = getattr(top, "limit", None)
    if limit is not None and not getattr(top, "grouping", None) and len(df.index) > limit:
        return df.iloc[:limit]
    return df


def _top_finished(df, top):
    """A top-k frame whose rows are in their final order: cut to the limit unless the top is per partition, then
    indexed from 0."""
    return _indexed_from_zero(_cut_to_limit(df, top))


def _indexed_from_zero(df):
    """The frame indexed 0, 1, ..., its columns of DuckDB's own types (integers and Booleans beside a missing value
    nullable, as every other road gives them)."""
    import pandas as pd

    index = df.index
    if not (isinstance(index, pd.RangeIndex) and index.start == 0 and index.step == 1):
        df = df.reset_index(drop=True)
    return df


def _post_process_keyed_frame(query, df, ranks, tops):
    import numpy as np
    import pandas as pd

    if ranks:
        plain = df.astype(object).where(df.notna(), None)
        records = post_process_results(query, plain.to_dict(orient="records"))
        out = pd.DataFrame(records, columns=[c for c in df.columns if not str(c).startswith("__")])
        for column in out.columns:
            try:
                out[column] = out[column].astype(df[column].dtype)
            except (TypeError, ValueError):
                pass
        return out
    top = tops[0]
    bottom = getattr(top, "kind", "top") == "bottom"
    sort_keys = list(getattr(top, "sort_keys", None) or [])
    grouping = list(getattr(top, "grouping", None) or [])
    n = len(sort_keys)
    present = set(df.columns)
    for i in range(n - 1, -1, -1):
        name = _SORT_KEY + str(i)
        if name not in present:
            continue
        descending = ((_key_direction(sort_keys[i]) or "DESC") == "DESC") != bottom
        df = df.sort_values(name, ascending=not descending, na_position="first" if descending else "last",
                            kind="stable")
    limit = getattr(top, "limit", None)
    names = [_GROUP_KEY + str(n + j) for j in range(len(grouping))]
    if names and all(name in present for name in names):
        # Partitions in their order of first appearance, each cut to the limit.
        groups = df.groupby(names, sort=False, dropna=False)
        codes = groups.ngroup().to_numpy()
        keep = (groups.cumcount() < limit).to_numpy() if limit is not None else np.ones(len(df), dtype=bool)
        df, codes = df[keep], codes[keep]
        df = df.iloc[np.argsort(codes, kind="stable")]
    elif not names and limit is not None and len(df) > limit:
        df = df.iloc[:limit]
    return _indexed_from_zero(_drop_internal_columns(df))


# ---------------------------------------------------------------------------------------------------------------
# Case-when chains
# ---------------------------------------------------------------------------------------------------------------

_MIXED_ARMS_MESSAGE = (
    "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another arm that reads a plain "
    "per-row column -- the aggregate arm collapses to one row per group, the other arm is one row per input row, "
    "and there's no way to reconcile them in the same chain. Wrap the other arm in an aggregate too (e.g. "
    "count(...)), or move the aggregate comparison outside the `|` chain entirely."
)


def _to_case_arm(x):
    """A query becomes a carrier arm (its value under its filters); anything else is an arm as it is."""
    from .aggregate_expression import AggregateExpression
    from .query import Query

    if not isinstance(x, Query):
        return x
    if len(x.projections) != 1:
        raise ValueError("`|` case-when arms must select() exactly one value")
    # Built without the constructor: the carried value is exempt from the aggregate's argument checks.
    carrier = AggregateExpression.__new__(AggregateExpression)
    carrier.func = ""
    carrier.arg = x.projections[0]
    carrier._per = []
    carrier._filters = []
    carrier.where(*x.filters)
    return carrier


def _case_chain_arm_value(arm):
    if type(arm).__name__ == "AggregateExpression" and not arm.func:
        return arm.arg
    return arm


def _validate_case_chain_arms(arms):
    from .compiler.utils import extract_variables, is_aggregate_or_window_shaped

    values = [_case_chain_arm_value(arm) for arm in arms]
    if not any(is_aggregate_or_window_shaped(v) for v in values):
        return
    for value in values:
        if is_aggregate_or_window_shaped(value):
            continue
        found = set()
        extract_variables(value, found)
        if found:
            raise ValueError(_MIXED_ARMS_MESSAGE)


class _CaseChain(BaseExpression):
    """A per-row fallback: the value of the first arm whose conditions hold and whose value is not NULL."""

    _child_fields = ("arms",)

    def __init__(self, arms):
        _validate_case_chain_arms(arms)
        self.arms = arms

    @staticmethod
    def _arms_of(other):
        if isinstance(other, _CaseChain):
            return list(other.arms)
        return [_to_case_arm(other)]

    def __or__(self, other):
        return _CaseChain(self.arms + _CaseChain._arms_of(other))

    def __ror__(self, other):
        return _CaseChain(_CaseChain._arms_of(other) + self.arms)

    def __repr__(self):
        return "CaseChain(" + ", ".join(repr(arm) for arm in self.arms) + ")"
