"""Relations that are not concepts, made usable inside Dovra expressions.

`DataFrameWrapper` pairs a pandas DataFrame with the database relation that holds its rows; `TableWrapper` names
an existing table. The columns of both are `DataColumnReference` expression nodes.
"""
import threading

from .concept_helpers import check_name_usable
from .expression import BaseExpression
from .loader_helpers import quote_identifier
from .interrupts import reraise_interrupt

# Serialises the existence check, the drops and the CREATE VIEW of `ref`, so that two threads cannot both claim
# one caller-given alias.
_REF_LOCK = threading.RLock()

# Names that concepts, concept references and data-frame wrappers answer to; a table wrapper must not pretend to
# have them, or code that probes for a concept would take it for one.
_TABLE_WRAPPER_REFUSED = frozenset({
    "concept", "partitions", "partition_by", "table_name", "is_concept_to_concept", "properties", "identify_by",
    "get_identity_scheme", "df",
})


class DataColumnReference(BaseExpression):
    """One column of a `DataFrameWrapper` or `TableWrapper`, usable as an expression."""

    def __init__(self, wrapper, name):
        self.wrapper = wrapper
        self.name = name

    def __repr__(self):
        wrapper = self.wrapper
        relation = vars(wrapper).get("_wrapper_name") if hasattr(wrapper, "__dict__") else None
        if relation is None:
            relation = getattr(wrapper, "name", "")
        return f"{relation}.{self.name}"

    __str__ = __repr__


class DataFrameWrapper:
    """A pandas DataFrame addressable as a relation: its columns are expressions."""

    def __init__(self, df, name="df", model=None):
        self.df = df
        self._wrapper_name = name
        self._model = model

    @property
    def name(self):
        """The column "name" when the frame has one, else the relation name."""
        if _has_column(self, "name"):
            return DataColumnReference(self, "name")
        return self._wrapper_name

    def to_schema(self, exclude=None):
        """Each column name mapped to its column reference, in frame order, leaving out `exclude`."""
        excluded = exclude or ()
        return {column: DataColumnReference(self, column) for column in self.df.columns if column not in excluded}

    def ref(self, alias=None):
        """A second wrapper over the same rows, under a new view (a fresh "df_<n>" or `alias`)."""
        model = self._model
        if model is None:
            raise ValueError(
                "DataFrameWrapper.ref() requires the wrapper to know its model (create it via Model.data())"
            )
        from .model_data import _draw_df_name

        with _statement_lock(model), _REF_LOCK:
            if alias is None:
                alias = _draw_df_name(model)
            else:
                _refuse_foreign_relation(model, alias)
            q = quote_identifier(alias)
            for kind in ("TABLE", "VIEW"):
                try:
                    model.con.execute("DROP " + kind + " IF EXISTS " + q)
                except Exception:
                    reraise_interrupt()
                    pass
            model.con.execute("CREATE VIEW " + q + " AS SELECT * FROM " + quote_identifier(self._wrapper_name))
            _ref_views(model).add(alias.lower())
        return DataFrameWrapper(self.df, name=alias, model=model)

    def __getattr__(self, name):
        # Only reached when ordinary lookup fails. While `df` is unset (copying, unpickling) there is no column to
        # test, and probing would recurse.
        if name.startswith("__") or "df" not in vars(self):
            raise AttributeError(name)
        if _has_column(self, name):
            return DataColumnReference(self, name)
        raise AttributeError(f"DataFrame has no column '{name}'")

    def __getitem__(self, column):
        if _has_column(self, column):
            # DuckDB names the column by the label's text, which must be a name it can hold.
            check_name_usable("Data frame column", str(column))
            return DataColumnReference(self, column)
        raise KeyError(f"DataFrame has no column '{column}'")


class TableWrapper:
    """An existing database table whose columns are addressable by attribute or item."""

    def __init__(self, name):
        if not isinstance(name, str):
            raise TypeError(f"TableWrapper name must be text, got {type(name).__name__}: {name!r}")
        self.name = name
        self.alias = name.rsplit(".", 1)[-1]

    def __getattr__(self, name):
        if name.startswith("_") or name in _TABLE_WRAPPER_REFUSED:
            raise AttributeError(f"TableWrapper has no attribute '{name}'")
        return DataColumnReference(self, name)

    def __getitem__(self, column):
        return DataColumnReference(self, column)


def _has_column(wrapper, name):
    df = vars(wrapper).get("df")
    if df is None:
        return False
    try:
        return name in df.columns
    except TypeError:
        return False


def _statement_lock(model):
    import contextlib

    lock = getattr(getattr(model, "con", None), "statement_lock", None)
    return lock() if lock is not None else contextlib.nullcontext()


def _ref_views(model):
    """Lower-cased names of the views that this model's `ref` made (DuckDB names ignore case)."""
    names = model.__dict__.get("_ref_view_names")
    if names is None:
        names = set()
        model.__dict__["_ref_view_names"] = names
    return names


def _refuse_foreign_relation(model, alias):
    """Refuse a caller-given alias that names a live relation which this model's wrappers did not make.

    The alias is cleared before the view is created, so without this a user, concept or bridge table of that
    name would be dropped.
    """
    if str(alias).lower() in _ref_views(model):
        return
    try:
        count = model.con.execute(
            "SELECT count(*) FROM information_schema.tables WHERE lower(table_name) = lower(?) "
            "AND table_schema = current_schema() AND table_catalog = current_database()",
            [str(alias)],
        ).fetchone()[0]
    except Exception:
        reraise_interrupt()
        count = 0
    if count:
        raise ValueError(
            f"DataFrameWrapper.ref({alias!r}) would replace the existing relation {alias!r}, which this model's "
            "data-frame wrappers did not create -- a view made by ref() first clears its name, so that table or "
            "view would be destroyed. Choose another alias, or call ref() without one to get a fresh name."
        )
