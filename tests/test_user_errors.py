"""The errors a first model meets name the member or the argument and say what to write instead."""
import duckdb
import pytest

from dovra_duckdb import Integer, Model, String


@pytest.fixture
def people():
    m = Model()
    person = m.Concept("Person", identify_by={"pid": Integer})
    person.name = m.Property(f"{person} has {String:name}")
    person.age = m.Property(f"{person} has {Integer:age}")
    m.con.execute("INSERT INTO person VALUES (1, 'Ann', 41), (2, 'Bob', 29)")
    return m, person


@pytest.mark.parametrize("identify_by, message", [
    ("code", r"Concept 'Thing': identify_by must map each identifying member's name to its type \(or to a concept\), "
             r"e.g. identify_by=\{'code': String\}; got 'code'"),
    (["code"], r"identify_by must map .*; got list"),
    ({"code": 3}, r"identify_by\['code'\] must be a type such as String, Integer or Date, or a concept; got 3"),
    ({3: String}, r"identify_by's keys must be member names \(text\), e.g. identify_by=\{'code': String\}; got 3"),
])
def test_an_identity_scheme_that_is_not_a_mapping_of_types(identify_by, message):
    m = Model()
    with pytest.raises(TypeError, match=message):
        m.Concept("Thing", identify_by=identify_by)
    assert "Thing" not in m._concepts
    m.Concept("Thing", identify_by={"code": String})  # the corrected declaration goes through


@pytest.mark.parametrize("identify_by, message", [
    ({"model": Integer}, r"'model' is reserved on 'Thing'"),
    ({"code": Integer, "properties": String}, r"'properties' is reserved on 'Thing'"),
    ({"Code": Integer, "code": Integer}, r"identify_by keys 'Code' and 'code' of 'Thing' differ only in letter case"),
    ({"code": "Nope"}, r"identify_by\['code'\] of 'Thing' names no type: Unrecognized primitive type name 'Nope'"),
    ({"code": "VARCHAR"}, r"names no type: Unrecognized primitive type name 'VARCHAR'"),
])
def test_a_refused_identity_leaves_no_table_and_no_concept(identify_by, message):
    m = Model()
    with pytest.raises(ValueError, match=message):
        m.Concept("Thing", identify_by=identify_by)
    assert "Thing" not in m._concepts
    assert m.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'thing'").fetchone() == (0,)
    m.Concept("Thing", identify_by={"code": String})  # the corrected declaration goes through


@pytest.mark.parametrize("type_name, sql_type", [("Integer", "BIGINT"), ("String", "VARCHAR"),
                                                  ("Number.size(10,2)", "DECIMAL(10,2)")])
def test_an_identity_typed_by_a_type_name_is_that_type(type_name, sql_type):
    m = Model()
    thing = m.Concept("Thing", identify_by={"code": type_name})
    assert m.con.execute("SELECT data_type FROM duckdb_columns() WHERE table_name = 'thing'").fetchall() == [
        (sql_type,)]
    assert thing.get_identity_scheme()["code"].name == type_name


@pytest.mark.parametrize("build, message", [
    (lambda p: p.age > "abc", "Person.age holds Integer values and was compared with 'abc', which is not an Integer "
                              "value: compare it with an Integer value"),
    (lambda p: p.name == 3, "Person.name holds String values and was compared with 3, which is not text: compare it "
                            "with text"),
])
def test_a_value_of_the_wrong_type_names_the_member(people, build, message):
    m, person = people
    query = m.where(build(person)).select(person.pid)
    for run in (query.to_df, query.to_dict):
        with pytest.raises(duckdb.ConversionException) as caught:
            run()
        assert str(caught.value).startswith(message)
        assert "lumo_query_" not in str(caught.value)  # the compiled text is not the user's
    assert m.where(person.age > "30").select(person.pid).to_dict() == [{"pid": 1}]  # text that is a number still is


def test_a_graph_whose_edges_name_no_endpoints_says_what_to_pass():
    from dovra_duckdb.reasoners.graph import Graph
    from dovra_duckdb.reasoners.predictive import GNN, PropertyTransformer

    m = Model()
    paper = m.Concept("Paper", identify_by={"pid": Integer})
    paper.label = m.Property(f"{paper} has {Integer:label}")
    cites = m.Concept("Cites")
    cites.src = m.Property(f"{cites} from {paper:src}")
    cites.dst = m.Property(f"{cites} to {paper:dst}")
    gnn = GNN(graph=Graph(m, directed=True, weighted=False, node_concept=paper, edge_concept=cites),
              property_transformer=PropertyTransformer(), train=m.select(paper.pid, paper.label), n_epochs=1)
    with pytest.raises(ValueError, match=r"pass edge_src_relationship=<the edge concept's member> to Graph\(\.\.\.\), "
                                         r"e.g. Graph\(m, \.\.\., edge_concept=Cites, edge_src_relationship=Cites.src"):
        gnn.fit()
