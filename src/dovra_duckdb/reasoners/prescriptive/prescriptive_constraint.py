"""Constraints and the objective of an optimisation problem."""
import re

from ...concept import Concept
from ...concept_helpers import mark_system_output
from ...interrupts import reraise_interrupt

_CONSTRAINT_TABLE = re.compile(r"^constraint_(\d+)$", re.IGNORECASE)


def _highest_constraint_seq_on_disk(model):
    highest = 0
    try:
        rows = model.con.execute("SELECT table_name FROM information_schema.tables").fetchall()
    except Exception:
        reraise_interrupt()
        return 0
    for row in rows:
        match = _CONSTRAINT_TABLE.match(str(row[0]))
        if match:
            highest = max(highest, int(match.group(1)))
    return highest


def _next_constraint_number(problem):
    # Constraint tables are model-wide objects, so their numbers come from one sequence per model (seeded once from
    # the database): a second problem must never take over a first problem's table.
    model = problem.model
    seq = getattr(model, "_prescriptive_constraint_seq", None)
    if seq is None:
        seq = _highest_constraint_seq_on_disk(model)
    seq += 1
    model._prescriptive_constraint_seq = seq
    problem._constraint_counter = getattr(problem, "_constraint_counter", 0) + 1
    return seq


class ProblemConstraint(Concept):
    """One constraint of an optimisation problem, a concept whose table holds conflict flags and shadow prices."""

    def __init__(self, problem, constraint_expr, name=None, keyed_by=None, default_filters=None):
        from ...property import Property
        from ...types import Float, Integer, resolve_sql_type

        object.__setattr__(self, "problem", problem)
        object.__setattr__(self, "constraint_expr", constraint_expr)
        object.__setattr__(self, "keyed_by", keyed_by if keyed_by else {})
        object.__setattr__(self, "default_filters", default_filters if default_filters else [])
        if not name:
            name = "Constraint_" + str(_next_constraint_number(problem))
        elif isinstance(name, list):
            name = name[0]
        model = problem.model
        super().__init__(model, name, identify_by=self.keyed_by, sync=False)
        mark_system_output(self)
        members = (("in_conflict", Integer), ("shadow_price", Float))
        object.__setattr__(self, "_columns_at_creation", [(m, resolve_sql_type(t)) for m, t in members])
        for member, type_ in members:
            prop = Property(model, "{Concept:" + str(self._concept_name) + "} has {Primitive:" + type_.name + ":"
                            + member + "}", column_name=member)
            prop.name = member
            prop.target_type = type_
            self.properties[member] = prop
        self._sync_schema()
        self._synced = True
        self.properties["in_conflict"]._sync_schema(self)
        self.properties["shadow_price"]._sync_schema(self)
        for key in self.keyed_by:
            member = self.properties.get(key)
            if member is not None:
                member._sync_schema(self)
        self._synced = False

    @property
    def shadow_price(self):
        return self.__dict__.get("shadow_price", 0.0)

    @shadow_price.setter
    def shadow_price(self, value):
        self.__dict__["shadow_price"] = value


class ProblemObjective:
    """The single objective of a problem: an expression, an optional name and the sense."""

    def __init__(self, problem, objective_expr, name=None, sense="minimize"):
        self.problem = problem
        self.objective_expr = objective_expr
        self.name = name
        self.sense = sense
