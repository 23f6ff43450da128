"""Semirings: the algebra a recursive relation is evaluated under, the built-ins, the table that infers one from a
rule's head aggregate, and the monotonicity checks that refuse data which would break convergence."""
import math

from ..loader_helpers import quote_identifier


class Semiring:
    """A partially ordered pre-semiring (S, ⊕, ⊗, 0, 1, ≤) with the SQL forms of its operations."""

    def __init__(self, name, add_op, mult_op, zero, identity, p_stable=None, absorptive=False, idempotent=False,
                 naturally_ordered=True, sql_add=None, sql_mult=None, sql_order=None, sql_zero=None, epsilon=None,
                 monotonicity_check=None):
        self.name = name
        self.add_op = add_op
        self.mult_op = mult_op
        self.zero = zero
        self.identity = identity
        self.p_stable = p_stable
        self.absorptive = absorptive
        self.idempotent = idempotent
        self.naturally_ordered = naturally_ordered
        self.sql_add = sql_add
        self.sql_mult = sql_mult
        self.sql_order = sql_order
        self.sql_zero = sql_zero
        self.epsilon = epsilon
        self.monotonicity_check = monotonicity_check

    def __eq__(self, other):
        if not isinstance(other, Semiring):
            return False
        return self.name == other.name

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return f"Semiring('{self.name}', ⊕={self.add_op}, ⊗={self.mult_op})"

    def get_sql_add(self):
        if self.sql_add:
            return self.sql_add
        op = str(self.add_op).upper()
        if op == "MIN":
            return "LEAST({a}, {b})"
        if op == "MAX":
            return "GREATEST({a}, {b})"
        if op in ("SUM", "+"):
            return "({a} + {b})"
        if op == "OR":
            return "({a} OR {b})"
        return op + "({a}, {b})"

    def get_sql_mult(self):
        if self.sql_mult:
            return self.sql_mult
        op = self.mult_op
        if op == "+":
            return "({a} + {b})"
        if op == "*":
            return "({a} * {b})"
        if op in ("LEAST", "MIN"):
            return "LEAST({a}, {b})"
        if op in ("GREATEST", "MAX"):
            return "GREATEST({a}, {b})"
        if op == "AND":
            return "({a} AND {b})"
        return "({a} " + str(op) + " {b})"

    def get_sql_order(self):
        if self.sql_order:
            return self.sql_order
        return "({a} >= {b})" if str(self.add_op).upper() == "MAX" else "({a} <= {b})"

    def get_sql_zero(self):
        if self.sql_zero:
            return self.sql_zero
        return format_zero_value(self.zero)

    def get_convergence_epsilon(self):
        if self.epsilon is not None:
            return self.epsilon
        return 0.0 if self.idempotent else 1e-06

    def is_convergent(self):
        return self.p_stable is not None


def format_zero_value(val):
    """SQL literal text of a semiring's zero."""
    if not isinstance(val, bool) and isinstance(val, (int, float)):
        if val == math.inf:
            return "'Infinity'::DOUBLE"
        if val == -math.inf:
            return "'-Infinity'::DOUBLE"
    if isinstance(val, bool):
        return "TRUE" if val else "FALSE"
    return repr(val) if isinstance(val, float) else str(val)


def verify_monotonicity(model, rule, semiring):
    """Run the semiring's own check of the rule's data; a violation raises ValueError."""
    check = getattr(semiring, "monotonicity_check", None)
    if check is not None:
        check(model, rule, semiring)


def _type_name(prop):
    target_type = getattr(prop, "target_type", None)
    if target_type is not None:
        name = getattr(target_type, "name", None)
        if name is None:
            name = getattr(target_type, "__name__", "")
        return name if isinstance(name, str) else ""
    value = getattr(prop, "type", "")
    return value if isinstance(value, str) else ""


def _numeric_body_columns(model, rule):
    """(table, column) of each numeric relation the rule's body reads, its own head excepted."""
    from .datalog_helpers import get_dest_table

    heads = rule.head_properties
    for prop, _kind in rule.body_properties:
        if any(prop is h for h in heads):
            continue
        if _type_name(prop) in ("Float", "Integer", "Number"):
            column = getattr(prop, "column_name", None) or prop.name
            yield get_dest_table(model, prop), column


_NUMERIC_TYPES = ("Float", "Integer", "Number")
_COMPARISONS = frozenset({"=", "==", "!=", "<>", "<", "<=", ">", ">="})
_EQUALITIES = frozenset({"=", "=="})


def _is_literal(value):
    return value is None or isinstance(value, (bool, int, float, str))


def _names_value_variable(node, depth=0):
    """Whether a term mentions a value variable (a `ref()` of a primitive type), which an equality binds."""
    from ..types import PrimitiveReference

    if isinstance(node, PrimitiveReference):
        return True
    if depth > 64 or _is_literal(node):
        return False
    return any(_names_value_variable(vars(node).get(side), depth + 1) for side in ("left", "right", "expr")
               if hasattr(node, "__dict__"))


def _combined_numeric_columns(model, rule):
    """(table, column) of each numeric relation whose values the rule combines into its head.

    Only a rule that reads its own head feeds values back into the semiring's operations. A top-level filter that
    cannot bind a value only selects rows and contributes none: a comparison with a constant (`a.id == 2`, `w > 0`),
    an order or inequality test (`b.val + 1 < b.id`), a negation (`not_(b.val != 0)`), and the join to the entities a
    query asks for that a magic-set run adds to the rule. Only an equality that names a value variable can bind one
    (`v == a.cost`), and it counts; one between members (`b.val + 2 == b.id`) only selects rows.
    """
    from .datalog_helpers import get_dest_table
    from ..expression import NegatedExpression
    from .datalog_magic import MAGIC_RESTRICTION
    from .datalog_rule import _extract_referenced_properties

    heads = rule.head_properties
    if not any(any(prop is h for h in heads) for prop, _kind in rule.body_properties):
        return
    contributing = set()
    for cons in rule.consequences:
        _extract_referenced_properties(getattr(cons, "target", None), contributing)
    pending = list(rule.query.filters)
    while pending:
        f = pending.pop()
        op = getattr(f, "op", None)
        if op == "&":
            pending.extend((f.left, f.right))
        elif getattr(f, "__dict__", {}).get(MAGIC_RESTRICTION) or isinstance(f, NegatedExpression):
            continue
        elif op in _COMPARISONS and (op not in _EQUALITIES or not _names_value_variable(f)):
            continue
        else:
            _extract_referenced_properties(f, contributing)
    seen = set()
    for prop, _kind in contributing:
        if id(prop) in seen or any(prop is h for h in heads):
            continue
        seen.add(id(prop))
        value_column = getattr(prop, "value_column_name", None)
        if value_column and getattr(prop, "value_type", None) in _NUMERIC_TYPES:
            # A relationship that carries a value: `edge(a, b, w)` hands w to the head.
            yield get_dest_table(model, prop), value_column
        elif _type_name(prop) in _NUMERIC_TYPES:
            column = getattr(prop, "column_name", None) or prop.name
            yield get_dest_table(model, prop), column


def _capitalised(name):
    name = str(name)
    return name[:1].upper() + name[1:].lower()


def _check_non_negative(model, rule, semiring, value_noun, reason_suffix):
    for table, column in _combined_numeric_columns(model, rule):
        col = quote_identifier(column)
        row = model.con.execute(
            f"SELECT MIN({col}) FROM {quote_identifier(table)} WHERE {col} IS NOT NULL").fetchone()
        if row is not None and row[0] is not None and row[0] < 0:
            raise ValueError(
                "Monotonicity violation: " + _capitalised(semiring.name) + " semiring requires non-negative "
                + value_noun + reason_suffix + ". Found negative value " + str(row[0]) + " in '" + str(table) + "."
                + str(column) + "'.")


def _check_unit_interval(model, rule, semiring):
    for table, column in _combined_numeric_columns(model, rule):
        col = quote_identifier(column)
        row = model.con.execute(
            f"SELECT MIN({col}), MAX({col}) FROM {quote_identifier(table)} WHERE {col} IS NOT NULL").fetchone()
        if row is not None and row[0] is not None and row[1] is not None and (row[0] < 0.0 or row[1] > 1.0):
            raise ValueError(
                "Monotonicity violation: " + _capitalised(semiring.name) + " semiring requires values in range "
                "[0, 1]. Found values [" + str(row[0]) + ", " + str(row[1]) + "] in '" + str(table) + "."
                + str(column) + "'.")


_PATH_COST = " (to guarantee adding an edge never decreases path cost)"
_ACCUMULATION = " (SUM-based accumulation must be monotonically non-decreasing to converge)"


def _tropical_check(model, rule, semiring):
    _check_non_negative(model, rule, semiring, "weights", _PATH_COST)


def _accumulation_check(model, rule, semiring):
    _check_non_negative(model, rule, semiring, "values", _ACCUMULATION)


def _unit_interval_check(model, rule, semiring):
    _check_unit_interval(model, rule, semiring)


BOOLEAN = Semiring("boolean", "OR", "AND", False, True, p_stable=0, absorptive=True, idempotent=True,
                   sql_zero="FALSE")
TROPICAL = Semiring("tropical", "MIN", "+", math.inf, 0, p_stable=1, idempotent=True, sql_zero="'Infinity'::DOUBLE",
                    monotonicity_check=_tropical_check)
VITERBI = Semiring("viterbi", "MAX", "*", 0.0, 1.0, p_stable=1, idempotent=True, sql_zero="0.0",
                   monotonicity_check=_unit_interval_check)
SPANNING = Semiring("spanning", "MAX", "LEAST", -math.inf, math.inf, p_stable=1, absorptive=True, idempotent=True,
                    sql_zero="'-Infinity'::DOUBLE")
COUNTING = Semiring("counting", "SUM", "*", 0, 1, p_stable=None, sql_zero="0", monotonicity_check=_accumulation_check)
REAL = Semiring("real", "SUM", "*", 0.0, 1.0, p_stable=1, sql_zero="0.0", epsilon=1e-06,
                monotonicity_check=_accumulation_check)
FUZZY = Semiring("fuzzy", "MAX", "MIN", 0.0, 1.0, p_stable=1, absorptive=True, idempotent=True, sql_zero="0.0",
                 sql_mult="LEAST({a}, {b})", monotonicity_check=_unit_interval_check)

IMPLICIT_SEMIRINGS = {
    ("MIN", "+"): TROPICAL,
    ("MAX", "*"): VITERBI,
    ("MAX", "LEAST"): SPANNING,
    ("SUM", "*"): REAL,
    ("MAX", "MIN"): FUZZY,
    ("SUM", "+"): COUNTING,
}
