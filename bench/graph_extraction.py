"""Benchmark: extracting a heterogeneous graph of one million edges from a model for GNN training.

Papers and authors with features; edges from the default Node/Edge graph over papers (citations), and from two
relationships (author writes paper, paper cites paper). Reports the time of the whole data preparation (node reads,
feature encoding, edge query, relationship queries, index mapping) and edges per second, against the same arrays
extracted by hand with plain SQL, NumPy and pandas (the public Python maps of the estimator are built on first read,
so neither side builds them). The two are timed in turns, and each edge type's index pairs must be equal.
Run: python bench/graph_extraction.py [edges]
"""
import statistics
import sys
import time

import numpy as np
import pandas as pd

from dovra_duckdb import Float, Integer, Model, String
from dovra_duckdb.reasoners.predictive import PropertyTransformer
from dovra_duckdb.reasoners.predictive.predictive_data import prepare_gnn_data


class GraphFields:
    def __init__(self, model, node, edge):
        self.model, self._node_concept, self._edge_concept = model, node, edge
        self._edge_src_relationship = self._edge_dst_relationship = self._edge_weight_relationship = None
        self.weighted, self.directed = False, True


class Estimator:
    def __init__(self, model, graph, transformer):
        self.model, self.graph, self.property_transformer = model, graph, transformer
        self.train_rel = self.val_rel = None
        self.node_to_idx, self.idx_to_node, self.id_to_concept = {}, {}, {}
        self.features_dict, self.edge_index_dict = {}, {}


def build(n_edges):
    rng = np.random.default_rng(3)
    n_papers, n_authors = n_edges // 5, n_edges // 10
    third = n_edges // 3
    m = Model()
    paper = m.Concept("Paper", identify_by={"pid": Integer})
    paper.year = m.Property(f"{paper} has {Float:year}")
    paper.venue = m.Property(f"{paper} has {String:venue}")
    author = m.Concept("Author", identify_by={"aid": Integer})
    author.h = m.Property(f"{author} has {Float:h}")
    author.writes = m.Relationship(f"{author} writes {paper:written}")
    paper.cites = m.Relationship(f"{paper} cites {paper:cited}")
    node = m.Concept("Node", identify_by={"id": Integer})
    edge = m.Concept("Edge")
    edge.src = m.Property(f"{edge} from {node:src}")
    edge.dst = m.Property(f"{edge} to {node:dst}")
    con = m.con._con
    papers = pd.DataFrame({"pid": np.arange(n_papers), "year": rng.integers(1990, 2025, n_papers).astype(float),
                           "venue": rng.choice(["A", "B", "C", "D"], n_papers)})
    authors = pd.DataFrame({"aid": np.arange(n_authors) + 10 * n_papers, "h": rng.random(n_authors)})
    con.register("papers_df", papers)
    con.register("authors_df", authors)
    con.execute("INSERT INTO paper SELECT pid, year, venue FROM papers_df")
    con.execute("INSERT INTO author SELECT aid, h FROM authors_df")
    con.execute("INSERT INTO node SELECT pid FROM papers_df")
    edges = pd.DataFrame({"s": rng.integers(0, n_papers, third), "d": rng.integers(0, n_papers, third)})
    writes = pd.DataFrame({"s": rng.integers(0, n_authors, third) + 10 * n_papers,
                           "d": rng.integers(0, n_papers, third)})
    cites = pd.DataFrame({"s": rng.integers(0, n_papers, n_edges - 2 * third),
                          "d": rng.integers(0, n_papers, n_edges - 2 * third)})
    for name, frame in (("edges_df", edges), ("writes_df", writes), ("cites_df", cites)):
        con.register(name, frame)
    con.execute("INSERT INTO edge SELECT 'e' || row_number() OVER (), s, d FROM edges_df")
    con.execute("INSERT INTO rel_author_writes_paper SELECT DISTINCT s, d FROM writes_df")
    con.execute("INSERT INTO rel_paper_cites_paper SELECT DISTINCT s, d FROM cites_df")
    transformer = PropertyTransformer(continuous=[paper.year, author.h], category=[paper.venue])
    m.con.execute("SELECT 1")  # the model's own declarations reach lumo here, not inside the timed extraction
    return Estimator(m, GraphFields(m, node, edge), transformer)


def by_hand(con):
    """The same node numbering, features and typed edge arrays, written directly."""
    papers = con.execute("SELECT pid, year, venue FROM paper").df()
    authors = con.execute("SELECT aid, h FROM author").df()
    paper_index, author_index = pd.Index(papers["pid"]), pd.Index(authors["aid"])
    year = papers["year"].to_numpy()
    venues = pd.get_dummies(papers["venue"]).to_numpy(dtype=float)
    features = {"Paper": np.column_stack([(year - year.mean()) / year.std(), venues]),
                "Author": ((authors["h"] - authors["h"].mean()) / authors["h"].std()).to_numpy()[:, None]}
    edges = {}
    for key, sql, src_index in (
            (("Paper", "to", "Paper"), "SELECT e.src_id, e.dst_id FROM edge e JOIN node a ON a.id = e.src_id "
                                       "JOIN node b ON b.id = e.dst_id", paper_index),
            (("Author", "writes", "Paper"), "SELECT * FROM rel_author_writes_paper", author_index),
            (("Paper", "cites", "Paper"), "SELECT * FROM rel_paper_cites_paper", paper_index)):
        frame = con.execute(sql).df()
        edges[key] = np.stack([src_index.get_indexer(frame.iloc[:, 0]), paper_index.get_indexer(frame.iloc[:, 1])],
                              axis=1)
    return features, edges


def _same_edges(ours, theirs):
    """Each edge type holds the same (source, target) index pairs on both sides, as multisets."""
    assert sorted(ours) == sorted(theirs), (sorted(ours), sorted(theirs))
    for key, pairs in theirs.items():
        mine = np.asarray(ours[key], dtype=np.int64).reshape(-1, 2)
        assert len(mine) == len(pairs), key
        assert np.array_equal(mine[np.lexsort(mine.T[::-1])], pairs[np.lexsort(pairs.T[::-1])]), key


def main(rounds=5):
    n_edges = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    est = build(n_edges)
    con = est.model.con._con
    prepare_gnn_data(est)
    _, edges = by_hand(con)
    _same_edges(est.edge_index_dict, edges)
    # Alternating rounds, medians: the machine's load shifts between rounds, not within a pair.
    ours, hand = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        prepare_gnn_data(est)
        ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        by_hand(con)
        hand.append(time.perf_counter() - start)
    elapsed, hand_time = statistics.median(ours), statistics.median(hand)
    total = sum(len(v) for v in est.edge_index_dict.values())
    nodes = sum(len(v) for v in est.idx_to_node.values())
    pairwise = sorted(a / b for a, b in zip(ours, hand))
    print(f"graph extraction: {nodes} nodes, {total} edges in {elapsed:.2f} s ({total / elapsed:,.0f} edges/s); "
          f"by hand {hand_time:.2f} s ({total / hand_time:,.0f} edges/s, x{elapsed / hand_time:.2f}); medians of "
          f"{rounds}, pairwise {', '.join(f'{r:.2f}' for r in pairwise)}; edge types {sorted(est.edge_index_dict)}")


if __name__ == "__main__":
    main()
