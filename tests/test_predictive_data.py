"""Reading a model's graph for a GNN: keys, concept names, relation frames, the edge query and data preparation."""
import numpy as np
import pytest

from dovra_duckdb import Float, Integer, Model, String
from dovra_duckdb.expression import AliasedExpression
from dovra_duckdb.reasoners.predictive import PropertyTransformer
from dovra_duckdb.reasoners.predictive import predictive_data
from dovra_duckdb.reasoners.predictive.predictive_data import (
    get_df, get_edges_query, get_gnn_pk_column, prepare_gnn_data, resolve_concept_name,
)


class GraphShape:
    """The fields the data preparation reads of a graph (the reasoner's Graph carries the same ones)."""

    def __init__(self, model, node, edge, src, dst, weight=None, weighted=False, directed=True):
        self.model, self._node_concept, self._edge_concept = model, node, edge
        self._edge_src_relationship, self._edge_dst_relationship = src, dst
        self._edge_weight_relationship, self.weighted, self.directed = weight, weighted, directed


class Estimator:
    def __init__(self, model, graph, transformer=None, train=None, validation=None):
        self.model, self.graph = model, graph
        self.property_transformer = transformer or PropertyTransformer()
        self.train_rel, self.val_rel = train, validation
        self.node_to_idx, self.idx_to_node, self.id_to_concept = {}, {}, {}
        self.features_dict, self.edge_index_dict = {}, {}


@pytest.fixture()
def papers():
    m = Model()
    Paper = m.Concept("Paper", identify_by={"paper_id": Integer})
    Paper.title = m.Property(f"{Paper} has {String:title}")
    Paper.year = m.Property(f"{Paper} has {Float:year}")
    Paper.label = m.Property(f"{Paper} has {Integer:label}")
    Paper.cites = m.Relationship(f"{Paper} cites {Paper:cited}")
    Paper.tags = m.Relationship(f"{Paper} is tagged {String:tag}")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Edge = m.Concept("Edge")
    Edge.src = m.Property(f"{Edge} from {Node:src}")
    Edge.dst = m.Property(f"{Edge} to {Node:dst}")
    Edge.weight = m.Property(f"{Edge} has {Float:weight}")
    m.con.execute("INSERT INTO paper (paper_id, title, year, label) VALUES "
                  + ", ".join(f"({i}, 't{i}', {2000 + i}, {i % 2})" for i in range(1, 11)))
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (99)")
    m.con.execute("INSERT INTO edge (id, src_id, dst_id, weight) VALUES "
                  "('e1', 1, 2, 0.5), ('e2', 2, 3, 1.5), ('e3', 3, 99, 2.0)")
    return m, Paper, Node, Edge


def test_concept_names_and_keys(papers):
    m, Paper, Node, _ = papers
    ref = Paper.ref("p")
    for expr in (Paper, ref, Paper.title, ref.title, Paper.properties["title"], m.select(Paper.title, Node.id)):
        assert resolve_concept_name(expr) == "Paper"
    for expr in (None, "Paper", 3, m.select(AliasedExpression(1.0, "x")), m.select()):
        assert resolve_concept_name(expr) is None
    assert get_gnn_pk_column(Paper) == "paper_id" and get_gnn_pk_column(m.Concept("Loose")) == "id"
    sales = m.Concept("Sales", identify_by={"region": String, "store": String})
    with pytest.raises(ValueError) as err:
        get_gnn_pk_column(sales)
    assert str(err.value).startswith("Sales has a composite primary key (['region', 'store']) -- the GNN/predictive "
                                     "reasoner only supports a single-column primary key for a node concept today.")


def test_relation_frames_by_kind(papers):
    m, Paper, _, _ = papers
    m.con.execute("INSERT INTO rel_paper_cites_paper VALUES (1, 2), (1, 3)")
    m.con.execute("INSERT INTO rel_paper_tags VALUES (1, 'x'), (1, 'y'), (4, 'x')")
    est = Estimator(m, None)
    assert sorted(get_df(est, Paper).iloc[:, 0]) == list(range(1, 11))
    whole = get_df(est, Paper.ref("q"))
    assert list(whole.columns[:2]) == ["paper_id", "title"] and len(whole) == 10
    assert sorted(map(tuple, get_df(est, Paper.cites).values.tolist())) == [(1, 2), (1, 3)]
    assert sorted(map(tuple, get_df(est, Paper.tags).values.tolist())) == [(1, "x"), (1, "y"), (4, "x")]
    labels = get_df(est, Paper.ref("z").label)
    assert len(labels) == 10 and labels.shape[1] == 2
    assert sorted(labels.values.tolist())[0] == [1, 1]
    query = m.select(Paper.title).where(Paper.year > 2008)
    assert sorted(get_df(est, query).iloc[:, 0]) == ["t10", "t9"]
    for nothing in (3, "Paper", None):
        assert get_df(est, nothing).shape == (0, 0)


@pytest.mark.parametrize("undirected", [False, True])
def test_edge_query_default_shape(papers, undirected):
    m, _, Node, Edge = papers
    graph = GraphShape(m, Node, Edge, None, None, weighted=True, directed=not undirected)
    sql = get_edges_query(graph, undirected)
    rows = m.con.execute(sql).fetchall()
    stored = [(1, "Node", 2, "Node", 0.5), (2, "Node", 3, "Node", 1.5), (3, "Node", 99, "Node", 2.0)]
    norm = sorted((s, st.strip("'"), d, dt.strip("'"), w) for s, st, d, dt, w in rows)
    if undirected:
        stored += [(d, dt, s, st, w) for s, st, d, dt, w in stored]
        assert "UNION ALL" in sql
    assert norm == sorted(stored)
    unweighted = GraphShape(m, Node, Edge, None, None, weighted=False)
    assert {r[4] for r in m.con.execute(get_edges_query(unweighted, False)).fetchall()} == {1.0}


def test_prepare_indexes_features_and_typed_edges(papers):
    m, Paper, Node, Edge = papers
    m.con.execute("INSERT INTO rel_paper_cites_paper VALUES (1, 2), (2, 3), (3, 1), (5, 42)")
    graph = GraphShape(m, Node, Edge, None, None, directed=False)
    t = PropertyTransformer(continuous=[Paper.year])
    train = m.select(Paper.paper_id, Paper.label).where(Paper.paper_id <= 3)
    est = Estimator(m, graph, t, train=train)
    prepare_gnn_data(est)
    # Node gives way to the real node concept; its edges are re-typed by key through id_to_concept.
    assert set(est.node_to_idx) == {"Paper"}
    index = est.node_to_idx["Paper"]
    assert len(index) == 20 and index[2] == index["2"]
    assert sorted(est.idx_to_node["Paper"].values()) == list(range(1, 11))
    # The encoder was fitted on the three training papers, then applied to all ten.
    assert t.continuous_stats[("Paper", "year")][0] == pytest.approx(2002.0)
    assert est.features_dict["Paper"].shape == (10, 1)
    to = est.edge_index_dict[("Paper", "to", "Paper")]
    pairs = {(est.idx_to_node["Paper"][s], est.idx_to_node["Paper"][d]) for s, d in to}
    assert pairs == {(1, 2), (2, 1), (2, 3), (3, 2)}             # 3-99 has no Paper 99: dropped
    cites = est.edge_index_dict[("Paper", "cites", "Paper")]
    assert {(est.idx_to_node["Paper"][s], est.idx_to_node["Paper"][d]) for s, d in cites} == {(1, 2), (2, 3), (3, 1)}
    # A second extraction starts afresh rather than appending edges with stale row numbers.
    prepare_gnn_data(est)
    assert len(est.edge_index_dict[("Paper", "to", "Paper")]) == 4


def test_prepare_keeps_node_when_alone_and_without_arrow(papers, monkeypatch):
    m, _, Node, Edge = papers
    monkeypatch.setattr(predictive_data, "pa", None)
    est = Estimator(m, GraphShape(m, Node, Edge, None, None))
    prepare_gnn_data(est)
    assert set(est.node_to_idx) == {"Node"}
    assert est.features_dict["Node"].shape == (4, 1)
    pairs = {(est.idx_to_node["Node"][s], est.idx_to_node["Node"][d])
             for s, d in est.edge_index_dict[("Node", "to", "Node")]}
    assert pairs == {(1, 2), (2, 3), (3, 99)}


def test_prepare_refuses_composite_keys_and_skips_empty_tables(papers, capsys):
    m, Paper, Node, Edge = papers
    Empty = m.Concept("Empty")
    Empty.v = m.Property(f"{Empty} has {Float:v}")
    est = Estimator(m, GraphShape(m, Node, Edge, None, None), PropertyTransformer(continuous=[Empty.v]))
    prepare_gnn_data(est)
    assert "Empty" not in est.node_to_idx
    Sales = m.Concept("Sales", identify_by={"region": String, "store": String})
    Sales.v = m.Property(f"{Sales} has {Float:v}")
    with pytest.raises(ValueError, match="composite primary key"):
        prepare_gnn_data(Estimator(m, GraphShape(m, Sales, Edge, None, None)))


def _random_world(seed, text_keys):
    """Papers and authors numbered alike (so keys collide across concepts), a default Node/Edge graph with edges to
    missing nodes and repeated edges, and a writes relationship."""
    import random

    rng = random.Random(seed)
    key_type = String if text_keys else Integer
    m = Model()
    Paper = m.Concept("Paper", identify_by={"pid": key_type})
    Paper.f = m.Property(f"{Paper} has {Float:f}")
    Author = m.Concept("Author", identify_by={"aid": key_type})
    Author.h = m.Property(f"{Author} has {Float:h}")
    Author.writes = m.Relationship(f"{Author} writes {Paper:written}")
    Node = m.Concept("Node", identify_by={"id": key_type})
    Edge = m.Concept("Edge")
    Edge.src = m.Property(f"{Edge} from {Node:src}")
    Edge.dst = m.Property(f"{Edge} to {Node:dst}")

    def key(i):
        return f"k{i}" if text_keys else i

    papers = rng.sample(range(60), 40)
    con = m.con
    con.executemany("INSERT INTO paper VALUES (?, ?)", [(key(p), rng.random()) for p in papers])
    con.executemany("INSERT INTO author VALUES (?, ?)", [(key(a), rng.random()) for a in rng.sample(range(60), 25)])
    con.executemany("INSERT INTO node VALUES (?)", [(key(i),) for i in range(60)])
    con.executemany("INSERT INTO edge VALUES (?, ?, ?)",
                    [(f"e{i}", key(rng.randrange(60)), key(rng.randrange(60))) for i in range(150)])
    con.executemany("INSERT INTO rel_author_writes_paper VALUES (?, ?)",
                    list({(key(rng.randrange(60)), key(rng.randrange(60))) for _ in range(80)}))
    graph = GraphShape(m, Node, Edge, None, None, directed=bool(seed % 2))
    est = Estimator(m, graph, PropertyTransformer(continuous=[Paper.f, Author.h]),
                    train=m.select(Paper.pid, Paper.f))
    return m, est


@pytest.mark.parametrize("seed, text_keys", [(1, False), (2, False), (3, True), (4, True)])
def test_prepared_maps_equal_a_plain_reading_of_the_tables(seed, text_keys):
    import pickle
    from collections import Counter

    m, est = _random_world(seed, text_keys)
    prepare_gnn_data(est)
    rows = {name: [r[0] for r in m.con.execute(f"SELECT {key} FROM {table}").fetchall()]
            for name, key, table in (("Paper", "pid", "paper"), ("Author", "aid", "author"))}
    assert set(est.node_to_idx) == set(est.idx_to_node) == set(rows)
    owners = {}
    for name in ("Paper", "Author"):  # the order the encoder declares them: a shared key goes to the later one
        idx_to_node, node_to_idx = est.idx_to_node[name], est.node_to_idx[name]
        assert type(idx_to_node) is not list and isinstance(idx_to_node, dict) and isinstance(node_to_idx, dict)
        assert sorted(idx_to_node) == list(range(len(rows[name])))
        assert sorted(idx_to_node.values(), key=str) == sorted(rows[name], key=str)
        expected = {k: i for i, k in idx_to_node.items()}
        expected.update({str(k): i for i, k in idx_to_node.items()})
        assert dict(node_to_idx) == expected and pickle.loads(pickle.dumps(node_to_idx)) == expected
        owners.update(dict.fromkeys(rows[name], name))
        owners.update(dict.fromkeys(map(str, rows[name]), name))
    assert est.id_to_concept == owners
    # Edges: the default graph's ends are the training concept's rows; the relationship's ends are its concepts'.
    node_edges = m.con.execute("SELECT e.src_id, e.dst_id FROM edge e JOIN paper a ON a.pid = e.src_id "
                               "JOIN paper b ON b.pid = e.dst_id").fetchall()
    if not est.graph.directed:
        node_edges += [(d, s) for s, d in node_edges]
    writes = m.con.execute("SELECT w.* FROM rel_author_writes_paper w JOIN author a ON a.aid = w.source_id "
                           "JOIN paper p ON p.pid = w.target_id").fetchall()
    oracle = {("Paper", "to", "Paper"): node_edges, ("Author", "writes", "Paper"): writes}
    assert set(est.edge_index_dict) == {k for k, v in oracle.items() if v}
    for (s, label, d), pairs in est.edge_index_dict.items():
        assert isinstance(pairs, list) and len(pairs) == len(oracle[(s, label, d)])
        assert np.asarray(pairs, dtype=np.int64).shape == (len(pairs), 2)
        assert all(type(u) is int and type(v) is int for u, v in pairs)
        keys = Counter((est.idx_to_node[s][u], est.idx_to_node[d][v]) for u, v in pairs)
        assert keys == Counter(oracle[(s, label, d)])


@pytest.mark.parametrize("directed", [True, False])
def test_edges_between_two_concepts_are_typed_by_their_ends(directed):
    """An edge concept from authors to papers: each end keeps its own concept, and the mirrored edges of an
    undirected graph run from papers to authors."""
    m = Model()
    Paper = m.Concept("Paper", identify_by={"pid": Integer})
    Paper.f = m.Property(f"{Paper} has {Float:f}")
    Author = m.Concept("Author", identify_by={"aid": Integer})
    Author.h = m.Property(f"{Author} has {Float:h}")
    Wrote = m.Concept("Wrote")
    Wrote.src = m.Property(f"{Wrote} by {Author:src}")
    Wrote.dst = m.Property(f"{Wrote} of {Paper:dst}")
    m.con.execute("INSERT INTO paper VALUES (1, 0.5), (2, 1.5), (3, 2.5)")
    m.con.execute("INSERT INTO author VALUES (10, 1.0), (11, 2.0)")
    m.con.execute("INSERT INTO wrote VALUES ('w1', 10, 1), ('w2', 10, 2), ('w3', 11, 3), ('w4', 11, 99)")
    graph = GraphShape(m, Paper, Wrote, Wrote.src, Wrote.dst, directed=directed)
    est = Estimator(m, graph, PropertyTransformer(continuous=[Paper.f, Author.h]), train=m.select(Paper.pid, Paper.f))
    prepare_gnn_data(est)
    wrote = [(10, 1), (10, 2), (11, 3)]  # w4 names no paper
    expected = {("Author", "to", "Paper"): wrote}
    if not directed:
        expected[("Paper", "to", "Author")] = [(p, a) for a, p in wrote]
    found = {}
    for (s, label, d), pairs in est.edge_index_dict.items():
        found[(s, label, d)] = sorted((est.idx_to_node[s][u], est.idx_to_node[d][v]) for u, v in pairs)
    assert found == expected
