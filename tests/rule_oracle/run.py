"""Runs generated rule programs, reads every derived member on every road before and after writes of facts (by
every write road), and compares each answer with the reference evaluator over the current facts.

    python -m rule_oracle [N] [SEED] [FEATURE,...|-] [K]      (from tests/; K reruns program K of the seed alone,
                                                              A:B runs programs A to B-1)
"""
import collections
import contextlib
import datetime
import io
import os
import random
import re
import sys
import tempfile

import pandas as pd

from .gen import Builder, members, program
from .known import known_open
from .oracle import Evaluator, normal
from .world import (DERIVED_RELS, GIFT_RELS, MULTI_PROPS, ROOMS, TRIP_RELS, World, copy_rows, day, random_rows, slot_key, WEIGHTS,
                    VALS, QTYS)

# "stored" reads the derived member's table by execute(), "passthrough" by the connection's sql(), query() or
# from_query(); "bound" (for relations) reads the pairs of one source node.
ROADS = ("to_df", "to_dict", "to_sql", "stored", "passthrough")
COMPARED = collections.Counter()  # answers compared per road, for the summary
# Roads a write of facts takes: statements on the model's connection, the raw connection under it and cursors of
# either; the model's own writes; PREPARE/EXECUTE, a leading comment, several statements in one string (with or
# without their own BEGIN/COMMIT), executemany, INSERT OR REPLACE and ON CONFLICT DO UPDATE for inserts and updates
# by key, the appender and COPY FROM a file for inserts, a column added before the write, the written tables replaced
# (CREATE OR REPLACE) or dropped and made again with their rows after it; and transactions of the model's or the raw
# connection (read inside, then committed or rolled back) holding a write by one of the statement roads. Also:
# UPDATE ... FROM, DELETE ... USING and INSERT ... RETURNING; MERGE INTO; the write made while another database is
# attached and in use, naming our tables in full; a cursor's own transaction beside the model's reads (which see
# none of it until it commits); a transaction that a failing statement aborts, then rolled back. The writes include
# TRUNCATE (and DELETE without a filter) of a table of facts, an UPDATE of a relation row's key column, and writes of
# slots, whose key is a text and a date, of the city a node lives in (a key of text) and of a boss's own member.
# And: the table named with quotes, in upper case or in full; a frame's rows inserted by a select over it; INSERT ...
# BY NAME; the statement under a WITH clause or EXPLAIN ANALYZE; a CHECKPOINT after it; the table renamed away,
# written under its other name and renamed back; the connection's begin()/commit()/rollback() methods around it.
# New nodes and their links also come from data frames, loaded by the model alone or inside a transaction the user
# opened (read inside, then committed or rolled back).
STATEMENT_ROADS = ("con", "cursor", "raw", "raw_cursor", "prepared", "comment", "multi", "multi_txn", "executemany",
                   "upsert", "appender", "copy", "add_column", "replaced", "dropped", "from_using", "merge",
                   "attached", "named", "frame_select", "by_name", "with", "explain", "checkpoint", "renamed")
WRITE_ROADS = STATEMENT_ROADS + ("model", "commit", "rollback", "raw_commit", "raw_rollback", "cursor_commit",
                                 "cursor_rollback", "aborted", "model_commit", "model_rollback", "method_commit",
                                 "method_rollback")
IN_TRANSACTION = ("con", "raw", "prepared", "comment", "multi", "executemany", "upsert", "appender", "copy", "named",
                  "frame_select", "by_name", "with", "explain")
_INSERT = re.compile(r"^INSERT INTO (\w+) \(([\w, ]+)\) VALUES \(([?, ]+)\)$")
_UPDATE_BY_KEY = re.compile(r"^UPDATE (\w+) SET (\w+) = \? WHERE (\w+) = \?$")
_TABLE = re.compile(r"^(?:INSERT (?:OR \w+ )?INTO|DELETE FROM|UPDATE|TRUNCATE(?: TABLE)?) (\w+)")
_UPDATE = re.compile(r"^UPDATE (\w+) SET (.+?) WHERE (.+)$")
_DELETE = re.compile(r"^DELETE FROM (\w+) WHERE (.+)$")
_PLAIN_INSERT = re.compile(r"^INSERT INTO (\w+) \(([\w, ]+)\) VALUES \((.+)\)$")
# Every table of the world, by its own name, to name it in full from another database.
_WORLD_TABLE = re.compile(r"\b(rel_(?:node|slot|city)_\w+|node|item|slot|city|boss)\b")


def _short(exc):
    return "error: " + (type(exc).__name__ + ": " + str(exc)).splitlines()[0][:240]


def _bag(rows):
    return sorted((tuple(normal(v) for v in r) for r in rows), key=repr)


def read(builder, member, road):
    """The rows of `member` on `road`, or "error: ..."."""
    m = builder.m
    make, stored_sql = builder.query(member)
    try:
        if road == "bound":
            ids = sorted(n["id"] for n in builder.world_rows()["Node"]) or [1]
            k = ids[len(ids) // 2]
            a, b = builder.v("a"), builder.v("b")
            q = m.where(a.id == k, getattr(a, member)(b)).select(a.id.alias("s"), b.id.alias("t"))
            return [tuple(r) for r in q.to_df().itertuples(index=False, name=None)], k
        if road == "to_df":
            return [tuple(r) for r in make().to_df().itertuples(index=False, name=None)]
        if road == "to_dict":
            return [tuple(r.values()) for r in make().to_dict()]
        if road == "to_sql":
            return m.con.execute(make().to_sql()).fetchall()
        if stored_sql is None:
            return None
        if road == "passthrough":
            return getattr(m.con, random.Random(member).choice(["sql", "query", "from_query"]))(stored_sql).fetchall()
        return m.con.execute(stored_sql).fetchall()
    except Exception as exc:  # a refusal is an answer to compare
        return _short(exc)


def check(world, builder, prog, rng, label):
    """{(member or "requirements", road): reason} of the answers that differ from the evaluator's, at `label`."""
    ev = Evaluator(world.rows, prog)
    bad = {}
    broken = [(n, k) for n, k in ev.violations() if k]
    order = [(mem, road) for mem in members(prog) for road in ROADS]
    # A read of a relation bound to one source node (which the engine may evaluate for that node alone).
    order += [(mem, "bound") for mem in members(prog) if mem in DERIVED_RELS]
    rng.shuffle(order)  # which road reads first (and so settles the rules) varies
    for mem, road in order:
        got = read(builder, mem, road)
        if got is None:
            continue
        if ev.error is not None:
            if not (isinstance(got, str) and ev.error in got):
                bad[(mem, road)] = f"expected an error '{ev.error}', gave {str(got)[:200]}"
            continue
        if broken and road in ("to_df", "to_dict", "bound"):
            want = f"Requirement '{broken[0][0]}' violated"
            if not (isinstance(got, str) and want in got):
                bad[(mem, road)] = f"expected '{want}', gave {str(got)[:200]}"
            continue
        if isinstance(got, str):
            bad[(mem, road)] = got
            continue
        want = ev.answer(mem)
        if road == "bound":
            got, k = got
            want = [r for r in want if r[0] == k]
        if mem == "view":
            got = [(str(int(r[0])) if not isinstance(r[0], str) else r[0],) for r in got]
            want = [(str(r[0]),) for r in want]
        COMPARED[road] += 1
        if _bag(got) != _bag(want):
            bad[(mem, road)] = f"gave {_bag(got)[:8]}, expected {_bag(want)[:8]}"
    if prog["requires"] and ev.error is None:
        m = builder.m
        try:
            m.check_requirements()
            got = None
        except Exception as exc:
            got = _short(exc)
        want = f"Requirement '{broken[0][0]}' violated" if broken else None
        if (want is None and got is not None) or (want is not None and (got is None or want not in got)):
            bad[("requirements", "check")] = f"gave {got}, expected {want}"
        for name, k in ev.violations():
            try:
                n = len(m.con.execute(m.constraints[name]).fetchall())
            except Exception as exc:
                n = _short(exc)
            if n != k:
                bad[("requirements", "count " + name)] = f"gave {n} violations, expected {k}"
    return {f"{label} {k[0]}@{k[1]}": v for k, v in bad.items()}


# ---- writes ------------------------------------------------------------------------------------------------------
def random_write(rng, rows):
    """(description, [(sql, params)], model_fn or None, apply(rows)) of one write of facts."""
    ids = [x["id"] for x in rows["Node"]]
    kind = rng.choice(["add_edge", "add_edge", "del_edge", "set_val", "set_val", "add_node", "set_qty", "set_w",
                       "del_node", "bulk", "junk", "renew", "truncate", "move_edge", "slot", "slot", "gift", "trip",
                       "frame", "frame", "home", "perk"])
    if kind == "home" and ids:  # where a node lives: a key of text, or none
        x, c = rng.choice(ids), rng.choice([None] + [y["code"] for y in rows["City"]])
        sql = [("UPDATE node SET home_id = ? WHERE id = ?", [c, x])]

        def model_fn(bld, x=x, c=c):
            if c is None:
                bld.m.con.execute(*sql[0])
            else:
                bld.m.define(bld.N.lookup(id=x).home(bld.C.lookup(code=c)))

        def apply(r, x=x, c=c):
            next(n for n in r["Node"] if n["id"] == x)["home"] = c
        return f"set home of {x} to {c!r}", sql, model_fn, apply
    if kind == "perk" and rows["Boss"]:  # a boss's own member
        x, v = rng.choice(rows["Boss"])["id"], rng.choice(VALS)
        sql = [("UPDATE boss SET perk = ? WHERE id = ?", [v, x])]

        def apply(r, x=x, v=v):
            next(n for n in r["Boss"] if n["id"] == x)["perk"] = v
        return f"set perk of boss {x} to {v}", sql, None, apply
    if kind in ("home", "perk"):
        kind = "set_val"
    if kind == "frame":
        return _frame_write(rng, rows)
    if kind == "slot":
        return _slot_write(rng, rows)
    if kind == "truncate":  # every row of a table of facts, by TRUNCATE or by DELETE without a filter
        rel = rng.choice(["edge", "likes", "wedge"])
        verb = rng.choice(["TRUNCATE", "TRUNCATE TABLE", "DELETE FROM"])
        sql = [(f"{verb} rel_node_{rel}_node", [])]

        def apply(r, rel=rel):
            r[rel] = {} if rel == "wedge" else set()
        return f"{verb.lower()} {rel}", sql, None, apply
    if kind in ("gift", "trip"):
        write = _gift_write(rng, rows) if kind == "gift" else _trip_write(rng, rows)
        if write is not None:
            return write
        kind = "add_node"
    if kind == "move_edge":  # an UPDATE of a key column of a relation's row
        rel = rng.choice(["edge", "likes"])
        held = sorted(rows[rel])
        if held and ids:
            (a, b), c = rng.choice(held), rng.choice(ids)
            if (a, c) not in rows[rel]:
                sql = [(f"UPDATE rel_node_{rel}_node SET target_id = ? WHERE source_id = ? AND target_id = ?", [c, a, b])]

                def apply(r, rel=rel, a=a, b=b, c=c):
                    r[rel].discard((a, b))
                    r[rel].add((a, c))
                return f"move {rel} {a}->{b} to {a}->{c}", sql, None, apply
        kind = "add_edge"
    if len(ids) >= 20 and rng.random() < 0.6:
        kind = "add_edge"
    if kind == "del_node" and ids:
        x = rng.choice(ids)
        sql = [(f"DELETE FROM rel_node_{rel}_node WHERE source_id = ? OR target_id = ?", [x, x])
               for rel in ("edge", "likes", "wedge")]
        sql += [("DELETE FROM rel_node_books_slot WHERE source_id = ?", [x])]
        sql += [(f"DELETE FROM rel_node_{rel}_node WHERE source_id = ? OR target_id = ?", [x, x])
                for rel in ("gives", "trip")]
        sql += [("UPDATE item SET owner_id = NULL WHERE owner_id = ?", [x]), ("DELETE FROM boss WHERE id = ?", [x]),
                ("DELETE FROM node WHERE id = ?", [x])]

        def apply(r, x=x):
            r["books"] = {p for p in r["books"] if p[0] != x}
            for rel in ("edge", "likes"):
                r[rel] = {p for p in r[rel] if x not in p}
            r["wedge"] = {p: w for p, w in r["wedge"].items() if x not in p}
            r["gives"] = {p for p in r["gives"] if x not in (p[0], p[2])}
            r["trip"] = {p: w for p, w in r["trip"].items() if x not in p[:2]}
            for it in r["Item"]:
                if it["owner"] == x:
                    it["owner"] = None
            r["Node"] = [n for n in r["Node"] if n["id"] != x]
            r["Boss"] = [n for n in r["Boss"] if n["id"] != x]
        return f"delete node {x}", sql, None, apply
    if kind == "bulk" and ids:
        rel = rng.choice(["edge", "likes"])
        if rng.random() < 0.5:  # every node to one node, in one statement
            x = rng.choice(ids)
            sql = [(f"INSERT INTO rel_node_{rel}_node (source_id, target_id) SELECT id, ? FROM node WHERE id <> ? "
                    f"ON CONFLICT DO NOTHING", [x, x])]

            def apply(r, rel=rel, x=x):
                r[rel] |= {(n["id"], x) for n in r["Node"] if n["id"] != x}
            return f"add {rel} from every node to {x}", sql, None, apply
        x = rng.choice(ids)
        sql = [(f"DELETE FROM rel_node_{rel}_node WHERE source_id >= ?", [x])]

        def apply(r, rel=rel, x=x):
            r[rel] = {p for p in r[rel] if p[0] < x}
        return f"delete {rel} from nodes >= {x}", sql, None, apply
    if kind == "junk" and ids:
        # A write into a member the rules derive: the rules own it, so the next read answers as they say.
        x, y = rng.choice(ids), rng.choice(ids)
        target = rng.choice(["reach", "two", "odd", "oneway", "dbl", "dist", "big", "seen", "vrel", "hop", "nlater"])
        if target in ("dbl", "dist", "big"):
            v = {"dbl": 99, "dist": 0.125, "big": False}[target]
            sql = [(f"UPDATE node SET {target} = ? WHERE id = ?", [v, x])]
        elif target == "seen":
            sql = [("INSERT INTO rel_node_seen (source_id, seen) VALUES (?, ?) ON CONFLICT DO NOTHING", [x, 99])]
        elif target == "nlater":
            sql = [("UPDATE slot SET nlater = ?", [7])]
        else:
            sql = [(f"INSERT INTO rel_node_{target}_node (source_id, target_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                    [x, y])]
        return f"write {target} by hand", sql, None, lambda r: None
    if kind in ("add_edge", "del_edge", "set_w") and not ids:
        kind = "add_node"
    if kind == "add_edge":
        rel = rng.choice(["edge", "likes", "wedge"])
        a, b = rng.choice(ids), rng.choice(ids)
        held = rows[rel]
        if (a, b) in held:
            kind = "del_edge"
        else:
            if rel == "wedge":
                w = rng.choice(WEIGHTS)
                sql = [("INSERT INTO rel_node_wedge_node (source_id, target_id, w) VALUES (?, ?, ?)", [a, b, w])]

                def apply(r, a=a, b=b, w=w):
                    r["wedge"][(a, b)] = w
                return f"add wedge {a}->{b} w={w}", sql, None, apply
            sql = [(f"INSERT INTO rel_node_{rel}_node (source_id, target_id) VALUES (?, ?)", [a, b])]

            def model_fn(bld, rel=rel, a=a, b=b):
                N = bld.N
                bld.m.define(getattr(N, rel)(N.lookup(id=a), N.lookup(id=b)))

            def apply(r, rel=rel, a=a, b=b):
                r[rel].add((a, b))
            return f"add {rel} {a}->{b}", sql, model_fn, apply
    if kind == "del_edge":
        rel = rng.choice(["edge", "likes", "wedge"])
        held = sorted(rows[rel])
        if not held:
            kind = "set_val"
        else:
            a, b = rng.choice(held)
            sql = [(f"DELETE FROM rel_node_{rel}_node WHERE source_id = ? AND target_id = ?", [a, b])]

            def apply(r, rel=rel, a=a, b=b):
                if rel == "wedge":
                    del r["wedge"][(a, b)]
                else:
                    r[rel].discard((a, b))
            return f"delete {rel} {a}->{b}", sql, None, apply
    if kind == "set_w":
        held = sorted(rows["wedge"])
        if held:
            (a, b), w = rng.choice(held), rng.choice(WEIGHTS)
            sql = [("UPDATE rel_node_wedge_node SET w = ? WHERE source_id = ? AND target_id = ?", [w, a, b])]

            def apply(r, a=a, b=b, w=w):
                r["wedge"][(a, b)] = w
            return f"set wedge {a}->{b} w={w}", sql, None, apply
        kind = "set_val"
    if kind == "set_val" and ids:
        x, v = rng.choice(ids), rng.choice(VALS)
        sql = [("UPDATE node SET val = ? WHERE id = ?", [v, x])]

        def model_fn(bld, x=x, v=v):
            # A property fact on the entity the lookup names; `Node.new(id=x, ...)` of an entity that exists already
            # writes nothing (its row is kept as it is).
            if v is None:
                bld.m.con.execute(*sql[0])
            else:
                bld.m.define(bld.N.lookup(id=x).val(v))

        def apply(r, x=x, v=v):
            next(n for n in r["Node"] if n["id"] == x)["val"] = v
        return f"set val of {x} to {v}", sql, model_fn, apply
    if kind == "renew" and ids:
        x, v = rng.choice(ids), rng.choice([v for v in VALS if v is not None])

        def model_fn(bld, x=x, v=v):
            bld.m.define(bld.N.new(id=x, val=v))
        sql = [("INSERT OR IGNORE INTO node (id, val) VALUES (?, ?)", [x, v])]
        return f"new node {x} again with val={v} (kept as it is)", sql, model_fn, lambda r: None
    if kind == "set_qty" and rows["Item"]:
        it, q = rng.choice(rows["Item"])["iid"], rng.choice(QTYS)
        sql = [("UPDATE item SET qty = ? WHERE iid = ?", [q, it])]

        def apply(r, it=it, q=q):
            next(n for n in r["Item"] if n["iid"] == it)["qty"] = q
        return f"set qty of item {it} to {q}", sql, None, apply
    x = max(ids, default=0) + 1
    v = rng.choice([v for v in VALS if v is not None])
    sql = [("INSERT INTO node (id, val) VALUES (?, ?)", [x, v])]

    def model_fn(bld, x=x, v=v):
        bld.m.define(bld.N.new(id=x, val=v))

    def apply(r, x=x, v=v):
        r["Node"].append({"id": x, "val": v})
    return f"add node {x} val={v}", sql, model_fn, apply


def _gift_write(rng, rows):
    """A row of the relationship over three concepts added or deleted; None when there are no nodes or items."""
    ids, iids = [x["id"] for x in rows["Node"]], [x["iid"] for x in rows["Item"]]
    held = sorted(rows["gives"])
    if held and (rng.random() < 0.4 or not (ids and iids)):
        a, i, b = rng.choice(held)
        sql = [("DELETE FROM rel_node_gives_node WHERE source_id = ? AND field_1 = ? AND target_id = ?", [a, str(i), b])]

        def apply(r, t=(a, i, b)):
            r["gives"].discard(t)
        return f"delete gives {a} {i} {b}", sql, None, apply
    if not (ids and iids):
        return None
    a, i, b = rng.choice(ids), rng.choice(iids), rng.choice(ids)
    if (a, i, b) in rows["gives"]:
        return None
    sql = [("INSERT INTO rel_node_gives_node (source_id, field_1, target_id) VALUES (?, ?, ?)", [a, str(i), b])]

    def model_fn(bld, a=a, i=i, b=b):
        N = bld.N
        bld.m.define(N.gives(N.lookup(id=a), bld.I.lookup(iid=i), N.lookup(id=b)))

    def apply(r, t=(a, i, b)):
        r["gives"].add(t)
    return f"add gives {a} {i} {b}", sql, model_fn, apply


def _trip_write(rng, rows):
    """A row of the relationship with fields added, deleted, or its weight set; None when there are no nodes."""
    ids = [x["id"] for x in rows["Node"]]
    held = sorted(rows["trip"])
    w = rng.choice(WEIGHTS + [None])
    if held and rng.random() < 0.5:
        a, b, d = rng.choice(held)
        if rng.random() < 0.5:
            sql = [("DELETE FROM rel_node_trip_node WHERE source_id = ? AND target_id = ? AND day = ?", [a, b, d])]

            def apply(r, k=(a, b, d)):
                del r["trip"][k]
            return f"delete trip {a} {b} day {d}", sql, None, apply
        sql = [("UPDATE rel_node_trip_node SET w = ? WHERE source_id = ? AND target_id = ? AND day = ?", [w, a, b, d])]

        def apply(r, k=(a, b, d), w=w):
            r["trip"][k] = w
        return f"set trip {a} {b} day {d} w={w}", sql, None, apply
    if not ids:
        return None
    a, b, d = rng.choice(ids), rng.choice(ids), rng.randint(1, 3)
    if (a, b, d) in rows["trip"]:
        return None
    sql = [("INSERT INTO rel_node_trip_node (source_id, target_id, day, w) VALUES (?, ?, ?, ?)", [a, b, d, w])]

    def apply(r, k=(a, b, d), w=w):
        r["trip"][k] = w
    return f"add trip {a} {b} day {d} w={w}", sql, None, apply


def _slot_write(rng, rows):
    """A write of the facts of slots (keyed by a text and a date): their sizes, their follows and books rows, a new
    slot, or a slot deleted with its rows."""
    slots = [(x["room"], x["day"]) for x in rows["Slot"]]
    ids = [x["id"] for x in rows["Node"]]
    free = [(room, day(k)) for room in ROOMS for k in range(1, 5) if (room, day(k)) not in slots]
    kind = rng.choice(["follows", "follows", "size", "new", "delete", "books"]) if slots else "new"
    if kind == "new" and not free:
        kind = "size"
    if kind == "size":
        s, v = rng.choice(slots), rng.choice(VALS)
        sql = [("UPDATE slot SET size = ? WHERE room = ? AND day = ?", [v, s[0], s[1]])]

        def model_fn(bld, s=s, v=v):
            if v is None:
                bld.m.con.execute(*sql[0])
            else:
                bld.m.define(bld.S.lookup(room=s[0], day=s[1]).size(v))

        def apply(r, s=s, v=v):
            next(x for x in r["Slot"] if (x["room"], x["day"]) == s)["size"] = v
        return f"set size of slot {s} to {v}", sql, model_fn, apply
    if kind in ("follows", "books") and (kind == "follows" or ids):
        a, b = (rng.choice(slots) if kind == "follows" else rng.choice(ids)), rng.choice(slots)
        table = "rel_slot_follows_slot" if kind == "follows" else "rel_node_books_slot"
        key = (a, b)
        ka = slot_key(a) if kind == "follows" else a
        if key in rows[kind]:
            sql = [(f"DELETE FROM {table} WHERE source_id = ? AND target_id = ?", [ka, slot_key(b)])]

            def apply(r, kind=kind, key=key):
                r[kind].discard(key)
            return f"delete {kind} {a}->{b}", sql, None, apply
        sql = [(f"INSERT INTO {table} (source_id, target_id) VALUES (?, ?)", [ka, slot_key(b)])]

        def apply(r, kind=kind, key=key):
            r[kind].add(key)
        return f"add {kind} {a}->{b}", sql, None, apply
    if kind == "delete":
        s = rng.choice(slots)
        k = slot_key(s)
        sql = [("DELETE FROM rel_slot_follows_slot WHERE source_id = ? OR target_id = ?", [k, k]),
               ("DELETE FROM rel_node_books_slot WHERE target_id = ?", [k]),
               ("DELETE FROM slot WHERE room = ? AND day = ?", [s[0], s[1]])]

        def apply(r, s=s):
            r["follows"] = {p for p in r["follows"] if s not in p}
            r["books"] = {p for p in r["books"] if p[1] != s}
            r["Slot"] = [x for x in r["Slot"] if (x["room"], x["day"]) != s]
        return f"delete slot {s}", sql, None, apply
    s, v = rng.choice(free), rng.choice([v for v in VALS if v is not None])
    sql = [("INSERT INTO slot (room, day, size) VALUES (?, ?, ?)", [s[0], s[1], v])]

    def model_fn(bld, s=s, v=v):
        bld.m.define(bld.S.new(room=s[0], day=s[1], size=v))

    def apply(r, s=s, v=v):
        r["Slot"].append({"room": s[0], "day": s[1], "size": v})
    return f"add slot {s} size={v}", sql, model_fn, apply


def _literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, datetime.date):
        return f"DATE '{v.isoformat()}'"
    return repr(v)


def inline(sql, params):
    """The statement with its parameters written in as literals."""
    parts = sql.split("?")
    return parts[0] + "".join(_literal(v) + rest for v, rest in zip(params, parts[1:]))


def _tables(sql):
    return sorted({_TABLE.match(s).group(1) for s, _ in sql})


def _rebuild(con, table, replace):
    """The table made again from its own definition (replaced in place, or dropped first), holding its rows."""
    definition = con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ? AND schema_name = 'main'",
                             [table]).fetchone()[0]
    generated = re.findall(r"(\w+) \w+ GENERATED ALWAYS", definition)
    con.execute(f"CREATE TEMP TABLE lumo_keep AS SELECT * {'EXCLUDE (' + ', '.join(generated) + ')' if generated else ''}"
                f" FROM main.{table}")
    if replace:
        definition = definition.replace("CREATE TABLE", "CREATE OR REPLACE TABLE", 1)
    else:
        con.execute(f"DROP TABLE main.{table}")
    con.execute(definition)
    con.execute(f"INSERT INTO main.{table} BY NAME SELECT * FROM lumo_keep")
    con.execute("DROP TABLE lumo_keep")


def _as_merge(text):
    """The statement (parameters written in) as one MERGE INTO, where its shape allows."""
    upd, dele, ins = _UPDATE.match(text), _DELETE.match(text), _PLAIN_INSERT.match(text)
    using = "MERGE INTO {} USING (SELECT 1 AS lumo_one) AS lumo_src ON ({}) WHEN {}"
    if upd:
        return using.format(upd.group(1), upd.group(3), "MATCHED THEN UPDATE SET " + upd.group(2))
    if dele:
        return using.format(dele.group(1), dele.group(2), "MATCHED THEN DELETE")
    if ins:
        return using.format(ins.group(1), "FALSE", f"NOT MATCHED THEN INSERT ({ins.group(2)}) VALUES ({ins.group(3)})")
    return text


def write_by(road, m, sql, rng):
    """Makes the statements of one write (each `(text, params)`) by a statement road."""
    raw = m.con._con
    con = rng.choice([m.con, raw])
    if road in ("con", "cursor", "raw", "raw_cursor", "add_column", "replaced", "dropped"):
        target = {"con": m.con, "raw": raw, "cursor": m.con.cursor(), "raw_cursor": raw.cursor()}.get(road, con)
        if road == "add_column":
            table = _tables(sql)[0]
            n = len(con.execute(f"SELECT * FROM {table} LIMIT 0").description)
            rng.choice([raw, raw.cursor(), m.con]).execute(f"ALTER TABLE {table} ADD COLUMN extra{n} INTEGER")
        for s, p in sql:
            target.execute(s, p)
        if road in ("replaced", "dropped"):  # the tables of facts the rules read (the rules refill their own)
            for table in _tables(sql):
                if table not in {f"rel_node_{r}_node" for r in DERIVED_RELS + GIFT_RELS + TRIP_RELS} | \
                        {f"rel_node_{p}" for p in MULTI_PROPS}:
                    _rebuild(con, table, road == "replaced")
        return
    if road == "prepared":
        for s, p in sql:
            parts = s.split("?")
            con.execute("PREPARE lumo_write AS " + parts[0] + "".join(f"${k + 1}" + rest
                                                                        for k, rest in enumerate(parts[1:])))
            con.execute("EXECUTE lumo_write" + (f"({', '.join(map(_literal, p))})" if p else ""))
            con.execute("DEALLOCATE lumo_write")
        return
    if road == "comment":
        for s, p in sql:
            con.execute("/* a note; with a semicolon */ -- and a line\n" + inline(s, p) + " -- done")
        return
    if road in ("multi", "multi_txn"):
        text = "; ".join(inline(s, p) for s, p in sql)
        con.execute(("BEGIN; " + text + "; COMMIT" if road == "multi_txn" else "SELECT 1; " + text + "; SELECT 2"))
        return
    if road == "from_using":
        for s, p in sql:
            text = inline(s, p)
            if text.startswith("UPDATE"):
                con.execute(text.replace(" WHERE ", " FROM (SELECT 1 AS lumo_one) AS lumo_src WHERE ", 1))
            elif text.startswith("DELETE"):
                con.execute(text.replace(" WHERE ", " USING (SELECT 1 AS lumo_one) AS lumo_src WHERE ", 1))
            elif text.startswith("INSERT"):
                con.execute(text + " RETURNING *").fetchall()
            else:
                con.execute(text)
        return
    if road == "merge":
        for s, p in sql:
            con.execute(_as_merge(inline(s, p)))
        return
    if road == "attached":
        db = con.execute("SELECT current_database()").fetchone()[0]
        con.execute("ATTACH ':memory:' AS lumo_other")
        try:
            con.execute("USE lumo_other")
            con.execute("CREATE TABLE node (id INTEGER, val INTEGER)")  # a table of the same name, left alone
            for s, p in sql:
                con.execute(_WORLD_TABLE.sub(lambda t: f"{db}.main.{t.group(1)}", s), p)
        finally:
            con.execute(f"USE {db}")
            con.execute("DETACH lumo_other")
        return
    if road == "executemany":
        for s, p in sql:
            con.executemany(s, [p])
        return
    if road in ("named", "renamed"):
        for s, p in sql:
            table = _TABLE.match(s).group(1)
            if road == "renamed":
                con.execute(f"ALTER TABLE {table} RENAME TO lumo_away")
                try:
                    con.execute(re.sub(rf"\b{table}\b", "lumo_away", s, count=1), p)
                finally:
                    con.execute(f"ALTER TABLE lumo_away RENAME TO {table}")
                continue
            db = con.execute("SELECT current_database()").fetchone()[0]
            name = rng.choice([f'"{table}"', f'main."{table}"', f"{db}.main.{table}", table.upper(),
                               f'MAIN."{table.title()}"'])
            con.execute(re.sub(rf"\b{table}\b", lambda _: name, s, count=1), p)
        return
    if road == "checkpoint":
        for s, p in sql:
            con.execute(s, p)
        try:
            rng.choice([m.con, raw]).execute("CHECKPOINT")
        except Exception as exc:  # refused while another connection's write transaction is open
            if "other write transactions" not in str(exc):
                raise
        return
    if road == "explain":
        for s, p in sql:
            con.execute("EXPLAIN ANALYZE " + inline(s, p))
        return
    for s, p in sql:
        ins = _INSERT.match(s)
        if road == "frame_select" and ins:
            columns = [c.strip() for c in ins.group(2).split(",")]
            con.register("lumo_rows", pd.DataFrame([p], columns=columns).astype(object))
            try:
                con.execute(f"INSERT INTO {ins.group(1)} ({ins.group(2)}) SELECT * FROM lumo_rows")
            finally:
                con.unregister("lumo_rows")
        elif road == "by_name" and ins:
            columns = [c.strip() for c in ins.group(2).split(",")]
            con.execute(f"INSERT INTO {ins.group(1)} BY NAME SELECT " +
                        ", ".join(f"{_literal(v)} AS {c}" for c, v in reversed(list(zip(columns, p)))))
        elif road == "with" and ins:
            con.execute(f"WITH lumo_new AS (SELECT * FROM (VALUES ({', '.join(map(_literal, p))}))) "
                        f"INSERT INTO {ins.group(1)} ({ins.group(2)}) SELECT * FROM lumo_new")
        elif road == "with":  # (TRUNCATE takes no WITH clause)
            con.execute(("" if s.startswith("TRUNCATE") else "WITH lumo_one AS (SELECT 1 AS one) ") + inline(s, p))
        elif road in ("frame_select", "by_name"):
            con.execute(s, p)
    if road in ("frame_select", "by_name", "with"):
        return
    for s, p in sql:
        ins, upd = _INSERT.match(s), _UPDATE_BY_KEY.match(s)
        if road == "upsert" and ins:
            con.execute(s.replace("INSERT INTO", "INSERT OR REPLACE INTO", 1), p)
        elif road == "upsert" and upd:
            table, column, key = upd.groups()
            con.execute(f"INSERT INTO {table} ({key}, {column}) VALUES (?, ?) ON CONFLICT ({key}) DO UPDATE SET "
                        f"{column} = excluded.{column}", [p[1], p[0]])
        elif road == "appender" and ins:
            columns = [c.strip() for c in ins.group(2).split(",")]
            con.append(ins.group(1), pd.DataFrame([p], columns=columns).astype(object), by_name=True)
        elif road == "copy" and ins:
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "rows.csv")
                columns = [c.strip() for c in ins.group(2).split(",")]
                pd.DataFrame([p], columns=columns).to_csv(path, index=False)
                con.execute(f"COPY {ins.group(1)} ({ins.group(2)}) FROM '{path}' (HEADER)")
        else:
            con.execute(s, p)


def _frame_write(rng, rows):
    """New nodes and links among old and new ones, loaded from data frames through the model (or the same rows by
    statements)."""
    ids = [x["id"] for x in rows["Node"]]
    new = [max(ids, default=0) + k for k in range(1, rng.choice([1, 2, 3]) + 1)]
    vals = [rng.choice(VALS) for _ in new]
    rel = rng.choice(["edge", "likes"])
    pairs = sorted({(rng.choice(ids + new), rng.choice(ids + new)) for _ in range(rng.randint(1, 4))} - rows[rel])
    sql = [("INSERT INTO node (id, val) VALUES (?, ?)", [x, v]) for x, v in zip(new, vals)]
    sql += [(f"INSERT INTO rel_node_{rel}_node (source_id, target_id) VALUES (?, ?)", [a, b]) for a, b in pairs]

    together = rng.random() < 0.5

    def model_fn(bld, new=new, vals=vals, pairs=pairs, rel=rel):
        m, N = bld.m, bld.N
        w = m.data(pd.DataFrame({"id": pd.array(new, dtype="Int64"), "val": pd.array(vals, dtype="Int64")}))
        facts = [N.new(id=w.id, val=w.val)]
        if pairs:
            e = m.data(pd.DataFrame({"src": [a for a, _ in pairs], "dst": [b for _, b in pairs]}))
            facts.append(getattr(N, rel)(N.lookup(id=e.src), N.lookup(id=e.dst)))
        if together:  # one load: its links name the nodes it creates
            m.define(*facts)
        else:
            for f in facts:
                m.define(f)

    def apply(r, new=new, vals=vals, pairs=pairs, rel=rel):
        r["Node"] += [{"id": x, "val": v} for x, v in zip(new, vals)]
        r[rel] |= set(pairs)
    return f"load nodes {new} and {rel} {pairs} from frames", sql, model_fn, apply


def do_write(world, builder, prog, rng, step):
    """Makes one write by a random road and checks every member after it (and inside its transaction)."""
    desc, sql, model_fn, apply = random_write(rng, world.rows)
    road = rng.choice([r for r in WRITE_ROADS if not r.startswith("model") or model_fn is not None])
    m = world.model
    label = f"after write {step} ({desc} by {road})"
    before = copy_rows(world.rows)
    try:
        if road in STATEMENT_ROADS:
            write_by(road, m, sql, rng)
        elif road == "model":
            model_fn(builder)
        elif road in ("model_commit", "model_rollback"):
            # The model's own write inside a transaction the user opened, read inside, then ended.
            m.con.execute("BEGIN")
            model_fn(builder)
            apply(world.rows)
            bad = check(world, builder, prog, rng, label + " inside")
            m.con.execute("COMMIT" if road == "model_commit" else "ROLLBACK")
            if road == "model_rollback":
                world.rows = before
            return bad, desc, road
        elif road.startswith("cursor_"):
            # A transaction of its own beside the model's connection: the model reads none of it until it commits.
            cur = m.con.cursor()
            cur.execute("BEGIN")
            for s, p in sql:
                cur.execute(s, p)
            bad = check(world, builder, prog, rng, label + " beside it")
            if road == "cursor_commit":
                cur.execute("COMMIT")
                apply(world.rows)
            else:
                cur.execute("ROLLBACK")
            cur.close()
            return bad, desc, road
        elif road == "aborted":
            m.con.execute("BEGIN")
            write_by("con", m, sql, rng)
            apply(world.rows)
            bad = check(world, builder, prog, rng, label + " inside")
            try:  # a key held already: the statement fails and the transaction can only be rolled back
                m.con.execute("INSERT INTO rel_node_wedge_node (source_id, target_id) VALUES (1, 1), (1, 1)")
            except Exception:
                pass
            m.con.execute("ROLLBACK")
            world.rows = before
            return bad, desc, road
        else:
            con = m.con._con if road.startswith("raw") or (road.startswith("method") and rng.random() < 0.5) else m.con
            inner = rng.choice(IN_TRANSACTION)
            label = label.replace(road, f"{road} of {inner}")
            con.begin() if road.startswith("method") else con.execute("BEGIN")
            write_by(inner, m, sql, rng)
            apply(world.rows)
            bad = check(world, builder, prog, rng, label + " inside")
            if road.startswith("method"):  # the connection's own methods
                con.commit() if road.endswith("commit") else con.rollback()
            else:
                con.execute("COMMIT" if road.endswith("commit") else "ROLLBACK")
            if road.endswith("rollback"):
                world.rows = before
            return bad, desc, road
    except Exception as exc:
        try:
            m.con._con.execute("ROLLBACK")
        except Exception:
            pass
        world.rows = before
        return {label: "write failed: " + _short(exc)}, desc, road
    apply(world.rows)
    return {}, desc, road


@contextlib.contextmanager
def _quiet(bad, label):
    """Runs a step with its printed output kept: a traceback or a failed settling printed by a write or a read is a
    mismatch of its own (the answers may still be right)."""
    seen = [label]
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            yield seen
    finally:
        printed = out.getvalue() + err.getvalue()
        for line in printed.splitlines():
            if "PROXY EXCEPTION" in line or line.startswith("Traceback"):
                bad[f"{seen[-1]} printed"] = line[:240]
                break


def run_program(rng, rows, features=None, writes=3, verbose=True):
    """(program, world, {label: reason}) of one program over a world holding `rows`."""
    world = World(rows)
    prog = program(rng, features)
    builder = Builder(world)
    bad = {}
    try:
        try:
            builder.declare(prog)
        except Exception as exc:
            return prog, world, {"declare": _short(exc)}
        with _quiet(bad, "first read"):
            bad.update(check(world, builder, prog, rng, "first read"))
        if len(world.rows["Node"]) >= 20:
            writes *= 3  # many small appends: the kept graphs carry them before folding them in
        for step in range(writes):
            with _quiet(bad, f"write {step}") as seen:
                # a batch of writes, by a road each, read after the last of them
                for k in range(rng.choice([1, 1, 1, 2, 3])):
                    wbad, desc, road = do_write(world, builder, prog, rng, f"{step}.{k}" if k else step)
                    seen.append(f"write {step} ({desc} by {road})")
                    bad.update(wbad)
                bad.update(check(world, builder, prog, rng, f"after write {step} ({desc} by {road})"))
    finally:
        world.close()
    return prog, world, bad


def classify(bad):
    reasons = list(bad.values())
    if all(r.startswith("error") or r.startswith("write failed") for r in reasons):
        return reasons[0][:90]
    roads = sorted({k.split("@")[-1] for k in bad})
    return "wrong answers on " + ",".join(roads)


_AFTER_WRITE = re.compile(r"^after write [\d.]+ \(.* by (\w+)(?: of \w+)?\)( inside| beside it)?( \w+)?@(\w+)$")


def stale_by_road(mismatches):
    """{write road: wrong answers read after a write by it (or inside its transaction), not counting refusals}."""
    out = collections.Counter()
    for _, bad, _ in mismatches:
        for label, reason in bad.items():
            hit = _AFTER_WRITE.match(label)
            if hit and reason.startswith("gave"):
                out[hit.group(1)] += 1
    return out


def run(n, seed, features=None, verbose=True, writes=3, only=None):
    tally = collections.Counter()
    mismatches = []
    ks = range(n) if only is None else (range(*only) if isinstance(only, tuple) else [only])
    for k in ks:
        rng = random.Random(f"{seed}-{k}")  # program k of a seed is rebuilt alone with `only=k`
        rows = random_rows(random.Random(f"{seed}-{k}-world"))
        prog, world, bad = run_program(rng, rows, features, writes, verbose)
        for f in prog["features"]:
            tally[f] += 1
        if bad and known_open(bad):
            tally["known-open " + known_open(bad)] += 1
        elif bad:
            mismatches.append((prog, bad, k))
            if verbose:
                print(f"MISMATCH #{k} {classify(bad)}\n  program: {prog}\n  rows: {rows}\n  " +
                      "\n  ".join(f"{a}: {b}" for a, b in list(bad.items())[:6]), flush=True)
    return len(ks), tally, mismatches


def main(argv):
    n = int(argv[0]) if argv else 100
    seed = int(argv[1]) if len(argv) > 1 else 1
    feats = argv[2].split(",") if len(argv) > 2 and argv[2] != "-" else None
    only = None
    if len(argv) > 3:
        only = tuple(int(x) for x in argv[3].split(":")) if ":" in argv[3] else int(argv[3])
    done, tally, mismatches = run(n, seed, feats, only=only)
    by_feat = collections.Counter(f for p, _, _ in mismatches for f in p["features"])
    print(f"{done} programs, {len(mismatches)} mismatched ({100.0 * len(mismatches) / max(done, 1):.1f}%)")
    for f in sorted(tally):
        print(f"  {f:22s} {tally[f]:5d} run, {by_feat[f]:4d} mismatched")
    print("  answers compared: " + ", ".join(f"{r} {COMPARED[r]}" for r in ROADS + ("bound",)))
    print("  stale reads by write road: " + (", ".join(f"{r} {k}" for r, k in sorted(stale_by_road(mismatches).items()))
                                           or "none"))
    classes = collections.Counter(classify(b) for _, b, _ in mismatches)
    for c, k in classes.most_common():
        print(f"  {k:5d}  {c}")
    return 1 if mismatches else 0
