"""Optimisation problems over a model: decision variables, constraints, one objective, and the solve."""
from __future__ import annotations

import re
from typing import Any

from ...concept_helpers import ConceptReference
from ...query import Query
from ...types import Float
from .prescriptive_constraint import ProblemConstraint, ProblemObjective
from .prescriptive_dsl import all_different, implies, special_ordered_set_type_1, special_ordered_set_type_2
from .prescriptive_result import ProblemSolveInfo
from .prescriptive_variable import ProblemVariable, ProblemVariableValuesExpression
from ...interrupts import reraise_interrupt

__all__ = [
    "Problem", "ProblemVariableValuesExpression", "ProblemVariable", "ProblemConstraint", "ProblemObjective",
    "ProblemSolveInfo", "implies", "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2",
]

_VAR_TABLE = re.compile(r"^Variable_(\d+)_", re.IGNORECASE)
# A solve leaves TEMP tables "variable_<n>" and "lumo_sol_variable_<n>"; another model on the same connection must
# not draw those numbers again.
_VAR_TEMP_TABLE = re.compile(r"^(?:lumo_sol_)?variable_(\d+)$", re.IGNORECASE)
_INT_TYPE_NAMES = ("integer", "int", "int64", "int128", "bigint")
_NON_NUMBER_TYPE_NAMES = ("string", "varchar", "date", "datetime", "timestamp")
_VAR_TYPES = ("cont", "int", "bin")


class Problem:
    """An optimisation problem over a model."""

    def __init__(self, model, value_type=Float):
        self.model = model
        self.value_type = value_type
        self.variables = []
        self.constraints = []
        self.objectives = []
        self._solve_info = None
        self._var_counter = 0
        self._weighted_binary_var_props = {}

    # --- naming ----------------------------------------------------------------------------------------------

    def _next_var_name(self):
        seq = getattr(self.model, "_prescriptive_var_seq", None)
        if seq is None:
            seq = self._highest_var_seq_on_disk()
        seq += 1
        self.model._prescriptive_var_seq = seq
        self._var_counter = seq
        return "Variable_" + str(seq)

    def _highest_var_seq_on_disk(self):
        highest = 0
        try:
            rows = self.model.con.execute(
                "SELECT table_name, table_catalog FROM information_schema.tables").fetchall()
        except Exception:
            reraise_interrupt()
            return 0
        for row in rows:
            name = str(row[0])
            match = _VAR_TABLE.match(name)
            if match is None and str(row[1]) == "temp":
                match = _VAR_TEMP_TABLE.match(name)
            if match:
                highest = max(highest, int(match.group(1)))
        return highest

    @staticmethod
    def _value_type_name(prop_ref):
        prop = getattr(prop_ref, "prop_obj", None)
        type_ = getattr(prop, "target_type", None) if prop is not None else None
        name = getattr(type_, "name", None) if type_ is not None else None
        if not name:
            name = getattr(type_, "__name__", None) if type_ is not None else None
        if not name:
            name = "" if type_ is None else str(type_)
        return str(name).strip()

    @classmethod
    def _default_var_type(cls, prop_ref):
        return "int" if cls._value_type_name(prop_ref).lower() in _INT_TYPE_NAMES else "cont"

    @classmethod
    def _check_value_column(cls, prop_ref, var_type):
        """Refuse a variable whose solved value its property's column cannot hold as it is."""
        name = cls._value_type_name(prop_ref)
        label = str(getattr(prop_ref, "name", None) or getattr(getattr(prop_ref, "prop_obj", None), "name", "?"))
        if name.lower() in _NON_NUMBER_TYPE_NAMES:
            raise TypeError("solve_for(" + label + "): the property holds " + name + " values, but a decision "
                            "variable's solution is a number. Declare the property as Float or Integer (or a "
                            "Number.size) to solve for it.")
        if var_type == "cont" and name.lower() in _INT_TYPE_NAMES:
            raise TypeError("solve_for(" + label + ", type='cont'): the property holds Integer values, so a "
                            "continuous solution such as 2.5 would be written back cut to 2. Use type='int' (the "
                            "default for an Integer property), or declare the property as Float.")

    # --- declarations ----------------------------------------------------------------------------------------

    def solve_for(self, prop_ref: Any, type: str | None = None, lower: Any = None, upper: Any = None, where: Any = None,
                  name: str | None = None, populate: bool = True) -> Any:
        """Declare a decision variable per row of the concept that owns ``prop_ref``."""
        if type is None:
            type = self._default_var_type(prop_ref)
        if type not in _VAR_TYPES:
            raise ValueError("Unsupported variable type: " + str(type))
        from ...expression import PropertyReferenceCall, RelationshipCall

        if isinstance(prop_ref, PropertyReferenceCall) and isinstance(prop_ref.target, tuple) \
                and len(prop_ref.target) == 2:
            called = getattr(prop_ref.prop_ref, "prop_obj", None)
            if called is not None and getattr(called, "is_concept_to_concept", False) \
                    and getattr(called, "target_type", None) is not None:
                return self._solve_for_weighted_binary(prop_ref.prop_ref, prop_ref.target, type, lower, upper, where,
                                                       name, populate)
        var_name = self._next_var_name()
        if isinstance(prop_ref, RelationshipCall):
            raise TypeError(_relationship_call_message(prop_ref))
        if isinstance(prop_ref, PropertyReferenceCall):
            prop_ref = prop_ref.prop_ref
        if not _has_attr(prop_ref, "concept_ref"):
            if not getattr(prop_ref, "concepts_and_roles", None) and _has_attr(prop_ref, "fstring"):
                raise TypeError(_conceptless_property_message(prop_ref))
            raise TypeError("solve_for expects a concept property reference (e.g., Concept.property), got "
                            + type_name(prop_ref))
        self._check_value_column(prop_ref, type)
        base = prop_ref.concept_ref
        if isinstance(base, ConceptReference):
            base = base.concept
        var = ProblemVariable(problem=self, name=var_name, base_concept=base, prop_ref=prop_ref, var_type=type,
                              lower=lower, upper=upper, where=where, name_keys=name, populate=populate)
        self.variables.append(var)
        return var

    def _solve_for_weighted_binary(self, source_prop_ref, target_pair, type, lower, upper, where, name, populate):
        """Binary (or other) variables over the (source, target) pairs of a weighted two-concept property."""
        from ...loader_helpers import quote_identifier
        from ...relationship import JoinTable

        prop = source_prop_ref.prop_obj
        mapping = getattr(prop, "mapped_to", None)
        if not isinstance(mapping, JoinTable):
            raise TypeError("solve_for received `" + str(prop.name) + "(...)`, a weighted-binary property with no "
                            "JoinTable mapping synced yet -- attach it to a concept (e.g. `Concept." + str(prop.name)
                            + " = ...`) before calling solve_for on it.")
        if type is None:
            type = self._default_var_type(source_prop_ref)
        if type not in _VAR_TYPES:
            raise ValueError("Unsupported variable type: " + str(type))
        self._check_value_column(source_prop_ref, type)
        if id(prop) in self._weighted_binary_var_props:
            raise ValueError("Variables already defined for " + repr(prop.name) + ". Each weighted-binary property "
                             "can only be used once in solve_for().")
        source_ref = source_prop_ref.concept_ref
        target_ref, _value = target_pair
        source_concept = source_ref.concept if isinstance(source_ref, ConceptReference) else source_ref
        target_concept = target_ref.concept if isinstance(target_ref, ConceptReference) else target_ref
        model = self.model
        var_name = self._next_var_name()
        bridge, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
        value_column = prop.column_name or prop.name
        identity = {src_key: source_concept, tgt_key: target_concept}
        domain = model.Concept(var_name + "_domain", table_name=bridge, identify_by=dict(identity))
        type_name = getattr(prop.target_type, "name", str(prop.target_type))
        value_prop = model.Property("{Concept:" + domain._concept_name + "} has {Primitive:" + str(type_name)
                                    + ":value}", column_name=value_column)
        domain.value = value_prop
        extra = []

        def _normalize_domain_ref(ref):
            lookups = vars(ref).get("lookup_fields") if isinstance(ref, ConceptReference) else None
            if not lookups:
                return ref
            fresh = ref.concept.ref()
            for field, value in lookups.items():
                extra.append(getattr(fresh, field) == value)
            return fresh

        source_ref = _normalize_domain_ref(source_ref)
        target_ref = _normalize_domain_ref(target_ref)
        filters = list(where or []) + extra
        pairs = model.Concept(var_name + "_pairs", table_name=var_name + "_domain_pairs",
                              identify_by=dict(identity))
        new_pair = pairs.new(**{src_key: source_ref, tgt_key: target_ref})
        # The rule's body binds both ends itself: a head names its variables, it does not range over them, and a
        # body-less definition would bind a concept where the head holds a reference to it.
        model.where(source_ref, target_ref, *filters).define(new_pair)
        try:
            model.flush_and_evaluate()
        except Exception as exc:
            reraise_interrupt()
            raise ValueError(
                "solve_for(" + repr(prop.name) + ") could not build its domain: settling the model's pending rules "
                "failed, and the failing rule may have nothing to do with this call.\n"
                "  " + type_name_of(exc) + ": " + str(exc) + "\n"
                "The domain table was NOT built, so solving now would optimize over an empty domain and report "
                "OPTIMAL. Fix the rule above and call solve_for again.") from exc
        b, q = quote_identifier(bridge), quote_identifier(pairs.table_name)
        s, t = quote_identifier(src_key), quote_identifier(tgt_key)
        outside = model.con.execute(
            "SELECT count(*) FROM " + b + " b WHERE NOT EXISTS (SELECT 1 FROM " + q + " p WHERE p." + s
            + " IS NOT DISTINCT FROM b." + s + " AND p." + t + " IS NOT DISTINCT FROM b." + t + ")").fetchone()[0]
        if outside:
            raise ValueError(
                "solve_for(" + repr(prop.name) + ") would take " + str(outside) + " row(s) already in " + repr(bridge)
                + " as decision variables and overwrite them: they lie outside the (source, target) pairs this call "
                "asks for, and the variable's domain is the whole bridge table.\n"
                "Either widen `where=` so those pairs are part of the problem, or remove them from " + repr(bridge)
                + " first. Nothing has been written.")
        try:
            model.con.execute("INSERT INTO " + b + " (" + s + ", " + t + ") SELECT DISTINCT p." + s + ", p." + t
                              + " FROM " + q + " AS p WHERE p." + s + " IS NOT NULL AND p." + t
                              + " IS NOT NULL ON CONFLICT DO NOTHING")
        except Exception as exc:
            reraise_interrupt()
            raise ValueError(
                "solve_for(" + repr(prop.name) + ") could not add its domain rows to bridge table " + repr(bridge)
                + ".\n  " + type_name_of(exc) + ": " + str(exc) + "\n"
                "solve_for needs that table to carry a UNIQUE or PRIMARY KEY over (" + str(src_key) + ", "
                + str(tgt_key) + ") -- it upserts on that key -- and to have no other NOT NULL column without a "
                "default, since it writes only those two columns and the value column. A table lumo created from "
                "JoinTable(" + repr(bridge) + ", " + repr(src_key) + ", " + repr(tgt_key) + ") already has that "
                "shape. Nothing has been written.") from exc
        var = ProblemVariable(problem=self, name=var_name, base_concept=domain, prop_ref=domain.value,
                              var_type=type, lower=lower, upper=upper, where=None, name_keys=name,
                              populate=populate)
        self.variables.append(var)
        self._weighted_binary_var_props[id(prop)] = True
        return var

    def satisfy(self, constraint_expr: Any, name: str | None = None, keyed_by: Any = None) -> Any:
        """Add a constraint; a requirement handed over stops being checked on the data and binds the solver."""
        from ...expression import NegatedExpression
        from ...model import Model
        from ...model_helpers import RequirementWrapper

        if isinstance(constraint_expr, (list, tuple)):
            return [self.satisfy(item, name=name, keyed_by=keyed_by) for item in constraint_expr]
        model = self.model
        default_filters = []
        expr = constraint_expr
        if isinstance(constraint_expr, RequirementWrapper):
            req_name, condition, violation = constraint_expr.req_tuple
            if req_name in model.constraints:
                del model.constraints[req_name]
            model._requirements = [entry for entry in model._requirements if entry[0] != req_name]
            if isinstance(violation, Query):
                default_filters = list(getattr(violation, "_prescriptive_filters", violation.filters))
            expr = _original_condition(condition, violation)
        elif isinstance(constraint_expr, Query):
            default_filters = list(constraint_expr.filters)
        if isinstance(constraint_expr, (Model, Query)):
            if not model._requirements:
                raise ValueError("satisfy() called with Model/Query but no requirement was registered.")
            req_name, condition, violation = model._requirements.pop()
            if req_name in model.constraints:
                del model.constraints[req_name]
            expr = _original_condition(condition, violation)
        default_filters = [f for f in default_filters if not isinstance(f, NegatedExpression)]
        constraint = ProblemConstraint(self, expr, name, keyed_by, default_filters=default_filters)
        self.constraints.append(constraint)
        return constraint

    def minimize(self, objective_expr: Any, name: str | None = None) -> Any:
        return self._add_objective(objective_expr, name, "minimize")

    def maximize(self, objective_expr: Any, name: str | None = None) -> Any:
        return self._add_objective(objective_expr, name, "maximize")

    def _add_objective(self, objective_expr, name, sense):
        if self.objectives:
            first = self.objectives[0]
            raise ValueError(
                "Problem already has an objective (" + str(first.sense) + ", name=" + repr(first.name) + "); only a "
                "single minimize()/maximize() call per Problem is supported -- combine multiple goals into one "
                "expression instead of calling this twice.")
        objective = ProblemObjective(self, objective_expr, name, sense)
        self.objectives.append(objective)
        return objective

    # --- solving and the report ------------------------------------------------------------------------------

    def solve(self, solver_name: str = "highs", **kwargs: Any) -> None:
        """Validate, serialise and solve the problem, then write the solution back."""
        if solver_name == "minizinc":
            solver_name = "highs"
        if solver_name != "highs":
            raise ValueError("Solver '" + str(solver_name) + "' is not supported. LUMO only supports the 'highs' "
                             "solver.")
        from .prescriptive_compiler import compile_prescriptive_problem

        self.model._writing_solution = True
        try:
            compile_prescriptive_problem(self, **kwargs)
        finally:
            self.model._writing_solution = False
        return None

    def solve_info(self):
        if self._solve_info is None:
            raise ValueError("No solve results available. Call solve() first.")
        return self._solve_info

    def num_variables(self) -> int:
        return len(self.variables)

    def num_constraints(self) -> int:
        return len(self.constraints)

    def num_min_objectives(self) -> int:
        return sum(1 for o in self.objectives if o.sense == "minimize")

    def num_max_objectives(self) -> int:
        return sum(1 for o in self.objectives if o.sense == "maximize")

    def display(self):
        print("Problem: " + str(self.num_variables()) + " variables, " + str(self.num_constraints()) + " constraints")

    def verify(self, *constraints):
        """Verifies that the specified constraint requirements hold."""
        import json

        for handle in constraints:
            name, condition, _violation = handle.req_tuple
            sql = self.model.constraints.get(name)
            if not sql:
                sql = self.model._build_violation_sql(condition)[0]
            rows = json.loads(self.model.exec_sql(sql, raise_on_error=True))
            if rows:
                print("VIOLATED REQUIREMENT:", name, "condition:", condition, "SQL:", sql, "result:", rows)
                raise ValueError("Requirement '" + str(name) + "' violated")
        return None

    def termination_status(self) -> str:
        if self._solve_info is None:
            return "UNDEFINED"
        return self._solve_info.termination_status


def type_name(obj):
    return type(obj).__name__


type_name_of = type_name


def _has_attr(obj, name):
    try:
        getattr(obj, name)
    except AttributeError:
        return False
    except Exception:
        reraise_interrupt()
        return False
    return True


def _original_condition(condition, violation):
    from ...expression import NegatedExpression

    if _has_attr(condition, "_original_condition"):
        return condition._original_condition
    if _has_attr(violation, "_original_condition"):
        return violation._original_condition
    if isinstance(condition, Query) and condition.filters and isinstance(condition.filters[-1], NegatedExpression):
        return condition.filters[-1].expr
    return condition


def _relationship_call_message(call):
    label = getattr(getattr(call, "rel", None), "name", None) or "the property"
    return ("solve_for received a CALLED property -- `" + str(label) + "(...)`. Calling a property that spans two "
            "concepts (plus an extra index role beyond its value) builds a relationship call this cannot resolve to a "
            "single row set. Pass the property UNCALLED and express the indexing with where=:\n"
            "    problem.solve_for(Concept." + str(label) + ", lower=..., where=[...])\n"
            "Variables indexed by an extra role beyond a property's 2 concepts + value are not supported yet.")


def _conceptless_property_message(prop):
    from ...property import parse_fstring_placeholders

    fstring = prop.fstring
    primitives = [p for p in parse_fstring_placeholders(fstring) if p["type"] == "Primitive"]
    value = primitives[-1] if primitives else None
    index = primitives[:-1]
    if value is not None and value["role"]:
        shown = value["role"]
    else:
        shown = getattr(prop, "name", None) or "that property"
    displayed = fstring.replace("{Primitive:", "{")
    lines = ["solve_for received `" + str(shown) + "`, declared as f\"" + displayed + "\" -- a property with no "
             "Concept in it. A variable is created per row of the property's owning concept, and this one has no "
             "owner, so there are no rows to create variables over."]
    if index and value is not None:
        pairs = ", ".join('"' + str(p["role"]) + '": ' + str(p["name"]) for p in index)
        lines.append("Declare what it is indexed by as a concept, and hang the value off it:")
        lines.append('    Day = model.Concept("Day", identify_by={' + pairs + "})")
        lines.append("    Day." + str(shown) + ' = model.Property(f"{Day} has {' + str(value["name"]) + ":" + str(shown)
                     + '}")')
        lines.append("    problem.solve_for(Day." + str(shown) + ", type=...)")
    lines.append("Variables over a concept-less property are not supported.")
    return "\n".join(lines)
