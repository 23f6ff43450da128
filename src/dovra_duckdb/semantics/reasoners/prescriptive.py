from dovra_duckdb.reasoners.prescriptive import (  # noqa: F401
    Problem, ProblemVariable, ProblemConstraint, ProblemObjective, ProblemSolveInfo, implies, all_different,
    special_ordered_set_type_1, special_ordered_set_type_2,
)
