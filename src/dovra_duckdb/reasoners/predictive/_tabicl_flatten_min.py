"""The smallest flattening the TabICL estimators can stand on: the root concept's own columns, one row per entity.

Used only where the relational flattening module is not part of the build. Parents, children, the leakage guard
and label history need that module; here they are refused rather than silently left out.
"""
from ...loader_helpers import quote_identifier

class FlattenError(Exception):
    """A schema that cannot be flattened into one row per entity."""


def check_flatten_supported(model, root_concept, max_depth=1, cutoff_col=None, child_time_cols=None, windows=None):
    if max_depth not in (1, 2):
        raise NotImplementedError("max_depth must be 1 or 2, got " + repr(max_depth))
    if max_depth == 2 and cutoff_col is not None:
        raise NotImplementedError("max_depth=2 together with cutoff_col is not supported")
    reasons = []
    identity = root_concept.get_identity_scheme() if hasattr(root_concept, "get_identity_scheme") else None
    if identity and len(list(identity)) > 1:
        reasons.append("composite primary key " + str(list(identity)))
    if cutoff_col is not None or child_time_cols or windows or max_depth != 1:
        reasons.append("relational flattening options need the predictive_flatten module")
    return reasons


def create_flatten_view(model, root_concept, view_name, max_depth=1, max_columns=None, categorical_topk=None,
                        min_category_share=0.01, cutoff_col=None, child_time_cols=None, windows=None):
    model.con.execute("CREATE OR REPLACE VIEW " + quote_identifier(view_name) + " AS SELECT * FROM "
                      + quote_identifier(root_concept.table_name) + ";")
    return view_name


def label_history_join_clauses_and_columns(model, root_concept, config, target_col, cutoff_col, flat_alias,
                                           prefix):
    raise NotImplementedError("label history features need the predictive_label_history module")
