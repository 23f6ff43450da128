"""Soft-logic constraints: static values, variable collection, the numpy truth trees and their gradients."""
import numpy as np
import pytest

from dovra_duckdb import Boolean, Float, Integer, Model, String
from dovra_duckdb.expression import AliasedExpression, Expression, NegatedExpression, PresenceExpression
from dovra_duckdb.reasoners.predictive import predictive_logic
from dovra_duckdb.reasoners.predictive.predictive_logic import (
    compile_logic_constraints, extract_properties_and_variables, load_static_property_values,
)
from dovra_duckdb.reasoners.predictive.predictive_logic_numpy import (
    _Binary, _Const, _Node, _Not, _Ones, _Probs, compile_expr_numpy, logic_loss_and_grad,
)


@pytest.fixture()
def papers():
    m = Model()
    P = m.Concept("Paper", identify_by={"pid": Integer})
    P.label = m.Property(f"{P} has {Float:label}")
    P.flag = m.Property(f"{P} has {Boolean:flag}")
    P.note = m.Property(f"{P} has {String:note}")
    P.cites = m.Relationship(f"{P} cites {P:cited}")
    A = m.Concept("Author")
    A.name = m.Property(f"{A} has {String:name}")
    m.con.execute("INSERT INTO paper VALUES (1, 0.5, true, 'TRUE'), (2, NULL, false, '2.5'), (3, 1, NULL, 'x'),"
                  " (4, 0, true, NULL)")
    m.con.execute("INSERT INTO rel_paper_cites_paper VALUES (1, 2), (1, 3), (3, 3), (4, 9)")
    # Node order 3, 1, 2: indices are positions in the GNN's read, not key order.
    node_to_idx = {"Paper": {3: 0, "3": 0, 1: 1, "1": 1, 2: 2, "2": 2}}
    return m, P, A, node_to_idx


def test_static_values_align_to_node_indices(papers):
    m, _, _, n2i = papers
    np.testing.assert_array_equal(load_static_property_values(m, "Paper", "label", n2i), [1.0, 0.5, 0.0])
    np.testing.assert_array_equal(load_static_property_values(m, "Paper", "flag", n2i), [0.0, 1.0, 0.0])
    np.testing.assert_array_equal(load_static_property_values(m, "Paper", "note", n2i), [0.0, 1.0, 2.5])
    assert load_static_property_values(m, "Paper", "label", n2i).dtype == np.float32
    np.testing.assert_array_equal(load_static_property_values(m, "Paper", "missing", n2i), [0, 0, 0])
    assert load_static_property_values(m, "Paper", "label", {}).shape == (0,)
    with pytest.raises(KeyError):
        load_static_property_values(m, "Nope", "label", n2i)


def test_variables_and_properties_collected(papers):
    m, P, A, _ = papers
    p, q = P.ref("p"), P.ref("q")
    props, found = set(), set()
    extract_properties_and_variables([p.label == q.label, p.flag, A.name == "x", p.cites(q)], "Paper", "label",
                                     props, found)
    assert props == {"flag"} and found == {p, q}
    props, found = set(), set()
    extract_properties_and_variables(m.where(P.label > 0.5), "Paper", "label", props, found)
    assert props == set() and found == {P}
    props, found = set(), set()
    extract_properties_and_variables(None, "Paper", "label", props, found)
    extract_properties_and_variables(m.where(), "Paper", "label", props, found)
    assert (props, found) == (set(), set())


def _finite_difference(node, probs, eps=1e-3):
    grad = np.zeros_like(probs, dtype=np.float64)
    for i in range(len(probs)):
        up, down = probs.astype(np.float64).copy(), probs.astype(np.float64).copy()
        up[i] += eps
        down[i] -= eps
        grad[i] = (logic_loss_and_grad([node], up)[0] - logic_loss_and_grad([node], down)[0]) / (2 * eps)
    return grad


@pytest.mark.parametrize("op", ["&", "|", "implies", "=", "==", "!="])
def test_gradients_match_finite_differences(op):
    probs = np.array([0.15, 0.8, 0.33, 0.61], dtype=np.float32)
    flag = np.array([1.0, 0.0, 1.0, 0.0], dtype=np.float32)
    node = _Binary(op, _Probs([0, 1, 1, 3]), _Not(_Binary("&", _Probs([2, 2, 0, 1]), _Const(flag[[0, 1, 2, 3]]))))
    total, grad = logic_loss_and_grad([node], probs)
    np.testing.assert_allclose(grad, _finite_difference(node, probs), atol=2e-3)
    assert isinstance(total, float) and grad.dtype == np.float32


def test_kinks_constants_and_unsupported_operators():
    probs = np.array([0.25, 0.75], dtype=np.float32)
    just = _Binary("|", _Probs(), _Not(_Probs()))             # a + b exactly 1: satisfied, gradient still flows
    total, grad = logic_loss_and_grad([just], probs)
    assert total == 0.0 and just._mask.tolist() == [1.0, 1.0] and grad.tolist() == [0.0, 0.0]
    eq = _Binary("=", _Probs(), _Probs())
    assert logic_loss_and_grad([eq], probs)[1].tolist() == [0.0, 0.0]   # sign(0) is 0
    dup = _Probs([1, 1, 0])
    assert logic_loss_and_grad([dup], probs)[1].tolist() == pytest.approx([-1 / 3, -2 / 3])
    assert logic_loss_and_grad([_Ones(_Probs())], probs) == (0.0, pytest.approx([0.0, 0.0]))
    assert logic_loss_and_grad([_Binary(">", _Probs(), _Const(0.5))], probs)[0] == 1.0
    assert logic_loss_and_grad([], probs)[0] == 0.0
    # A constant broadcasts against rows of a relational constraint, as torch's 0-dimensional one does.
    restricted = _Binary("&", _Probs([0, 1, 1]), _Const(1.0))
    assert logic_loss_and_grad([restricted], probs)[0] == pytest.approx(1 - (0.25 + 0.75 + 0.75) / 3)
    with pytest.raises(NotImplementedError):
        _Node().forward(probs)
    with pytest.raises(TypeError):
        _Binary("&", _Probs(), _Probs()).backward(probs, probs, np.zeros_like(probs))


def test_compiler_dispatch_on_real_expressions(papers):
    m, P, _, _ = papers
    probs = np.array([0.2, 0.9, 0.6], dtype=np.float32)
    flag = np.array([1.0, 0.0, 1.0], dtype=np.float32)
    values = {"flag": flag}

    def truth(expr, v2i=None):
        return np.broadcast_to(compile_expr_numpy(expr, "label", values, v2i).forward(probs), probs.shape).tolist()

    assert truth(P.label) == pytest.approx(probs.tolist())
    assert truth(P.label == 1) == pytest.approx(probs.tolist())
    assert truth(P.label == 0) == pytest.approx((1 - probs).tolist())
    assert truth(NegatedExpression(P.label)) == pytest.approx((1 - probs).tolist())
    assert truth(P.flag & P.label) == pytest.approx([0.2, 0.0, 0.6])
    assert truth(Expression(P.flag, "implies", P.label)) == pytest.approx([0.2, 1.0, 0.6])
    assert truth(AliasedExpression(P.label, "x")) == pytest.approx(probs.tolist())
    assert truth(AliasedExpression(AliasedExpression(P.label, "x"), "y")) == [0.0, 0.0, 0.0]
    assert truth(PresenceExpression(P.note)) == [1.0, 1.0, 1.0]
    assert truth(P.note == 0) == [1.0, 1.0, 1.0]               # a static property not loaded reads as zeros
    assert truth(P.label > 0.5) == [0.0, 0.0, 0.0]
    assert truth(True) == [1.0] * 3 and truth("text") == [0.0] * 3
    q = P.ref("q")
    assert compile_expr_numpy(q.label, "label", values, {"q": [2, 2, 0]}).forward(probs).tolist() == \
        pytest.approx([0.6, 0.6, 0.2])


def test_constraint_compilation_plain_relational_and_skips(papers, capsys):
    m, P, A, n2i = papers
    p, q = P.ref("p"), P.ref("q")
    relational = m.where(p.cites(q)).where(NegatedExpression(Expression(p.label, "implies", q.label)))
    constraints = [P.flag & P.label, A.name == "x", relational, m.where(P.cites(q) & P.label),
                   P.label(Float.ref("x")) & P.label]
    roots = compile_logic_constraints(m, "Paper", "label", n2i, constraints, backend="numpy")
    # Skipped: Author only; a relational query without join filters; a traversal assertion.
    assert len(roots) == 2
    assert "WARNING: skipping constraint custom_constraint_4" in capsys.readouterr().out
    plain, rel = roots
    probs = np.array([0.9, 0.2, 0.4], dtype=np.float32)          # nodes 3, 1, 2
    assert plain.forward(probs).tolist() == pytest.approx([0.0, 0.2, 0.0])   # flags of 3, 1, 2: 0, 1, 0
    # Joined rows (1,2), (1,3), (3,3); (4,9) has no nodes. p -> [1, 1, 0], q -> [2, 0, 0].
    assert rel.forward(probs).tolist() == pytest.approx([1.0, 1.0, 1.0])
    probs = np.array([0.1, 0.9, 0.4], dtype=np.float32)
    # A join's rows come in no fixed order: compare the truths of the three linked pairs as a set.
    assert sorted(rel.forward(probs).tolist()) == pytest.approx([0.2, 0.5, 1.0])
    total, grad = logic_loss_and_grad(roots, probs)
    np.testing.assert_allclose(grad, _finite_difference_roots(roots, probs), atol=2e-3)
    assert compile_logic_constraints(m, "Paper", "label", n2i, [], backend="numpy") == []
    m._requirements.append(("r", None, m.where(NegatedExpression(P.label == 1))))
    assert len(compile_logic_constraints(m, "Paper", "label", n2i, None, backend="numpy")) == 1


def _finite_difference_roots(roots, probs, eps=1e-3):
    grad = np.zeros(len(probs))
    for i in range(len(probs)):
        up, down = probs.astype(np.float64).copy(), probs.astype(np.float64).copy()
        up[i] += eps
        down[i] -= eps
        grad[i] = (logic_loss_and_grad(roots, up)[0] - logic_loss_and_grad(roots, down)[0]) / (2 * eps)
    return grad


def test_torch_backend_without_torch_is_empty(papers, monkeypatch):
    m, P, _, n2i = papers
    monkeypatch.setattr(predictive_logic, "HAS_TORCH", False)
    assert compile_logic_constraints(m, "Paper", "label", n2i, [P.label], backend="cpu") == []
