"""Concept declaration, tables, identity schemes, member access, references and entity creation."""
import warnings

import pytest

from dovra_duckdb.concept import (Concept, ConceptReference, CallableString, EntityCreation, PropertyFact,
                                  RelationshipFact)
from dovra_duckdb.concept_helpers import describe_property_reachability, find_sibling_property_concepts
from dovra_duckdb.concept_schema import _resolve_concept_identity_sql_type, _type_family
from dovra_duckdb.expression import AliasedExpression, PropertyReference
from dovra_duckdb.model import Model
from dovra_duckdb.property import Property
from dovra_duckdb.types import Date, Float, Integer, Number, String, Type

from model_support import pending, raw


@pytest.fixture
def m():
    return Model()


def columns(model, table):
    return [(row[1], row[2], row[5]) for row in raw(model, f'PRAGMA table_info("{table}")')]


# --- declaration ---------------------------------------------------------------------------------

def test_declaration_defaults_and_registry(m):
    person = m.Concept("Person")
    assert person.table_name == "person" and dict(person.identify_by) == {}
    assert person.extends == [] and person.partitions == {} and person.properties == {}
    assert person._synced is True and m._concepts["Person"] is person
    assert m.Concept("Person") is person
    assert Concept(m, "Thing", table_name="").table_name == "thing"


@pytest.mark.parametrize("role, text", [("", "{Concept:Person}"), ("child", "{Concept:Person:child}")],
                         ids=["bare", "role"])
def test_placeholder_text(m, role, text):
    person = m.Concept("Person")
    assert format(person, role) == text
    assert str(person) == "{Concept:Person}"


@pytest.mark.parametrize("name, scheme, table_cols, keys", [
    ("Person", {}, [("id", "VARCHAR", True)], "id"),
    ("Item", {"code": Integer}, [("code", "BIGINT", True)], "code"),
    ("Person", {"first": String, "last": String},
     [("first", "VARCHAR", True), ("last", "VARCHAR", True), ("id", "VARCHAR", False)], "first,last"),
    ("Item", {"id": String, "region": String}, [("id", "VARCHAR", True), ("region", "VARCHAR", True)], "id,region"),
    ("Price", {"p": Number.size(10, 2)}, [("p", "DECIMAL(10,2)", True)], "p"),
], ids=["no-identity", "integer-key", "composite", "composite-with-id", "decimal-key"])
def test_table_layout_and_registration(m, name, scheme, table_cols, keys):
    concept = m.Concept(name, identify_by=scheme)
    assert columns(m, name.lower()) == table_cols
    assert pending(m, "lumo_register_concept") == [(name, name.lower(), keys, "")]
    assert concept._table_pre_existed is False
    assert set(concept.properties) == set(scheme)


def test_composite_identity_escapes_separator(m):
    m.Concept("Person", identify_by={"first": String, "last": String})
    raw(m, "INSERT INTO person (first, last) VALUES ('a_b', 'c')")
    assert raw(m, "SELECT id FROM person") == [("a\\_b_c",)]


def test_generated_id_is_a_fresh_uuid(m):
    m.Concept("Person")
    raw(m, "INSERT INTO person DEFAULT VALUES")
    raw(m, "INSERT INTO person DEFAULT VALUES")
    assert raw(m, "SELECT count(DISTINCT id) FROM person") == [(2,)]


def test_supertypes_are_registered_in_order(m):
    a, b = m.Concept("A"), m.Concept("B")
    m.Concept("C", extends=[a, b])
    assert pending(m, "lumo_register_concept")[-1] == ("C", "c", "id", "A,B")


def test_second_sync_adopts_its_own_table_and_replaces_the_queued_row(m):
    item = m.Concept("Item", identify_by={"code": Integer})
    item._sync_schema()
    assert item._table_pre_existed is True
    assert pending(m, "lumo_register_concept") == [("Item", "item", "code", "")]


def test_registrations_are_accepted_by_the_extension(m):
    person = m.Concept("Person")
    person.age = m.Property(f"{person} has {Integer:age}")
    m.Concept("Item", identify_by={"owner": person})
    m.con.execute("SELECT 1").fetchall()  # flush point
    assert m.__dict__.get("_pending_catalog_batch") is None or len(m._pending_catalog_batch) == 0
    assert getattr(m, "_fk_registration_failures", []) == []


def test_raw_connection_issues_registrations_at_once(m):
    # Over a raw connection every registration is issued at once, so a refusal by the extension would raise here.
    m.con = m.con._con
    person = m.Concept("Person", identify_by={"code": Integer})
    person.name = m.Property(f"{person} has {String:name}")
    order = m.Concept("Order")
    order.customer = m.Property(f"{order} placed by {person:customer}")
    order.tags = m.Relationship(f"{order} has {String:tags}")
    order.related = m.Relationship(f"{order} relates to {order}")
    m.Concept("Special", extends=[order], identify_by={"k": Integer})
    assert m.__dict__.get("_pending_catalog_batch") is None
    assert m.con.execute("SELECT count(*) FROM person").fetchall() == [(0,)]


@pytest.mark.parametrize("build, expected", [
    (lambda m: m.Concept("A", identify_by={"b": m.Concept("B", identify_by={"n": Integer})}), "BIGINT"),
    (lambda m: m.Concept("A", identify_by={"b": m.Concept("B", identify_by={
        "c": m.Concept("C", identify_by={"n": Integer})})}), "BIGINT"),
    (lambda m: m.Concept("A", identify_by={"b": m.Concept("B", identify_by={"x": String, "y": String})}),
     "VARCHAR"),
    (lambda m: _abstract_with_subtypes(m, [{"n": Integer}, {"c": m.Concept("K", identify_by={"n": Integer})}]),
     "BIGINT"),
    (lambda m: _abstract_with_subtypes(m, [{"n": Integer}, {"s": String}]), "VARCHAR"),
    (lambda m: _abstract_with_subtypes(m, []), "VARCHAR"),
], ids=["concept-key", "concept-chain", "composite-target", "abstract-agreeing-subtypes",
        "abstract-disagreeing-subtypes", "abstract-alone"])
def test_concept_typed_key_column(m, build, expected):
    build(m)
    assert dict((c, t) for c, t, _pk in columns(m, "a"))["b"] == expected


def _abstract_with_subtypes(m, schemes):
    parent = m.Concept("P")
    for index, scheme in enumerate(schemes):
        m.Concept(f"S{index}", extends=[parent], identify_by=scheme)
    return m.Concept("A", identify_by={"b": parent})


def test_key_type_naming_no_type_is_refused_before_the_table(m):
    with pytest.raises(ValueError, match="names no type"):
        m.Concept("A", identify_by={"b": "Whatever"})
    assert raw(m, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'a'") == [(0,)]


def test_identity_cycle_resolves_to_text(m):
    parent = m.Concept("P")
    m.Concept("S", extends=[parent], identify_by={"p": parent})
    assert _resolve_concept_identity_sql_type(parent) == "VARCHAR"


def test_refused_key_type_runs_no_ddl(m):
    with pytest.raises(ValueError, match="invalid item.code"):
        m.Concept("Item", identify_by={"code": Type("Bad", "INT; DROP TABLE x")})
    assert raw(m, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'item'") == [(0,)]


# --- adopted tables ----------------------------------------------------------------------------

@pytest.mark.parametrize("ddl, scheme, warns", [
    ("CREATE TABLE bf_b (a VARCHAR, v INTEGER)", {"a": Integer}, True),
    ("CREATE TABLE bf_b (a INTEGER)", {"a": Integer}, False),
    ("CREATE TABLE bf_b (a DOUBLE)", {"a": Number.size(10, 2)}, False),
    ("CREATE TABLE bf_b (a VARCHAR(50))", {"a": String}, False),
    ("CREATE TABLE bf_b (a INTEGER[])", {"a": Integer}, False),
    ("CREATE TABLE bf_b (CODE VARCHAR, v INT)", {"code": Integer}, True),
], ids=["integer-over-varchar", "same-family", "decimal-over-double", "sized-varchar", "list-head",
        "case-insensitive-column"])
def test_adopted_table_identity_type_check(m, ddl, scheme, warns):
    raw(m, ddl)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        concept = m.Concept("B", table_name="bf_b", identify_by=scheme)
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert concept._table_pre_existed is True
    assert bool(messages) is warns
    if warns and "CODE" not in ddl:
        assert messages[0].startswith("lumo: concept 'B' is declared over the pre-existing table 'bf_b' with an "
                                      "identify_by type that disagrees with the real column: 'a' declared BIGINT "
                                      "but column 'a' is VARCHAR. Comparisons still work")


def test_adopted_table_is_never_altered_for_a_missing_identity_column(m):
    raw(m, 'CREATE TABLE complaints ("Date received" VARCHAR, x INT)')
    with pytest.raises(ValueError, match="identify_by key 'date_received' on concept 'C' has no matching column "
                                         "'date_received' on the existing table 'complaints' -- did you mean "
                                         "'Date received'\\?"):
        m.Concept("C", table_name="complaints", identify_by={"date_received": String})
    assert [c for c, _t, _pk in columns(m, "complaints")] == ["Date received", "x"]


@pytest.mark.parametrize("value, family", [
    (None, None), ("", None), ("   ", None), (" decimal(10, 2) ", "fractional"), ("DOUBLE PRECISION", "fractional"),
    ("(x)", None), ("TIMESTAMP WITH TIME ZONE", "temporal"), ("STRUCT(a INTEGER)", None),
], ids=["none", "empty", "blank", "decimal", "double-precision", "paren-first", "tz", "struct"])
def test_type_family(value, family):
    assert _type_family(value) == family


# --- identity schemes and metadata ---------------------------------------------------------------

def test_identity_scheme_inheritance_and_resolution(m):
    a = m.Concept("A", identify_by={"k": String, "x": Integer})
    b = m.Concept("B", identify_by={"y": Integer, "k": Integer})
    c = m.Concept("C", extends=[a, b], sync=False)
    assert list(c.get_identity_scheme().items()) == [("k", Integer), ("x", Integer), ("y", Integer)]
    own = m.Concept("D", extends=[a], sync=False)
    own.identify_by["z"] = "Integer"
    own.identify_by["w"] = "Nonsense"
    assert own.get_identity_scheme() == {"z": Integer, "w": "Nonsense"}
    for concept in (a, c, own, m.Concept("E", extends=[c, own], sync=False)):
        assert concept.identity_key_names() == list(concept.get_identity_scheme())


def test_labels_and_identity_includes_type(m):
    r = m.Concept("R", identity_includes_type=True)
    a, b = m.Concept("A", extends=[r]), m.Concept("B", extends=[r])
    c = m.Concept("C", extends=[a, b])
    assert c.get_labels() == ["C", "A", "R", "B"]
    assert c.get_identity_includes_type() is True and m.Concept("Z").get_identity_includes_type() is False


def test_reconfigure_identity(m):
    person = m.Concept("Person")
    person.code = m.Property(f"{person} has {Integer:code}")
    price = m.Property(f"{person} has {Number.size(10, 2):price}")
    assert price.target_type == "Number.size(10,2)"
    person.identify_by(person.code, person.price)
    scheme = person.get_identity_scheme()
    assert scheme["code"] is Integer and scheme["price"].sql_type == "DECIMAL(10,2)"
    assert pending(m, "lumo_register_concept")[-1] == ("Person", "person", "code,price", "")
    other = m.Concept("Other")
    other.code = m.Property(f"{other} has {Integer:code}")
    for bad in (other.code, person.ref().code):
        with pytest.raises(ValueError, match="^Cannot configure identity using property of another concept$"):
            person.identify_by(bad)


def test_attributes_metadata(m):
    order = m.Concept("Order")
    order.customer = m.Property(f"{order} placed by {m.Concept('Customer'):customer}")
    order.ghost = m.Property("{Concept:Order} haunted by {Concept:Ghost:ghost}")
    order.amount = m.Property(f"{order} has {Float:amount}")
    attrs = order._attributes
    assert attrs["customer"]._target is m._concepts["Customer"] and attrs["customer"]._is_relationship
    assert attrs["ghost"]._target == "Ghost" and attrs["ghost"]._is_relationship
    assert attrs["amount"]._target is Float and not attrs["amount"]._is_relationship


def test_identity_key_typed_by_concept_is_a_foreign_key(m):
    country = m.Concept("Country", identify_by={"iso": String})
    city = m.Concept("City", identify_by={"country": country})
    key = city.properties["country"]
    assert key.is_concept_to_concept and key.column_name == "country"
    assert ("City", "country", "Country", "FK:country") in pending(m, "lumo_register_relationship")
    assert ("city", "country", "country", "iso") in pending(m, "lumo_register_fk")


def test_requirement_uses_default_name_and_chains(m):
    person = m.Concept("Person")
    person.age = m.Property(f"{person} has {Integer:age}")
    calls = []
    m.require = lambda name, condition: calls.append((name, condition))
    assert person.require(person.age > 0).require(person.age < 200) is person
    assert [name for name, _c in calls] == ["Person_requirement", "Person_requirement"]


# --- inheritance and member storage on subtypes ---------------------------------------------------

def test_child_inherits_and_gets_member_storage(m):
    a, b = m.Concept("A"), m.Concept("B")
    a.x = m.Property(f"{a} has {Integer:x}")
    b.x = m.Property(f"{b} has {String:x}")
    c = m.Concept("C", extends=[a, b])
    assert c.properties["x"] is a.properties["x"] and c.x.concept_ref is c
    assert ("x", "BIGINT", False) in columns(m, "c")
    stub = m.Concept("S", extends=[a], sync=False, identify_by={"k": Integer})
    assert "x" in stub.properties and "k" in stub.properties
    assert raw(m, "SELECT count(*) FROM information_schema.tables WHERE table_name = 's'") == [(0,)]


def test_member_declared_before_its_target_gets_storage_later(m):
    order = m.Concept("Order")
    order.customer = m.Property("{Concept:Order} placed by {Concept:Customer:customer}")
    assert "customer_id" not in [c for c, _t, _pk in columns(m, "order")]
    m.Concept("Customer", identify_by={"n": Integer})
    assert ("customer_id", "BIGINT", False) in columns(m, "order")


# --- member access -----------------------------------------------------------------------------

def test_id_is_declared_on_first_use_under_its_own_name(m):
    person = m.Concept("Person")
    first = person.id
    assert isinstance(first, PropertyReference) and person.id is first
    assert set(person.properties) == {"id"} and not hasattr(person, "has")
    assert first.prop_obj.column_name == "id" and first.prop_obj.target_type is String


def test_other_letter_case_reaches_the_member(m):
    person = m.Concept("Person")
    person.Email = m.Property(f"{person} has {String:Email}")
    ref = person.email
    assert ref.prop_obj is person.properties["Email"] and person.properties["email"] is ref.prop_obj


def test_real_column_and_cte_members(m):
    person = m.Concept("Person")
    m.con.execute("ALTER TABLE person ADD COLUMN preds DOUBLE")
    assert person.preds.prop_obj.target_type is Float and set(person.properties) == {"preds"}
    cte = Concept(m, "cte_x", sync=False)
    cte._is_cte_backed = True
    assert cte.col_0.prop_obj.column_name == "col_0"


_UNDECLARED = ("Person has no property 'agee'. Undeclared properties are not auto-created -- declare it first (e.g. "
               "via Concept.new(...), model.data(df).to_schema(), or defining a Property explicitly) before "
               "accessing it.")


@pytest.mark.parametrize("name, message", [
    ("_secret", "Concept 'Person' has no attribute '_secret'"),
    ("left", "Concept 'Person' has no attribute 'left'"),
    ("agee", _UNDECLARED),
], ids=["underscore", "blocklisted", "undeclared"])
def test_refused_member_names(m, name, message):
    person = m.Concept("Person")
    with pytest.raises(AttributeError) as info:
        getattr(person, name)
    assert str(info.value) == message
    assert not hasattr(person, name) and person.properties == {}


def _order_model(m):
    address = m.Concept("Address")
    address.street = m.Property(f"{address} has {String:street}")
    address.county = m.Property(f"{address} has {String:county}")
    customer = m.Concept("Customer")
    customer.name = m.Property(f"{customer} has {String:name}")
    customer.address = m.Property(f"{customer} lives at {address:address}")
    store = m.Concept("Store")
    store.address = m.Property(f"{store} sits at {address:address}")
    order = m.Concept("Order")
    order.amount = m.Property(f"{order} has {Float:amount}")
    order.customer = m.Property(f"{order} placed by {customer:customer}")
    order.store = m.Property(f"{order} placed at {store:store}")
    region = m.Concept("Region")
    region.county = m.Property(f"{region} has {String:county}")
    return order


def test_missing_member_diagnostics_worked_example(m):
    order = _order_model(m)
    expected = ("Order has no property 'county'.\n\nReachable from Order:\n"
                "    Order.customer.address.county    (Address)\n"
                "    Order.store.address.county       (Address)\n\n"
                "Also defined on, but not reachable from Order: Region")
    for target in (order, order.ref()):
        with pytest.raises(AttributeError) as info:
            target.county
        assert str(info.value) == expected
    assert find_sibling_property_concepts(m, order, "id") == []
    assert describe_property_reachability(m, "Region", "street", ["Address"]) == (
        "\n\nNot reachable from Region (within 3 hops). Defined on: Address")
    assert describe_property_reachability(m, "Order", "county", []) == ""


def test_item_access_and_assignment_rules(m):
    person = m.Concept("Person")
    person.age = m.Property(f"{person} has {Integer:age}")
    assert person["age"].prop_obj is person.age.prop_obj
    with pytest.raises(KeyError):
        person["ag"]
    person.note = 3
    assert person.note == 3
    with pytest.raises(ValueError, match="^'model' is reserved on 'Person' -- it collides"):
        person.model = m.Property(f"{person} has {String:x}")
    assert person.model is m
    person.name = m.Property(f"{person} has {String:name}")
    assert person._concept_name == "Person" and person.name.prop_obj is person.properties["name"]
    other = m.Concept("Other")
    other.name = "Human"
    assert other._concept_name == "Human"


def test_inherited_member_reached_through_parent(m):
    person = m.Concept("Person")
    employee = m.Concept("Employee", extends=[person])
    person.salary = m.Property(f"{person} has {Float:salary}")
    ref = employee.salary
    assert ref.concept_ref is employee and ref.prop_obj is person.properties["salary"]
    assert "salary" in employee.properties  # the value column was mirrored onto the subtype


# --- references ---------------------------------------------------------------------------------

def test_reference_aliases_and_lookup(m):
    person, company = m.Concept("Person"), m.Concept("Company")
    assert [str(person.ref().alias), str(person.ref().alias), str(company.ref().alias)] == [
        "Person_1", "Person_2", "Company_3"]
    boss = person.ref("boss")
    assert boss.alias == "boss" and "_auto_alias" not in vars(boss) and m.ref_counter == 3
    found = person.lookup(code=7)
    assert found._auto_alias is True and found.lookup_fields == {"code": 7}
    assert Concept.lookup is Concept.to_identity
    assert boss.optional() is boss and boss.optional().is_optional is True
    assert isinstance(boss.alias, CallableString) and boss.alias() == "boss" and repr(boss) == "boss"
    named = boss.alias("who")
    assert isinstance(named, AliasedExpression) and named.alias_name == "who"


def test_reference_member_lookup(m):
    item = m.Concept("Item", identify_by={"code": Integer})
    p = item.ref()
    assert p.id.name == "code" and p.id.prop_obj is item.properties["code"] and p.id.concept_ref is p
    person = m.Concept("Person")
    q = person.ref()
    assert q.id.prop_obj is person.properties["id"]
    with pytest.raises(AttributeError, match=f"^ConceptReference '{q.alias}' has no attribute 'left'$"):
        q.left
    with pytest.raises(AttributeError, match="^ConceptReference .* has no attribute 'concept'$"):
        q["concept"]
    with pytest.raises(AttributeError) as info:
        q.agee
    assert str(info.value) == _UNDECLARED


def test_casting_by_calling_a_concept(m):
    person = m.Concept("Person", identify_by={"code": Integer})
    employee = m.Concept("Employee", identify_by={"code": Integer})
    other = m.Concept("Other", identify_by={"key": Integer})
    p = person.ref()
    assert employee(p) is p
    made = other(p)
    assert isinstance(made, EntityCreation) and made._properties == {"key": p}
    order = m.Concept("Order")
    order.customer = m.Property(f"{order} placed by {person:customer}")
    plain = m.Concept("Plain")
    assert plain(order.customer)._properties["id"].name == "customer"
    with pytest.raises(TypeError, match="^Concept 'Person' is not callable with argument of type str$"):
        person("x")


# --- entity creation -------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, fields", [
    ((), {}, {}),
    (({"name": "Ann"},), {"name": "Bea"}, {"name": "Bea"}),
    (({"name": "Ann"}, {"age": 3}), {}, {"name": "Ann"}),
    (("Ann",), {}, {}),
], ids=["empty", "keyword-wins", "second-dict-ignored", "non-dict-ignored"])
def test_new_fields(m, args, kwargs, fields):
    person = m.Concept("Person")
    person.name = m.Property(f"{person} has {String:name}")
    assert person.new(*args, **kwargs)._properties == fields


def test_new_declares_unknown_fields_and_facts(m):
    person = m.Concept("Person")
    start = m.ref_counter
    c = person.new(nickname="Al")
    assert m.ref_counter == start + 1
    assert person.properties["nickname"].target_type is String and isinstance(person.nickname, PropertyReference)
    person.new(nickname="Bo")
    assert list(person.properties) == ["nickname"]
    person.knows = m.Relationship(f"{person} knows {person}")
    d = person.new()
    fact = c.knows(d)
    assert isinstance(fact, RelationshipFact) and (fact.relationship_name, fact._source, fact._target) == (
        "knows", c, d)
    value = c.nickname("Bea")
    assert isinstance(value, PropertyFact) and c._properties["nickname"] == "Bea" and value.entity_creation is c
    with pytest.raises(AttributeError, match="^EntityCreation for concept 'Person' has no attribute 'salary'$"):
        c.salary
    with pytest.raises(ValueError, match="^'model' is reserved on 'Person'"):
        person.new(model=1)


def test_new_with_a_key_no_placeholder_can_carry(m):
    person = m.Concept("Person")
    person.new(**{"first name": "Al"})
    prop = person.properties["first name"]
    assert prop.name == "first name" and prop.column_name == "first name" and prop.target_type is String
    assert ("first name", "VARCHAR", False) in columns(m, "person")


def test_date_identity(m):
    m.Concept("Day", identify_by={"d": Date})
    assert columns(m, "day") == [("d", "DATE", True)]


def test_concept_is_an_expression(m):
    person = m.Concept("Person")
    assert isinstance(person, Concept) and hash(person) == id(person)
    with pytest.raises(TypeError):
        bool(person)
    with pytest.raises(TypeError):
        m.Concept("Bad", extends=person)
    assert isinstance(person.ref(), ConceptReference)
    assert isinstance(person.properties, dict) and not isinstance(person.ref().concept, Property)
