"""The Dovra expression tree.

Evaluating an ordinary Python expression over concepts, property references, typed value variables and
parameters builds a tree of the node classes below instead of computing a value. The serialiser, the
prepasses, the loaders and the rule compiler walk these trees; several of them recognise a node by its exact
class name, so the class names and field names here are part of the library's internal contract. Each node class
names the fields that hold its children in `_child_fields`; `children` and `walk` read that one declaration.

At load time this module imports only the pattern algebra (rpq), which imports nothing of the package: the
concept and relationship modules import this one, so the classes it needs from them are imported inside the
functions that use them.
"""

import re
import sys
import threading

from .rpq import PathSteps
from .interrupts import reraise_interrupt

_BOOL_MESSAGE = (
    "Dovra expressions don't support Python's `and`/`or`/`not` (Python calls __bool__ on the operand(s), "
    "which can't be overloaded) -- use `&` for and, `|` for or, and not_(...)/`~` for not: (a & b) not "
    "(a and b), (a | b) not (a or b), not_(a)/~a not (not a)."
)

_INVERT_MESSAGE = (
    "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, not `~(x > 25)` -- always "
    "parenthesize: `~(x > 25)`. ~ may only negate an already-boolean expression (a comparison, "
    "&/|-combination, or Boolean property/relationship) -- not_(...) has no precedence trap and is the safer "
    "default."
)

_NOT_IN_NONE_MESSAGE = (
    "not_in() received a list containing None -- SQL's NOT IN with a NULL in the list matches no rows at all "
    "(NULL comparisons are UNKNOWN, not False), which is almost never what 'exclude these values' means. Drop "
    "None from the list first, e.g. not_in([v for v in values if v is not None])."
)

_NEGATED_ISIN_NONE_MESSAGE = (
    "this negates an isin([...]) call whose list contains None -- SQL's NOT IN with a NULL in the list "
    "matches no rows at all (NULL comparisons are UNKNOWN, not False), which is almost never what 'exclude "
    "these values' means. Drop None from the list first, e.g. isin([v for v in values if v is not None])."
)

_COLLECTION_TYPES = (list, tuple, set, frozenset)

_BOOLEAN_OPS = frozenset((">", "<", ">=", "<=", "=", "==", "!=", "in", "not in", "&", "|"))

# Serialises the model's alias counter: two threads must never draw the same automatic alias.
_REF_COUNTER_LOCK = threading.Lock()

def _concept_classes():
    """(Concept, ConceptReference); imported on use because the concept module imports this one."""
    from .concept import Concept, ConceptReference

    return Concept, ConceptReference


def _member_classes():
    """(Property, Relationship); imported on use because their modules import this one."""
    from .property import Property
    from .relationship import Relationship

    return Property, Relationship


def _is_concept_argument(value):
    return isinstance(value, _concept_classes())


def _is_concept_reference(value):
    return isinstance(value, _concept_classes()[1])


def caller_is_internal_ast_code():
    """Whether the code that invoked the calling comparison lives in this package.

    Level 0 is this function, level 1 the comparison method, level 2 the code that wrote the comparison.
    """
    try:
        frame = sys._getframe(2)
        module_name = frame.f_globals.get("__name__", "")
        return isinstance(module_name, str) and module_name.startswith("dovra_duckdb")
    except Exception:
        reraise_interrupt()
        return False


# --- the children of a node ----------------------------------------------------------------------------------------

_SCALARS = (str, bytes, int, float, bool, complex)


def _items(value):
    """The nodes held by one child field: the value itself, or the items of a (nested) list, tuple or set."""
    if value is None or isinstance(value, _SCALARS):
        return
    if isinstance(value, (list, tuple, set, frozenset)):
        for item in value:
            yield from _items(item)
    else:
        yield value


def children(node):
    """The child nodes of `node`, field by field in the order its class's `_child_fields` lists them.

    Fields are read from the instance dictionary only: attribute lookup on concepts and references resolves
    unknown names as members, so probing one for a field it lacks would build a new node.
    """
    fields = getattr(type(node), "_child_fields", ())
    own = getattr(node, "__dict__", None)
    if not fields or own is None:
        return
    for name in fields:
        yield from _items(own.get(name))


def walk(root, stop=None, max_depth=None, into_queries=False):
    """Every node reachable from `root` (a node or a list of nodes) through `children`, parents first.

    A node is yielded once even when shared. `stop(node)` true keeps the node's children unwalked; nodes deeper
    than `max_depth` (the root at depth 0) are left out with everything below them. An embedded query is a scope
    of its own: it is yielded, and walked into only with `into_queries`.
    """
    seen = set()
    pending = [(node, 0) for node in reversed(list(_items(root)))]
    while pending:
        node, depth = pending.pop()
        if id(node) in seen or (max_depth is not None and depth > max_depth):
            continue
        seen.add(id(node))
        yield node
        if (stop is not None and stop(node)) or (depth and not into_queries and is_query(node)):
            continue
        pending.extend((child, depth + 1) for child in reversed(list(children(node))))


def is_query(node):
    """Whether the node is a query or a set operation of queries (a scope of its own)."""
    return getattr(type(node), "_is_query", False) is True


class _ExpressionOperators:
    """Ordering and arithmetic operators that build `Expression` nodes; shared by expression nodes and members."""

    def __gt__(self, other):
        return Expression(self, ">", other)

    def __lt__(self, other):
        return Expression(self, "<", other)

    def __ge__(self, other):
        return Expression(self, ">=", other)

    def __le__(self, other):
        return Expression(self, "<=", other)

    def __add__(self, other):
        return Expression(self, "+", other)

    def __sub__(self, other):
        return Expression(self, "-", other)

    def __mul__(self, other):
        return Expression(self, "*", other)

    def __truediv__(self, other):
        return Expression(self, "/", other)

    def __radd__(self, other):
        return Expression(other, "+", self)

    def __rsub__(self, other):
        return Expression(other, "-", self)

    def __rmul__(self, other):
        return Expression(other, "*", self)


class BaseExpression(_ExpressionOperators):
    """Operator-overloading base of every Dovra expression node."""

    _child_fields: tuple[str, ...] = ()

    def __eq__(self, other):
        if other is self:
            return True
        if isinstance(other, _member_classes()) and caller_is_internal_ast_code():
            return False
        return Expression(self, "=", other)

    def __ne__(self, other):
        if other is self:
            return False
        if isinstance(other, _member_classes()) and caller_is_internal_ast_code():
            return True
        return Expression(self, "!=", other)

    def __hash__(self):
        return id(self)

    def __bool__(self):
        raise TypeError(_BOOL_MESSAGE)

    def isin(self, collection):
        """Compiles to a native SQL `IN (...)` clause against a Python list/set/tuple of literals."""
        if not isinstance(collection, _COLLECTION_TYPES):
            raise TypeError(f"isin() requires a list/tuple/set/frozenset, got {type(collection).__name__}")
        return Expression(self, "in", collection)

    def not_in(self, collection):
        """Compiles to a native SQL `NOT IN (...)` clause against a Python list/set/tuple of literals."""
        if not isinstance(collection, _COLLECTION_TYPES):
            raise TypeError(f"not_in() requires a list/tuple/set/frozenset, got {type(collection).__name__}")
        if _contains_none(collection):
            raise ValueError(_NOT_IN_NONE_MESSAGE)
        return Expression(self, "not in", collection)

    def __rtruediv__(self, other):
        return Expression(other, "/", self)

    def __and__(self, other):
        return Expression(self, "&", other)

    def __or__(self, other):
        return Expression(self, "|", other)

    def _is_boolean_valued(self):
        """Whether this expression is boolean by construction (what `~` may negate)."""
        if isinstance(self, Expression):
            return self.op in _BOOLEAN_OPS
        if isinstance(self, (NegatedExpression, PresenceExpression, RelationshipCall, PropertyReferenceCall)):
            return True
        if _is_concept_argument(self):
            return True
        if not isinstance(self, PropertyReference):
            return False
        prop = getattr(self, "prop_obj", None)
        if not prop:
            return False
        target_type = getattr(prop, "target_type", None)
        if target_type is None:
            return False
        if getattr(target_type, "name", None) == "Boolean":
            return True
        return isinstance(target_type, str) and target_type.lower() == "boolean"

    def __invert__(self):
        if not self._is_boolean_valued():
            raise TypeError(_INVERT_MESSAGE)
        return NegatedExpression(self)

    def alias(self, alias_name):
        """Aliases the expression for projection."""
        return AliasedExpression(self, alias_name)

    def as_bool(self):
        """Checks for presence (resolves to IS NOT NULL)."""
        return PresenceExpression(self)

def _contains_none(collection):
    # Scan by identity first so that collections of expressions never reach an `==` that builds a node.
    for item in collection:
        if item is None:
            return True
    return False

def _contains_isin_with_none(expr):
    """Whether `expr`'s tree of `&` and `|` holds an `in` test whose collection contains None."""
    if expr is None:
        return False
    op = getattr(expr, "op", None)
    if isinstance(op, str) and op == "in":
        right = getattr(expr, "right", None)
        return isinstance(right, _COLLECTION_TYPES) and _contains_none(right)
    if isinstance(op, str) and op in ("&", "|"):
        if _contains_isin_with_none(getattr(expr, "left", None)):
            return True
        return _contains_isin_with_none(getattr(expr, "right", None))
    return False

def _join_str(items):
    return ", ".join(str(item) for item in items)

class Expression(BaseExpression):
    """Represents a logic/math operation node in the Dovra query expression AST."""

    _child_fields = ("left", "right")

    def __init__(self, left, op, right):
        self.left = left
        self.op = op
        self.right = right

    def __repr__(self):
        return f"({self.left} {self.op} {self.right})"


class ExistsExpression(Expression):
    """exists / not_exists: a count compared with zero.

    The extension compiles this shape on a count the query does not select into EXISTS / NOT EXISTS.
    """

    def __init__(self, agg, negate):
        Expression.__init__(self, agg, "==" if negate else "!=", 0)
        self._agg = agg

    def where(self, *filters):
        """Same meaning as AggregateExpression.where(): filters the underlying count."""
        self._agg.where(*filters)
        return self

    def per(self, *grouping):
        """Same meaning as AggregateExpression.per(): groups the underlying count."""
        self._agg.per(*grouping)
        return self


class AliasedExpression(BaseExpression):
    """Represents an aliased expression node: expr AS alias_name."""

    _child_fields = ("expr",)

    def __init__(self, expr, alias_name):
        self.expr = expr
        self.alias_name = alias_name

    def __repr__(self):
        return f"{self.expr} AS {self.alias_name}"


class PresenceExpression(BaseExpression):
    """Represents a presence check: expr IS NOT NULL."""

    _child_fields = ("expr",)

    def __init__(self, expr):
        self.expr = expr

    def __repr__(self):
        return f"({self.expr} IS NOT NULL)"


_LEADING_SELECT_RE = re.compile(r"^\s*SELECT\b", re.IGNORECASE)


class DistinctExpression(BaseExpression):
    """Represents distinct elements projection: DISTINCT exprs."""

    _child_fields = ("exprs",)

    def __init__(self, exprs):
        self.exprs = exprs

    def to_sql(self):
        """The SQL of the one wrapped query, with DISTINCT applied to its rows."""
        exprs = self.exprs
        if len(exprs) != 1 or not hasattr(exprs[0], "to_sql"):
            raise NotImplementedError("to_sql is only supported on DistinctExpression wrapping a Query object")
        sql = exprs[0].to_sql()
        if sql.strip().upper().startswith("SELECT "):
            return _LEADING_SELECT_RE.sub("SELECT DISTINCT", sql, count=1)
        # A leading WITH, or a SELECT followed by a line break, cannot take the keyword in place; wrapping
        # keeps the distinct semantics the caller asked for instead of handing back duplicates.
        return f"SELECT DISTINCT * FROM ({sql})"

    def __repr__(self):
        return f"DISTINCT {_join_str(self.exprs)}"


class NegatedExpression(BaseExpression):
    """Represents negation of an expression: NOT (expr)."""

    _child_fields = ("expr",)

    def __init__(self, expr, strict_sql=False):
        self.strict_sql = strict_sql
        if _contains_isin_with_none(expr):
            raise ValueError(_NEGATED_ISIN_NONE_MESSAGE)
        self.expr = expr

    def __repr__(self):
        return f"NOT ({self.expr})"


class FunctionCallExpression(BaseExpression):
    """Represents a standard library or custom function call expression."""

    _child_fields = ("args",)

    def __init__(self, func_name, args):
        self.func_name = func_name
        self.args = args

    def __repr__(self):
        return f"{self.func_name}({_join_str(self.args)})"


class PropertyReferenceCall(BaseExpression):
    """Represents an active traversal assertion in a query: e.g., Order.customer(Customer)."""

    _child_fields = ("prop_ref", "target")

    def __init__(self, prop_ref, target):
        self.prop_ref = prop_ref
        self.target = target

    def __repr__(self):
        return f"{self.prop_ref}({self.target})"


# ---------------------------------------------------------------------------------------------------------
# Property references: attribute protocol, navigation, calls and path-pattern builders
# ---------------------------------------------------------------------------------------------------------

_plain_getattribute = object.__getattribute__


def _get_model(ref):
    """The model that a concept, a concept reference or a reference-like object belongs to, or None."""
    model = getattr(ref, "_model", None)
    if not model:
        model = getattr(ref, "model", None)
    if model is None and hasattr(ref, "concept"):
        concept = ref.concept
        model = getattr(concept, "_model", None)
        if not model:
            model = getattr(concept, "model", None)
    return model


def _next_ref_number(model):
    """Increase the model's alias counter by one and return the new value, as one step."""
    with _REF_COUNTER_LOCK:
        model.ref_counter += 1
        return model.ref_counter


def _build_concept_ref(concept):
    """A fresh ConceptReference of `concept` with an automatic alias.

    Used instead of `concept.ref()`, which a declared property named "ref" would shadow.
    """
    _, concept_ref_cls = _concept_classes()
    number = _next_ref_number(concept.model)
    ref = concept_ref_cls(concept, f"{concept._concept_name}_{number}")
    ref._auto_alias = True
    return ref


def declares_direct_supertype(child, parent):
    """Whether `child` lists the very object `parent` among its own `extends`.

    Concepts are expressions, so `==` and `in` would build nodes; the scan goes by identity.
    """
    candidates = getattr(child, "extends", None)
    if not candidates:
        return False
    for candidate in candidates:
        if candidate is parent:
            return True
    return False


def _is_compiler_module(module_name):
    if not module_name.startswith("dovra_duckdb."):
        return False
    return (
        module_name.startswith("dovra_duckdb.compiler")
        or "ast_serializer" in module_name
        or module_name == "dovra_duckdb.query"
        or "path_rewrite" in module_name
        or "graph_rewrite" in module_name
    )


def _read_from_compiler_code():
    """Whether any frame of the current stack belongs to the compiler side of the package."""
    frame = sys._getframe(2)
    while frame is not None:
        module_name = frame.f_globals.get("__name__", "")
        if isinstance(module_name, str) and _is_compiler_module(module_name):
            return True
        frame = frame.f_back
    return False


def _index_roles(member):
    return getattr(member, "extra_primitive_roles", None) or []


def _role_names(member):
    return ", ".join(str(role[1]) for role in _index_roles(member))


def _is_weighted(member):
    return bool(getattr(member, "is_concept_to_concept", False)) and (
        getattr(member, "target_type", None) is not None or getattr(member, "value_type", None) is not None
    )


def _names_this_propertys_own_concept(prop_ref, arg):
    """Whether `arg` denotes the concept through which `prop_ref` was reached, or a subtype of it."""
    if not _is_concept_argument(arg):
        return False
    arg_concept = arg.concept if _is_concept_reference(arg) else arg
    owner = _plain_getattribute(prop_ref, "concept_ref")
    if owner is None:
        return False
    owner_concept = owner.concept if _is_concept_reference(owner) else owner
    owner_name = getattr(owner_concept, "_concept_name", object())
    if getattr(arg_concept, "_concept_name", None) == owner_name:
        return True
    queue = list(getattr(arg_concept, "extends", None) or [])
    visited = set()
    while queue:
        element = queue.pop(0)
        if getattr(element, "_concept_name", None) == owner_name:
            return True
        if id(element) not in visited:
            visited.add(id(element))
            queue.extend(getattr(element, "extends", None) or [])
    return False


def _record_traversal(prop_ref, target):
    """Record a traversal call's target where chained navigation will look for it, and build the node.

    Chained navigation in the same expression (Ticket.has_comment(c).author) reads what the call bound.
    """
    concept_ref = prop_ref.concept_ref
    if not hasattr(concept_ref, "_traversed_targets"):
        try:
            concept_ref._traversed_targets = {}
        except AttributeError:
            pass
    if hasattr(concept_ref, "_traversed_targets"):
        concept_ref._traversed_targets[prop_ref._name] = target
    prop_ref.active_target = target
    return PropertyReferenceCall(prop_ref, target)


def _implicit_variable(prop_ref, concept_ref, own_name, target_concept):
    """The variable of the target concept through which a navigation from `prop_ref` reads."""
    traversed = getattr(concept_ref, "_traversed_targets", None) or {}
    default = _plain_getattribute(prop_ref, "__dict__").get("active_target")
    value = traversed.get(own_name, default)
    if isinstance(value, tuple) and len(value) >= 1:
        value = value[0]
    if value is None:
        variable = _build_concept_ref(target_concept)
    elif not _is_concept_reference(value) and hasattr(value, "ref"):
        variable = _build_concept_ref(value)
    else:
        variable = value
    variable.relationship_path = prop_ref
    return variable


class PropertyReference(PathSteps, BaseExpression):
    """A reference to a concept property in a query or definition expression."""

    _child_fields = ("concept_ref",)

    def __init__(self, concept_ref, name, prop_obj):
        self.concept_ref = concept_ref
        self.name = name
        self._name = name
        self.prop_obj = prop_obj

    def __setattr__(self, name, value):
        if name == "semiring":
            try:
                prop = _plain_getattribute(self, "prop_obj")
            except AttributeError:
                prop = None
            if prop:
                prop.semiring = value
        object.__setattr__(self, name, value)

    # Names for which a property declared on the target concept may win over the class's own attribute.
    _POTENTIALLY_SHADOWED_METHODS = frozenset(
        ("alias", "as_bool", "isin", "not_in", "ref", "repeat", "label", "star", "plus", "opt")
    )

    def _traversal_target_declares_property(self, name):
        """Whether the target concept declares `name` itself or in one of its direct supertypes."""
        prop = _plain_getattribute(self, "prop_obj")
        target_name = getattr(prop, "target_concept_name", None)
        if not target_name:
            return False
        model = _get_model(_plain_getattribute(self, "concept_ref"))
        if model is None:
            return False
        target = model._concepts.get(target_name)
        if target is None:
            return False
        if name in target.properties:
            return True
        for parent in getattr(target, "extends", None) or ():
            if name in parent.properties:
                return True
        return False

    def __getattribute__(self, name):
        if name != "name" and name not in PropertyReference._POTENTIALLY_SHADOWED_METHODS:
            return _plain_getattribute(self, name)
        prop = _plain_getattribute(self, "prop_obj")
        if not prop or not getattr(prop, "is_concept_to_concept", False):
            return _plain_getattribute(self, name)
        if name != "name" and not _plain_getattribute(self, "_traversal_target_declares_property")(name):
            return _plain_getattribute(self, name)
        if not _read_from_compiler_code():
            try:
                return _plain_getattribute(self, "__getattr__")(name)
            except AttributeError:
                pass
        return _plain_getattribute(self, name)

    def __call__(self, *args):
        """Supports traversal call syntax: Order.customer(Customer)"""
        member = _plain_getattribute(self, "prop_obj")
        n_args = len(args)
        is_c2c = bool(getattr(member, "is_concept_to_concept", False))
        n_roles = len(_index_roles(member))

        if n_args == 0:
            return PropertyReferenceCall(self, True)

        if n_args == 1:
            if (
                not is_c2c
                and not getattr(member, "is_primitive_valued", False)
                and n_roles == 0
                and _names_this_propertys_own_concept(self, args[0])
            ):
                return RelationshipCall(member, args)
            if n_roles > 0 and not is_c2c:
                raise TypeError(
                    f"{member.name!r} is indexed by {_role_names(member)}, so the dotted form takes "
                    f"{n_roles + 1} arguments ({n_roles} index value(s), value); 1 was given."
                )
            return _record_traversal(self, args[0])

        if getattr(member, "middle_columns", None) and n_args in (2, 3):
            # Over three concepts: the dotted form names the middle concept and the target, the direct form all three.
            return RelationshipCall(member, args if n_args == 3 else (_plain_getattribute(self, "concept_ref"), *args))

        from dovra_duckdb.property import (
            raise_if_extra_index_roles_called,
            raise_if_index_role_in_target_position,
            raise_if_weighted_binary_call_omits_value,
        )

        spelling = "direct call form Prop(source, target, value)"
        raise_if_extra_index_roles_called(member, n_args, 3, spelling)
        if n_args == 3:
            raise_if_index_role_in_target_position(member, args)
        raise_if_weighted_binary_call_omits_value(member, args, spelling)

        weighted = _is_weighted(member)
        target_type = getattr(member, "target_type", None)
        if n_args == n_roles + 3 and is_c2c and target_type is not None:
            source_ref = PropertyReference(args[0], self._name, member)
            return PropertyReferenceCall(source_ref, (args[1], args[n_args - 1], *args[2:n_args - 1]))
        if (
            n_args == n_roles + 2
            and weighted
            and not any(_is_concept_argument(a) for a in args[1:n_args - 1])
        ):
            if target_type is not None:
                return PropertyReferenceCall(self, (args[0], args[n_args - 1], *args[1:n_args - 1]))
            return RelationshipCall(member, (self.concept_ref, *args))
        if n_roles > 0 and n_args not in (n_roles + 3, n_roles + 2) and weighted:
            raise TypeError(
                f"{member.name!r} is a weighted-binary relation indexed by {_role_names(member)}, so it takes "
                f"{n_roles + 3} arguments called directly (source, target, {n_roles} index value(s), value) or "
                f"{n_roles + 2} called on an instance (target, {n_roles} index value(s), value); "
                f"{n_args} were given."
            )
        if n_roles > 0 and not is_c2c:
            if n_args == n_roles + 2 and _names_this_propertys_own_concept(self, args[0]):
                return RelationshipCall(member, args)
            if n_args == n_roles + 1 and not any(_is_concept_argument(a) for a in args):
                return RelationshipCall(member, (self.concept_ref, *args))
            raise TypeError(
                f"{member.name!r} is indexed by {_role_names(member)}, so it takes {n_roles + 2} arguments "
                f"called directly (source, {n_roles} index value(s), value) or {n_roles + 1} called on an "
                f"instance ({n_roles} index value(s), value); {n_args} were given."
            )
        if n_args == 2 and not is_c2c and _names_this_propertys_own_concept(self, args[0]):
            return PropertyReferenceCall(PropertyReference(args[0], self._name, member), args[1])
        if is_c2c:
            return RelationshipCall(member, args)
        return _record_traversal(self, args)

    def __getattr__(self, name):
        """Supports chained traversal lookup, e.g. Ticket.has_comment.author"""
        # Interpreter protocol probes (copy, pickle, inspection) never navigate; a half-built instance
        # without its fields must not recurse into this fallback either.
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        try:
            concept_ref = _plain_getattribute(self, "concept_ref")
            prop = _plain_getattribute(self, "prop_obj")
            own_name = _plain_getattribute(self, "_name")
        except AttributeError:
            raise AttributeError(name) from None

        if name == "table_name":
            if hasattr(prop, "table_name"):
                return prop.table_name
            if hasattr(prop, "concept") and hasattr(prop.concept, "table_name"):
                return prop.concept.table_name

        if own_name == "predictions":
            source = concept_ref.concept if hasattr(concept_ref, "concept") else concept_ref
            column_prop = source.properties.get(f"predictions_{name}") if hasattr(source, "properties") else None
            if column_prop is not None:
                return PropertyReference(concept_ref, name, column_prop)

        own_properties = getattr(prop, "properties", None) or {}
        if name in own_properties:
            model = _get_model(concept_ref)
            target_name = getattr(prop, "target_concept_name", None)
            target = model._concepts.get(target_name) if model else None
            if target is not None:
                variable = _implicit_variable(self, concept_ref, own_name, target)
                result = PropertyReference(variable, name, own_properties[name])
                result.relationship_path = self
                return result

        if name == "relationship_path":
            raise AttributeError("PropertyReference has no attribute 'relationship_path'")

        target_name = getattr(prop, "target_concept_name", None)
        if target_name:
            model = _get_model(concept_ref)
            target = model._concepts.get(target_name) if model else None
            if target is not None:
                variable = _implicit_variable(self, concept_ref, own_name, target)
                if name in target.properties:
                    result = PropertyReference(variable, name, target.properties[name])
                    result.relationship_path = self
                    return result
                for parent in getattr(target, "extends", None) or ():
                    if name in parent.properties:
                        result = PropertyReference(variable, name, parent.properties[name])
                        result.relationship_path = self
                        return result
                return getattr(variable, name)

        raise AttributeError(f"PropertyReference '{own_name}' has no attribute '{name}'")

    def ref(self, alias):
        """Creates a ConceptReference for the target of this relationship/property."""
        target_name = self.prop_obj.target_concept_name
        model = _get_model(self.concept_ref)
        target = model._concepts.get(target_name) if model is not None else None
        if target is None:
            raise ValueError(f"Target concept '{target_name}' not found for property reference path")
        result = target.ref(alias)
        result.relationship_path = self
        return result

    def __repr__(self):
        return f"{self.concept_ref}.{self._name}"

    def _path_relation(self):
        return getattr(self, "prop_obj", None)


# ---------------------------------------------------------------------------------------------------------
# Relationship calls
# ---------------------------------------------------------------------------------------------------------


def _resolve_navigated_endpoints(rel, args):
    """The endpoints a RelationshipCall stores: navigations become aliased concept references.

    Example: vpt(bh, s.base) -- bh points to the Var that s.base names -- stores what s.base.ref("__nav_s_base")
    builds, so repeated mentions of one navigation collapse to one variable.
    """
    if not getattr(rel, "is_concept_to_concept", True):
        return args
    resolved = list(args)
    try:
        for position in range(min(2, len(resolved))):
            element = resolved[position]
            if not isinstance(element, PropertyReference):
                continue
            member = getattr(element, "prop_obj", None)
            if not getattr(member, "is_concept_to_concept", False):
                continue
            if not getattr(member, "target_concept_name", None):
                continue
            source_alias = _source_alias(_plain_getattribute(element, "concept_ref"))
            if source_alias is None:
                continue
            own_name = _plain_getattribute(element, "_name")
            resolved[position] = PropertyReference.ref(element, f"__nav_{source_alias}_{own_name}")
    except Exception:
        reraise_interrupt()
        return args
    return resolved


def _source_alias(concept_ref):
    """The alias text of an endpoint's source variable, or None when it has none.

    A concept reached directly (not through a reference) has no alias of its own -- its `alias` attribute is
    the aliasing method -- so its table name stands in: stable across repeated normalisation, and the same
    text the query uses for the concept.
    """
    if _is_concept_reference(concept_ref):
        alias = getattr(concept_ref, "alias", None)
        return None if alias is None else str(alias)
    if isinstance(concept_ref, _concept_classes()[0]):
        table_name = getattr(concept_ref, "table_name", None)
        return None if table_name is None else str(table_name)
    alias = getattr(concept_ref, "alias", None)
    if alias is None or callable(alias) and not isinstance(alias, str):
        return None
    return str(alias)


class RelationshipCall(BaseExpression):
    """Represents a relationship check: e.g., high_value(Customer)."""

    _child_fields = ("args",)

    def __init__(self, rel, args):
        self.rel = rel
        self.args = _resolve_navigated_endpoints(rel, args)
        self.is_optional = False

    def optional(self):
        """Marks this relationship call as a LEFT JOIN rather than a required INNER JOIN.

        For a relationship stored in a bridge table (a JoinTable mapping) this is the only way to make the
        join of the bridge table itself optional; optional() on a ConceptReference only makes the further hop
        from the bridge table to that concept's own table optional.
        """
        self.is_optional = True
        return self

    def __repr__(self):
        return f"{self.rel.name}({_join_str(self.args)})"
