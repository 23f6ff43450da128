"""Test support for the recursive-rule tests: a model whose Node concept is keyed by integers or by texts, and its
nodes."""
from dovra_duckdb import Integer, Model, String

# Text keys that SQL or Python could take for something else: the names of NULL and None, the empty text, a space,
# a quote.
TEXT_KEYS = ["n0", "NULL", "None", "", "a b", "'q'"] + [f"n{i}" for i in range(6, 12)]
STRANGER = {"integer": 99, "text": "stranger"}  # an edge end that is no node


def node_model(key_kind):
    """A new model and its Node concept, identified by an integer or a text id (`key_kind` "integer" or "text")."""
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer if key_kind == "integer" else String})
    return m, Node


def add_nodes(m, key_kind, count):
    """Inserts `count` nodes (ids 0, 1, ... or the first of TEXT_KEYS) and returns their keys."""
    keys = list(range(count)) if key_kind == "integer" else TEXT_KEYS[:count]
    m.con.executemany("INSERT INTO node (id) VALUES (?)", [[k] for k in keys])
    return keys
