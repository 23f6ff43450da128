"""Random path patterns and questions over a World, each built through the public API by one of its several roads
(free builders, operators, the builders of member references) beside its plain tuple form for the evaluator."""
from dovra_duckdb import rpq

from .world import COMPOSITE_RELATIONS, ENDS, RELATIONS

SELECTORS = ("ANY", "ANY_SHORTEST", "ALL_SHORTEST", "REACHABLE", "ANY_K", "SHORTEST_K", "SHORTEST_K_GROUPS")
RESTRICTORS = ("WALK", "TRAIL", "SIMPLE", "ACYCLIC")


class Pattern:
    """A pattern as the library's object (`built`) and as the evaluator's tuple tree (`tree`), with its text."""

    def __init__(self, built, tree, text):
        self.built, self.tree, self.text = built, tree, text


FUNCTIONAL = ("c", "e")


def _atom(rng, world, relabel):
    name = rng.choice(world.relations())
    ref = world.member(name)
    # Relabelled edges all lead between nodes of N, so that a label still tells the families of its edge's ends.
    if relabel and ENDS[name] == ("N", "N") and rng.random() < 0.2:
        label = rng.choice(["x", "a b", "it's"])
        return Pattern(rpq.label(ref, label), ("lab", label), f"label({name}, {label!r})"), (label, name)
    built = ref.label() if name in FUNCTIONAL or rng.random() < 0.5 else rpq.label(ref)
    return Pattern(built, ("lab", name), name), (name, name)


def pattern(rng, world, relabel, depth=0):
    """A random pattern and the (label, relationship) pairs it names."""
    roll = rng.random()
    if depth >= 3 or roll < 0.3:
        atom, spec = _atom(rng, world, relabel)
        return atom, [spec]
    if roll < 0.55:
        parts = [pattern(rng, world, relabel, depth + 1) for _ in range(rng.randrange(2, 4))]
        pats = [p for p, _ in parts]
        specs = [s for _, ss in parts for s in ss]
        if rng.random() < 0.5:
            built = rpq.seq(*[p.built for p in pats])
        else:
            built = pats[0].built
            for p in pats[1:]:
                built = built >> p.built
        return Pattern(built, ("seq", [p.tree for p in pats]), "(" + " . ".join(p.text for p in pats) + ")"), specs
    if roll < 0.75:
        parts = [pattern(rng, world, relabel, depth + 1) for _ in range(rng.randrange(2, 4))]
        pats = [p for p, _ in parts]
        specs = [s for _, ss in parts for s in ss]
        if rng.random() < 0.5:
            built = rpq.alt(*[p.built for p in pats])
        else:
            built = pats[0].built
            for p in pats[1:]:
                built = built | p.built
        return Pattern(built, ("alt", [p.tree for p in pats]), "(" + " | ".join(p.text for p in pats) + ")"), specs
    # A repetition: of a member reference by its own builders, or of any pattern by the free ones.
    if rng.random() < 0.3:
        name = rng.choice(world.relations())
        ref = world.member(name)
        lo = rng.randrange(0, 3)
        hi = rng.randrange(max(lo, 1), 4)
        if name not in FUNCTIONAL and rng.random() < 0.5:
            way = rng.choice(["star", "plus", "opt"])
            bounds = {"star": (0, None), "plus": (1, None), "opt": (0, 1)}[way]
            return Pattern(getattr(ref, way)(), ("rep", ("lab", name), *bounds), f"{name}.{way}()"), [(name, name)]
        return Pattern(ref.repeat(lo, hi), ("rep", ("lab", name), lo, hi), f"{name}.repeat({lo}, {hi})"), \
            [(name, name)]
    inner, specs = pattern(rng, world, relabel, depth + 1)
    way = rng.choice(["star", "plus", "opt", "repeat", "repeat-open"])
    if way == "repeat":
        lo = rng.randrange(0, 3)
        hi = rng.randrange(lo, 4)
        return Pattern(rpq.repeat(inner.built, lo, hi), ("rep", inner.tree, lo, hi),
                       f"repeat({inner.text}, {lo}, {hi})"), specs
    if way == "repeat-open":
        lo = rng.randrange(0, 3)
        return Pattern(rpq.repeat(inner.built, lo), ("rep", inner.tree, lo, None),
                       f"repeat({inner.text}, {lo})"), specs
    bounds = {"star": (0, None), "plus": (1, None), "opt": (0, 1)}[way]
    return Pattern(getattr(rpq, way)(inner.built), ("rep", inner.tree, *bounds), f"{way}({inner.text})"), specs


class RpqCase:
    """One regular path query: its start, pattern, end, selector and restrictor, drawn at random."""

    def __init__(self, rng, world):
        self.restrictor = rng.choice(RESTRICTORS)
        self.selector = rng.choice(SELECTORS)
        self.k = rng.randrange(1, 4) if self.selector.endswith("_K") or "_K_" in self.selector else 0
        # A relabelled edge would be two edges or one to TRAIL: no relabelling there.
        self.pattern, self.specs = pattern(rng, world, self.restrictor != "TRAIL")
        concepts = sorted(world.concept_keys)
        roll = rng.random()
        self.start_concept = rng.choice(concepts)
        # Start values are keys of one concept (they name the entities of that key of every concept walked).
        keys = world.concept_keys[rng.choice(concepts)]
        if roll < 0.45:
            pool = keys + ["zz" if world.text else 999]
            self.start = ("values", rng.sample(pool, min(len(pool), rng.randrange(1, 3))))
        elif roll < 0.75 or not world.concept_keys[self.start_concept] or self.start_concept == "K":
            # A start filter needs a concept of one identity key: K starts from all its entities.
            self.start = ("concept", None)
        else:
            self.start = ("where", rng.choice(world.concept_keys[self.start_concept]))
        self.end_concept = rng.choice(concepts)
        roll = rng.random()
        end_keys = world.concept_keys[self.end_concept]
        self.end = None if roll < 0.4 else ("all", None) if roll < 0.6 or not end_keys else \
            ("from", rng.choice(end_keys))
        # With an end variable, the walk may be read by an aggregate or an exists test of the end's rows alone.
        self.read = rng.choice(["rows", "rows", "count-per-end", "exists-end"]) if self.end else "rows"

    def describe(self):
        sel = self.selector if not self.k else (self.selector, self.k)
        return (f"rpq(start={self.start} of {self.start_concept}, {self.pattern.text}, end={self.end} of "
                f"{self.end_concept}, selector={sel!r}, restrictor={self.restrictor!r}) [{self.read}]")

    def query(self, world):
        m = world.model
        sel = (self.selector, self.k) if self.k else self.selector
        kind, value = self.start
        concept = world.concepts[self.start_concept]
        target = world.concepts[self.end_concept].ref() if self.end else None
        if kind == "values":
            start, where = (value if len(value) > 1 else value[0]), None
        elif kind == "concept":
            start, where = concept, None
        else:
            start, where = concept, concept.id > value
        result = m.rpq(start, self.pattern.built, end=target, selector=sel, restrictor=self.restrictor,
                       start_where=where).paths()
        from dovra_duckdb.std import aggregates as agg
        q = m.where(target.id >= self.end[1]) if self.end and self.end[0] == "from" else m
        if self.read == "count-per-end":
            return q.select(target.id.alias("t"), agg.count(result.path_id).per(target).alias("n"))
        if self.read == "exists-end":
            return q.where(agg.exists(result.path_id)).select(target.id.alias("t"))
        return q.select(result.src, result.dst, result.length, result.nodes, result.labels, result.group,
                        result.rank)

    def starts(self, world):
        """The start nodes, (family, key): a start value names the entities of that key of every concept the
        pattern walks."""
        kind, value = self.start
        if kind == "values":
            walked = {f for _, relation in self.specs for f in ENDS[relation]}
            return sorted({(f, v) for f in walked for v in value if v in world.concept_keys[f]}, key=repr)
        family = world.family(self.start_concept)
        keys = world.concept_keys[self.start_concept]
        return [(family, k) for k in keys if kind == "concept" or k > value]

    def keeps_end(self, world, dst):
        if not self.end:
            return True
        family, key = dst
        return (family == world.family(self.end_concept) and key in world.concept_keys[self.end_concept]
                and (self.end[0] == "all" or key >= self.end[1]))


class TraversalCase:
    """One path traversal between two bound ends over one repeated member, read as rows or by an aggregate."""

    SHAPES = ("rows", "rows-from", "longest-per-pair", "exists", "not-exists", "nodes-per-start", "through",
              "exists-from", "fields")

    def __init__(self, rng, world):
        # the members that lead between nodes of one concept
        self.relation = rng.choice(RELATIONS + (COMPOSITE_RELATIONS if world.composite else ()))
        self.lo = rng.randrange(0, 3)
        self.hi = rng.randrange(max(self.lo, 1), 4)
        self.exact = self.lo > 0 and rng.random() < 0.25
        if self.exact:
            self.hi = self.lo
        self.shape = rng.choice(self.SHAPES)
        self.pivot = rng.choice(world.keys_of(self.relation))

    def describe(self):
        bounds = f"{self.lo}" if self.exact else f"{self.lo}, {self.hi}"
        return f"path(u, {self.relation}.repeat({bounds}), b) [{self.shape}, pivot {self.pivot!r}]"

    def query(self, world):
        from dovra_duckdb.std import aggregates as agg
        m, node = world.model, world.concepts[ENDS[self.relation][0]]
        u, b = node.ref(), node.ref()
        ref = getattr(node, self.relation)
        rep = ref.repeat(self.lo) if self.exact else ref.repeat(self.lo, self.hi)
        p = m.path(u, rep, b).all_paths()
        if self.shape in ("rows", "rows-from"):
            q = m.where(u.id == self.pivot) if self.shape == "rows-from" else m
            return q.select(u.id.alias("u"), b.id.alias("b"), p.path_id, p.nodes["index"].alias("step"),
                            p.nodes(0).alias("node"), p.length)
        if self.shape == "fields":
            # Each step's arriving edge: its index and the value its relationship carries (NULL where none).
            fields = p.relationship_fields
            return m.select(u.id.alias("u"), b.id.alias("b"), p.path_id, p.nodes["index"].alias("step"),
                            p.nodes(0).alias("node"), p.length, fields["field_index"].alias("fidx"),
                            fields["field"].alias("field"))
        if self.shape == "longest-per-pair":
            return m.select(u.id.alias("u"), b.id.alias("b"), agg.max(p.length).per(u, b).alias("n"))
        if self.shape == "exists":
            return m.where(agg.exists(p.path_id)).select(u.id.alias("u"), b.id.alias("b"))
        if self.shape == "not-exists":
            return m.where(agg.not_exists(p.path_id)).select(u.id.alias("u"), b.id.alias("b"))
        if self.shape == "exists-from":
            return m.where(u.id == self.pivot, agg.exists(p.path_id)).select(b.id.alias("b"))
        if self.shape == "through":
            # The pairs a walk joins through the pivot node (a concept bound to the walk's nodes).
            on = node(p.nodes)
            return m.where(agg.exists(p.path_id).where(on.id == self.pivot)).select(u.id.alias("u"), b.id.alias("b"))
        return m.where(u.id >= self.pivot).select(u.id.alias("u"), agg.count(p.path_id).per(u).alias("n"))
