"""Decision variables of an optimisation problem, and the query node that reads their solved values."""
from ...concept import Concept
from ...concept_helpers import mark_system_output
from ...expression import Expression, PropertyReference
from ...interrupts import reraise_interrupt


class ProblemVariableValuesExpression(Expression):
    """The values of a decision variable in one solution; ``right`` stands for the solved value."""

    def __init__(self, var, sol_index, value_ref):
        Expression.__init__(self, var, "lumo_values", value_ref)
        self.sol_index = sol_index


def _register(model, sql, params):
    model.con.execute(sql, params).fetchall()


class ProblemVariable(Concept):
    """A decision variable: one instance per row of its base concept, with its reduced cost and basis status, and a
    solution concept (in the extension's catalog) that holds the solved values of every solution."""

    def __init__(self, problem, name, base_concept, prop_ref, var_type="cont", lower=None, upper=None, where=None,
                 name_keys=None, populate=True):
        from ...property import ForeignKey, Property
        from ...types import Float, String

        for field, value in (("problem", problem), ("base_concept", base_concept), ("prop_ref", prop_ref),
                             ("var_type", var_type), ("lower", lower), ("upper", upper), ("where", where),
                             ("name_keys", name_keys), ("populate", populate), ("solved_values", {}),
                             ("temp_table_name", "lumo_sol_" + name.lower())):
            object.__setattr__(self, field, value)
        model = problem.model
        super().__init__(model, name, sync=False)
        mark_system_output(self)
        var_name = self._concept_name
        base_name = base_concept._concept_name
        member_name = base_name.lower()
        link = Property(model, "{Concept:" + var_name + "} has {Concept:" + base_name + "}", column_name="id",
                        mapped_to=ForeignKey("id"))
        link.name = member_name
        link.is_concept_to_concept = True
        self.properties[member_name] = link
        # Kept in the instance's own fields: a base concept called Name gives a link named name, which the class's
        # name property (no setter) serves from `properties`.
        vars(self)[member_name] = PropertyReference(self, member_name, link)
        try:
            _register(model, "SELECT lumo_register_concept(?, ?, ?, ?);", (var_name, self.table_name, "id", ""))
            _register(model, "SELECT lumo_register_relationship(?, ?, ?, ?);",
                      (var_name, member_name, base_name, "FK:id"))
        except Exception:
            reraise_interrupt()
            pass
        sol_concept = "lumo_sol_" + var_name.lower()

        def _register_sol_concept():
            base = base_concept._concept_name
            _register(model, "SELECT lumo_register_concept(?, ?, ?, ?);", (sol_concept, sol_concept, "key_id", ""))
            _register(model, "SELECT lumo_register_relationship(?, ?, ?, ?);",
                      (sol_concept, base.lower(), base, "FK:key_id"))

        if getattr(model, "_extra_catalog_syncs", None) is None:
            model._extra_catalog_syncs = []
        model._extra_catalog_syncs.append(_register_sol_concept)
        try:
            _register_sol_concept()
        except Exception:
            reraise_interrupt()
            pass
        for member, type_ in (("reduced_cost", Float), ("basis_status", String)):
            prop = Property(model, "{Concept:" + var_name + "} has {Primitive:" + type_.name + ":" + member + "}",
                            column_name=member)
            prop.name = member
            prop.target_type = type_
            self.properties[member] = prop
        try:
            _register(model, "SELECT lumo_register_property(?, ?, ?);", (var_name, "reduced_cost", "reduced_cost"))
            _register(model, "SELECT lumo_register_property(?, ?, ?);", (var_name, "basis_status", "basis_status"))
        except Exception:
            reraise_interrupt()
            pass

    def values(self, sol_index, value_ref):
        """The query node that reads this variable's solved values in solution ``sol_index`` into ``value_ref``."""
        return ProblemVariableValuesExpression(self, sol_index, value_ref)
