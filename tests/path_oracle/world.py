"""A small random graph as a model: a concept N (integer keys with gaps, or text keys with quotes and non-ASCII)
and four ways of storing its edges, each a relationship of the model:
    a   N a N, a bridge table of its own
    b   N b N, a bridge table of its own
    c   N c N, a functional member (a key column of N's own table, missing on some rows)
    ra  N ra N, the bridge of `a` read backwards (the inverse of a)
    w   N w N, a bridge whose rows carry a value (a weight), which a traversal reads as each step's field
Some worlds add a second concept M whose keys overlap N's (an entity of M is another node than the entity of N with
the same key) and a subtype S of N with an identity of its own, whose keys are assigned apart from N's (N's bridge
ends then store "<Concept>:<key>"): an entity of S is another node than the entity of N with the same key:
    d   N d M, a bridge
    e   M e N, a functional member of M
    s   S s N, a bridge of the subtype
Worlds of text keys may add a concept K identified by two columns (an integer and a text), whose entities are
named by their composite id, the two keys' texts joined by "_" (with "\\" and "_" inside a key escaped by "\\"):
    k   K k K, a bridge
Some stored ends name no entity (a bridge row or a key column left behind by its entity): such an edge leads
nowhere, so the plain-Python graph leaves it out.
The same graph in plain Python: the (src, dst) key pairs each relationship holds; a node is (family, key).
"""
from dovra_duckdb import Float, Integer, JoinTable, Model, String

RELATIONS = ("a", "b", "c", "ra", "w")
FAMILY_RELATIONS = ("d", "e", "s")
COMPOSITE_RELATIONS = ("k",)
# The concepts whose entities each relationship leads from and to.
ENDS = {"a": ("N", "N"), "b": ("N", "N"), "c": ("N", "N"), "ra": ("N", "N"), "d": ("N", "M"), "e": ("M", "N"),
        "s": ("S", "N"), "w": ("N", "N"), "k": ("K", "K")}


def composite_id(*keys):
    """The id of an entity identified by several keys: each key's text, "\\" and "_" escaped, joined by "_"."""
    return "_".join(str(k).replace("\\", "\\\\").replace("_", "\\_") for k in keys)


class World:
    def __init__(self, rng, text=None, families=None, composite=None):
        self.rng = rng
        self.text = rng.random() < 0.4 if text is None else text
        self.families = rng.random() < 0.35 if families is None else families
        self.composite = self.text and (rng.random() < 0.75 if composite is None else composite)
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
        # A key no concept holds, which some stored ends name.
        self.ghost = "zz" if self.text else 999
        self.link = {k: (rng.choice(keys) if rng.random() < 0.6 else self.ghost if rng.random() < 0.2 else None)
                     for k in keys}
        self.pairs["c"] = self._links(self.link, keys)
        self.pairs["ra"] = {(b, a) for a, b in self.pairs["a"]}
        # One weight per pair of w (its bridge's key is the pair), some of them NULL.
        self.weights = {(rng.choice(keys), rng.choice(keys)): rng.choice([0.5, 1.25, -2.0, 3.0, None])
                        for _ in range(rng.randrange(0, count + 2))}
        self.pairs["w"] = set(self.weights)
        # Keys of each concept; M's overlap N's and add their own.
        self.concept_keys = {"N": list(keys)}
        if self.composite:
            # Two keys, texts with the separator and the escape in them: distinct pairs, distinct ids.
            self.composite_keys = sorted({(rng.randrange(0, 3), rng.choice(["x", "x_y", "a\\b", "_", "y"]))
                                          for _ in range(rng.randrange(1, 6))})
            ids = [composite_id(*k) for k in self.composite_keys]
            self.concept_keys["K"] = sorted(ids)
            self.pairs["k"] = {(rng.choice(ids), rng.choice(ids)) for _ in range(rng.randrange(0, 2 * len(ids) + 1))}
        if self.families:
            extra = ["m" + str(i) for i in range(2)] if self.text else [100, 101]
            self.concept_keys["M"] = sorted(set(rng.sample(keys, min(2, len(keys))) + extra[:rng.randrange(0, 3)]),
                                            key=repr)
            self.concept_keys["S"] = sorted(rng.sample(keys, rng.randrange(0, len(keys) + 1)), key=repr)
            mkeys, skeys = self.concept_keys["M"], self.concept_keys["S"]
            self.pairs["d"] = {(rng.choice(keys), rng.choice(mkeys)) for _ in range(rng.randrange(0, count + 1))}
            self.m_link = {k: (rng.choice(keys) if rng.random() < 0.7 else self.ghost if rng.random() < 0.3 else None)
                           for k in mkeys}
            self.pairs["e"] = self._links(self.m_link, keys)
            self.pairs["s"] = ({(rng.choice(skeys), rng.choice(keys)) for _ in range(rng.randrange(0, count + 1))}
                               if skeys else set())
        # Stored rows whose other end names no entity, per bridge.
        declared = {"a": ("N", "N"), "b": ("N", "N"), "d": ("N", "M"), "s": ("S", "N")}
        self.dangling = {}
        for name in ("a", "b", "d", "s"):
            if name in self.pairs:
                src, dst = (self.concept_keys[c] for c in declared[name])
                self.dangling[name] = {(rng.choice(src), self.ghost) if src and rng.random() < 0.5
                                       else (self.ghost, rng.choice(dst)) for _ in range(rng.randrange(0, 3))}
        self.model, self.node = self._build()

    def _links(self, link, keys):
        return {(k, v) for k, v in link.items() if v is not None and v in keys}

    def relations(self):
        return RELATIONS + (FAMILY_RELATIONS if self.families else ()) + (COMPOSITE_RELATIONS if self.composite else ())

    def keys_of(self, relation):
        """The keys of the concept a relationship between nodes of one concept leads over."""
        return self.concept_keys[ENDS[relation][0]]

    def family(self, concept):
        """The first part of a node, (family, key): each concept's entities are its own, as S's keys are assigned
        apart from N's."""
        return concept

    def _build(self):
        m = Model()
        key_type = String if self.text else Integer
        n = m.Concept("N", identify_by={"id": key_type})
        if self.families:
            # Subtypes before relationships: a bridge's key format follows the hierarchy it is declared in.
            mc = m.Concept("M", identify_by={"id": key_type})
            sc = m.Concept("S", extends=[n], identify_by={"id": key_type})
        n.a = m.Relationship(f"{n} a {n}")
        n.b = m.Relationship(f"{n} b {n}")
        n.c = m.Property(f"{n} c {n:c}")
        n.ra = m.Relationship(f"{n} ra {n}", mapped_to=JoinTable("rel_n_a_n", "target_id", "source_id"))
        n.w = m.Relationship(f"{n} w {n:dst} with {Float:weight}")
        m.con.executemany("INSERT INTO n (id, c_id) VALUES (?, ?)", [(k, self.link[k]) for k in self.keys])
        for name in ("a", "b"):
            if self.pairs[name] | self.dangling[name]:
                m.con.executemany(f"INSERT INTO rel_n_{name}_n VALUES (?, ?)",
                                  self._stored(name, self.pairs[name] | self.dangling[name]))
        if self.weights:
            pairs = sorted(self.weights, key=repr)
            m.con.executemany("INSERT INTO rel_n_w_n (source_id, target_id, weight) VALUES (?, ?, ?)",
                              [(*stored, self.weights[pair]) for pair, stored in zip(pairs, self._stored("w", pairs))])
        self.concepts = {"N": n}
        if self.composite:
            kc = m.Concept("K", identify_by={"a": Integer, "b": String})
            kc.k = m.Relationship(f"{kc} k {kc}")
            m.con.executemany("INSERT INTO k (a, b) VALUES (?, ?)", self.composite_keys)
            if self.pairs["k"]:
                m.con.executemany("INSERT INTO rel_k_k_k VALUES (?, ?)", sorted(self.pairs["k"]))
            self.concepts["K"] = kc
        if self.families:
            n.d = m.Relationship(f"{n} d {mc}")
            mc.e = m.Property(f"{mc} e {n:e}")
            sc.s = m.Relationship(f"{sc} s {n}")
            m.con.executemany("INSERT INTO m (id, e_id) VALUES (?, ?)",
                              [(k, self.m_link[k]) for k in self.concept_keys["M"]])
            if self.concept_keys["S"]:
                m.con.executemany("INSERT INTO s (id) VALUES (?)", [(k,) for k in self.concept_keys["S"]])
            for name, table in (("d", "rel_n_d_m"), ("s", "rel_s_s_n")):
                if self.pairs[name] | self.dangling[name]:
                    m.con.executemany(f"INSERT INTO {table} VALUES (?, ?)",
                                      self._stored(name, self.pairs[name] | self.dangling[name]))
            self.concepts.update({"M": mc, "S": sc})
        return m, n

    def _stored(self, name, pairs):
        """The pairs as the bridge of relationship `name` stores them: an end declared on a concept with subtypes
        holds the hierarchy-wide form "<Concept>:<key>"."""
        declared = {"a": ("N", "N"), "b": ("N", "N"), "w": ("N", "N"), "d": ("N", "M"), "s": ("S", "N")}[name]
        qualify = [self.families and c == "N" for c in declared]
        return [tuple(f"N:{k}" if q else k for k, q in zip(pair, qualify)) for pair in sorted(pairs, key=repr)]

    def member(self, name):
        """The member reference of relationship `name`, read on the concept that declares it."""
        owner = {"d": "N", "e": "M", "s": "S", "k": "K"}.get(name, "N")
        return getattr(self.concepts[owner], name)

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
                con.executemany(f"INSERT INTO rel_n_{name}_n VALUES (?, ?)", self._stored(name, new))
                self.pairs[name] |= new
        if self.pairs["a"] and rng.random() < 0.5:
            gone = rng.choice(sorted(self.pairs["a"], key=repr))
            con.execute("DELETE FROM rel_n_a_n WHERE source_id = ? AND target_id = ?", self._stored("a", [gone])[0])
            self.pairs["a"].discard(gone)
        k = rng.choice(self.keys)
        self.link[k] = rng.choice(self.keys + [None])
        con.execute("UPDATE n SET c_id = ? WHERE id = ?", (self.link[k], k))
        self.pairs["c"] = self._links(self.link, self.keys)
        self.pairs["ra"] = {(b, a) for a, b in self.pairs["a"]}
        return saved

    def roll_back(self, saved):
        self.model.con.execute("ROLLBACK")
        self.pairs, self.link = saved

    def edges(self, specs):
        """The labelled edge list of the (label, relationship) specs over (family, key) nodes: a label stands for
        the edges of all of them."""
        out = set()
        for label, relation in specs:
            src, dst = ENDS[relation]
            out |= {((src, a), (dst, b), label) for a, b in self.pairs[relation]}
        return sorted(out, key=repr)

    def describe(self):
        return {**{name: sorted(p, key=repr) for name, p in self.pairs.items()},
                **{"dangling " + name: sorted(p, key=repr) for name, p in self.dangling.items() if p}}
