"""Global path pattern helper using the active model context."""
# Path traversals and the results of regular path queries. Both are concept references over stub concepts:
# concepts that live only in the model's registry (no table, no DDL) and whose properties name the columns of the
# walk's rows. The companion extension computes the rows when it compiles a query that uses them. Traversal
# variables are named "<prefix>_q<n>" from a small index space per prefix that the per-query canonicalisation
# resets, so rebuilding a query reuses its stubs.
#
# Importing this module binds it as the package attribute `path`, where the package's free function path(*args)
# stood; the module is therefore callable as that function, and its docstring is the function's.
import sys
import types

from .concept import CallableDict, CallableString, Concept, ConceptReference
from .expression import BaseExpression, PropertyReference
from .property import Property
from .rpq import Label, Repeat

_PATH_STUB_PROPS = (
    ("path_id", "path_id"),
    ("step", "step"),
    ("length", "length"),
    ("fidx", "fidx"),
    ("field_1", "field_1"),
)

_RPQ_STUB_PROPS = (
    ("path_id", "path_id"),
    ("length", "length"),
    ("src", "src"),
    ("dst", "dst"),
    ("nodes", "nodes"),
    ("labels", "labels"),
    ("group", "group_num"),
    ("rank", "rank_num"),
)


def _traversal_stub(model, var_name, prop_specs):
    """The stub concept "<var_name>_tbl" with the layout `prop_specs`: made if the name is free, reused if it holds
    a stub of that layout, None if anything else holds it."""
    name = var_name + "_tbl"
    existing = model._concepts.get(name)
    if existing is not None:
        marker = existing.__dict__.get("_traversal_stub_props")
        if marker is not None and tuple(marker) == tuple(prop_specs):
            return existing
        return None
    stub = Concept(model, name, sync=False)
    stub.identify_by = CallableDict(stub, {"path_id": str})
    for prop_name, column in prop_specs:
        prop = Property(model, "{Concept:" + name + "} has " + prop_name, column_name=column, short_name=prop_name)
        stub.properties[prop_name] = prop
    stub._traversal_stub_props = prop_specs
    return stub


def _claim_traversal_var(model, prefix, prop_specs):
    """A provisional variable name for a new traversal, and its stub."""
    gen = model.__dict__.get("_traversal_var_gen")
    if gen is None:
        gen = {}
        model._traversal_var_gen = gen
    index = gen.get(prefix, 0)
    while True:
        candidate = prefix + "_q" + str(index)
        stub = _traversal_stub(model, candidate, prop_specs)
        index += 1
        if stub is not None:
            gen[prefix] = index
            return candidate, stub


class RepeatPattern(Repeat):
    """The bounded repetition of one relation, as `.repeat(min_hops, max_hops)` builds it."""

    def __init__(self, relation, min_hops, max_hops):
        super().__init__(Label(relation), min_hops, max_hops)
        self.relation = relation

    def __repr__(self):
        return format(self.relation, "") + ".repeat(" + str(self.min_hops) + ", " + str(self.max_hops) + ")"


class PathPattern:
    """What `model.path(...)` returns: the walk's arguments before enumeration."""

    def __init__(self, model, args):
        self.model = model
        self.args = args
        self._where_filters = []

    def where(self, *filters):
        # The walk is built from the pattern's arguments alone; filters recorded here would silently not apply.
        if filters:
            raise NotImplementedError(
                "PathPattern.where(...) filters are not applied to the walk -- filter the traversal's endpoints "
                "or columns in the query's own where(...) instead")
        return self

    def all_paths(self):
        """A new traversal variable over this pattern."""
        return PathTraversal(self)


_REF_MESSAGE = "\n".join([
    "PathTraversal.ref() does not exist because a walk is not bound that way here. all_paths() already RETURNS the "
    "traversal variable, and the endpoints are bound by passing references into model.path() rather than by "
    "p.nodes(0, x):",
    "    u, b = Item.lookup(), Item.lookup()",
    "    p = model.path(u, Item.connected_to.repeat(1, MAX_HOPS), b).all_paths()",
    "    model.select(u.id, b.id, p.path_id, p.length)",
    "For two INDEPENDENT traversals over the same pattern, call all_paths() twice -- each call gets its own variable "
    "name, so they never alias. Note that a projection over a path yields one row per NODE, so counting walks means "
    "counting DISTINCT p.path_id.",
])


class _RefRefused:
    """`PathTraversal.ref` as a descriptor: refused on the class and on every instance."""

    def __get__(self, obj, owner=None):
        def ref(*args, **kwargs):
            raise AttributeError(_REF_MESSAGE)

        return ref


class PathTraversal(ConceptReference):
    """The queryable traversal variable of a path pattern: one row per node of each path."""

    _var_prefix = "path_var"
    _stub_props = _PATH_STUB_PROPS
    ref = _RefRefused()

    def __init__(self, pattern):
        self.pattern = pattern
        self.model = pattern.model
        name, stub = _claim_traversal_var(self.model, self._var_prefix, self._stub_props)
        self._var_name = name
        ConceptReference.__init__(self, stub, name + "_tbl")
        self.nodes = PathTraversalNodes(self)
        self.length = PropertyReference(self, "length", stub.properties["length"])
        self.relationship_fields = PathRelationshipFields(self)

    def _rebind_traversal_var(self, var_name):
        if var_name == self._var_name:
            return
        stub = _traversal_stub(self.model, var_name, self._stub_props)
        if stub is None:
            return
        self._var_name = var_name
        self.concept = stub
        self.alias = CallableString(var_name + "_tbl", self)
        self.length = PropertyReference(self, "length", stub.properties["length"])
        for ref in (self.__dict__.get("_node_concept_refs") or {}).values():
            ref.alias = CallableString(var_name + "_node", ref)

    def __getattr__(self, name):
        if name in ("nodes", "length", "relationship_fields"):
            try:
                return self.__dict__[name]
            except KeyError:
                raise AttributeError(name) from None
        return ConceptReference.__getattr__(self, name)

    def __repr__(self):
        return str(self.alias) + ".path_id"


# --- node and field accessors --------------------------------------------------------------------------------------

class PathTraversalNodes(BaseExpression):
    """`t.nodes`: subscript "index" for the step, call for the node at a step."""

    _child_fields = ("traversal",)

    def __init__(self, traversal):
        self.traversal = traversal

    def __getitem__(self, key):
        if key == "index":
            return PathTraversalNodeIndex(self.traversal)
        raise KeyError(key)

    def __call__(self, idx):
        return PathTraversalNodeAt(self.traversal, idx)


class PathTraversalNodeIndex(BaseExpression):
    """The step of the walk's row (column step)."""

    _child_fields = ("traversal",)

    def __init__(self, traversal):
        self.traversal = traversal

    def __repr__(self):
        return str(self.traversal.alias) + ".step"


class PathTraversalNodeAt(BaseExpression):
    """The node of the walk's row (column node_id); the index is not used."""

    _child_fields = ("traversal",)

    def __init__(self, traversal, idx):
        self.traversal = traversal
        self.idx = idx

    def __repr__(self):
        return str(self.traversal.alias) + ".node_id"


class PathNodeConceptReference(ConceptReference):
    """A concept bound to the nodes of a traversal's walk."""

    def __init__(self, concept, traversal):
        ConceptReference.__init__(self, concept, traversal._var_name + "_node")
        self.traversal = traversal

    def __repr__(self):
        return self.traversal._var_name + "_node"


class PathRelationshipFields(BaseExpression):
    """`t.relationship_fields`: subscripts "index", "field_index" and "field"."""

    _child_fields = ("traversal",)

    def __init__(self, traversal):
        self.traversal = traversal

    def __getitem__(self, key):
        if key == "index":
            return PathRelationshipFieldsIndex(self.traversal)
        if key == "field_index":
            return PathRelationshipFieldsFieldIndex(self.traversal)
        if key == "field":
            return PathRelationshipFieldsField(self.traversal)
        raise KeyError(key)


class PathRelationshipFieldsIndex(BaseExpression):
    """The step of the walk's row (column step)."""

    _child_fields = ("traversal",)

    def __init__(self, traversal):
        self.traversal = traversal

    def __repr__(self):
        return str(self.traversal.alias) + ".step"


class PathRelationshipFieldsFieldIndex(BaseExpression):
    """The index of the arriving edge (column fidx)."""

    _child_fields = ("traversal",)

    def __init__(self, traversal):
        self.traversal = traversal

    def __repr__(self):
        return str(self.traversal.alias) + ".fidx"


class PathRelationshipFieldsField(BaseExpression):
    """The arriving edge's value (column field_1)."""

    _child_fields = ("traversal",)

    def __init__(self, traversal):
        self.traversal = traversal

    def __repr__(self):
        return str(self.traversal.alias) + ".field_1"


# --- regular path query results ------------------------------------------------------------------------------------

class RpqPathResult(ConceptReference):
    """The queryable result of one regular path query: one row per path."""

    _var_prefix = "rpq_var"
    _stub_props = _RPQ_STUB_PROPS

    def __init__(self, query):
        self.query = query
        self.model = query.model
        name, stub = _claim_traversal_var(self.model, self._var_prefix, self._stub_props)
        self._var_name = name
        ConceptReference.__init__(self, stub, name + "_tbl")
        self.edges = RpqEdgesAccessor(self)

    def _rebind_traversal_var(self, var_name):
        if var_name == self._var_name:
            return
        stub = _traversal_stub(self.model, var_name, self._stub_props)
        if stub is None:
            return
        self._var_name = var_name
        self.concept = stub
        self.alias = CallableString(var_name + "_tbl", self)

    def __repr__(self):
        return str(self.alias) + ".path_id"


class RpqEdgesAccessor(BaseExpression):
    """`r.edges`: the subscript "label" reads the walk's edge labels."""

    _child_fields = ("result",)

    def __init__(self, result):
        self.result = result

    def __getitem__(self, key):
        if key == "label":
            return self.result.labels
        raise KeyError(key)


class _CallablePathModule(types.ModuleType):
    def __call__(self, *args):
        from .query import get_active_model

        return get_active_model().path(*args)


sys.modules[__name__].__class__ = _CallablePathModule
