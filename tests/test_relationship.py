"""Relationship declaration, binding, bridges, mapping strings and relationship storage."""
import datetime

import pytest

from dovra_duckdb import count
from dovra_duckdb.expression import Expression, RelationshipCall
from dovra_duckdb.loader import load_facts
from dovra_duckdb.model import Model
from dovra_duckdb.property import ForeignKey
from dovra_duckdb.relationship import (JoinTable, Relationship, RelationshipName, bridge_endpoint_is_qualified,
                                       bridge_endpoint_key_sql, bridge_key_column_cannot_be_qualified,
                                       build_bridge_index_columns, concept_descendants, jt_mapping_string,
                                       realign_auto_named_bridge_key_types, resolve_bridge_qualification)
from dovra_duckdb.types import Boolean, Date, Float, Integer, String

from model_support import columns, pending, pk, raw


@pytest.fixture
def m():
    return Model()


def tables(model):
    return {row[0] for row in raw(model, "SELECT table_name FROM duckdb_tables()")}


# --- declaration --------------------------------------------------------------------------------

@pytest.mark.parametrize("text, kwargs, expect", [
    ("{Concept:Person} is parent of {Concept:Person}", {},
     dict(name="is_parent_of", source_concept_name="Person", target_concept_name="Person",
          is_concept_to_concept=True, value_type=None, target_type=None, extra_primitive_roles=[])),
    ("{Concept:Person:parent} is parent of {Concept:Person:child}", {}, dict(name="child")),
    ("{Concept:Person:parent} is parent of {Concept:Person:child}", {"short_name": "kids"}, dict(name="kids")),
    ("{Concept:Person:parent} is parent of {Concept:Person:child}", {"short_name": ""}, dict(name="is_parent_of")),
    ("{Concept:Person} has {Primitive:String:nickname}", {"short_name": "nicks"},
     dict(name="nickname", column_name="nickname", is_primitive_valued=True, target_type=String)),
    ("{Concept:Person} has nickname {Primitive:String}", {}, dict(name="has_nickname", column_name="has_nickname")),
    ("{Concept:Person} is active", {}, dict(name="is_active", target_type=Boolean, is_primitive_valued=False,
                                            is_concept_to_concept=False)),
    ("{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}", {},
     dict(value_type="Float", value_column_name="qty", extra_primitive_roles=[("Integer", "t")],
          name="to_on_day_has")),
    ("{Concept:A} links {Concept:B} with {Primitive:Float}", {}, dict(value_column_name="value")),
    ("{Concept:Person} has {Primitive:String:nickname} since {Primitive:Date}", {},
     dict(name="nickname", target_type=String, extra_primitive_roles=[])),
    ("{Concept:A} {Concept:M} {Concept:B} {Primitive:Float}", {},
     dict(target_concept_name="B", value_type=None, is_concept_to_concept=True)),
    ("{Primitive:Integer:is_bucket_1}", {},
     dict(name="is_bucket_1", column_name="is_bucket_1", target_type=Integer, source_concept_name=None)),
    ("{Concept:A} to {Concept:B} priced {Primitive:Number.size(10,2)}", {}, dict(value_type="Number.size(10,2)")),
], ids=["parent", "last-role", "short-name", "empty-short-name", "value-role-wins", "value-no-role", "flag",
        "weighted-indexed", "weighted-default-value", "unnamed-primitive-ignored", "three-concepts", "no-concept",
        "weighted-decimal"])
def test_classification(text, kwargs, expect):
    rel = Relationship(Model(), text, **kwargs)
    for field, value in expect.items():
        assert getattr(rel, field) == value, field
    assert isinstance(rel.name, RelationshipName) and rel.name._relationship is rel


def test_declaration_edge_cases():
    rel = Relationship(Model(), "{Concept:A}{Concept:B}")
    assert rel.name == "rel_anon_" + str(id(rel)) and not hasattr(rel, "column_name")
    with pytest.raises(ValueError, match="^Unrecognized primitive type name 'Number.size\\(10,2\\)'"):
        Relationship(Model(), "{Concept:A} priced {Primitive:Number.size(10,2)}")
    assert str(rel) == rel.name and format(rel) == "{Concept:" + rel.name + "}"
    assert format(rel, "src") == "{Concept:" + rel.name + ":src}"
    assert rel.table_name is None and Relationship(Model(), "{Concept:A} x {Concept:B}",
                                                   mapped_to=JoinTable("t", "s", "k")).table_name == "t"


def test_relationship_name_errors(m):
    customer = m.Concept("Customer")
    rel = m.Relationship(f"{customer} buyer {customer:buyer}")
    assert not hasattr(rel.name, "alias") and rel.name.upper() == "BUYER"
    with pytest.raises(AttributeError) as info:
        rel.name.alias
    assert str(info.value).startswith("'buyer.name' is the relationship's OWN name (the string 'buyer'), so it has "
                                      "no '.alias' -- it is not Customer's 'name' property")
    assert str(info.value).endswith("\n    customer = Customer.ref()\n    ....where(buyer(customer))"
                                    ".select(customer.name.alias('customer'))")
    with pytest.raises(AttributeError, match="^_x$"):
        rel.name._x
    with pytest.raises(AttributeError, match="^'RelationshipName' object has no attribute 'alias'$"):
        RelationshipName("n").alias
    other = RelationshipName("kept", None)
    rel.name = other
    assert rel.name is other


# --- flag columns -------------------------------------------------------------------------------

def test_flag_column_on_concept_and_descendants(m):
    person = m.Concept("Person")
    raw(m, "INSERT INTO person VALUES ('p1')")
    sub = m.Concept("Sub", extends=[person])
    Relationship(m, "{Concept:Person} {Concept:Other:x}")  # unrelated, unbound target
    m.Relationship(f"{person} is active")
    assert ("is_active", "BOOLEAN") in columns(m, "person") and ("is_active", "BOOLEAN") in columns(m, "sub")
    assert raw(m, "SELECT is_active FROM person") == [(False,)]
    assert sub.properties["is_active"] is person.properties["is_active"]
    assert pending(m, "lumo_register_relationship") == []


def test_unnamed_flag_and_non_boolean_flag(m):
    person = m.Concept("Person")
    rel = Relationship(m, "{Concept:X}")
    rel.name = ""
    rel._sync_schema(person)
    assert ("unary_flag", "BOOLEAN") in columns(m, "person")
    scalar = Relationship(m, "{Concept:X} is flagged")
    scalar.target_type = Integer
    scalar.name = "score"
    scalar._sync_schema(person)
    assert ("score", "BIGINT") in columns(m, "person")


# --- value bridges ------------------------------------------------------------------------------

def test_value_bridge_layout_and_registration(m):
    product = m.Concept("Product")
    m.Relationship(f"{product} has {String:tags}")
    assert columns(m, "rel_product_tags") == [("source_id", "VARCHAR"), ("tags", "VARCHAR")]
    assert pk(m, "rel_product_tags") == ["source_id", "tags"]
    assert pending(m, "lumo_register_relationship") == [
        ("Product", "tags", "", "JV:rel_product_tags:source_id:tags")]
    indexed = m.Relationship(f"{product} on {Integer:d} sold {Float:Amount}")
    assert columns(m, "rel_product_amount") == [("source_id", "VARCHAR"), ("d", "BIGINT"), ("Amount", "DOUBLE")]
    assert pk(m, "rel_product_amount") == ["source_id", "d"]
    assert indexed.primitive_bridge_mapping() == "JV:rel_product_amount:source_id:Amount!d"


def test_value_bridges_per_subtype_and_resolution(m):
    product = m.Concept("Product")
    sub = m.Concept("Special", extends=[product], identify_by={"k": Integer})
    rel = m.Relationship(f"{product} has {String:tags}")
    assert columns(m, "rel_special_tags") == [("source_id", "BIGINT"), ("tags", "VARCHAR")]
    assert rel.mapped_to.table_name == "rel_product_tags"
    assert rel.bridge_for("Special").table_name == "rel_special_tags" and rel.bridge_for() is rel.mapped_to
    assert sub.properties["tags"] is rel
    assert rel.primitive_bridge_mapping("Special") == "JV:rel_special_tags:source_id:tags"
    assert rel.primitive_bridge_mapping("Nobody") is None


def test_value_bridge_rename_moves_rows(m):
    product = m.Concept("Product")
    rel = m.Relationship(f"{product} has {String:a}")
    raw(m, "INSERT INTO rel_product_a VALUES ('p', 'x')")
    product.b = rel
    assert "rel_product_a" not in tables(m) and raw(m, "SELECT * FROM rel_product_b") == [("p", "x")]
    assert "a" not in product.properties and "a" not in vars(product) and product.properties["b"] is rel
    assert m._primitive_bridge_names == {"rel_product_b": rel}


def test_value_bridge_refusals(m):
    product = m.Concept("Product")
    m.Relationship(f"{product} has {String:tags}")
    with pytest.raises(ValueError, match="^Relationship 'Tags' on 'Product' would reuse the auto-named bridge table "
                                         "'rel_product_tags', which another relationship already claims"):
        m.Relationship(f"{product} carries {String:Tags}")
    composite = m.Concept("Comp", identify_by={"region": String, "code": Integer})
    with pytest.raises(ValueError, match="^Relationship 'tags' on 'Comp' is a relationship to a primitive, which is "
                                         "stored in a bridge table keyed by a single source column -- but 'Comp' has "
                                         "a composite primary key \\('region', 'code'\\)"):
        m.Relationship(f"{composite} has {String:tags}")


def test_declared_value_bridge(m):
    product = m.Concept("Product")
    rel = m.Relationship(f"{product} has {String:tags}", mapped_to=JoinTable("my_tags", "", ""))
    assert columns(m, "my_tags") == [("source_id", "VARCHAR"), ("tags", "VARCHAR")]
    assert not getattr(m, "_primitive_bridge_names", {}) and rel.bridge_for("Product").table_name == "my_tags"


# --- concept bridges and foreign keys ---------------------------------------------------------------

def test_automatic_concept_bridge(m):
    person = m.Concept("Person")
    rel = m.Relationship(f"{person} knows {person}")
    assert columns(m, "rel_person_knows_person") == [("source_id", "VARCHAR"), ("target_id", "VARCHAR")]
    assert pending(m, "lumo_register_relationship") == [
        ("Person", "knows", "Person", "JT:rel_person_knows_person:source_id:target_id")]
    assert pending(m, "lumo_register_fk") == [("rel_person_knows_person", "source_id", "person", "id"),
                                              ("rel_person_knows_person", "target_id", "person", "id")]
    assert rel.bridge_for("Person") is rel.mapped_to
    m.con.execute("SELECT 1").fetchall()
    assert getattr(m, "_fk_registration_failures", []) == []


def test_weighted_and_three_concept_bridges(m):
    a, mid, b = m.Concept("A"), m.Concept("M"), m.Concept("B", identify_by={"n": Integer})
    m.Relationship(f"{a} pays {b} in {Integer:year} amount {Float:amount}", short_name="pays")
    assert columns(m, "rel_a_pays_b") == [("source_id", "VARCHAR"), ("target_id", "BIGINT"), ("year", "BIGINT"),
                                          ("amount", "DOUBLE")]
    assert pk(m, "rel_a_pays_b") == ["source_id", "target_id", "year"]
    assert ("A", "pays", "B", "JT:rel_a_pays_b:source_id:target_id!year#amount") in pending(
        m, "lumo_register_relationship")
    m.Relationship(f"{a} via {mid} to {b}", short_name="route")
    assert columns(m, "rel_a_route_b") == [("source_id", "VARCHAR"), ("field_1", "VARCHAR"),
                                           ("target_id", "BIGINT")]
    assert pk(m, "rel_a_route_b") == ["source_id", "field_1", "target_id"]


@pytest.mark.parametrize("fk_on_source, same, host, column_type, fk, prefix", [
    (True, False, "emp", "BIGINT", ("emp", "dept_ref", "dept", "n"), "FK:"),
    (False, False, "dept", "VARCHAR", ("dept", "dept_ref", "emp", "id"), "FKT:"),
    (False, True, "emp", "VARCHAR", ("emp", "dept_ref", "emp", "id"), "FKT:"),
], ids=["on-source", "on-target", "self-reference-on-target"])
def test_foreign_key_storage(m, fk_on_source, same, host, column_type, fk, prefix):
    emp = m.Concept("Emp")
    target = emp if same else m.Concept("Dept", identify_by={"n": Integer})
    if same:
        fk = fk[:3] + ("id",)
    rel = Relationship(m, f"{emp} works in {target:dept}", mapped_to=ForeignKey("dept_ref"),
                       fk_on_source=fk_on_source)
    assert ("dept_ref", column_type) in columns(m, host)
    assert pending(m, "lumo_register_fk") == [fk]
    assert pending(m, "lumo_register_relationship") == [
        ("Emp", "dept", target._concept_name, prefix + "dept_ref")]
    assert rel.mapped_to.column_name == "dept_ref"


def test_target_declared_later(m):
    order = m.Concept("Order")
    m.Relationship("{Concept:Order} ships {Concept:Parcel}", short_name="ships")
    assert "rel_order_ships_parcel" not in tables(m)
    m.Concept("Parcel")
    assert "rel_order_ships_parcel" in tables(m) and order.properties["ships"].mapped_to is not None


def test_subtype_declared_later_gets_its_own_bridge_record(m):
    item = m.Concept("Item", identify_by={"code": Integer})
    tgt = m.Concept("Tgt")
    rel = m.Relationship(f"{item} link {tgt}", short_name="link")
    sub = m.Concept("Sub", extends=[item])
    assert sub.properties["link"] is rel
    assert rel.bridge_for("Sub").table_name == "rel_sub_link_tgt" and rel.mapped_to.table_name == "rel_item_link_tgt"


def test_empty_bridge_is_realigned_when_its_source_becomes_qualified(m):
    item = m.Concept("Item", identify_by={"code": Integer})
    tgt = m.Concept("Tgt")
    rel = m.Relationship(f"{item} link {tgt}", short_name="link")
    assert columns(m, "rel_item_link_tgt")[0] == ("source_id", "BIGINT")
    m.Concept("Sub", extends=[item], identify_by={"k": Integer})
    assert columns(m, "rel_item_link_tgt")[0] == ("source_id", "VARCHAR")
    assert rel.bridge_for("Sub").source_qualified is True and rel.mapped_to.source_qualified is True
    assert ("Sub", "link", "Tgt", "JT:rel_item_link_tgt:source_id:target_id@q-") in pending(
        m, "lumo_register_relationship")


def test_populated_bridge_is_never_dropped(m):
    item = m.Concept("Item", identify_by={"code": Integer})
    tgt = m.Concept("Tgt")
    m.Relationship(f"{item} link {tgt}", short_name="link")
    raw(m, "INSERT INTO rel_item_link_tgt VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    with pytest.raises(ValueError, match="^lumo: the bridge table 'rel_item_link_tgt' already holds 3 row\\(s\\) with "
                                         "source_id BIGINT, but source_id VARCHAR is now required -- declaring a "
                                         "subtype of 'Item'"):
        m.Concept("Sub", extends=[item], identify_by={"k": Integer})
    assert raw(m, "SELECT count(*) FROM rel_item_link_tgt") == [(3,)]


def test_declared_bridge_of_the_user_is_never_dropped(m):
    raw(m, "CREATE TABLE my_links (s BIGINT, t VARCHAR, note VARCHAR)")
    item = m.Concept("Item", identify_by={"code": Integer})
    m.Concept("Sub", extends=[item], identify_by={"k": Integer})
    tgt = m.Concept("Tgt")
    with pytest.raises(ValueError, match="^lumo: the bridge table 'my_links' already holds 0 row\\(s\\) with s BIGINT"):
        realign_auto_named_bridge_key_types(m, "my_links", {"s": "VARCHAR"}, {"s": "Item"}, may_drop=False)
    rel = m.Relationship(f"{item} link {tgt}", short_name="link",
                         mapped_to=JoinTable("my_links", "s", "t", source_qualified=False))
    assert [c for c, _t in columns(m, "my_links")] == ["s", "t", "note"]
    assert rel.mapped_to.source_qualified is False


@pytest.mark.parametrize("setup, wanted, names, result, remaining", [
    ([], {"source_id": "VARCHAR"}, {}, False, None),
    (["CREATE TABLE b (source_id VARCHAR, target_id VARCHAR)"], {"source_id": "VARCHAR"}, {}, False, "b"),
    (["CREATE TABLE b (source_id VARCHAR)"], {"source_id": "BIGINT"}, {}, False, "b"),
    (["CREATE TABLE b (source_id BIGINT)"], {"missing": "VARCHAR"}, {}, False, "b"),
    (["CREATE TABLE b (source_id BIGINT)"], {"source_id": "varchar"}, {}, True, None),
], ids=["absent", "string-to-string", "string-to-bigint", "missing-column", "lower-case-wanted"])
def test_realignment_rules(m, setup, wanted, names, result, remaining):
    for sql in setup:
        raw(m, sql)
    assert realign_auto_named_bridge_key_types(m, "b", wanted, names) is result
    assert ("b" in tables(m)) is (remaining == "b")
    assert realign_auto_named_bridge_key_types(m, "", wanted, names) is False


def test_realignment_message_names_the_endpoint_concept(m):
    raw(m, "CREATE TABLE b (source_id BIGINT, target_id BIGINT)")
    raw(m, "INSERT INTO b VALUES (1, 2)")
    with pytest.raises(ValueError, match="with source_id BIGINT, target_id BIGINT, but source_id VARCHAR, target_id "
                                         "VARCHAR is now required -- declaring a subtype of 'the endpoint concept'"):
        realign_auto_named_bridge_key_types(m, "b", {"source_id": "VARCHAR", "target_id": "VARCHAR"}, {})


def test_renamed_bridge_copies_rows_and_drops_the_old_table(m):
    person = m.Concept("Person")
    rel = m.Relationship(f"{person} knows {person}")
    raw(m, "INSERT INTO rel_person_knows_person VALUES ('a', 'b')")
    person.likes = rel
    assert raw(m, "SELECT * FROM rel_person_likes_person") == [("a", "b")]
    # Nothing else names the bridge it leaves: dropped with the copy (see test_storage_renamed_bridges).
    assert "rel_person_knows_person" not in tables(m)
    assert person.properties["knows"] is rel and person.properties["likes"] is rel


# --- binding helpers --------------------------------------------------------------------------

def test_binding_rules(m):
    person = m.Concept("Person")
    rel = Relationship(m, "{Concept:Nobody} knows {Concept:Nobody}")
    with pytest.raises(ValueError, match="^'extends' is reserved on 'Person'"):
        rel.bind_name(person, "extends")
    assert rel.name == "knows"
    assert rel.bridge_for() is None and rel.bridge_for("") is None and rel.primitive_bridge_mapping() is None
    own = m.Concept("Sub", extends=[person])
    own.friend = m.Property(f"{own} has {String:friend}")
    person.friend = m.Relationship(f"{person} befriends {person}")
    assert own.properties["friend"].target_type is String


# --- qualification and mapping strings ------------------------------------------------------------

def test_descendants_and_qualification_rule(m):
    a = m.Concept("A", identify_by={"n": Integer})
    b = m.Concept("B", extends=[a])
    c = m.Concept("C", extends=[b])
    d = m.Concept("D", extends=[b, c])
    assert concept_descendants(a) == [b, c, d]
    assert bridge_endpoint_is_qualified(m, "A") is False
    abstract = m.Concept("Abs")
    assert bridge_endpoint_is_qualified(m, "Abs") is False
    m.Concept("AbsSub", extends=[abstract])
    assert bridge_endpoint_is_qualified(m, "Abs") is True
    m.Concept("E", extends=[a], identify_by={"k": Integer})
    assert bridge_endpoint_is_qualified(m, "A") is True
    assert bridge_endpoint_is_qualified(m, "") is False and bridge_endpoint_is_qualified(m, "Nope") is False


def test_key_column_data_rule(m):
    raw(m, "CREATE TABLE t (i BIGINT, s VARCHAR, x TEXT)")
    assert bridge_key_column_cannot_be_qualified(m, "t", "i") is True
    assert bridge_key_column_cannot_be_qualified(m, "t", "s") is False
    assert bridge_key_column_cannot_be_qualified(m, "t", "x") is False
    assert bridge_key_column_cannot_be_qualified(m, "t", "nope") is False
    assert bridge_key_column_cannot_be_qualified(m, "", "i") is False


def test_resolve_bridge_qualification(m):
    fk = ForeignKey("c")
    assert resolve_bridge_qualification(m, fk, "A", "B") is fk
    stated = JoinTable("t", "s", "k", source_qualified=False, target_qualified=False)
    assert resolve_bridge_qualification(m, stated, "A", "B") is stated
    abstract = m.Concept("A")
    m.Concept("Sub", extends=[abstract])
    partial = JoinTable("t", "s", "k", source_qualified=False)
    resolved = resolve_bridge_qualification(m, partial, "A", "A")
    assert resolved is not partial and (resolved.source_qualified, resolved.target_qualified) == (False, True)
    assert partial.target_qualified is None and resolved._stated_qualification == (False, None)
    raw(m, "CREATE TABLE bt (s BIGINT, k BIGINT)")
    assert resolve_bridge_qualification(m, JoinTable("bt", "s", "k"), "A", "A").source_qualified is False


@pytest.mark.parametrize("mapping, kwargs, text", [
    (JoinTable("t", "s", "k"), {}, "JT:t:s:k"),
    (JoinTable("t", "s", "k", index_keys=["a", "b"], target_qualified=True), {"value_col": "v"},
     "JT:t:s:k!a,b#v@-q"),
    (JoinTable("t", "s", "k", source_qualified=True, target_qualified=True), {}, "JT:t:s:k@qq"),
    (JoinTable("t", "s", "k", source_qualified=False, target_qualified=False), {"value_col": ""}, "JT:t:s:k"),
    (JoinTable("rel_prod_allowed_in", "source_id", "allowed_in", index_keys=("d",)), {"prefix": "JV"},
     "JV:rel_prod_allowed_in:source_id:allowed_in!d"),
], ids=["plain", "all-components", "both-qualified", "stated-false", "value-bridge"])
def test_mapping_strings(mapping, kwargs, text):
    assert jt_mapping_string(mapping, **kwargs) == text


def test_index_columns():
    class Declaration:
        name = "pays"
        extra_primitive_roles = [("Integer", "year"), ("Date", "Day")]

    mapping = JoinTable("t", "s", "k", index_keys=["stale"])
    assert build_bridge_index_columns(Declaration, "t", mapping, reserved=["source_id", None, ""]) == [
        ("year", "BIGINT"), ("Day", "DATE")]
    assert mapping.index_keys == ["year", "Day"]
    Declaration.extra_primitive_roles = [("Integer", "Source_ID")]
    with pytest.raises(ValueError, match="^Relationship 'pays' declares an index role 'Source_ID', but its bridge "
                                         "table 't' already has a column of that name"):
        build_bridge_index_columns(Declaration, "t", reserved=["source_id", "target_id"])
    Declaration.extra_primitive_roles = [("Integer", "Year"), ("Integer", "year")]
    with pytest.raises(ValueError, match="index role 'year'"):
        build_bridge_index_columns(Declaration, "t")


def test_join_table_record():
    names = ["a"]
    table = JoinTable("t", "s", "k", index_keys=names)
    names.append("b")
    assert table.index_keys == ["a"] and JoinTable("t", "s", "k", index_keys=()).index_keys == []


@pytest.mark.parametrize("expr, concept, qualified, text", [
    ("2", "Sub", None, "2"), ("2", "Sub", False, "2"), ("2", "Sub", True, "concat('Sub:', 2)"),
    ("x", "O'Brien", True, "concat('O''Brien:', x)"),
], ids=["unstated", "bare", "qualified", "quote"])
def test_bridge_endpoint_key_sql(expr, concept, qualified, text):
    assert bridge_endpoint_key_sql(expr, concept, qualified) == text


# --- call syntax and operators ----------------------------------------------------------------

def test_relationship_calls_and_operators(m):
    person = m.Concept("Person")
    knows = m.Relationship(f"{person} knows {person}")
    likes = m.Relationship(f"{person} likes {person}")
    p, q = person.ref(), person.ref()
    call = knows(p, q)
    assert isinstance(call, RelationshipCall) and call.rel is knows
    scored = m.Relationship(f"{person} on {Integer:day} scored {Float:score}")
    with pytest.raises(TypeError, match="^'score' is indexed by day, so it takes 3 arguments \\(source, 1 index "
                                        "value\\(s\\), value\\); 2 were given.$"):
        scored(p, 1)
    assert isinstance(scored(p, 1, 2.0), RelationshipCall)
    assert (knows == knows) is True and (knows != knows) is False
    node = knows == likes
    assert isinstance(node, Expression) and node.op == "=="
    assert (knows == 3).op == "==" and (2 * knows).left == 2 and (knows - 1).op == "-"
    with pytest.raises(TypeError):
        10 / knows
    assert not hasattr(knows, "isin")


def test_repeat_zero_is_refused(m):
    person = m.Concept("Person")
    knows = m.Relationship(f"{person} knows {person}")
    for args in ((0,), (0, 0)):
        with pytest.raises(ValueError, match="^.repeat\\(0\\) means 'exactly 0 hops'"):
            knows.repeat(*args)


def test_failed_value_bridge_copy_keeps_the_previous_table(m, capsys):
    product = m.Concept("Product")
    rel = m.Relationship(f"{product} has {String:a}")
    raw(m, "DROP TABLE rel_product_a")
    product.b = rel
    assert rel.bridge_for("Product").table_name == "rel_product_a"
    assert "WARNING: " in capsys.readouterr().out
    assert rel.primitive_bridge_mapping() == "JV:rel_product_a:source_id:a"


def test_renamed_bridge_rows_are_converted_to_the_qualified_form(m):
    item = m.Concept("Item", identify_by={"code": Integer})
    tgt = m.Concept("Tgt", identify_by={"n": Integer})
    rel = m.Relationship(f"{item} link {tgt}", short_name="link")
    raw(m, "INSERT INTO rel_item_link_tgt VALUES (1, 2)")
    m.Concept("Sub", extends=[item], identify_by={"k": Integer}, sync=False)
    item.link2 = rel
    assert columns(m, "rel_item_link2_tgt")[0] == ("source_id", "VARCHAR")
    assert raw(m, "SELECT * FROM rel_item_link2_tgt") == [("Item:1", 2)]


# --- end to end ---------------------------------------------------------------------------------------

def test_queries_read_relationship_storage(m):
    person = m.Concept("Person")
    person.name = m.Property(f"{person} has {String:name}")
    person.knows = m.Relationship(f"{person} knows {person}")
    person.active = m.Relationship(f"{person} is active", short_name="active")
    person.tags = m.Relationship(f"{person} has {String:tags}")
    m.con.execute("INSERT INTO person (id, name, active) VALUES ('a', 'Ann', true), ('b', 'Bob', false)")
    m.con.execute("INSERT INTO rel_person_knows_person VALUES ('a', 'b')")
    m.con.execute("INSERT INTO rel_person_tags VALUES ('a', 'red'), ('a', 'big')")
    p, q = person.ref(), person.ref()
    pairs = m.where(p.knows == q).select(p.name.alias("a"), q.name.alias("b")).to_df()
    assert list(zip(pairs["a"], pairs["b"])) == [("Ann", "Bob")]
    assert m.where(p.active).select(p.name).to_df()["name"].tolist() == ["Ann"]
    assert sorted(m.select(p.name, p.tags).to_df()["tags"].tolist()) == ["big", "red"]


@pytest.mark.parametrize("key", [Integer, String])
def test_navigation_over_a_qualified_bridge_reaches_its_targets(m, key):
    """A bridge whose ends are qualified by their hierarchy stores "N:<key>" at both ends: a navigation, a membership
    and a two-step navigation over it reach the entities of the stored keys, whatever type the keys have."""
    node = m.Concept("N", identify_by={"id": key})
    m.Concept("S", extends=[node], identify_by={"id": key})
    node.a = m.Relationship(f"{node} a {node}")
    k = int if key is Integer else str
    raw(m, "INSERT INTO n (id) VALUES (1), (2), (3)")
    raw(m, "INSERT INTO rel_n_a_n VALUES ('N:1', 'N:2'), ('N:2', 'N:3'), ('N:3', 'N:9')")
    u, v = node.ref(), node.ref()
    queries = [
        (m.where(u).select(u.id, u.a.id), [(k(1), k(2)), (k(2), k(3))]),
        (m.where(node.a(u, v)).select(u.id, v.id), [(k(1), k(2)), (k(2), k(3))]),
        (m.where(u.a.a.id == k(3)).select(u.id), [(k(1),)]),
    ]
    for query, expected in queries:
        assert sorted(tuple(r) for r in query.to_df().itertuples(index=False)) == expected
        assert sorted(raw(m, query.to_sql())) == expected


@pytest.mark.parametrize("key", [Integer, String])
def test_a_qualified_bridge_end_meets_only_the_concept_it_names(m, key):
    """Facts written by the loader store each end under the concept whose table holds the entity, so "N:5" and
    "S:5" are two entities; a navigation, a membership, an optional link, a count and a two-step navigation read an
    end as an entity of the concept they meet there and never as the other one's namesake."""
    node = m.Concept("N", identify_by={"id": key})
    node.name = m.Property(f"{node} has name {String}")
    sub = m.Concept("S", extends=[node], identify_by={"id": key})
    node.a = m.Relationship(f"{node} a {node}")
    k = int if key is Integer else str
    load_facts(m, [node.new(id=k(1), name="n1"), node.new(id=k(5), name="n5"),
                   sub.new(id=k(5), name="s5"), sub.new(id=k(6), name="s6")])
    n, s = node.lookup, sub.lookup
    load_facts(m, [node.a(n(id=k(1)), s(id=k(5))), node.a(n(id=k(5)), n(id=k(1))),
                   sub.a(s(id=k(6)), n(id=k(1))), sub.a(s(id=k(5)), s(id=k(6)))])
    assert sorted(raw(m, "SELECT * FROM rel_n_a_n")) == [("N:1", "S:5"), ("N:5", "N:1"), ("S:5", "S:6"),
                                                         ("S:6", "N:1")]
    u, v, w, x, y = node.ref(), node.ref(), node.ref(), sub.ref(), sub.ref()
    queries = [
        (m.where(u).select(u.name, u.a.name), [("n5", "n1")]),
        (m.where(x).select(x.name, x.a.name), [("s6", "n1")]),
        (m.where(node.a(u, v)).select(u.name, v.name), [("n5", "n1")]),
        (m.where(node.a(u, x)).select(u.name, x.name), [("n1", "s5")]),
        (m.where(sub.a(x, y)).select(x.name, y.name), [("s5", "s6")]),
        (m.where(node.a(u, w).optional()).select(u.name, w.name), [("n1", None), ("n5", "n1")]),
        (m.where(u).select(u.name, count(u.a).per(u).alias("c")), [("n1", 0), ("n5", 1)]),
        (m.where(u).select(u.name, u.a.a.name), []),
    ]
    for query, expected in queries:
        df = query.to_df().astype(object)
        assert sorted((tuple(r) for r in df.where(df.notna(), None).itertuples(index=False)), key=repr) == expected
        assert sorted(raw(m, query.to_sql()), key=repr) == expected


@pytest.mark.parametrize("kind", ["value", "concept"])
def test_a_member_declared_many_valued_keeps_the_values_its_column_held(m, kind):
    """Re-declaring a single-valued member as many-valued copies the values its column holds into the new bridge
    (on the concept and on its subtype), leaves the column as it was, and copies only into a bridge made now."""
    person = m.Concept("Person", identify_by={"id": Integer})
    m.Concept("Staff", extends=[person])
    if kind == "value":
        text, column, rows = f"{person} has {String:email}", "email", [(1, "a@x"), (2, "b@x"), (3, None)]
    else:
        text, column, rows = f"{person} has {person:boss}", "boss_id", [(1, 2), (2, None), (3, 2)]
    single = m.Property(text)
    name = single.name
    raw(m, f"INSERT INTO person (id, {column}) VALUES " + ", ".join(f"({k}, {v!r})" if v is not None
                                                                    else f"({k}, NULL)" for k, v in rows))
    raw(m, f"INSERT INTO staff (id, {column}) VALUES (7, {rows[0][1]!r})")
    p = person.ref()
    held = sorted((k, v) for k, v in rows if v is not None)
    many = m.Relationship(text)
    assert person.properties[name] is many
    bridge = many.bridge_for().table_name if kind == "value" else many.mapped_to.table_name
    assert sorted(raw(m, f"SELECT * FROM {bridge}")) == held
    if kind == "value":
        assert sorted(raw(m, f"SELECT * FROM {many.bridge_for('Staff').table_name}")) == [(7, rows[0][1])]
        got = m.where(getattr(p, name)).select(p.id, getattr(p, name)).to_df()
    else:
        q = person.ref()
        got = m.where(getattr(p, name)(q)).select(p.id, q.id.alias("t")).to_df()
    assert sorted(map(tuple, got.itertuples(index=False))) == held
    assert sorted(raw(m, f"SELECT id, {column} FROM person WHERE {column} IS NOT NULL")) == held
    raw(m, f"DELETE FROM {bridge}")
    setattr(person, name, many)  # bound again over the bridge that stands: nothing is copied again
    assert raw(m, f"SELECT * FROM {bridge}") == []


def _optional_target_cases():
    """(label, query maker over u, optional w and x, expected rows): n1 -a-> n2 -a-> n3, and n1 -b-> n2, n3 -b-> n1."""
    return [
        ("optional-link", lambda N, u, w, x: N.model.where(N.a(u, w).optional()).select(u.name, w.name),
         [("n1", "n2"), ("n2", "n3"), ("n3", None)]),
        ("members-of-the-target", lambda N, u, w, x: N.model.where(N.a(u, w).optional()).select(u.name, w.id, w.name),
         [("n1", 2, "n2"), ("n2", 3, "n3"), ("n3", None, None)]),
        ("optional-property-call", lambda N, u, w, x: N.model.where(N.b(u, w).optional()).select(u.name, w.name),
         [("n1", "n2"), ("n2", None), ("n3", "n1")]),
        ("navigation-beside-the-link", lambda N, u, w, x: N.model.where(N.a(u, w).optional())
         .select(u.name, u.a.name, w.name), [("n1", "n2", "n2"), ("n2", "n3", "n3")]),
        ("navigated-source", lambda N, u, w, x: N.model.where(N.a(u.b, w).optional()).select(u.name, w.name),
         [("n1", "n3"), ("n3", "n2")]),
        ("two-links", lambda N, u, w, x: N.model.where(N.a(u, w).optional(), N.a(w, x).optional())
         .select(u.name, w.name, x.name), [("n1", "n2", "n3"), ("n2", "n3", None), ("n3", None, None)]),
        ("two-links-listed-from-the-far-end", lambda N, u, w, x: N.model.where(N.a(w, x).optional(),
                                                                               N.a(u, w).optional())
         .select(u.name, w.name, x.name), [("n1", "n2", "n3"), ("n2", "n3", None), ("n3", None, None)]),
        ("count-of-the-target", lambda N, u, w, x: N.model.where(N.a(u, w).optional())
         .select(u.name, count(w).per(u).alias("c")), [("n1", 1), ("n2", 1), ("n3", 0)]),
        ("condition-on-the-source", lambda N, u, w, x: N.model.where(N.a(u, w).optional(), u.id < 3)
         .select(u.name, w.name), [("n1", "n2"), ("n2", "n3")]),
        # A required link to an optional reference: the bridge row is required, only the target's own row is not.
        ("required-link", lambda N, u, w, x: N.model.where(N.a(u, w)).select(u.name, w.name),
         [("n1", "n2"), ("n2", "n3")]),
        ("required-link-counted", lambda N, u, w, x: N.model.where(N.a(u, w))
         .select(u.name, count(w).per(u).alias("c")), [("n1", 1), ("n2", 1)]),
        ("required-link-condition-on-the-target", lambda N, u, w, x: N.model.where(w.name != "n3", N.a(u, w))
         .select(u.name, w.name), [("n1", "n2"), ("n2", None)]),
        ("required-property-call", lambda N, u, w, x: N.model.where(N.b(u, w)).select(u.name, w.name),
         [("n1", "n2"), ("n2", None), ("n3", "n1")]),
        # The same from an optional source: the bridge row is found from the required target.
        ("required-link-from-an-optional-source", lambda N, u, w, x: N.model.where(N.a(w, u)).select(u.name, w.name),
         [("n2", "n1"), ("n3", "n2")]),
        ("required-link-from-an-optional-source-condition-on-the-target", lambda N, u, w, x: N.model
         .where(N.a(w, u), u.id < 3).select(u.name, w.name), [("n2", "n1")]),
        ("required-link-from-an-optional-source-counted", lambda N, u, w, x: N.model.where(N.a(w, u))
         .select(u.name, count(w).per(u).alias("c")), [("n2", 1), ("n3", 1)]),
        ("required-property-call-from-an-optional-source", lambda N, u, w, x: N.model.where(N.b(w, u))
         .select(u.name, w.name), [("n1", "n3"), ("n2", "n1"), ("n3", None)]),
        # Every link of an optional reference whose key a required bridge row holds is required: the pairs of rows
        # that share a source, the chains whose every link is there.
        ("two-required-links-from-an-optional-source", lambda N, u, w, x: (lambda v: N.model
         .where(N.a(w, u), N.a(w, v)).select(u.name, v.name, w.name))(N.ref("v")),
         [("n2", "n2", "n1"), ("n3", "n3", "n2")]),
        ("required-link-then-property-call-from-an-optional-source", lambda N, u, w, x: (lambda v: N.model
         .where(N.a(w, u), N.b(w, v)).select(u.name, v.name, w.name))(N.ref("v")), [("n2", "n2", "n1")]),
        ("required-chain-through-optional-references", lambda N, u, w, x: N.model.where(N.a(u, w), N.a(w, x))
         .select(u.name, w.name, x.name), [("n1", "n2", "n3")]),
        ("required-chain-listed-from-the-far-end", lambda N, u, w, x: N.model.where(N.a(w, x), N.a(u, w))
         .select(u.name, w.name, x.name), [("n1", "n2", "n3")]),
        ("required-chain-ending-at-a-required-reference", lambda N, u, w, x: N.model.where(N.a(w, x), N.a(x, u))
         .select(u.name, w.name, x.name), [("n3", "n1", "n2")]),
        # A navigation from an optional source reads that source's own row, and drops the rows it misses.
        ("navigation-from-an-optional-source", lambda N, u, w, x: N.model.where(N.a(w, u))
         .select(u.name, w.name, w.b.name), [("n2", "n1", "n2")]),
        ("navigation-from-an-optional-source-tested", lambda N, u, w, x: N.model
         .where(N.a(w, u), w.b.name == "n2").select(u.name, w.name), [("n2", "n1")]),
        ("navigation-from-an-optional-source-of-a-property-call", lambda N, u, w, x: N.model.where(N.b(w, u))
         .select(u.name, w.name, w.b.name), [("n1", "n3", "n1"), ("n2", "n1", "n2")]),
        # A relationship over three concepts (n1 t n2 via n3, n2 t n3 via n1): its row is required whichever role
        # the optional reference takes.
        ("three-roles-optional-source", lambda N, u, w, x: (lambda v: N.model.where(N.t(w, u, v))
         .select(w.name, u.name, v.name))(N.ref("v")), [("n1", "n2", "n3"), ("n2", "n3", "n1")]),
        ("three-roles-optional-middle", lambda N, u, w, x: (lambda v: N.model.where(N.t(u, w, v))
         .select(u.name, w.name, v.name))(N.ref("v")), [("n1", "n2", "n3"), ("n2", "n3", "n1")]),
        ("three-roles-optional-target", lambda N, u, w, x: (lambda v: N.model.where(N.t(u, v, w))
         .select(u.name, v.name, w.name))(N.ref("v")), [("n1", "n2", "n3"), ("n2", "n3", "n1")]),
        ("three-roles-condition-on-a-required-role", lambda N, u, w, x: (lambda v: N.model
         .where(N.t(u, w, v), u.id < 2).select(u.name, w.name, v.name))(N.ref("v")), [("n1", "n2", "n3")]),
        # A many-valued member of an optional reference: a row per value, none without one (n2 has two tags).
        ("many-valued-member-of-an-optional-target", lambda N, u, w, x: N.model.where(N.a(u, w).optional())
         .select(u.name, w.tag), [("n1", "x"), ("n1", "y")]),
        ("many-valued-member-of-an-optional-target-counted", lambda N, u, w, x: N.model
         .where(N.a(u, w).optional()).select(u.name, count(w.tag).per(u).alias("c")),
         [("n1", 2), ("n2", 0), ("n3", 0)]),
        ("many-valued-member-of-an-optional-source", lambda N, u, w, x: N.model.where(N.a(w, u))
         .select(u.name, w.tag), [("n3", "x"), ("n3", "y")]),
        ("three-roles-two-optional", lambda N, u, w, x: N.model.where(N.t(w, u, x))
         .select(w.name, u.name, x.name), [("n1", "n2", "n3"), ("n2", "n3", "n1")]),
    ]


@pytest.mark.parametrize("label, make, expected", _optional_target_cases(), ids=[c[0] for c in _optional_target_cases()])
def test_an_optional_link_to_an_optional_reference_joins_on_the_link(label, make, expected):
    """A reference marked optional as the target of a link keeps the link's join condition: each source has the
    entities it links to, or nothing, never every entity of the concept. Through a bridge, a required link keeps
    only the sources that have one."""
    model = Model()
    node = model.Concept("N", identify_by={"id": Integer})
    node.name = model.Property(f"{node} has name {String}")
    node.a = model.Relationship(f"{node} a {node}")
    node.b = model.Property(f"{node} b {node}")
    node.t = model.Relationship(f"{node} t {node} via {node}")
    node.tag = model.Relationship(f"{node} has tag {String:tag}")
    n = node.lookup
    load_facts(model, [node.new(id=1, name="n1", b=n(id=2)), node.new(id=2, name="n2"),
                       node.new(id=3, name="n3", b=n(id=1))])
    load_facts(model, [node.a(n(id=1), n(id=2)), node.a(n(id=2), n(id=3))])
    load_facts(model, [node.t(n(id=1), n(id=2), n(id=3)), node.t(n(id=2), n(id=3), n(id=1))])
    raw(model, "INSERT INTO rel_n_tag VALUES (2, 'x'), (2, 'y')")
    query = make(node, node.ref("u"), node.ref("w").optional(), node.ref("x").optional())
    df = query.to_df().astype(object)
    assert sorted((tuple(r) for r in df.where(df.notna(), None).itertuples(index=False)), key=repr) == expected
    assert sorted(raw(model, query.to_sql()), key=repr) == expected


def _optional_role_of_a_row_with_values_cases():
    """(label, query maker over S, T, s, t and the value variables d, h, expected rows): staff 1 visited site 10 on
    day 1 for 3 hours, staff 2 visited site 11, which no site is, on day 2 for 4 hours, and staff 7, who is no one,
    site 10 on day 3."""
    return [
        ("optional-target", lambda m, S, T, d, h: (lambda s, t: m.where(S.visit(s, t, d, h))
         .select(s.sid, t.tid, h))(S.ref(), T.ref().optional()), [(1, 10, 3), (2, None, 4)]),
        ("optional-target-value-tested", lambda m, S, T, d, h: (lambda s, t: m.where(s.visit(t, d, h), h > 3)
         .select(s.sid, t.tid, h))(S.ref(), T.ref().optional()), [(2, None, 4)]),
        ("optional-source", lambda m, S, T, d, h: (lambda s, t: m.where(S.visit(s, t, d, h))
         .select(s.sid, t.tid, d))(S.ref().optional(), T.ref()), [(1, 10, D1), (None, 10, D3)]),
    ]


D1, D3 = datetime.date(2024, 1, 1), datetime.date(2024, 1, 3)


@pytest.mark.parametrize("label, make, expected", _optional_role_of_a_row_with_values_cases(),
                         ids=[c[0] for c in _optional_role_of_a_row_with_values_cases()])
def test_an_optional_reference_in_a_row_with_value_fields_keeps_the_row_required(label, make, expected):
    m = Model()
    S, T = m.Concept("S", identify_by={"sid": Integer}), m.Concept("T", identify_by={"tid": Integer})
    S.visit = m.Relationship(f"{S} visited {T} on {Date:day} for {Integer:hours}")
    raw(m, "INSERT INTO s VALUES (1), (2)")
    raw(m, "INSERT INTO t VALUES (10)")
    raw(m, "INSERT INTO rel_s_visit_t VALUES (1, 10, DATE '2024-01-01', 3), (2, 11, DATE '2024-01-02', 4), "
           "(7, 10, DATE '2024-01-03', NULL)")
    query = make(m, S, T, Date.ref(), Integer.ref())
    assert sorted(raw(m, query.to_sql()), key=repr) == expected
    df = query.to_df().astype(object)
    got = [tuple(v.date() if hasattr(v, "date") else v for v in r)
           for r in df.where(df.notna(), None).itertuples(index=False)]
    assert sorted(got, key=repr) == expected
