"""Regular path queries: the pattern algebra over relationships, the selector and restrictor vocabulary, and
`RpqQuery`, which checks and holds one query.

A pattern is an inert value. What the rest of the package reads from it is its regex text (labels in backticks,
" . " for sequence, "|" for alternation, quantifier suffixes) and the relationships it walks; the companion extension
walks the graph. This module imports no other module of the package when it loads.
"""


class Pattern:
    """Base of the pattern nodes; `>>` builds a sequence and `|` an alternation."""

    def __rshift__(self, other):
        return Seq(self, _as_pattern(other))

    def __rrshift__(self, other):
        return Seq(_as_pattern(other), self)

    def __or__(self, other):
        return Alt(self, _as_pattern(other))

    def __ror__(self, other):
        return Alt(_as_pattern(other), self)

    def to_regex_string(self):
        raise NotImplementedError

    def collect_relationship_specs(self):
        """The (label, source concept name, relationship name) triples of the pattern, first occurrence first."""
        specs = []
        seen = set()
        self._collect_relationship_specs(specs, seen)
        return specs

    def _collect_relationship_specs(self, specs, seen):
        raise NotImplementedError


def _as_pattern(value):
    if isinstance(value, Pattern):
        return value
    from .relationship import Relationship

    if isinstance(value, Relationship):
        return Label(value)
    if isinstance(getattr(value, "prop_obj", None), Relationship):
        return Label(value)
    raise TypeError("Cannot use " + type(value).__name__ + " as an RPQ pattern operand")


class Label(Pattern):
    """One hop over one relationship, under a label (the relationship's name by default)."""

    def __init__(self, relationship, label=None):
        self.relationship = relationship
        rel_obj = relationship.prop_obj if hasattr(relationship, "prop_obj") else relationship
        self._rel_obj = rel_obj
        if label is None:
            label = rel_obj.name if hasattr(rel_obj, "name") else str(rel_obj)
        if "`" in str(label):
            raise ValueError(
                "RPQ label " + repr(label)
                + " cannot contain a backtick (lumo_rpq_walk's regex grammar has no escape sequence for one)"
            )
        self.label = label

    def to_regex_string(self):
        return "`" + str(self.label) + "`"

    def _collect_relationship_specs(self, specs, seen):
        spec = (self.label, self._rel_obj.source_concept_name, self._rel_obj.name)
        if spec not in seen:
            seen.add(spec)
            specs.append(spec)

    def __repr__(self):
        return "rpq.label(" + repr(self.label) + ")"


class Seq(Pattern):
    """The children one after the other."""

    def __init__(self, *patterns):
        self.patterns = _spliced(Seq, patterns)

    def to_regex_string(self):
        return " . ".join("(" + p.to_regex_string() + ")" for p in self.patterns)

    def _collect_relationship_specs(self, specs, seen):
        for p in self.patterns:
            p._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return "rpq.seq(" + ", ".join(repr(p) for p in self.patterns) + ")"


class Alt(Pattern):
    """Any one of the children."""

    def __init__(self, *patterns):
        self.patterns = _spliced(Alt, patterns)

    def to_regex_string(self):
        return "|".join("(" + p.to_regex_string() + ")" for p in self.patterns)

    def _collect_relationship_specs(self, specs, seen):
        for p in self.patterns:
            p._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return "rpq.alt(" + ", ".join(repr(p) for p in self.patterns) + ")"


def _spliced(cls, patterns):
    members = []
    for p in patterns:
        child = _as_pattern(p)
        if isinstance(child, cls):
            members.extend(child.patterns)
        else:
            members.append(child)
    return members


class Repeat(Pattern):
    """The child repeated from `min_hops` to `max_hops` times (None: no upper bound)."""

    def __init__(self, pattern, min_hops=0, max_hops=None):
        self.pattern = _as_pattern(pattern)
        self.min_hops = min_hops
        self.max_hops = max_hops

    def _suffix(self):
        lo, hi = self.min_hops, self.max_hops
        if lo == 0 and hi is not None and hi == 1:
            return "?"
        if hi is None:
            if lo == 0:
                return "*"
            if lo == 1:
                return "+"
            return "{" + str(lo) + ",}"
        return "{" + str(lo) + "," + str(hi) + "}"

    def to_regex_string(self):
        return "(" + self.pattern.to_regex_string() + ")" + self._suffix()

    def _collect_relationship_specs(self, specs, seen):
        self.pattern._collect_relationship_specs(specs, seen)

    def __repr__(self):
        return "rpq.repeat(" + repr(self.pattern) + ", " + str(self.min_hops) + ", " + str(self.max_hops) + ")"


def label(relationship, name=None):
    """One hop, labelled `name` or the relationship's name."""
    return Label(relationship, name)


def seq(*patterns):
    """The patterns in order."""
    return Seq(*patterns)


def alt(*patterns):
    """Any one of the patterns."""
    return Alt(*patterns)


def star(pattern):
    """Zero or more repetitions."""
    return Repeat(pattern, 0, None)


def plus(pattern):
    """One or more repetitions."""
    return Repeat(pattern, 1, None)


def opt(pattern):
    """Zero or one repetition."""
    return Repeat(pattern, 0, 1)


def repeat(pattern, min_hops, max_hops=None):
    """From `min_hops` to `max_hops` repetitions; an omitted `max_hops` means no upper bound."""
    return Repeat(pattern, min_hops, max_hops)


class PathSteps:
    """The path-pattern builders of one relation, shared by a relationship and a reference to a relation member.

    `_path_relation()` names the member whose name and union typing the builders check.
    """

    def _path_relation(self):
        return self

    def _reject_union_typed_rpq(self, method_name):
        member = self._path_relation()
        if getattr(member, "_is_union_typed", False):
            raise NotImplementedError(
                f"'{member.name}'.{method_name}() -- RPQ traversal through a concept_union(...)-typed relationship is "
                "not supported yet")

    def repeat(self, min_hops, max_hops=None):
        """A bounded repetition of this step; omitting max_hops means exactly min_hops.

        Unlike the free function repeat(pattern, min_hops), whose omitted maximum is unbounded: pass
        max_hops explicitly (or use the free function) for "min_hops or more".
        """
        self._reject_union_typed_rpq("repeat")
        if max_hops is None:
            max_hops = min_hops
        if min_hops == 0 and max_hops == 0:
            raise ValueError(".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for '0 or "
                             "more' or .repeat(0, N) for a bounded range")
        # The path module builds on the concept and expression modules, which build on this one.
        from .path import RepeatPattern

        return RepeatPattern(self, min_hops, max_hops)

    def label(self, name=None):
        """This step as a labelled pattern atom (labelled with the relation's name by default)."""
        self._reject_union_typed_rpq("label")
        return Label(self, name)

    def star(self):
        """Zero or more repetitions of this step."""
        self._reject_union_typed_rpq("star")
        return star(self)

    def plus(self):
        """One or more repetitions of this step."""
        self._reject_union_typed_rpq("plus")
        return plus(self)

    def opt(self):
        """Zero or one repetition of this step."""
        self._reject_union_typed_rpq("opt")
        return opt(self)

    # The class's own label, never a declared property named "label" of a reference's target concept.
    def __rshift__(self, other):
        return PathSteps.label(self) >> other

    def __rrshift__(self, other):
        return other >> PathSteps.label(self)


class Restrictor:
    """Which paths the walk keeps (the path modes of ISO GQL)."""

    WALK = "WALK"
    TRAIL = "TRAIL"
    SIMPLE = "SIMPLE"
    ACYCLIC = "ACYCLIC"


class Selector:
    """Which paths the walk returns per (start, end) pair."""

    ANY = "ANY"
    ANY_SHORTEST = "ANY_SHORTEST"
    ALL_SHORTEST = "ALL_SHORTEST"
    REACHABLE = "REACHABLE"

    @staticmethod
    def SHORTEST(k):
        return ("SHORTEST_K", k)

    @staticmethod
    def SHORTEST_GROUPS(k):
        return ("SHORTEST_K_GROUPS", k)


_VALID_RESTRICTORS = {Restrictor.WALK, Restrictor.TRAIL, Restrictor.SIMPLE, Restrictor.ACYCLIC}
_VALID_SELECTOR_NAMES = {
    "ANY", "ANY_SHORTEST", "ALL_SHORTEST", "REACHABLE", "SHORTEST_K", "SHORTEST_K_GROUPS", "ANY_K",
}
_SCALAR_START_TYPES = (str, int, float, bool)


def _normalize_selector(selector):
    if isinstance(selector, tuple):
        if len(selector) != 2:
            raise ValueError("rpq selector tuple must have exactly 2 elements (name, k), got " + repr(selector))
        name, k = selector
    else:
        name, k = selector, 0
    if name not in _VALID_SELECTOR_NAMES:
        raise ValueError("selector must be one of " + repr(sorted(_VALID_SELECTOR_NAMES)) + ", got " + repr(name))
    return name, k


class RpqQuery:
    """One regular path query: its start, pattern, optional end, selector and restrictor."""

    def __init__(self, model, start, pattern, end=None, selector=Selector.ANY_SHORTEST, restrictor=Restrictor.WALK,
                 start_where=None):
        from .concept import Concept, ConceptReference

        if restrictor not in _VALID_RESTRICTORS:
            raise ValueError(
                "restrictor must be one of " + repr(sorted(_VALID_RESTRICTORS)) + ", got " + repr(restrictor))
        if start_where is not None and not isinstance(start, Concept):
            raise ValueError("start_where is only valid when start is a Concept")
        self.start_where = None
        self.start_pk_prop = None
        if isinstance(start, Concept):
            self.start_values = []
            self.start_concept_name = start._concept_name
            self.start_concept_obj = start
            if start_where is not None:
                from .compiler.utils import extract_variables

                found = set()
                extract_variables(start_where, found)
                if any(v is not start for v in found):
                    raise ValueError(
                        "start_where must only reference start's own properties, not another concept or a "
                        "relationship traversal")
                names = list(start.get_identity_scheme().keys()) or ["id"]
                if len(names) != 1:
                    raise ValueError(
                        "rpq start_where requires concept " + repr(start._concept_name)
                        + " to have exactly one identity property, got " + repr(names))
                self.start_where = start_where
                self.start_pk_prop = names[0]
        else:
            values = start if isinstance(start, (list, tuple)) else [start]
            for value in values:
                if isinstance(value, (Concept, ConceptReference)):
                    raise TypeError(
                        "a Concept must be the sole value of rpq's start argument (start from every row of that "
                        "concept's own table), not one element of a list/tuple mixed with other values")
                if not isinstance(value, _SCALAR_START_TYPES):
                    raise TypeError(
                        "rpq start value " + repr(value)
                        + " must be a literal scalar (str/int/float/bool) or a bare Concept, got "
                        + type(value).__name__)
            self.start_values = list(values)
            self.start_concept_name = None
            self.start_concept_obj = None
        self.model = model
        self.pattern = _as_pattern(pattern)
        self.end = end
        self.selector_name, self.k = _normalize_selector(selector)
        self.restrictor = restrictor

    def paths(self):
        """The queryable result of this query (a new one on every call)."""
        from .path import RpqPathResult

        return RpqPathResult(self)

    all_paths = paths
