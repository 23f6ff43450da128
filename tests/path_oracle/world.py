"""A small random graph as a model: one concept N (integer keys with gaps, or text keys with quotes and non-ASCII)
and four ways of storing its edges, each a relationship of the model:
    a   N a N, a bridge table of its own
    b   N b N, a bridge table of its own
    c   N c N, a functional member (a key column of N's own table, missing on some rows)
    ra  N ra N, the bridge of `a` read backwards (the inverse of a)
The same graph in plain Python: the labelled edges each relationship holds, as (src, dst) pairs of keys.
"""
from dovra_duckdb import Integer, JoinTable, Model, String

RELATIONS = ("a", "b", "c", "ra")


class World:
    def __init__(self, rng, text=None):
        self.rng = rng
        self.text = rng.random() < 0.4 if text is None else text
        count = rng.randrange(2, 7)
        if self.text:
            self.keys = [rng.choice(["", "n'", "é", 'q"', "x y"]) + str(i) for i in range(count)]
        else:
            self.keys = sorted(rng.sample(range(-3, 3 * count), count))
        keys = self.keys
        self.pairs = {
            "a": {(rng.choice(keys), rng.choice(keys)) for _ in range(rng.randrange(0, 2 * count + 1))},
            "b": {(rng.choice(keys), rng.choice(keys)) for _ in range(rng.randrange(0, count + 2))},
        }
        self.link = {k: (rng.choice(keys) if rng.random() < 0.6 else None) for k in keys}
        self.pairs["c"] = {(k, v) for k, v in self.link.items() if v is not None}
        self.pairs["ra"] = {(b, a) for a, b in self.pairs["a"]}
        self.model, self.node = self._build()

    def _build(self):
        m = Model()
        key_type = String if self.text else Integer
        n = m.Concept("N", identify_by={"id": key_type})
        n.a = m.Relationship(f"{n} a {n}")
        n.b = m.Relationship(f"{n} b {n}")
        n.c = m.Property(f"{n} c {n:c}")
        n.ra = m.Relationship(f"{n} ra {n}", mapped_to=JoinTable("rel_n_a_n", "target_id", "source_id"))
        m.con.executemany("INSERT INTO n (id, c_id) VALUES (?, ?)", [(k, self.link[k]) for k in self.keys])
        for name in ("a", "b"):
            if self.pairs[name]:
                m.con.executemany(f"INSERT INTO rel_n_{name}_n VALUES (?, ?)", sorted(self.pairs[name]))
        return m, n

    def write_in_transaction(self, rng):
        """Opens a transaction and writes a few edges and links in it (the roads must read them); returns what
        `roll_back` needs to restore the plain-Python graph."""
        saved = ({name: set(p) for name, p in self.pairs.items()}, dict(self.link))
        con = self.model.con
        con.execute("BEGIN TRANSACTION")
        for name in ("a", "b"):
            new = {(rng.choice(self.keys), rng.choice(self.keys)) for _ in range(rng.randrange(0, 3))}
            new -= self.pairs[name]
            if new:
                con.executemany(f"INSERT INTO rel_n_{name}_n VALUES (?, ?)", sorted(new))
                self.pairs[name] |= new
        if self.pairs["a"] and rng.random() < 0.5:
            gone = rng.choice(sorted(self.pairs["a"]))
            con.execute("DELETE FROM rel_n_a_n WHERE source_id = ? AND target_id = ?", gone)
            self.pairs["a"].discard(gone)
        k = rng.choice(self.keys)
        self.link[k] = rng.choice(self.keys + [None])
        con.execute("UPDATE n SET c_id = ? WHERE id = ?", (self.link[k], k))
        self.pairs["c"] = {(a, b) for a, b in self.link.items() if b is not None}
        self.pairs["ra"] = {(b, a) for a, b in self.pairs["a"]}
        return saved

    def roll_back(self, saved):
        self.model.con.execute("ROLLBACK")
        self.pairs, self.link = saved

    def edges(self, specs):
        """The labelled edge list of the (label, relationship) specs: a label stands for the edges of all of them."""
        out = set()
        for label, relation in specs:
            out |= {(a, b, label) for a, b in self.pairs[relation]}
        return sorted(out, key=repr)

    def describe(self):
        return {name: sorted(p, key=repr) for name, p in self.pairs.items()}
