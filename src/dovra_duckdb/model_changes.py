"""What changed on a model since its rules last settled and since lumo's catalog last matched it.

Every module that changes rules, data the rules read, or the schema says so through one of the named methods here, so
that "what makes rules dirty" has one answer: the callers of ``rules_dirty`` and ``data_dirty``.
"""
from __future__ import annotations

from contextlib import contextmanager


class ModelChanges:
    """Three flags of one model, each changed only through the methods below.

    ``rules``: derived relations must be evaluated again before a read of them (rules or their inputs changed).
    ``data``: data the rules read may have changed since their last full evaluation; while it is clear and only rules
    were added, an evaluation runs just the rules the new ones can affect.
    ``schema``: concepts, members, views, constraints or rules changed since the catalog was last synced to lumo.
    """

    __slots__ = ("rules", "data", "schema", "rule_only", "rules_reason", "schema_reason", "rule_moves", "schema_moves")

    def __init__(self) -> None:
        self.rule_moves: int = 0  # how many times ``rules`` or ``data`` was set: equal counts, nothing set in between
        self.schema_moves: int = 0  # how many times ``schema`` was made dirty: equal counts, no declaration between
        self.rules: bool = False  # no rules yet, so nothing to evaluate
        self.data: bool = True  # never evaluated: the first evaluation runs every rule
        self.schema: bool = True  # nothing synced to lumo yet
        self.rule_only: bool = False  # inside rule_only_change(): rules are added, data stands
        self.rules_reason: str | None = None  # the last thing that made the rules dirty, for a reader debugging
        self.schema_reason: str | None = None  # the last thing that made the schema dirty

    def __setattr__(self, name: str, value) -> None:
        if name in ("rules", "data"):
            object.__setattr__(self, "rule_moves", self.rule_moves + 1)
        object.__setattr__(self, name, value)

    def __repr__(self) -> str:
        return (f"ModelChanges(rules={self.rules} ({self.rules_reason}), data={self.data}, "
                f"schema={self.schema} ({self.schema_reason}))")

    # -- rules --------------------------------------------------------------------------------------------------

    def rules_dirty(self, reason: str) -> None:
        """Rules were added or replaced, or what they read changed; unless it is a rule-only change, the data too."""
        self.rules = True
        self.rules_reason = reason
        if not self.rule_only:
            self.data = True

    def data_dirty(self, reason: str) -> None:
        """Data the rules read changed (or their write-back may be gone): they evaluate again, in full."""
        # Every write through the connection lands here: the flags are set in one step, the move counted once.
        setattr_ = object.__setattr__
        setattr_(self, "rule_moves", self.rule_moves + 1)
        setattr_(self, "data", True)
        setattr_(self, "rules", True)
        setattr_(self, "rules_reason", reason)

    def own_write(self) -> None:
        """The rule engine's (or a solver's) own write-back: the next full evaluation reads it, no read waits."""
        self.data = True

    def rules_clean(self) -> None:
        """The rules stand as they are (a failing rule was set aside); the data flag is left as it was."""
        self.rules = False

    def rules_settled(self) -> None:
        """A full evaluation finished: derived relations match the rules and their inputs."""
        self.rules = False
        self.data = False

    @contextmanager
    def rule_only_change(self):
        """Declare that the enclosed change adds rules but touches no data."""
        previous = self.rule_only
        self.rule_only = True
        try:
            yield self
        finally:
            self.rule_only = previous

    # -- schema -------------------------------------------------------------------------------------------------

    def schema_dirty(self, reason: str) -> None:
        """A declaration changed: the catalog is synced to lumo again before the next compile."""
        self.schema = True
        self.schema_reason = reason
        self.schema_moves += 1

    def schema_synced(self) -> None:
        """lumo's catalog now matches the model's declarations."""
        self.schema = False

    def schema_back_to(self, was_dirty: bool) -> None:
        """A query's helper concepts were registered with lumo directly: the flag goes back to what it was."""
        self.schema = was_dirty
