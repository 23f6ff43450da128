"""The reference answers of tests/query_oracle's world of typed keys and a deeper hierarchy (gen_hier.py): keys of
several fields with a date, a decimal key, an identity that is an entity and a timestamp, a diamond and entities of
two sibling subtypes, a relationship with decimal and date fields, members derived by rules. A fixed-seed batch;
the long run is `python -m query_oracle N SEED --world=hier` from tests/. Below it, the faults the family found, each
on a few rows."""
import contextlib
import datetime
import decimal
import io

import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb.loader import load_facts
from query_oracle.gen_hier import SHAPES, run

D, T = datetime.date, datetime.datetime


@pytest.mark.parametrize("seed", [21, 22])
def test_generated_questions_over_typed_keys_and_a_deeper_hierarchy_answer_as_the_reference(seed):
    done, tally, wrong, mismatches = run(40, seed, verbose=False)
    assert done == 40
    assert not mismatches, [(c.shape, bad) for c, bad, _ in mismatches[:3]]


def test_every_shape_answers_as_the_reference():
    shapes = sorted(set(SHAPES))
    done, tally, wrong, mismatches = run(len(shapes) * 2, 7, shapes=shapes, verbose=False)
    assert not mismatches, [(c.shape, bad) for c, bad, _ in mismatches[:3]]


@pytest.fixture
def leases():
    """Assets keyed by a code and a date; leases keyed by their asset and a timestamp. Two leases start at one time
    on two assets, and one asset has two leases."""
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Asset = m.Concept("Asset", identify_by={"code": dd.String, "since": dd.Date})
    Lease = m.Concept("Lease", identify_by={"asset": Asset, "start": dd.DateTime})
    Lease.rent = m.Property(f"{Lease} costs {dd.Integer:rent}")
    load_facts(m, [Asset.new(code="a_1", since=D(2020, 1, 2)), Asset.new(code="b", since=D(2021, 1, 1))])

    def asset(code):
        return Asset.lookup(code=code, since={"a_1": D(2020, 1, 2), "b": D(2021, 1, 1)}[code])
    load_facts(m, [Lease.new(asset=asset("a_1"), start=T(2024, 1, 1, 12, 30), rent=1),
                   Lease.new(asset=asset("b"), start=T(2024, 1, 1, 12, 30), rent=2),
                   Lease.new(asset=asset("b"), start=T(2024, 1, 1), rent=3)])
    return m, Asset, Lease, asset


def _rows(df):
    return sorted(tuple(None if pd.isna(v) else v for v in row) for row in df.itertuples(index=False, name=None))


@pytest.mark.parametrize("code, start, rent", [("a_1", T(2024, 1, 1, 12, 30), 1), ("b", T(2024, 1, 1, 12, 30), 2),
                                               ("b", T(2024, 1, 1), 3), ("a_1", T(2024, 1, 1), None)])
def test_an_entity_named_by_a_key_that_is_itself_named_by_key_is_that_entity_alone(leases, code, start, rent):
    # The inner lookup's own conditions once fell away: every lease starting then matched, whatever its asset.
    m, Asset, Lease, asset = leases
    x = Lease.ref()
    q = m.where(x == Lease.lookup(asset=asset(code), start=start)).select(x.rent)
    expected = [(rent,)] if rent is not None else []
    assert _rows(q.to_df()) == expected
    assert sorted(m.con.execute(q.to_sql()).fetchall()) == expected
    assert [tuple(r.values()) for r in q.to_dict()] == expected


def test_a_fact_naming_an_entity_whose_key_is_named_by_key_is_written(leases):
    # The loader's check that a named entity exists once looked for the inner lookup as a literal value, found none
    # and refused the load.
    m, Asset, Lease, asset = leases
    Event = m.Concept("Event", identify_by={"n": dd.Integer})
    Event.lease = m.Property(f"{Event} about {Lease:lease}")
    load_facts(m, [Event.new(n=1, lease=Lease.lookup(asset=asset("b"), start=T(2024, 1, 1, 12, 30))),
                   Event.new(n=2, lease=Lease.lookup(asset=asset("a_1"), start=T(2024, 1, 1, 12, 30)))])
    e = Event.ref()
    assert _rows(m.select(e.n, e.lease.rent).to_df()) == [(1, 2), (2, 1)]
    with pytest.raises(ValueError, match="matches no Lease"):
        load_facts(m, [Event.new(n=3, lease=Lease.lookup(asset=asset("a_1"), start=T(2024, 1, 1)))])
    assert _rows(m.select(e.n).to_df()) == [(1,), (2,)]


@pytest.mark.parametrize("road", ["load", "define"])
@pytest.mark.parametrize("member", ["link", "many", "value"])
def test_a_fact_about_an_entity_whose_key_is_named_by_key_is_written(leases, road, member):
    # Such a fact was dropped with a printed warning: its lookup held another lookup, which the literal roads did
    # not read as the key it names.
    m, Asset, Lease, asset = leases
    Owner = m.Concept("Owner", identify_by={"num": dd.Decimal(8, 2)})
    Owner.signed = m.Property(f"{Owner} signed {Lease:signed}")
    Owner.watches = m.Relationship(f"{Owner} watches {Lease:watched}")
    load_facts(m, [Owner.new(num=1), Owner.new(num=2)])
    lease = Lease.lookup(asset=asset("b"), start=T(2024, 1, 1, 12, 30))
    fact = {"link": lambda: Owner.lookup(num=1).signed(lease), "many": lambda: Owner.lookup(num=1).watches(lease),
            "value": lambda: lease.rent(7)}[member]()
    load_facts(m, [fact]) if road == "load" else m.define(fact)
    o, x = Owner.ref(), Lease.ref()
    q = {"link": lambda: m.select(o.num, o.signed.rent), "many": lambda: m.where(o.watches(x)).select(o.num, x.rent),
         "value": lambda: m.select(x.asset.code, x.start, x.rent)}[member]()
    expected = {"link": [(1, 2)], "many": [(1, 2)],
                "value": [("a_1", T(2024, 1, 1, 12, 30), 1), ("b", T(2024, 1, 1), 3), ("b", T(2024, 1, 1, 12, 30), 7)]}
    assert _rows(q.to_df()) == expected[member]


@pytest.mark.parametrize("member", ["link", "many", "value"])
def test_a_fact_naming_an_entity_through_a_key_no_entity_has_is_refused(leases, member):
    m, Asset, Lease, asset = leases
    Owner = m.Concept("Owner", identify_by={"num": dd.Integer})
    Owner.signed = m.Property(f"{Owner} signed {Lease:signed}")
    Owner.watches = m.Relationship(f"{Owner} watches {Lease:watched}")
    load_facts(m, [Owner.new(num=1)])
    lease = Lease.lookup(asset=Asset.lookup(code="zz", since=D(2020, 1, 2)), start=T(2024, 1, 1, 12, 30))
    fact = {"link": lambda: Owner.lookup(num=1).signed(lease), "many": lambda: Owner.lookup(num=1).watches(lease),
            "value": lambda: lease.rent(7)}[member]()
    with pytest.raises(ValueError, match="matches no Asset"):
        load_facts(m, [fact])
    x = Lease.ref()
    assert _rows(m.select(x.rent).to_df()) == [(1,), (2,), (3,)]
    assert m.con.execute("SELECT count(*) FROM owner WHERE signed_id IS NOT NULL").fetchone() == (0,)


@pytest.mark.parametrize("key_type, stored, named, found", [
    (dd.Decimal(8, 2), decimal.Decimal("1.50"), 1.5, True),
    (dd.Decimal(8, 2), decimal.Decimal("1.50"), decimal.Decimal("1.5"), True),
    (dd.Decimal(8, 2), decimal.Decimal("2.00"), 2, True),
    (dd.Decimal(8, 2), decimal.Decimal("1.50"), decimal.Decimal("1.51"), False),
    (dd.Boolean, True, True, True),
    (dd.Boolean, True, False, False),
    (dd.Date, D(2020, 1, 2), D(2020, 1, 2), True),
    (dd.String, "1.50", "1.5", False),
], ids=["decimal-float", "decimal-short", "decimal-int", "decimal-other", "bool", "bool-other", "date",
        "text-other"])
def test_a_link_names_the_entity_whose_typed_key_equals_its_value(key_type, stored, named, found):
    # The check that a linked entity exists compared the key's text with the key column's text: 1.5 never named
    # the decimal key 1.50, nor True the Boolean key true, and the load was refused.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Owner = m.Concept("Owner", identify_by={"num": key_type})
    Asset = m.Concept("Asset", identify_by={"code": dd.String})
    Asset.owner = m.Property(f"{Asset} owned by {Owner:owner}")
    load_facts(m, [Owner.new(num=stored)])
    fact = Asset.new(code="a", owner=Owner.lookup(num=named))
    if not found:
        with pytest.raises(ValueError, match="matches no Owner"):
            load_facts(m, [fact])
        assert m.con.execute("SELECT count(*) FROM asset").fetchone() == (0,)
        return
    load_facts(m, [fact])
    a = Asset.ref()
    assert m.con.execute(m.select(a.code, a.owner.num).to_sql()).fetchall() == [("a", stored)]


@pytest.mark.parametrize("concept", ["Asset", "Vehicle", "Car"])
@pytest.mark.parametrize("shape", ["shown", "tested", "grouped"])
def test_a_member_a_rule_computes_is_computed_on_the_entity_of_a_subtype(concept, shape):
    # Read through a subtype's variable, the computed member stayed bound to the concept that declared it: the
    # query held a second variable, of that concept, which nothing related to the first, and was refused.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Asset = m.Concept("Asset", identify_by={"code": dd.String, "since": dd.Date})
    Asset.worth = m.Property(f"{Asset} worth {dd.Decimal(10, 2):worth}")
    Asset.dbl = m.Property(f"{Asset} doubled {dd.Decimal(12, 2):dbl}")
    Vehicle = m.Concept("Vehicle", extends=[Asset])
    Car = m.Concept("Car", extends=[Vehicle])
    lines = {"a": [Asset, Vehicle, Car], "b": [Asset, Vehicle], "c": [Asset]}
    worth = {"a": decimal.Decimal("2.50"), "b": decimal.Decimal("-1.00"), "c": decimal.Decimal("4.00")}
    load_facts(m, [C.new(code=k, since=D(2020, 1, 1), worth=worth[k]) for k, cs in lines.items() for C in cs])
    m.define(Asset.dbl(Asset.worth * 2))
    C = {"Asset": Asset, "Vehicle": Vehicle, "Car": Car}[concept]
    x = C.ref()
    q = {"shown": lambda: m.select(x.code, x.dbl), "tested": lambda: m.where(x.dbl > 0).select(x.code, x.dbl),
         "grouped": lambda: m.select(x.dbl, dd.count(x).per(x.dbl))}[shape]()
    members = [k for k, cs in lines.items() if any(C is c for c in cs)]
    expected = {"shown": [(k, worth[k] * 2) for k in members],
                "tested": [(k, worth[k] * 2) for k in members if worth[k] > 0],
                "grouped": [(worth[k] * 2, 1) for k in members]}[shape]
    assert sorted(m.con.execute(q.to_sql()).fetchall()) == sorted(expected)
    assert _rows(q.to_df()) == sorted((a, float(b)) if shape != "grouped" else (float(a), b) for a, b in expected)


def test_rules_and_negations_over_an_entity_whose_key_is_named_by_key_name_that_entity_alone(leases):
    # Siblings of the lost inner conditions: a rule's body and head, a negated test, a count.
    m, Asset, Lease, asset = leases
    Lease.hot = m.Property(f"{Lease} is hot {dd.Boolean:hot}")
    Lease.near = m.Relationship(f"{Lease} near {Lease:near}")

    def named(code, start=T(2024, 1, 1, 12, 30)):
        return Lease.lookup(asset=asset(code), start=start)
    x, y = Lease.ref(), Lease.ref()
    m.where(x == named("a_1")).define(x.hot(True))
    m.where(y == named("b")).define(named("a_1").near(y))
    z, w = Lease.ref(), Lease.ref()
    assert _rows(m.where(z.hot).select(z.rent).to_df()) == [(1,)]
    assert _rows(m.where(z.near(w)).select(z.rent, w.rent).to_df()) == [(1, 2)]
    assert _rows(m.where(dd.not_(z == named("b"))).select(z.rent).to_df()) == [(1,), (3,)]
    assert _rows(m.where(z == named("b")).select(dd.count(z)).to_df()) == [(1,)]


@pytest.mark.parametrize("shape", ["nested", "literal-first"])
def test_a_frame_names_entities_by_keys_its_columns_give_in_any_field(leases, shape):
    # A lookup was read as a frame's only when its first field was a column: one whose first field named an entity
    # by key (or was a constant) was probed with the columns' names as values, and refused or failed.
    m, Asset, Lease, asset = leases
    Event = m.Concept("Event", identify_by={"n": dd.Integer})
    Event.lease = m.Property(f"{Event} about {Lease:lease}")
    frame = m.data(pd.DataFrame({"n": [1, 2], "code": ["a_1", "b"], "since": [D(2020, 1, 2), D(2021, 1, 1)],
                                 "start": [T(2024, 1, 1, 12, 30), T(2024, 1, 1)]}))
    if shape == "nested":
        lease = Lease.lookup(asset=Asset.lookup(code=frame.code, since=frame.since), start=frame.start)
        expected = [(1, 1), (2, 3)]
    else:
        lease = Lease.lookup(asset=asset("b"), start=frame.start)
        expected = [(1, 2), (2, 3)]
    load_facts(m, [Event.new(n=frame.n, lease=lease)])
    e = Event.ref()
    assert _rows(m.select(e.n, e.lease.rent).to_df()) == expected
