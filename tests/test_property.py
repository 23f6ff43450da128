"""Declaration strings, `Property` declaration and binding, and property storage."""
import pytest

from dovra_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall
from dovra_duckdb.model import Model
from dovra_duckdb.property import (ForeignKey, Property, PropertyDefinition, infer_name, parse_fstring,
                                   parse_fstring_placeholders)
from dovra_duckdb.relationship import JoinTable
from dovra_duckdb.types import Float, Integer, String

from model_support import columns, pending, pk, raw


@pytest.fixture
def m():
    return Model()


# --- declaration strings ---------------------------------------------------------------------------

@pytest.mark.parametrize("text, lists, name", [
    ("{Concept:Person} is parent of {Concept:Person}", (["Person", "Person"], [], [], []), "is_parent_of"),
    ("{Concept:Person:parent} is parent of {Concept:Person:child}",
     ([], [("Person", "parent"), ("Person", "child")], [], []), "is_parent_of"),
    ("{Concept:Person} has {Primitive:Integer:age}", (["Person"], [], [], [("Integer", "age")]), "has"),
    ("{Concept:Person} was born in {Primitive:Integer}", (["Person"], [], ["Integer"], []), "was_born_in"),
    ("{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}",
     (["A", "B"], [], [], [("Integer", "t"), ("Float", "qty")]), "to_on_day_has"),
    ("{Concept:Product} has price {Primitive:Number.size(10,2):price}",
     (["Product"], [], [], [("Number.size(10,2)", "price")]), "has_price_primitive_number_size_10_2_price"),
    ("{Concept:Order} has total-price {Primitive:Float}", (["Order"], [], ["Float"], []), "has_total_price"),
    ("{Concept:Person}'s Age", (["Person"], [], [], []), "s_age"),
    ("{Concept:A}{Concept:B}", (["A", "B"], [], [], []), ""),
    ("{concept:Person} Is  Parent\tOf", ([], [], [], []), "is_parent_of"),
    ("{Concept:Person Name} x {Concept:X:role-x}", ([], [], [], []), "concept_person_name_x_concept_x_role_x"),
    ("{{Concept:A}} has_tax_id age2 Straße", (["A"], [], [], []), "has_tax_id_age2_stra_e"),
    ("{Concept:A:} {Primitive:Integer:x:y}", ([], [], [], []), ""),
], ids=["bare", "roles", "typed-role", "bare-type", "index-role", "decimal", "hyphen", "apostrophe", "no-words",
        "lower-kind", "spaces-in-name", "doubled-braces", "bad-roles"])
def test_declaration_strings(text, lists, name):
    assert parse_fstring(text) == lists
    assert infer_name(text) == name


def test_placeholder_records():
    assert parse_fstring_placeholders("{Concept:Person:parent} of {Concept:Person}") == [
        {"type": "Concept", "name": "Person", "role": "parent"},
        {"type": "Concept", "name": "Person", "role": None}]


# --- declaration ----------------------------------------------------------------------------------

@pytest.mark.parametrize("text, kwargs, expect", [
    ("{Concept:Person} is parent of {Concept:Person}", {},
     dict(source_concept_name="Person", target_concept_name="Person", is_concept_to_concept=True,
          name="is_parent_of", target_type=None, _has_explicit_name=False)),
    ("{Concept:Person} has {Primitive:Integer:age}", {},
     dict(name="age", column_name="age", target_type=Integer, is_concept_to_concept=False, _has_explicit_name=True,
          target="Integer")),
    ("{Concept:Person} has {Concept:Person:manager}", {}, dict(name="manager", target_concept_name="Person")),
    ("{Concept:Person:employee} works for {Concept:Company:employer}", {},
     dict(source_concept_name="Person", target_concept_name="Company", name="employee")),
    ("{Concept:Person:boss} has a boss", {},
     dict(source_concept_name="Person", target_concept_name="Person", name="boss", is_concept_to_concept=True)),
    ("{Concept:A} to {Concept:B} has {Primitive:Float:qty}", {},
     dict(is_concept_to_concept=True, target_concept_name="B", target_type=Float, name="qty",
          extra_primitive_roles=[])),
    ("{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}", {},
     dict(extra_primitive_roles=[("Integer", "t")], name="qty")),
    ("{Concept:A} and {Concept:B} and {Concept:C}", {},
     dict(target_concept_name="B", concepts_and_roles=[("A", None), ("B", None), ("C", None)])),
    ("{Concept:Person} is adult", {},
     dict(source_concept_name="Person", target_concept_name=None, target_type=None, name="is_adult",
          is_concept_to_concept=False)),
    ("{Concept:Product} has price {Primitive:Number.size(10,2):price}", {},
     dict(target_type="Number.size(10,2)", name="price")),
    ("{Concept:Person} has {Primitive:Integer:age}", {"short_name": "years"},
     dict(name="years", column_name="years", placeholder_name="years")),
], ids=["parent", "age", "manager", "two-roles", "single-role", "weighted", "weighted-indexed", "three-concepts",
        "no-target", "decimal", "short-name"])
def test_unbound_declaration_fields(text, kwargs, expect):
    prop = Property(Model(), text, **kwargs)
    for field, value in expect.items():
        assert getattr(prop, field) == value, field


def test_anonymous_name():
    prop = Property(Model(), "{Concept:A}{Concept:B}")
    assert prop.name == "prop_anon_" + str(id(prop)) and prop._has_explicit_name is False


@pytest.mark.parametrize("text, kwargs, exc, message", [
    ("{Concept:Person} has {Primitive:Any:x}", {}, ValueError, "^Unrecognized primitive type name 'Any'"),
    ("{Concept:P} has {Primitive:Integer:x}", {"column_name": ("a", "b")}, TypeError,
     "^Property column_name must be a string, got tuple: \\('a', 'b'\\) -- a composite \\(multi-column\\) foreign "
     "key mapping isn't supported yet.$"),
    ("{Concept:P} has {Primitive:Integer:x}", {"mapped_to": "t"}, TypeError,
     "^Property mapped_to must be a ForeignKey or JoinTable instance, got str: 't'$"),
    ("{Concept:P} has {Primitive:Integer:x}", {"mapped_to": "t", "column_name": 3}, TypeError,
     "^Property column_name must be a string"),
], ids=["any-type", "tuple-column", "text-mapping", "column-checked-first"])
def test_declaration_refusals(text, kwargs, exc, message):
    with pytest.raises(exc, match=message):
        Property(Model(), text, **kwargs)


def test_declaration_binds_to_a_declared_source(m):
    person = m.Concept("Person")
    unbound = Property(m, "{Concept:Nobody} has {Primitive:Integer:age}")
    assert unbound.subject == "Nobody" and "age" not in person.properties
    prop = m.Property(f"{person} has {Integer:age}")
    assert person.properties["age"] is prop and person.age.prop_obj is prop and prop.source_concept_name == "Person"
    with pytest.raises(ValueError, match="^'model' is reserved on 'Person'"):
        m.Property(f"{person} has {Integer:model}")
    assert set(person.properties) == {"age"}
    assert PropertyDefinition(person.age, 3).value == 3 and ForeignKey("c") is not ForeignKey("c")


def test_property_on_a_relationship(m):
    person = m.Concept("Person")
    person.knows = m.Relationship(f"{person} knows {person}")
    since = m.Property("{Concept:knows} since {Primitive:Integer:year}")
    rel = person.properties["knows"]
    assert rel.properties["year"] is since and isinstance(rel.year, PropertyReference)


# --- binding and storage ---------------------------------------------------------------------------

def test_value_column_and_registration(m):
    person = m.Concept("Person")
    person.age = m.Property(f"{person} has {Integer:age}")
    assert ("age", "BIGINT") in columns(m, "person")
    assert pending(m, "lumo_register_property") == [("Person", "age", "age")]


def test_rebinding_unchanged_runs_nothing(m):
    person = m.Concept("Person")
    prop = m.Property(f"{person} has {Integer:age}")
    m.con.execute("SELECT 1").fetchall()  # flush the queue
    m._schema_dirty = False
    prop.bind_name(person, "age")
    assert m._schema_dirty is True and pending(m, "lumo_register_property") == []
    prop.bind_name(person, "years")
    assert ("years", "BIGINT") in columns(m, "person")
    assert pending(m, "lumo_register_property") == [("Person", "years", "years")]


def test_stub_concept_gets_no_storage(m):
    stub = m.Concept("Stub", sync=False)
    m._schema_dirty = False
    prop = Property(m, "{Concept:Stub} has {Primitive:Integer:age}")
    assert stub.properties["age"] is prop and m._schema_dirty is False
    assert pending(m, "lumo_register_property") == []


def test_concept_valued_property_uses_a_foreign_key(m):
    person = m.Concept("Person")
    order = m.Concept("Order")
    order.customer = m.Property(f"{order} placed by {person:customer}")
    prop = order.properties["customer"]
    assert isinstance(prop.mapped_to, ForeignKey) and prop.column_name == "customer_id"
    assert ("customer_id", "VARCHAR") in columns(m, "order")
    assert pending(m, "lumo_register_fk") == [("order", "customer_id", "person", "id")]
    assert pending(m, "lumo_register_relationship") == [("Order", "customer", "Person", "FK:customer_id")]
    m.con.execute("SELECT 1").fetchall()
    assert getattr(m, "_fk_registration_failures", []) == []


def test_foreign_key_column_name_follows_an_existing_column(m):
    raw(m, "CREATE TABLE orders (id VARCHAR PRIMARY KEY, customer VARCHAR)")
    person = m.Concept("Person")
    order = m.Concept("Order", table_name="orders")
    order.customer = m.Property(f"{order} placed by {person:customer}")
    assert order.properties["customer"].column_name == "customer"


def test_weighted_property_needs_a_bridge(m):
    a, b = m.Concept("A"), m.Concept("B")
    with pytest.raises(ValueError, match="^Property 'qty' \\(source 'A', target 'B'\\) is a weighted-binary property "
                                         "\\(2 concepts \\+ 1 value\\) and needs an explicit mapped_to=JoinTable"):
        m.Property(f"{a} to {b} has {Float:qty}")
    assert [c for c, _t in columns(m, "a")] == ["id"]


def test_weighted_bridge_layout(m):
    a, b = m.Concept("A"), m.Concept("B", identify_by={"n": Integer})
    m.Property(f"{a} to {b} on {Integer:day} at {String:hour} has {Float:qty}",
               mapped_to=JoinTable("rates", "src", "tgt"))
    assert columns(m, "rates") == [("src", "VARCHAR"), ("tgt", "BIGINT"), ("day", "BIGINT"), ("hour", "VARCHAR"),
                                   ("qty", "DOUBLE")]
    assert pk(m, "rates") == ["src", "tgt", "day", "hour"]
    assert pending(m, "lumo_register_relationship") == [("A", "qty", "B", "JT:rates:src:tgt!day,hour#qty")]
    assert pending(m, "lumo_register_fk") == [("rates", "src", "a", "id"), ("rates", "tgt", "b", "n")]


def test_qualified_bridge_ends(m):
    item = m.Concept("Item")
    m.Concept("Sub", extends=[item], identify_by={"k": Integer})
    tgt = m.Concept("Tgt")
    m.Property(f"{item} links {tgt:link}", mapped_to=JoinTable("links", "s", "t", target_qualified=True))
    assert columns(m, "links") == [("s", "VARCHAR"), ("t", "VARCHAR")]
    assert pending(m, "lumo_register_fk") == []
    assert pending(m, "lumo_register_relationship")[0] == ("Item", "link", "Tgt", "JT:links:s:t@qq")


def test_existing_bridge_is_left_unchanged(m):
    raw(m, "CREATE TABLE links (s VARCHAR, t VARCHAR, extra INT)")
    a, b = m.Concept("A"), m.Concept("B")
    m.Property(f"{a} links {b:link}", mapped_to=JoinTable("links", "s", "t"))
    assert [c for c, _t in columns(m, "links")] == ["s", "t", "extra"]
    assert pending(m, "lumo_register_relationship") == [("A", "link", "B", "JT:links:s:t")]


@pytest.mark.parametrize("mapping, message", [
    (ForeignKey("a:b"), "The column name 'a:b' cannot describe a member's storage: it holds ':'"),
    (JoinTable("t#1", "s", "t"), "The table name 't#1' cannot describe"),
    (JoinTable("t", "s@x", "t"), "The source key name 's@x' cannot describe"),
], ids=["fk-colon", "table-hash", "key-at"])
def test_mapping_names_with_separators_are_refused_before_ddl(m, mapping, message):
    a, b = m.Concept("A"), m.Concept("B")
    with pytest.raises(ValueError, match=message):
        m.Property(f"{a} links {b:link}", mapped_to=mapping)
    assert pending(m, "lumo_register_relationship") == [] and [c for c, _t in columns(m, "a")] == ["id"]


def test_composite_identity_foreign_key_guard(m):
    target = m.Concept("T", identify_by={"Region": String, "code": Integer})
    source = m.Concept("S")
    with pytest.raises(ValueError, match="^Property 'ref' maps to column 'region', the same name as one of 'T''s OWN "
                                         "identity columns -- but 'T''s identity is composite \\(\\['Region', "
                                         "'code'\\]\\)"):
        m.Property(f"{source} refers to {target:ref}", column_name="region")
    m.Property(f"{source} refers to {target:other}", column_name="t_ref")
    assert ("t_ref", "VARCHAR") in columns(m, "s")


def test_required_property_is_not_null_before_its_foreign_key(m):
    person, order = m.Concept("Person"), m.Concept("Order")
    m.Property(f"{order} placed by {person:customer}", required=True)
    notnull = {row[1]: row[3] for row in raw(m, 'PRAGMA table_info("order")')}
    assert notnull["customer_id"] is True
    raw(m, "INSERT INTO person VALUES ('p')")
    raw(m, "INSERT INTO \"order\" (id, customer_id) VALUES ('o', 'p')")
    with pytest.raises(ValueError) as info:
        m.Property(f"{order} has {Integer:qty}", required=True)
    assert str(info.value).startswith("order.qty was declared required=True, but it could not be made NOT NULL: ")
    assert info.value.__cause__ is not None
    assert str(info.value).endswith("declare the property before loading data, or fix the rows that have no value "
                                    "for it.")
    assert ("Order", "qty") not in {row[:2] for row in pending(m, "lumo_register_property")}


def test_property_storage_on_subtypes(m):
    c = m.Concept("C")
    d = m.Concept("D", extends=[c])
    e = m.Concept("E", extends=[d])
    own = m.Concept("F", extends=[c])
    own.score = m.Property(f"{own} has {String:score}")
    c.score = m.Property(f"{c} has {Integer:score}")
    for table in ("c", "d", "e"):
        assert ("score", "BIGINT") in columns(m, table)
    registered = {row[0] for row in pending(m, "lumo_register_property") if row[1] == "score"}
    assert registered == {"C", "D", "E", "F"}
    # F keeps its own member, and its own registration is not replaced by the parent's column
    assert own.properties["score"].target_type is String
    assert ("F", "score", "score") in pending(m, "lumo_register_property")
    assert d.properties["score"] is c.properties["score"]


def test_bridge_property_gives_subtypes_the_member_only(m):
    a, b = m.Concept("A"), m.Concept("B")
    sub = m.Concept("Sub", extends=[a])
    prop = m.Property(f"{a} links {b:link}", mapped_to=JoinTable("links", "s", "t"))
    assert sub.properties["link"] is prop
    assert [row[0] for row in pending(m, "lumo_register_relationship")] == ["A"]


# --- call syntax and operators ------------------------------------------------------------------------

def _weighted(m, text):
    a, b = m.Concept("A"), m.Concept("B")
    return a, b, m.Property(text.format(A="{Concept:A}", B="{Concept:B}"), mapped_to=JoinTable("w", "src", "tgt"))


def test_weighted_call_shapes(m):
    a, b, prop = _weighted(m, "{A} to {B} has {{Primitive:Float:qty}}")
    x, y = a.ref(), b.ref()
    call = prop(x, y, 5)
    assert isinstance(call, PropertyReferenceCall) and call.prop_ref.concept_ref is x and call.target == (y, 5)
    assert prop(x, 5).prop_ref is prop
    with pytest.raises(TypeError, match="^Property 'qty' is a weighted-binary property \\(2 concepts \\+ 1 "
                                        "value\\), so the direct call form Prop\\(source, target, value\\) takes "
                                        "3 arguments; 4 were given."):
        prop(x, y, 1, 2)
    with pytest.raises(TypeError, match="^'qty' is a weighted-binary relationship \\(2 concepts \\+ 1 value\\), so "
                                        "the direct call form"):
        prop(x, y)
    with pytest.raises(TypeError, match="second argument of a 3-argument call is its TARGET CONCEPT"):
        prop(x, Integer.ref(), 5)


def test_weighted_indexed_call_shapes(m):
    a, b, prop = _weighted(m, "{A} to {B} on day {{Primitive:Integer:t}} has {{Primitive:Float:qty}}")
    x, y = a.ref(), b.ref()
    assert prop(x, y, 3, 9).target == (y, 9, 3)
    with pytest.raises(TypeError, match="^Property 'qty' is a weighted-binary relation indexed by t, so the direct "
                                        "call form Prop\\(source, target, value\\) takes 4 arguments"):
        prop(x, y, 1, 2, 3)


def test_property_operators(m):
    person = m.Concept("Person")
    age = m.Property(f"{person} has {Integer:age}")
    other = m.Property(f"{person} has {Integer:height}")
    node = age > 30
    assert isinstance(node, Expression) and node.op == ">" and node.right == 30
    assert node.left.concept_ref is None and node.left.prop_obj is age and (age > 30).left is not node.left
    assert (30 < age).op == ">" and (2 * age).left == 2 and (age / 10).op == "/"
    assert (age == 30).op == "=" and (age != 30).op == "!="
    assert (age == age) is True and (age != age) is False
    assert (age == other) is False and (age != other) is True
    assert len({age, other}) == 2
    with pytest.raises(TypeError):
        10 / age
    with pytest.raises(TypeError, match="^isin\\(\\) requires"):
        age.isin("abc")
    assert age.isin([1, None]).op == "in"
    with pytest.raises(ValueError, match="^not_in\\(\\) received a list containing None"):
        age.not_in([1, None])


# --- end to end ---------------------------------------------------------------------------------------

def test_queries_read_property_storage(m):
    person = m.Concept("Person", identify_by={"pid": Integer})
    person.name = m.Property(f"{person} has {String:name}")
    person.age = m.Property("{Concept:Person} has {Primitive:Integer:age}")
    order = m.Concept("Order", identify_by={"oid": Integer})
    order.customer = m.Property(f"{order} placed by {person:customer}")
    m.con.execute("INSERT INTO person VALUES (1, 'Ann', 40), (2, 'Bob', 20)")
    m.con.execute('INSERT INTO "order" VALUES (10, 1), (11, 2)')
    assert m.where(person.age > 30).select(person.name).to_df()["name"].tolist() == ["Ann"]
    o = order.ref()
    assert m.where(o.customer.name == "Bob").select(o.oid).to_df()["oid"].tolist() == [11]


def test_property_on_a_concept_valued_property_is_refused(m):
    person, order = m.Concept("Person"), m.Concept("Order")
    order.customer = m.Property(f"{order} placed by {person:customer}")
    with pytest.raises(ValueError, match="^Property 'since' is declared on 'customer', which is a concept-valued "
                                         "Property rather than a concept or a Relationship"):
        m.Property("{Concept:customer} since {Primitive:Integer:since}")


@pytest.mark.parametrize("first, then, held, value, live, kept", [
    ("Integer", "Float", "1", "2.5", "DOUBLE", "2.5"),
    ("Date", "DateTime", "DATE '2024-01-01'", "TIMESTAMP '2024-01-02 10:30:00'", "TIMESTAMP", "2024-01-02 10:30:00"),
    # Narrower or other declarations leave the column as it is: nothing written to it is rounded.
    ("Float", "Integer", "1.5", "2.5", "DOUBLE", "2.5"),
    ("Integer", "String", "1", "3", "BIGINT", "3"),
], ids=["integer to float", "date to datetime", "float to integer", "integer to string"])
def test_a_value_redeclared_wider_retypes_its_column_on_a_file(tmp_path, first, then, held, value, live, kept):
    """A property re-declared with a type that holds every value of its column's type (over the file a model made
    before) retypes the column, on the concept and its subtype, and keeps the values it held."""
    path = str(tmp_path / "m.duckdb")

    def declare(kind):
        m = Model(db_path=path)
        item = m.Concept("Item", identify_by={"id": Integer})
        m.Concept("Part", extends=[item])
        m.Property(f"{item} has {{Primitive:{kind}:val}}")
        return m

    m = declare(first)
    m.con.execute(f"INSERT INTO item (id, val) VALUES (1, NULL), (2, {held})")
    before = dict(raw(m, "SELECT id, CAST(val AS VARCHAR) FROM item"))
    m.con.close()
    m = declare(then)
    assert dict(columns(m, "item"))["val"] == live and dict(columns(m, "part"))["val"] == live
    m.con.execute(f"INSERT INTO item (id, val) VALUES (3, {value})")
    got = dict(raw(m, "SELECT id, CAST(val AS VARCHAR) FROM item"))
    assert got[3] == kept and got[1] is None and got[2].startswith(before[2].rstrip(".0"))
