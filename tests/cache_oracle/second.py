"""The changes over query_oracle's second world (cities keyed by text, sites by two columns, staff with a subtype of
managers, members derived by rules): its rows read back from its tables, random writes (new members of staff, new
managers, who are members of staff as well, levels and homes that change what the rules derive, decimals wider than
a float holds), the model's API, and schema changes."""
from query_oracle import world2 as W

from .changes import LONG_TEXT, Write, _keys

TABLES = ("city", "site", "staff", "manager", "rel_staff_visit_site", "rel_staff_ship_site")
EXTRA = "lumo_extra"
GDPS = W.GDPS + [None]


def current_rows(con):
    """The second world's rows in the form of world2.random_rows, its derived members computed from them."""
    q = lambda sql: con.execute(sql).fetchall()  # noqa: E731
    rows = {
        "City": [dict(zip(("code", "cname", "pop", "gdp"), r)) for r in
                 q("SELECT code, cname, pop, gdp FROM city ORDER BY code")],
        "Site": [dict(zip(("_key", "region", "num", "label", "area", "city"), r)) for r in
                 q("SELECT id, region, num, label, area, city_id FROM site ORDER BY id")],
        "Staff": [dict(zip(("sid", "sname", "level", "home", "site"), r)) for r in
                  q("SELECT sid, sname, level, home_id, site_id FROM staff ORDER BY sid")],
        "Manager": [dict(zip(("sid", "sname", "level", "home", "site", "bonus"), r)) for r in
                    q("SELECT sid, sname, level, home_id, site_id, bonus FROM manager ORDER BY sid")],
        "visit": set(q("SELECT source_id, target_id, day, hours FROM rel_staff_visit_site")),
        "ship": set(q("SELECT source_id, field_1, target_id FROM rel_staff_ship_site")),
    }
    # Busy holds the visits of a member of staff to a site: a visit whose staff or site is gone (deleted by SQL)
    # makes none (world2.derive reads every visit, as its worlds hold no such rows).
    visits = rows["visit"]
    sids, sites = {s["sid"] for s in rows["Staff"]}, {t["_key"] for t in rows["Site"]}
    rows["visit"] = {v for v in visits if v[0] in sids and v[1] in sites}
    rows = W.derive(rows)
    rows["visit"] = visits
    return rows


def pick_write(con, rnd):
    """A random write over the rows `con` reads."""
    sids, codes = _keys(con, "staff", "sid"), _keys(con, "city", "code")
    sites = _keys(con, "site", "id")
    kind = rnd.choice(["staff", "manager", "level", "home", "gdp", "city", "visit", "delete", "update all"])
    maybe = lambda pool: rnd.choice(pool + [None])  # noqa: E731
    if kind in ("staff", "manager"):
        # A new member of staff; a new manager is one as well, held in both tables.
        sid = max(sids + _keys(con, "manager", "sid"), default=0) + 1
        row = [sid, maybe(W.SNAMES + [LONG_TEXT]), maybe(W.LEVELS), maybe(codes), maybe(sites)]
        if kind == "staff":
            return Write("INSERT INTO staff (sid, sname, level, home_id, site_id) VALUES (?, ?, ?, ?, ?)", row)
        return Write("INSERT INTO staff (sid, sname, level, home_id, site_id) VALUES (?, ?, ?, ?, ?)", row, then=Write(
            "INSERT INTO manager (sid, sname, level, home_id, site_id, bonus) VALUES (?, ?, ?, ?, ?, ?)",
            row + [maybe(W.BONUSES)]))
    if kind in ("level", "home") and sids:
        sid = rnd.choice(sids)
        value = maybe(W.LEVELS) if kind == "level" else maybe(codes)
        col = "level" if kind == "level" else "home_id"
        # A manager's inherited member changes in both tables.
        return Write(f"UPDATE staff SET {col} = ? WHERE sid = ?", [value, sid],
                     then=Write(f"UPDATE manager SET {col} = ? WHERE sid = ?", [value, sid]))
    if kind == "gdp" and codes:
        return Write("UPDATE city SET gdp = ? WHERE code = ?", [rnd.choice(GDPS), rnd.choice(codes)])
    if kind == "city":
        free = [c for c in W.CODES + ["zz", "q_1"] if c not in codes]
        if free:
            return Write("INSERT INTO city (code, cname, pop, gdp) VALUES (?, ?, ?, ?)",
                         [rnd.choice(free), maybe(W.CNAMES), maybe(W.POPS), rnd.choice(GDPS)])
    if kind == "visit" and sids and sites:
        held = {r[:3] for r in con.execute("SELECT source_id, target_id, day FROM rel_staff_visit_site").fetchall()}
        key = (rnd.choice(sids), rnd.choice(sites), rnd.choice(W.DAYS))
        if key in held:
            return Write("DELETE FROM rel_staff_visit_site WHERE source_id = ? AND target_id = ? AND day = ?",
                         list(key))
        return Write("INSERT INTO rel_staff_visit_site VALUES (?, ?, ?, ?)", list(key) + [maybe(W.HOURS)])
    if kind == "update all":
        col = rnd.choice(["pop", "cname"])
        return Write(f"UPDATE city SET {col} = ?", [maybe(W.POPS if col == "pop" else W.CNAMES)])
    if sids and rnd.random() < 0.6:
        sid = rnd.choice(sids)
        return Write("DELETE FROM manager WHERE sid = ?", [sid], then=Write("DELETE FROM staff WHERE sid = ?", [sid]))
    if codes:
        return Write("DELETE FROM city WHERE code = ?", [rnd.choice(codes)])
    return Write("DELETE FROM rel_staff_ship_site")


def model_api(world, rnd):
    """A new member of staff, or a new manager, defined through the model's API."""
    m, S, M = world.model, world.concepts["Staff"], world.concepts["Manager"]
    sid = max(_keys(m.con, "staff", "sid") + _keys(m.con, "manager", "sid"), default=0) + 1
    level = rnd.choice(W.LEVELS)
    if rnd.random() < 0.5:
        m.define(S.new(sid=sid, sname=rnd.choice(W.SNAMES), level=level))
        return f"define Staff.new(sid={sid}, level={level})"
    # A manager is a member of staff as well: defined as both, as the world holds its managers.
    m.define(S.new(sid=sid, sname="mgr", level=level))
    m.define(M.new(sid=sid, sname="mgr", level=level, bonus=rnd.choice([b for b in W.BONUSES if b])))
    return f"define Staff.new and Manager.new(sid={sid}, level={level})"


def schema_change(world, rnd, raw, in_transaction=False):
    """A table emptied by TRUNCATE, or a column added to a table (dropped again by the next change of this kind)."""
    con = rnd.choice([world.model.con, raw])
    added = [t for t in TABLES[:4] if EXTRA in [c[0] for c in raw.execute(f"SELECT * FROM {t} LIMIT 0").description]]
    x = rnd.random()
    if added and x < 0.6:
        sql = f"ALTER TABLE {added[0]} DROP COLUMN {EXTRA}"
    elif x < 0.5:
        sql = f"ALTER TABLE {rnd.choice(TABLES[:4])} ADD COLUMN {EXTRA} " + rnd.choice(["VARCHAR DEFAULT 'x'", "INTEGER"])
    else:
        # (the visits and shipments go with the sites: the world holds none of a site it has not)
        table = rnd.choice(TABLES)
        sql = f"TRUNCATE {table}" + ("; TRUNCATE rel_staff_visit_site; TRUNCATE rel_staff_ship_site"
                                     if table == "site" else "")
    con.execute(sql)
    return sql
