"""The prescriptive reasoner: optimisation problems over a model, solved by the lumo extension."""
from .prescriptive import (
    Problem,
    ProblemConstraint,
    ProblemObjective,
    ProblemSolveInfo,
    ProblemVariable,
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)

__all__ = [
    "Problem", "ProblemVariable", "ProblemConstraint", "ProblemObjective", "ProblemSolveInfo", "implies",
    "all_different", "special_ordered_set_type_1", "special_ordered_set_type_2",
]
