"""The fuzzer's own description of a query, and the two things made from it.

A query is described by plain tuples (hashable, so the shrinker can take them apart). `build` turns a description
into a Dovra query on the world's model; `evaluate` computes its rows from the world's rows in plain Python, by the
language's own rules, without the library's serialiser, the extension or any SQL.

Values:   ("var", v) ("m", v, member) ("nav", v, (step, ..., member)) ("lit", x) ("ar", op, a, b)
          ("fn", name, args) ("tv", name) ("par", name, value) ("ucol", u, set query, index)
          A navigation's steps follow functional members or a many-to-many relationship (`MULTI`); its last member
          may be read through a value bridge (`MULTI_VALUE`). ("ucol", u, ...) reads column `index` of the rows of
          a set operation, u naming the variable that ranges over those rows.
Formulas: ("cmp", op, a, b) ("and", f, g) ("or", f, g) ("not", f) ("notsql", f) ("pres", a) ("isin", a, items)
          ("knows", v, w) ("tag", v, value) ("exists", negated, v, filters) ("flag", v)
          ("setf", op, ((filters, shown), (filters, shown))): a set operation used as a filter; isin items are
          plain values or value descriptions (parameters)
          ("qcmp", op, a, query): a query used as a value, `a op query`: some row of the query's first column
          stands in that relation to a; the query's variables are its own
Columns:  a value, ("agg", fn, arg, per, where), ("case", ((conds, value), ...), default),
          ("rank", fn, keys, per), ("win", fn, arg, per), ("alias", name, column)
Query:    ("q", filters, columns, cut, distinct); cut is None or (kind, k, keys[, per]); keys are
          ((value, "asc"|"desc"), ...); per, when given, cuts each partition of those values
          ("set", op, query, query)
          ("noparams", query): the query run without the values of its parameters, which must be refused
          ("rpq", start, (repeat, relationships), selector, columns): the walk's columns (src, dst, length) of a
          regular path query; start is a concept's name (all its rows) or ("lit", concept, values); repeat is
          "plus" or "star" over one relationship or the alternation of several
"""
import itertools
import math
import operator

import numpy as np
import pandas as pd

import dovra_duckdb as dd
from dovra_duckdb.std import aggregates as agg_fns
from dovra_duckdb.std import math as math_fns
from dovra_duckdb.std import strings as string_fns

VAR_CONCEPT = {"p": "Person", "f": "Person", "g": "Person", "o": "Order", "o2": "Order", "c": "Company",
               "l": "Line", "e": "Employee", "oo": "Order", "C": "Company"}
# Variables that stand for the concept itself rather than for a reference to it.
CONCEPT_VARS = {"C"}
# Variables made with .optional(): a row without a match keeps them missing.
OPTIONAL = {"oo"}
KEY = {"Person": ("pid",), "Company": ("cid",), "Order": ("oid",), "Line": ("okey", "lnum"), "Employee": ("pid",)}
TABLE = {"Person": "person", "Company": "company", "Order": "order", "Line": "line", "Employee": "employee"}
# Functional members that point at another concept, and what the column holds.
FK = {("Person", "employer"): "Company", ("Order", "buyer"): "Person", ("Line", "order"): "Order"}
MEMBER_COLUMN = {("Line", "order"): "okey"}
# The two path graphs: each relationship's concept (its source and target).
PATH_REL = {"follows": "PNode", "owns": "CNode"}
# Steps through a many-to-many relationship, and last members read through a value bridge: many values each.
MULTI = {("Person", "knows"): "Person"}
MULTI_VALUE = {("Person", "tags")}
CMP = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
       ">=": operator.ge}
ARITH = {"+": operator.add, "-": operator.sub, "*": operator.mul}
STD = {"upper": (string_fns.upper, lambda s: s.upper()), "lower": (string_fns.lower, lambda s: s.lower()),
       "length": (string_fns.length, len), "abs": (math_fns.abs, abs),
       "concat": (string_fns.concat, lambda a, b: (a or "") + (b or "")),
       "startswith": (string_fns.startswith, lambda a, b: a.startswith(b))}
# Functions that read a missing argument as empty rather than answering missing.
NULL_SKIPPING = {"concat"}


# ---------------------------------------------------------------------------------------------------------------
# Free variables

def variables(node, out=None, local=True, own_aggregates=True):
    """Concept variables named anywhere in `node`, in first-seen order; `local=False` skips the scopes that
    introduce their own variables (exists, negations, aggregates with their own filters); `own_aggregates=False`
    skips only the variables of aggregates with their own filters (their per keys are read outside)."""
    out = [] if out is None else out
    if not isinstance(node, tuple) or not node:
        return out
    if not isinstance(node[0], str):
        for item in node:
            variables(item, out, local, own_aggregates)
        return out
    if not own_aggregates and node[0] == "agg" and node[4]:
        return variables(node[3], out, local, own_aggregates)
    tag = node[0]
    if tag in ("ucol", "par", "lit"):
        return out
    if tag == "qcmp":
        return variables(node[2], out, local, own_aggregates)
    if tag in ("var", "m", "nav"):
        if node[1] not in out:
            out.append(node[1])
        return out
    if tag in ("knows", "flag"):
        for v in node[1:]:
            if v not in out:
                out.append(v)
        return out
    if tag == "tag":
        if node[1] not in out:
            out.append(node[1])
        return variables(node[2], out, local, own_aggregates)
    if not local and tag in ("exists", "not", "notsql"):
        return out
    if not local and tag == "agg":
        if node[4]:
            return out
    if tag == "exists":
        if node[2] not in out:
            out.append(node[2])
        for f in node[3]:
            variables(f, out, local, own_aggregates)
        return out
    for child in node[1:]:
        if isinstance(child, tuple):
            if child and isinstance(child[0], str):
                variables(child, out, local, own_aggregates)
            else:
                for item in child:
                    variables(item, out, local, own_aggregates)
    return out


def navigations(node, out=None):
    """The navigations whose implicit variables belong to the scope of `node` itself: not those under a negation, a
    disjunction, an exists, an aggregate's own filters or a case arm, which quantify their own. An arm whose
    conditions hold but whose value is missing (a navigation that reaches nothing) falls through to the next arm."""
    out = [] if out is None else out
    if not isinstance(node, tuple) or not node:
        return out
    if not isinstance(node[0], str):
        for item in node:
            navigations(item, out)
        return out
    tag = node[0]
    if tag == "nav":
        if node not in out:
            out.append(node)
        return out
    if tag == "qcmp":
        return navigations(node[2], out)
    if tag in ("not", "notsql", "or", "exists", "lit", "tv", "var", "ucol", "par", "setf"):
        return out
    if tag == "agg" and node[4]:
        return out
    if tag == "case":
        # A case chain's conditions quantify their own navigations, and a value that reaches nothing is missing,
        # which passes the row on to the next arm: neither restricts the query's rows.
        return out
    for child in node[1:]:
        if isinstance(child, tuple):
            if child and isinstance(child[0], str):
                navigations(child, out)
            else:
                for item in child:
                    navigations(item, out)
    return out


def value_variables(node, out=None, local=True):
    """Value variables named in `node`; `local=False` skips the scopes that quantify their own, as `variables`."""
    out = [] if out is None else out
    if isinstance(node, tuple) and node and not isinstance(node[0], str):
        for item in node:
            value_variables(item, out, local)
        return out
    if isinstance(node, tuple) and node:
        if node[0] in ("tv", "ucol"):
            if node[1] not in out:
                out.append(node[1])
            return out
        if node[0] in ("par", "lit"):
            return out
        if node[0] == "qcmp":
            return value_variables(node[2], out, local)
        if not local and (node[0] in ("exists", "not", "notsql") or (node[0] == "agg" and node[4])):
            return out
        for child in node[1:]:
            if isinstance(child, tuple):
                value_variables(child, out, local)
    return out


# ---------------------------------------------------------------------------------------------------------------
# Building the Dovra query

class Builder:
    def __init__(self, world):
        self.world = world
        self.m = world.model
        self.refs = {}
        self.tvs = {}
        self.params = {}
        self.unions = {}

    def ref(self, v):
        if v in CONCEPT_VARS:
            return self.world.concepts[VAR_CONCEPT[v]]
        if v not in self.refs:
            ref = self.world.concepts[VAR_CONCEPT[v]].ref(v)
            self.refs[v] = ref.optional() if v in OPTIONAL else ref
        return self.refs[v]

    def value(self, x):
        tag = x[0]
        if tag == "var":
            return self.ref(x[1])
        if tag == "m":
            return getattr(self.ref(x[1]), x[2])
        if tag == "nav":
            node = self.ref(x[1])
            for step in x[2]:
                node = getattr(node, step)
            return node
        if tag == "lit":
            return x[1]
        if tag == "ar":
            return ARITH[x[1]](self.value(x[2]), self.value(x[3]))
        if tag == "fn":
            return STD[x[1]][0](*[self.value(a) for a in x[2]])
        if tag == "tv":
            if x[1] not in self.tvs:
                self.tvs[x[1]] = dd.String.ref(x[1])
            return self.tvs[x[1]]
        if tag == "agg":
            return self.column(x)
        if tag == "par":
            self.params[x[1]] = x[2]
            return dd.Parameter(x[1])
        if tag == "ucol":
            return self.union(x[1], x[2])[x[3]]
        return self.formula(x)

    def union(self, name, desc):
        """One set-operation query per name, so that two of its columns read the same rows."""
        if name not in self.unions:
            self.unions[name] = self.query(desc)
        return self.unions[name]

    def formula(self, f):
        tag = f[0]
        if tag == "cmp":
            return CMP[f[1]](self.value(f[2]), self.value(f[3]))
        if tag == "and":
            return self.formula(f[1]) & self.formula(f[2])
        if tag == "or":
            return self.formula(f[1]) | self.formula(f[2])
        if tag == "not":
            return dd.not_(self.formula(f[1]))
        if tag == "notsql":
            return dd.not_sql(self.formula(f[1]))
        if tag == "pres":
            return self.value(f[1])
        if tag == "isin":
            return self.value(f[1]).isin([self.value(i) if isinstance(i, tuple) else i for i in f[2]])
        if tag == "knows":
            return self.ref(f[1]).knows(self.ref(f[1]), self.ref(f[2]))
        if tag == "flag":
            return self.ref(f[1]).active()
        if tag == "tag":
            return self.ref(f[1]).tags(self.value(f[2]))
        if tag == "exists":
            make = dd.not_exists if f[1] else dd.exists
            return make(self.ref(f[2])).where(*[self.formula(g) for g in f[3]])
        if tag == "qcmp":
            return CMP[f[1]](self.value(f[2]), self.query(f[3]))
        if tag == "setf":
            # A set operation as a filter: its members' filters name the query's own variables.
            fn = {"union": dd.union, "concat": dd.concat, "intersect": dd.intersect, "except": dd.except_}[f[1]]
            return fn(*[self.m.where(*[self.formula(g) for g in member]).select(self.value(keep))
                        for member, keep in f[2]])
        raise ValueError(f"unknown formula {f!r}")

    def keys(self, keys):
        return [agg_fns.desc(self.value(v)) if d == "desc" else agg_fns.asc(self.value(v)) for v, d in keys]

    def column(self, c):
        tag = c[0]
        if tag == "alias":
            return self.column(c[2]).alias(c[1])
        if tag == "agg":
            fn, arg, per, where = c[1:]
            if arg is not None and arg[0] == "agg":
                inner = self.column(arg)
            else:
                inner = None if arg is None else self.value(arg)
            a = getattr(agg_fns, fn)(inner) if inner is not None else agg_fns.count()
            if per:
                a = a.per(*[self.value(k) for k in per])
            if where:
                a = a.where(*[self.formula(w) for w in where])
            return a
        if tag == "case":
            chain = None
            for conds, val in c[1]:
                arm = self.m.where(*[self.formula(k) for k in conds]).select(self.value(val))
                chain = arm if chain is None else chain | arm
            if c[2] is not None:
                chain = chain | c[2][1]
            return chain
        if tag == "rank":
            r = getattr(agg_fns, c[1])(*self.keys(c[2]))
            return r.per(*[self.value(k) for k in c[3]]) if c[3] else r
        if tag == "win":
            w = getattr(agg_fns, c[1])(self.value(c[2]))
            return w.per(*[self.value(k) for k in c[3]]) if c[3] else w
        return self.value(c)

    def rpq(self, q):
        from dovra_duckdb import rpq as rpq_mod
        _, start, (repeat, rels), selector, cols = q
        concepts = self.world.concepts
        relationships = [getattr(concepts[PATH_REL[r]], r) for r in rels]
        body = relationships[0] if len(relationships) == 1 else rpq_mod.alt(*relationships)
        pattern = getattr(rpq_mod, repeat)(body)
        begin = concepts[start] if isinstance(start, str) else list(start[2])
        result = self.m.rpq(begin, pattern, selector=selector).paths()
        return self.m.select(*[getattr(result, c) for c in cols])

    def query(self, q):
        if q[0] == "rpq":
            return self.rpq(q)
        if q[0] == "set":
            fn = {"union": dd.union, "concat": dd.concat, "intersect": dd.intersect, "except": dd.except_}[q[1]]
            return fn(Builder(self.world).query(q[2]), Builder(self.world).query(q[3]))
        _, filters, columns, cut, distinct = q
        filters = [self.formula(f) for f in filters]
        if cut is not None:
            kind, k, keys = cut[:3]
            top = agg_fns.order_by(*self.keys(keys)) if kind == "order_by" else \
                getattr(agg_fns, kind)(k, *self.keys(keys))
            filters.append(top.per(*[self.value(p) for p in cut[3]]) if len(cut) > 3 else top)
        columns = [self.column(c) for c in columns]
        if distinct:
            columns = [dd.distinct(*columns)]
        return self.m.where(*filters).select(*columns) if filters else self.m.select(*columns)


# ---------------------------------------------------------------------------------------------------------------
# The reference evaluator

class Unsupported(Exception):
    """A description the evaluator gives no answer for; the generator should not make it."""


def _and3(a, b):
    if a is False or b is False:
        return False
    if a is None or b is None:
        return None
    return True


def _not3(a):
    return None if a is None else not a


def _or3(a, b):
    return _not3(_and3(_not3(a), _not3(b)))


class Evaluator:
    def __init__(self, rows):
        self.rows = rows
        self.entities = {}
        for concept, table in TABLE.items():
            self.entities[concept] = {tuple(r[k] for k in KEY[concept]) if len(KEY[concept]) > 1
                                      else r[KEY[concept][0]]: r for r in rows[table]}
        self.knows = set(rows["knows"])
        self.tags = set(rows["tags"])
        self.tag_values = sorted({t for _, t in rows["tags"]})
        self.union_descs = {}
        self.union_rows = {}
        self.embedded_rows = {}

    # values -----------------------------------------------------------------------------------------------------
    def member(self, concept, key, name):
        if key is None:
            return None
        row = self.entities[concept].get(key)
        if row is None:
            return None
        if (concept, name) == ("Line", "order"):
            return row["okey"]
        return row[name]

    def value(self, x, env):
        tag = x[0]
        if tag == "var":
            return env[x[1]]
        if tag == "m":
            return self.member(VAR_CONCEPT[x[1]], env[x[1]], x[2])
        if tag == "nav":
            if ("@", x) in env:
                return self.nav_value(x, env, env[("@", x)])
            if any(_multi_steps(x)):
                raise Unsupported(f"a many-valued navigation outside a scope that quantifies it: {x!r}")
            concept, key = VAR_CONCEPT[x[1]], env[x[1]]
            for step in x[2][:-1]:
                key, concept = self.member(concept, key, step), FK[(concept, step)]
            return self.member(concept, key, x[2][-1])
        if tag == "par":
            return x[2]
        if tag == "ucol":
            return self.rows_of_union(x[1], x[2])[env[x[1]]][x[3]]
        if tag == "lit":
            return x[1]
        if tag == "ar":
            a, b = self.value(x[2], env), self.value(x[3], env)
            return None if a is None or b is None else ARITH[x[1]](a, b)
        if tag == "fn":
            args = [self.value(a, env) for a in x[2]]
            if x[1] not in NULL_SKIPPING and any(a is None for a in args):
                return None
            return STD[x[1]][1](*args)
        if tag == "tv":
            return env[x[1]]
        if tag == "agg" and x[4]:
            return self.own_aggregate(x, env)
        return self.truth(x, env)

    def nav_paths(self, nav, env):
        """Every way the navigation reaches what it reads: one tuple per way, holding the entity reached at each
        step and, for a member read through a value bridge, the value. A navigation names an implicit variable
        of its scope; a step that reaches no entity leaves it no value, so no binding."""
        concept = VAR_CONCEPT[nav[1]]
        frontier = [((), env[nav[1]])]
        for step in nav[2][:-1]:
            grown = []
            for path, key in frontier:
                if (concept, step) in MULTI:
                    targets = sorted(b for a, b in self.knows if a == key)
                else:
                    target = self.member(concept, key, step)
                    targets = [target] if target is not None and target in self.entities[FK[(concept, step)]] else []
                grown.extend((path + (t,), t) for t in targets)
            concept = MULTI.get((concept, step)) or FK[(concept, step)]
            frontier = grown
        if (concept, nav[2][-1]) in MULTI_VALUE:
            return [path + (t,) for path, key in frontier for t in sorted(v for k, v in self.tags if k == key)]
        return [path for path, _ in frontier]

    def nav_value(self, nav, env, path):
        concept = VAR_CONCEPT[nav[1]]
        for step in nav[2][:-1]:
            concept = MULTI.get((concept, step)) or FK[(concept, step)]
        if (concept, nav[2][-1]) in MULTI_VALUE:
            return path[-1]
        key = path[-1] if len(nav[2]) > 1 else env[nav[1]]
        return self.member(concept, key, nav[2][-1])

    def rows_of_union(self, name, desc):
        """The combined rows of a set operation that another query reads as a relation (bag order kept)."""
        if name not in self.union_rows:
            self.union_descs[name] = desc
            self.union_rows[name] = self.query(desc)[0]
        return self.union_rows[name]

    # formulas ---------------------------------------------------------------------------------------------------
    def truth(self, f, env):
        tag = f[0]
        if tag == "cmp":
            a, b = self.value(f[2], env), self.value(f[3], env)
            return None if a is None or b is None else CMP[f[1]](_order_key(a), _order_key(b))
        if tag == "qcmp":
            # Some row of the query's first column stands in that relation: a test of its rows, true or false,
            # which neither repeats the reading query's rows nor adds its own variables to them.
            a = self.value(f[2], env)
            if f[3] not in self.embedded_rows:
                self.embedded_rows[f[3]] = Evaluator(self.rows).query(f[3])[0]
            rows = self.embedded_rows[f[3]]
            return a is not None and any(
                r[0] is not None and CMP[f[1]](_order_key(a), _order_key(r[0])) for r in rows)
        if tag == "and":
            return _and3(self.truth(f[1], env), self.truth(f[2], env))
        if tag == "or":
            return _or3(self.arm(f[1], env), self.arm(f[2], env))
        if tag == "pres":
            return self.value(f[1], env) is not None
        if tag == "isin":
            a = self.value(f[1], env)
            if a is None:
                return None
            items = [self.value(i, env) if isinstance(i, tuple) else i for i in f[2]]
            if _order_key(a) in [_order_key(i) for i in items if i is not None]:
                return True
            return None if None in items else False
        if tag == "knows":
            a, b = env[f[1]], env[f[2]]
            return (a, b) in self.knows
        if tag == "flag":
            return bool(self.member(VAR_CONCEPT[f[1]], env[f[1]], "active"))
        if tag == "tag":
            return (env[f[1]], self.value(f[2], env)) in self.tags
        if tag == "exists":
            found = self.any_binding(f[3], env, extra=[f[2]])
            return not found if f[1] else found
        if tag in ("not", "notsql"):
            g = f[1]
            # An aggregate with its own filters ranges over its own variables: they are not the negation's.
            local = [v for v in variables(g, own_aggregates=False) if v not in env] + \
                [t for t in value_variables(g) if t not in env]
            if tag == "not" and g[0] == "cmp" and g[1] == "==" and any(
                    n[0] == "nav" and any(_multi_steps(n)) for n in _nodes(g)):
                # Over a many-valued navigation "differs, or missing" would be "some value differs, or none is
                # there", which holds beside the equality itself (an entity with two values, one equal): a negation
                # must not. Not equal is that no value is equal, also where there is none.
                return not self.any_binding([g], env)
            if tag == "not" and g[0] == "cmp" and g[1] == "==" and not local:
                # A negated equality holds where the values differ or where the left one is missing; each side of
                # that disjunction quantifies its own navigations.
                return self.truth(("or", ("cmp", "!=", g[2], g[3]), ("not", ("pres", g[2]))), env)
            if local or navigations(g):
                # Negation of a condition that names a variable of its own, or navigates: no match exists.
                return not self.any_binding([g], env)
            if tag == "notsql":
                return _not3(self.truth(g, env))
            if g[0] == "pres":
                return self.value(g[1], env) is None
            return _not3(self.truth(g, env))
        raise Unsupported(f"formula {f!r}")

    def arm(self, g, env):
        """One side of a disjunction: a navigation on it is quantified there, so an unreached one makes it false."""
        if navigations(g):
            # Quantified: some target with the arm true, or none.
            return self.any_binding([g], env)
        return self.truth(g, env)

    def domain(self, v):
        if v in VAR_CONCEPT:
            return list(self.entities[VAR_CONCEPT[v]])
        if v in self.union_descs:
            return list(range(len(self.union_rows[v])))
        return self.tag_values

    def bindings(self, names, filters, env, navs=None):
        """Every extension of `env` over `names` under which each filter is true and each navigation of their
        scope (the filters' own, and `navs`) reaches its entities."""
        navs = list(navs or [])
        for f in filters:
            navigations(f, navs)
        doms = [self.domain(v) for v in names]
        for combo in itertools.product(*doms):
            e = dict(env)
            e.update(zip(names, combo))
            # Each navigation of the scope takes each of its values (a functional one at most one).
            fresh = [n for n in navs if ("@", n) not in e]
            for paths in itertools.product(*[self.nav_paths(n, e) for n in fresh]):
                en = dict(e)
                en.update({("@", n): path for n, path in zip(fresh, paths)})
                if all(self.truth(f, en) is True for f in filters):
                    yield en

    def any_binding(self, filters, env, extra=()):
        """Whether some values of the filters' own variables (those not in `env`) make every filter true."""
        names = list(extra)
        for f in filters:
            # Scopes that quantify their own variables (exists, negations, aggregates with their own filters)
            # are not this one's.
            for v in variables(f, local=False) + value_variables(f, local=False):
                if v not in env and v not in names:
                    names.append(v)
        names = [v for v in names if v not in env]
        return next(iter(self.bindings(names, filters, env)), None) is not None

    # aggregates -------------------------------------------------------------------------------------------------
    @staticmethod
    def reduce(fn, arg_is_var, values):
        if fn == "count":
            vals = [v for v in values if v is not None]
            return len(set(vals)) if arg_is_var else len(vals)
        vals = [v for v in values if v is not None]
        if not vals:
            return None
        if fn == "sum":
            return sum(vals)
        # NaN is a value, ordered above every number.
        if fn == "min":
            return min(vals, key=_order_key)
        if fn == "max":
            return max(vals, key=_order_key)
        if fn == "avg":
            return sum(vals) / len(vals)
        raise Unsupported(fn)

    def own_aggregate(self, c, env):
        """An aggregate with its own filters: computed over its own variables, keyed by its per values."""
        fn, arg, per, where = c[1:]
        names = []
        for node in (arg,) + tuple(per) + tuple(where):
            if node is not None:
                for v in variables(node) + value_variables(node):
                    if v not in names:
                        names.append(v)
        outer_keys = [self.value(k, env) for k in per]
        inner_env = {v: env[v] for v in names if v in env and not any(v in variables(k) for k in per)}
        # Per keys are matched by value, so the per variables are free inside the aggregate.
        free = [v for v in names if v not in inner_env]
        vals = []
        for e in self.bindings(free, list(where), inner_env, navigations(arg) if arg is not None else []):
            if [_hk(self.value(k, e)) for k in per] != [_hk(k) for k in outer_keys]:
                continue
            vals.append(self._arg(arg, e))
        return self.reduce(fn, arg is not None and arg[0] == "var", vals) if vals or fn == "count" else None

    def _arg(self, arg, env):
        if arg is None:
            return 1
        return self.value(arg, env)

    # queries ----------------------------------------------------------------------------------------------------
    def rpq(self, q):
        """A regular path query's walk over typed nodes: a node is a concept's row, so equal keys of two concepts
        are two nodes, and a start value that is no row of its concept starts no walk."""
        _, start, (repeat, rels), selector, cols = q
        edges = {}
        for r in rels:
            concept = PATH_REL[r]
            for a, b in self.rows[r]:
                edges.setdefault((concept, a), []).append((concept, b))
        if isinstance(start, str):
            starts = [(start, k) for k in self.rows[start.lower()]]
        else:
            starts = [(start[1], v) for v in dict.fromkeys(start[2]) if v in self.rows[start[1].lower()]]
        out = []
        for s in starts:
            # Breadth first: the distance of each node from s (walks of at least one hop for plus), and how many
            # shortest walks reach it.
            dist, ways = {}, {}
            if repeat == "star":
                dist[s], ways[s] = 0, 1
            frontier, depth = {s: 1}, 0
            while frontier:
                depth += 1
                grown = {}
                for node, n in frontier.items():
                    for nxt in edges.get(node, []):
                        if nxt in dist and dist[nxt] < depth:
                            continue
                        grown[nxt] = grown.get(nxt, 0) + n
                for node, n in grown.items():
                    dist[node], ways[node] = depth, n
                frontier = grown
            for node, d in dist.items():
                copies = ways[node] if selector == "ALL_SHORTEST" else 1
                value = {"src": s[1], "dst": node[1], "length": d}
                out.extend([tuple(value[c] for c in cols)] * copies)
        return out, False

    def query(self, q):
        """(rows, ordered): the answer as a list of tuples, and whether its order is part of the answer."""
        if q[0] == "rpq":
            return self.rpq(q)
        if q[0] == "set":
            a, _ = self.query(q[2])
            b, _ = self.query(q[3])
            if q[1] == "concat":
                return a + b, False
            if q[1] == "union":
                return _distinct(a + b), False
            in_b = {_row_key(r) for r in b}
            if q[1] == "intersect":
                return [r for r in _distinct(a) if _row_key(r) in in_b], False
            return [r for r in _distinct(a) if _row_key(r) not in in_b], False
        _, filters, columns, cut, distinct = q
        if any(n[0] == "case" and len(n[1]) == 1 and n[2] is None for c in columns for n in [c[2] if c[0] == "alias" else c]):
            raise Unsupported("a lone arm without a default is an embedded query, not a case chain")
        for i, f in enumerate(filters):
            if f[0] == "setf":
                # A set operation among the filters: one copy of the query per member, with that member's filters
                # in place of the set operation, combined by the set operation.
                branches = [("q", filters[:i] + filters[i + 1:] + tuple(member), columns, cut, distinct)
                            for member, _ in f[2]]
                return self.query(("set", f[1]) + tuple(branches))
        split = _split_clusters(filters, columns, distinct) if cut is None else None
        if split is not None:
            return self.stitched(filters, columns, distinct, *split), False
        for node in _nodes(tuple(filters) + tuple(columns)):
            if node[0] == "ucol":
                self.rows_of_union(node[1], node[2])
        names = []
        for node in list(filters) + list(columns) + (list(cut[2:]) if cut else []):
            for v in variables(node, local=False) + value_variables(node, local=False):
                if v not in names:
                    names.append(v)
        navs = []
        for node in list(columns) + (list(cut[2:]) if cut else []):
            navigations(node, navs)
        optional = [v for v in names if v in OPTIONAL]
        if optional:
            envs = self.optional_bindings(names, optional, filters, navs)
        else:
            envs = list(self.bindings(names, filters, {}, navs))
        if any(_is_aggregate(c) for c in columns):
            rows = self.grouped(envs, columns)
        else:
            rows = [tuple(self.column(c, e) for c in columns) for e in envs]
            rows = self.windows(envs, columns, rows)
        if distinct:
            rows = _distinct(rows)
        if cut is not None:
            # A cut per partition leaves the partitions in no stated order.
            return self.cut(envs, rows, cut, distinct), len(cut) == 3
        return rows, False

    def stitched(self, filters, columns, distinct, clusters, scalars):
        """Per-aggregates over references that nothing joins to one another each count on their own: one query per
        cluster (the shown values, the grouping keys, the cluster's aggregates, and the filters that name no other
        cluster's variables), the rows joined on the shown values and grouping keys; a group that one cluster lacks
        counts 0 there and has no other aggregate's value. An ungrouped aggregate reads its own filters only."""
        plain = [c for c in columns if not _is_aggregate(c)]
        per = _inner(next(c for c in columns if _is_aggregate(c) and _inner(c)[3]))[3]
        keys = tuple(plain) + tuple(per)
        width = len(keys)
        by_cluster = []
        for members in clusters:
            others = {v for other in clusters if other is not members for v in _subjects(other, per)}
            own = tuple(f for f in filters if not set(variables(f)) & others)
            rows, _ = self.query(("q", own, keys + tuple(members), None, distinct))
            table = {}
            for r in rows:
                table.setdefault(_row_key(r[:width]), []).append(r)
            by_cluster.append((members, table))
        order = []
        for _, table in by_cluster:
            for k, rs in table.items():
                if k not in [o[0] for o in order]:
                    order.append((k, rs[0][:width]))
        scalar_values = {}
        for c in scalars:
            rows, _ = self.query(("q", tuple(_inner(c)[4]), (c,), None, False))
            scalar_values[id(c)] = rows[0][0] if rows else 0
        out = []
        for k, key_values in order:
            combos = [{}]
            for members, table in by_cluster:
                matches = table.get(k)
                grown = []
                for combo in combos:
                    if matches is None:
                        missing = {id(c): (0 if _inner(c)[1] == "count" else None) for c in members}
                        grown.append({**combo, **missing})
                    for r in matches or []:
                        grown.append({**combo, **{id(c): v for c, v in zip(members, r[width:])}})
                combos = grown
            for combo in combos:
                row = []
                for c in columns:
                    if not _is_aggregate(c):
                        row.append(key_values[plain.index(c)])
                    elif id(c) in scalar_values:
                        row.append(scalar_values[id(c)])
                    else:
                        row.append(combo[id(c)])
                out.append(tuple(row))
        return _distinct(out) if distinct else out

    def optional_bindings(self, names, optional, filters, navs):
        """The required variables joined as usual; the optional ones by the filters that name them, or missing."""
        required = [v for v in names if v not in optional]
        outer = [f for f in filters if not set(variables(f)) & set(optional)]
        joins = [f for f in filters if set(variables(f)) & set(optional)]
        envs = []
        for e in self.bindings(required, outer, {}, navs):
            matched = list(self.bindings(optional, joins, e))
            envs.extend(matched or [dict(e, **{v: None for v in optional})])
        return envs

    def column(self, c, env):
        tag = c[0]
        if tag == "alias":
            return self.column(c[2], env)
        if tag == "case":
            # The first arm whose conditions hold (their navigations quantified in the arm) and whose value is not
            # missing; a missing value falls through to the next arm.
            for conds, val in c[1]:
                if self.any_binding(list(conds), env):
                    out = self.value(val, env)
                    if out is not None:
                        return out
            return None if c[2] is None else c[2][1]
        if tag in ("rank", "win"):
            return None  # filled in by `windows`
        return self.value(c, env)

    def windows(self, envs, columns, rows):
        rows = [list(r) for r in rows]
        for i, c in enumerate(columns):
            c = c[2] if c[0] == "alias" else c
            if c[0] == "rank":
                fn, keys, per = c[1:]
                parts = {}
                for j, e in enumerate(envs):
                    parts.setdefault(tuple(_hk(self.value(k, e)) for k in per), []).append(j)
                for members in parts.values():
                    order = sorted(members, key=lambda j: _sort_key([(self.value(v, envs[j]), d) for v, d in keys]))
                    tuples = [_sort_key([(self.value(v, envs[j]), d) for v, d in keys]) for j in order]
                    dense = 0
                    for pos, j in enumerate(order):
                        first = tuples.index(tuples[pos])
                        if first == pos:
                            dense += 1
                        if fn == "rank":
                            rows[j][i] = first + 1
                        elif fn == "dense_rank":
                            rows[j][i] = dense
                        elif fn == "row_number":
                            rows[j][i] = pos + 1
                        else:
                            raise Unsupported(fn)
            elif c[0] == "win":
                fn, arg, per = c[1:]
                parts = {}
                for j, e in enumerate(envs):
                    parts.setdefault(tuple(_hk(self.value(k, e)) for k in per), []).append(j)
                for members in parts.values():
                    vals = [self.value(arg, envs[j]) for j in members]
                    out = self.reduce(fn[:-5], False, vals) if fn != "count_over" else \
                        len([v for v in vals if v is not None])
                    for j in members:
                        rows[j][i] = out
        return [tuple(r) for r in rows]

    def grouped(self, envs, columns):
        """SQL grouping: by the aggregates' own per keys when they bring any, else by the plain columns."""
        aggs = [c[2] if c[0] == "alias" else c for c in columns]
        own = [a for a in aggs if a[0] == "agg" and a[4]]
        pooled = [a for a in aggs if a[0] == "agg" and not a[4]]
        per_keys = [k for a in pooled for k in a[3]]
        if own and not pooled:
            # Each row keeps its own binding; the aggregate is joined on its per keys.
            return [tuple(self.own_aggregate(a, e) if a[0] == "agg" else self.column(a, e) for a in aggs)
                    for e in envs]
        if own:
            raise Unsupported("own-filter aggregate beside a pooled one")
        if per_keys:
            group_of = lambda e: tuple(_hk(self.value(k, e)) for k in per_keys)  # noqa: E731
        else:
            plain = [a for a in aggs if a[0] != "agg"]
            group_of = lambda e: tuple(_hk(self.column(a, e)) for a in plain)  # noqa: E731
        groups = {}
        for e in envs:
            groups.setdefault(group_of(e), []).append(e)
        if not groups and not per_keys and all(a[0] == "agg" for a in aggs):
            groups[()] = []
        rows = []
        for members in groups.values():
            row = []
            for a in aggs:
                if a[0] == "agg":
                    row.append(self.pooled(a, members))
                else:
                    row.append(self.column(a, members[0]))
            rows.append(tuple(row))
        return rows

    def pooled(self, a, members):
        fn, arg, per, _ = a[1:]
        if arg is not None and arg[0] == "agg":
            # An aggregate of a per-group aggregate: one inner value per inner group.
            inner = {}
            for e in members:
                inner.setdefault(tuple(_hk(self.value(k, e)) for k in arg[3]), []).append(e)
            vals = [self.pooled(arg, es) for es in inner.values()]
            return self.reduce(fn, False, vals)
        if arg is not None and arg[0] == "var":
            return self.reduce(fn, True, [e[arg[1]] for e in members])
        return self.reduce(fn, False, [self._arg(arg, e) for e in members])

    def cut(self, envs, rows, cut, distinct):
        kind, k, keys = cut[:3]
        if distinct or len(envs) != len(rows):
            raise Unsupported("cut beside grouping")
        flip = kind == "bottom"
        parts = {}
        for j, e in enumerate(envs):
            parts.setdefault(tuple(_hk(self.value(p, e)) for p in (cut[3] if len(cut) > 3 else ())), []).append(j)
        out = []
        for members in parts.values():
            order = sorted(members, key=lambda j: _sort_key(
                [(self.value(v, envs[j]), _flip(d) if flip else d) for v, d in keys]))
            out.extend(rows[j] for j in (order if kind == "order_by" else order[:k]))
        return out


def _nodes(node):
    """Every description node under `node`, itself included, without entering a set operation's own query."""
    if isinstance(node, tuple) and node:
        if isinstance(node[0], str):
            yield node
            if node[0] == "ucol":
                return
            if node[0] == "qcmp":
                yield from _nodes(node[2])
                return
        for child in node:
            if isinstance(child, tuple):
                yield from _nodes(child)


def _flip(d):
    return "asc" if d == "desc" else "desc"


class _Desc:
    """Reverses the comparison of the value it holds."""

    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        return other.v < self.v

    def __eq__(self, other):
        return self.v == other.v

    def __hash__(self):
        return hash(self.v)


def _sort_key(pairs):
    # A missing value sorts as the largest: last ascending, first descending. NaN is a value above every number.
    out = []
    for v, d in pairs:
        missing = v is None
        key = (missing, (0, 0) if missing else _order_key(v))
        out.append(key if d == "asc" else _Desc(key))
    return tuple(out)


def _is_nan(v):
    return isinstance(v, float) and math.isnan(v)


def _order_key(v):
    """The value as the database orders and compares it: NaN equals NaN and is larger than every number."""
    return (1, 0.0) if _is_nan(v) else (0, v)


def _hk(v):
    """A hashable grouping key under which all NaNs fall together."""
    return ("NaN",) if _is_nan(v) else v


def _multi_steps(nav):
    """For each step of a navigation, whether it may reach many values."""
    concept, out = VAR_CONCEPT[nav[1]], []
    for step in nav[2][:-1]:
        out.append((concept, step) in MULTI)
        concept = MULTI.get((concept, step)) or FK[(concept, step)]
    out.append((concept, nav[2][-1]) in MULTI_VALUE)
    return out


def _inner(c):
    return c[2] if c[0] == "alias" else c


def _per_signature(per):
    """A grouping key by what it groups: a concept's variable and a read of its single key column are one key."""
    out = []
    for k in per:
        if k[0] == "m" and KEY[VAR_CONCEPT[k[1]]] == (k[2],):
            k = ("var", k[1])
        out.append(k)
    return tuple(out)


def _subjects(members, per):
    """The variables a cluster's aggregates range over, beside the grouping keys' own."""
    keys = set(variables(tuple(per)))
    return {v for c in members for v in variables(_inner(c)[2] or ()) if v not in keys}


def _split_clusters(filters, columns, distinct):
    """(clusters, scalars) when two or more per-aggregates with one grouping range over variables that the query's
    equalities do not all join: each such aggregate counts apart from the others. None for any other query."""
    aggs = [c for c in columns if _is_aggregate(c)]
    grouped = [c for c in aggs if _inner(c)[3]]
    scalars = [c for c in aggs if not _inner(c)[3]]
    if len(grouped) < 2 or len(aggs) == len(columns):
        return None
    per = _inner(grouped[0])[3]
    if any(_per_signature(_inner(c)[3]) != _per_signature(per) for c in grouped[1:]):
        return None
    subject = [frozenset(_subjects([c], per)) for c in grouped]
    non_empty = [s for s in subject if s]
    if len(non_empty) < 2:
        return None
    seen = set()
    for s in non_empty:
        if s & seen:
            return None
        seen |= s
    root = list(range(len(non_empty)))

    def find(i):
        while root[i] != i:
            i = root[i]
        return i

    for f in filters:
        if f[0] == "cmp" and f[1] == "==":
            sides = set(variables(f[2])) | set(variables(f[3]))
            touched = [i for i, s in enumerate(non_empty) if s & sides]
            for a, b in zip(touched, touched[1:]):
                ra, rb = find(a), find(b)
                if ra != rb:
                    root[ra] = rb
    if len({find(i) for i in range(len(non_empty))}) == 1:
        return None
    clusters = {}
    for c, s in zip(grouped, subject):
        clusters.setdefault(s or non_empty[0], []).append(c)
    return [tuple(m) for m in clusters.values()], scalars


def _is_aggregate(c):
    c = c[2] if c[0] == "alias" else c
    return c[0] == "agg"


def _row_key(r):
    return tuple(normal(v) for v in r)


def _distinct(rows):
    seen, out = set(), []
    for r in rows:
        key = _row_key(r)
        if key not in seen:
            seen.add(key)
            out.append(r)
    return out


NAN = ("NaN",)


def normal(v, nan_missing=False):
    """One form per value, so that the roads' types and the evaluator's compare. A data frame holds a missing float
    as NaN, so on the frame roads (`nan_missing`) NaN and missing are one; the SQL road tells them apart."""
    if v is None or v is pd.NA or v is pd.NaT:
        return None
    if isinstance(v, (pd.Timestamp, np.datetime64)):
        return pd.Timestamp(v).to_pydatetime()
    if hasattr(v, "item"):
        v = v.item()
    if isinstance(v, bool):
        return v
    if isinstance(v, float) and math.isnan(v):
        return None if nan_missing else NAN
    if isinstance(v, (int, float)):
        return round(float(v), 6)
    return v
