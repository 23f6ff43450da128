"""The report of one solve, and the solved values of its variables."""
from collections.abc import Mapping


class ProblemSolveInfo:
    """Termination status, objective, gap, timing, conflict outcome and write-back errors of one solve."""

    def __init__(self, termination_status="OPTIMAL", objective_value=None, printed_model=None, error=None,
                 solve_time_sec=0.0, conflict=False, conflict_status="NO_CONFLICT_EXISTS", num_points=None,
                 sensitivity=False, write_back_errors=None, relative_gap=None):
        self.termination_status = termination_status
        self.objective_value = objective_value
        self.printed_model = printed_model
        self.error = error
        self.solve_time_sec = solve_time_sec
        self.conflict = conflict
        self.conflict_status = conflict_status
        if num_points is not None:
            self.num_points = num_points
        else:
            self.num_points = 1 if termination_status in ("OPTIMAL", "SOLUTION_LIMIT") else 0
        self.sensitivity = sensitivity
        self.relative_gap = relative_gap
        self.proven_optimal = termination_status in ("OPTIMAL", "SOLUTION_LIMIT")
        self.write_back_errors = list(write_back_errors) if write_back_errors else []

    @property
    def is_proven_optimal(self):
        """True only when the solver proved the objective optimal."""
        return self.termination_status == "OPTIMAL"

    def display(self):
        print("Termination Status: " + str(self.termination_status))
        if self.objective_value is not None:
            print("Objective Value: " + str(self.objective_value))
        if self.relative_gap is not None and self.termination_status != "OPTIMAL":
            print(f"Optimality Gap: {self.relative_gap * 100:.4f}% (objective is NOT proven optimal)")
        if self.objective_value is not None and not self.proven_optimal:
            print("NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped ("
                  + str(self.termination_status) + "); any values written back to concept tables are that "
                  "incumbent, not a proven optimum.")
        if self.conflict:
            print("Conflict status: " + str(self.conflict_status))
        if self.solve_time_sec:
            print(f"Solve Time: {self.solve_time_sec:.4f} sec")
        if self.error:
            print("Error: " + str(self.error))
        if self.write_back_errors:
            print("Write-back errors (" + str(len(self.write_back_errors)) + "):")
            for target, exc in self.write_back_errors:
                print("  " + str(target) + ": " + str(exc))


class SolvedValues(Mapping):
    """Solution 0 of one variable, instance key to value: kept as the Arrow columns the solve read, and turned into
    a dict of Python objects only when a caller first reads it."""

    def __init__(self, table):
        self._table = table  # a pyarrow.Table of key (text) and value (number)
        self._values = None

    def _dict(self):
        if self._values is None:
            keys = self._table.column("key").to_pylist()
            values = [float(v) for v in self._table.column("value").to_pylist()]
            self._values = dict(zip(keys, values))
            self._table = None
        return self._values

    def __getitem__(self, key):
        return self._dict()[key]

    def __iter__(self):
        return iter(self._dict())

    def __len__(self):
        # The solver reports each instance once per solution: the rows are the keys.
        return len(self._values) if self._values is not None else self._table.num_rows

    def __repr__(self):
        return repr(self._dict())
