"""Requirements (violation SQL, registration, checks before reads), body-less pending rules and the settling rounds."""
import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.expression import Expression, NegatedExpression, PresenceExpression
from dovra_duckdb.model_requirements import (
    RuleResult, build_identity_constraint_gql, build_violation_sql, flush_and_evaluate,
)
from dovra_duckdb.model_rules import _describe_rule_builder, _standing_rule_sources
from dovra_duckdb.std.aggregates import sum as agg_sum


@pytest.fixture
def shop():
    m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has name {String}")
    P.age = m.Property(f"{P} has age {Integer}")
    P.double_age = m.Property(f"{P} has double_age {Integer}")
    O = m.Concept("Ord", identify_by={"oid": Integer})
    O.amount = m.Property(f"{O} has amount {Integer}")
    O.buyer = m.Property(f"{O} has buyer {Integer}")
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (1,'Ann',40),(2,'Bob',30),(3,'Cy',7)")
    m.con.execute("INSERT INTO ord (oid, amount, buyer) VALUES (10, 5, 1), (11, 7, 1), (12, 3, 2)")
    return m, P, O


def read(m, P):
    return m.select(P.name).to_df()


def test_rule_result_text_and_slots():
    assert repr(RuleResult("r", "Adult.age", True, None)) == "RuleResult('Adult.age', ok)"
    assert repr(RuleResult("r", "Adult.age", False, ValueError("boom"))) == \
        "RuleResult('Adult.age', FAILED: ValueError: boom)"
    with pytest.raises(AttributeError):
        RuleResult("r", "d", True).extra = 1


def test_plain_requirement_refuses_violating_data_before_reads(shop):
    m, P, O = shop
    m.require(P.age >= 0, name="non_negative")
    assert len(read(m, P)) == 3
    m.con.execute("UPDATE person SET age = -1 WHERE pid = 3")
    with pytest.raises(ValueError, match=r"^Requirement 'non_negative' violated$"):
        read(m, P)
    m._bypass_requirements = True
    assert len(read(m, P)) == 3
    m._bypass_requirements = False
    m.con.execute("UPDATE person SET age = 1 WHERE pid = 3")
    assert len(read(m, P)) == 3
    assert list(m.constraints) == ["non_negative"]


def test_identity_uniqueness_is_checked_first(shop):
    m, P, O = shop
    m.require(P.age >= 100, name="old")  # violated too, but identities are tested first
    # A table loaded from elsewhere, without the key constraint, can carry a duplicated identity.
    m.con.execute("CREATE OR REPLACE TABLE person AS SELECT * FROM person UNION ALL SELECT * FROM person WHERE pid = 1")
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Person'$"):
        read(m, P)


def test_implication_presence_and_query_conditions(shop):
    m, P, O = shop
    sql, query = build_violation_sql(m, Expression(P.age > 18, "implies", P.name == "Ann"))
    neg = query.filters[-1]
    assert isinstance(neg, NegatedExpression) and neg.expr.op == "|" and isinstance(neg.expr.left, NegatedExpression)
    assert m.con.execute(sql).fetchall()  # Bob is over 18 and not named Ann
    _, query = build_violation_sql(m, P.name)
    assert isinstance(query.filters[-1].expr, PresenceExpression)
    violations = m.where(P.age < 10)
    sql, query = build_violation_sql(m, violations)
    assert query is violations and sql == violations.to_sql()
    m.require(violations, "no_children")
    with pytest.raises(ValueError, match="'no_children' violated"):
        read(m, P)


def test_aggregate_requirement_and_disconnection(shop):
    m, P, O = shop
    cond = agg_sum(O.amount).per(P) <= 10
    handle = m.require(cond, "spend")
    # The concepts are not joined yet: the check before reads refuses to compile a cross join.
    with pytest.raises(ValueError, match=r"^Requirement condition references multiple concepts \("):
        read(m, P)
    assert "spend" in m.constraints
    handle.where(O.buyer == P.pid)
    with pytest.raises(ValueError, match="'spend' violated"):  # Ann spends 12
        read(m, P)
    m.con.execute("UPDATE ord SET amount = 1 WHERE oid = 11")
    assert len(read(m, P)) == 3


def test_require_names(shop):
    m, P, O = shop
    first = m.require(P.age >= 0)
    m.require(P.age >= 0, "named")
    second = m.require(P.age >= 0)
    prefix = "requirement_" + str(id(m)) + "_"
    assert first.req_tuple[0] == prefix + "1" and second.req_tuple[0] == prefix + "2"
    assert m.require("x", P.age >= 0).req_tuple[0] == "x"
    assert m.require(P.age >= 0, "pos", name="kw").req_tuple[0] == "kw"
    assert m.require(P.age >= 0, "pos", name="").req_tuple[0] == "pos"
    m.require(P.age >= 1, "x")
    assert [r[0] for r in m.requirements].count("x") == 2


def test_identity_constraint_text(shop):
    m, P, O = shop
    assert build_identity_constraint_gql(m, P) == \
        'SELECT "pid" FROM "person" c1 GROUP BY "pid" HAVING COUNT(*) > 1'
    T = m.Concept("Thing")
    assert build_identity_constraint_gql(m, T).endswith('GROUP BY "id" HAVING COUNT(*) > 1')
    # The model offers the same text for any of its concepts.
    for concept in (P, T):
        assert m._build_identity_constraint_gql(concept) == build_identity_constraint_gql(m, concept)


def test_failing_check_query_restores_constraint(shop):
    m, P, O = shop
    m.require(P.age >= 0, "kept")
    m._requirements.append(("broken", None, None))
    m.constraints["broken"] = "SELECT * FROM no_such_table"
    with pytest.raises(Exception, match="no_such_table"):
        m.check_requirements()
    assert m.constraints["broken"] == "SELECT * FROM no_such_table" and "kept" in m.constraints


def test_computed_property_and_errors(shop, capsys):
    m, P, O = shop
    m.define(P.double_age(P.age * 2))
    assert sorted(m.con.execute("SELECT pid, double_age FROM person").fetchall()) == [(1, 80), (2, 60), (3, 14)]
    assert P.double_age.prop_obj.definition is not None
    m.define(P.double_age(5))
    m.flush_pending_rules()
    assert {r[0] for r in m.con.execute("SELECT double_age FROM person").fetchall()} == {5}
    m.define(P.double_age(agg_sum(O.amount)))
    with pytest.raises(ValueError, match=r"^model.define\(double_age\(\.\.\.\)\) with no .where"):
        m.flush_pending_rules()
    m._pending_rules.clear()


def test_pending_modes(shop):
    m, P, O = shop
    good1 = m.define(P.double_age(1))
    bad = m.define(P.double_age(agg_sum(O.amount)))
    good2 = m.define(P.double_age(2))
    results = m.flush_pending_rules("collect")
    assert [r.ok for r in results] == [True, False, True] and m._pending_rules == [bad]
    assert results[0].description == "Person.double_age" and isinstance(results[1].error, ValueError)
    assert [r.ok for r in m.flush_pending_rules("other")] == [False] and m._pending_rules == []
    m.define(P.double_age(1))
    m.define(P.double_age(agg_sum(O.amount)))
    third = m.define(P.double_age(3))
    with pytest.raises(ValueError):
        m.flush_pending_rules()
    assert m._pending_rules[1] is third and len(m._pending_rules) == 2
    m._pending_rules.clear()
    assert m.flush_pending_rules() is None and m.flush_pending_rules("collect") == []
    assert good1 is not good2


def test_standing_sources_and_labels(shop):
    m, P, O = shop
    C = m.Concept("Customer", identify_by={"cid": Integer})
    creation = C.new(cid=P.pid)
    assert _standing_rule_sources((creation,)) == [P]
    assert _standing_rule_sources((C.new(cid=1),)) == []
    builder = m.define(creation)
    assert _describe_rule_builder(builder) == str(creation)
    m.flush_and_evaluate()
    assert sorted(m.con.execute("SELECT cid FROM customer").fetchall()) == [(1,), (2,), (3,)]
    # A standing rule follows its source.
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (4, 'Di', 50)")
    m.flush_and_evaluate()
    assert sorted(m.con.execute("SELECT cid FROM customer").fetchall()) == [(1,), (2,), (3,), (4,)]


def test_standing_rule_over_a_named_reference_binds_that_reference(shop):
    m, P, O = shop
    Card = m.Concept("Card", identify_by={"cid": Integer})
    Card.owner = m.Property(f"{Card} has owner {P}")
    p = P.ref()
    creation = Card.new(cid=p.pid, owner=p)
    assert _standing_rule_sources((creation,)) == [p]
    m.define(creation)
    m.flush_and_evaluate()
    assert sorted(m.con.execute("SELECT cid, owner_id FROM card").fetchall()) == [(1, 1), (2, 2), (3, 3)]
    m.con.execute("DELETE FROM person WHERE pid = 2")
    m.flush_and_evaluate()
    assert sorted(m.con.execute("SELECT cid, owner_id FROM card").fetchall()) == [(1, 1), (3, 3)]


def test_flush_and_evaluate_idle_and_deferred(shop):
    m, P, O = shop
    assert flush_and_evaluate(m) is None and flush_and_evaluate(m, "collect") == []
    m.define(P.double_age(9))
    with m.deferred_evaluation():
        assert m.flush_and_evaluate("collect") == [] and len(m._pending_rules) == 1
    assert m._pending_rules == []
    m.datalog_dirty = True  # dirty without rules: no error in any mode
    assert m.flush_and_evaluate() is None
    m.datalog_dirty = True
    assert m.flush_and_evaluate("collect") == []


def test_view_concept_declares_its_columns_and_reads_the_query(shop):
    m, P, O = shop
    Adult = m.Concept("Adult", identify_by={"pid": Integer})
    m.con.execute("INSERT INTO adult (pid) VALUES (99)")
    with pytest.warns(UserWarning, match="held 1 rows"):
        assert m.define(Adult, m.where(P.age >= 18).select(P.name, (P.age + 1).alias("older"))) is m
    assert {"name", "older"} <= set(Adult.properties)
    assert "Adult" in m.views
    assert sorted(m.select(Adult.name).to_df()["name"]) == ["Ann", "Bob"]


def test_warned_rule_failure_still_checks_requirements(shop):
    m, P, O = shop
    from dovra_duckdb import not_

    P.hot = m.Property(f"{P} is hot {Integer}")
    a = P.ref("a")
    m.where(a.age > 0, not_(a.hot)).define(a.hot(1))  # not stratifiable
    m.where(a.age > 0, not_(a.hot)).define(a.hot(2))
    m.rule_evaluation_on_error = "warn"
    m.require(P.age >= 10, "grown")
    with pytest.raises(ValueError, match="'grown' violated"):
        m.select(P.name).to_df()


def test_rounds_settle_a_chain_through_a_body_less_rule(shop):
    m, P, O = shop
    Adult = m.Concept("Grown", identify_by={"gid": Integer})
    Member = m.Concept("Member", identify_by={"mid": Integer})
    Card = m.Concept("Card", identify_by={"cid": Integer})
    a = P.ref("a")
    m.where(a.age >= 18).define(Adult.new(gid=a.pid))           # Datalog fills Grown
    m.define(Member.new(mid=Adult.gid))                            # body-less: Member from Grown
    g = Member.ref("g")
    m.where(g.mid > 1).define(Card.new(cid=g.mid + 100))           # Datalog reads Member
    assert m.flush_and_evaluate() is None
    assert sorted(m.con.execute("SELECT mid FROM member").fetchall()) == [(1,), (2,)]
    assert sorted(m.con.execute("SELECT cid FROM card").fetchall()) == [(102,)]
    assert m._pending_rules == [] and m.datalog_dirty is False


def test_collect_mode_reports_failing_datalog_rules(shop):
    m, P, O = shop
    from dovra_duckdb import not_

    P.hot = m.Property(f"{P} is hot {Integer}")
    a = P.ref("a")
    m.where(a.age > 0, not_(a.hot)).define(a.hot(1))
    m.where(a.age > 0, not_(a.hot)).define(a.hot(2))
    with pytest.raises(ValueError, match="cannot be stratified"):
        flush_and_evaluate(m)
    assert m.datalog_dirty is True
    results = flush_and_evaluate(m, "collect")
    assert len(results) == 2 and not any(r.ok for r in results) and m.datalog_dirty is True
