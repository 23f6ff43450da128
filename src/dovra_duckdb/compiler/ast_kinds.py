"""The node kinds of the bracketed AST text, and the two writers every serialiser builds its nodes with.

The numbers are lumo's `NodeKind` (lumo/include/lumo/ast/node.hpp), name for name; a test reads the header and
compares the two, so a kind is added or renumbered here and there together. No module writes a kind's number by
hand: queries, expressions, rules and optimisation problems all go through `node` and `const`.
"""
from enum import IntEnum


class NodeKind(IntEnum):
    """Each kind of node the library writes, under lumo's name for it."""

    VARIABLE = 0
    MEMBER = 1
    OPERATOR = 2
    AND = 3
    OR = 4
    CONSTANT = 5
    CALL = 6
    NAMED = 7
    IS_NOT_NULL = 8
    QUERY = 9
    PROJECTIONS = 10
    FILTERS = 11
    GROUPING = 12
    CONCEPTS = 13
    MEMBERSHIP = 14
    CTES = 15
    OPTIONS = 16
    SET_OPERATION = 17
    PROBLEM = 18
    PROBLEM_VARIABLES = 19
    PROBLEM_CONSTRAINTS = 20
    PROBLEM_OBJECTIVES = 21
    RULE = 22
    SEMIRING = 24
    ENTITY_CREATION = 25
    VALUE_LIST = 26
    VALUE_MEMBERSHIP = 27


def node(kind, name, value, children="", comma=True):
    """One node: "[kind,name,value" + the optional comma + the children's texts + "]" (fields already escaped)."""
    return "[" + str(int(kind)) + "," + name + "," + value + ("," if comma else "") + children + "]"


def const(value_text, name=""):
    """A constant, flag or keyed option: kind 5 with no comma and no children (fields already escaped)."""
    return node(NodeKind.CONSTANT, name, value_text, comma=False)
