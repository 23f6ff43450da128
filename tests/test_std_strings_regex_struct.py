"""String, regular-expression, struct, union and system functions: their nodes, and a few run through lumo."""
import pandas as pd
import pytest

import dovra_duckdb.std as std
import dovra_duckdb.std.re as re_module
from dovra_duckdb import Date, Model, String
from dovra_duckdb.std import regex, strings
from dovra_duckdb.std import struct as struct_module
from dovra_duckdb.std import system as system_module
from dovra_duckdb.std import union as union_module


def _node(expr):
    return expr.func_name, list(expr.args)


@pytest.mark.parametrize("build, name, args", [
    (lambda: strings.substring("s", 2), "substring", ["s", 2]),
    (lambda: strings.substring("s", 2, None), "substring", ["s", 2]),
    (lambda: strings.substring("s", 2, 0), "substring", ["s", 2, 0]),
    (lambda: strings.trim("s"), "trim", ["s"]),
    (lambda: strings.ltrim("s", ""), "ltrim", ["s", ""]),
    (lambda: strings.rtrim("s", "xy"), "rtrim", ["s", "xy"]),
    (lambda: strings.lpad("s", 5), "lpad", ["s", 5, " "]),
    (lambda: strings.rpad("s", 5, "*"), "rpad", ["s", 5, "*"]),
    (lambda: strings.join(["a", "b"], ","), "join", [["a", "b"], ","]),
    (lambda: strings.strip("s"), "strip", ["s"]),
    (lambda: strings.like("1996-01-02", "1996%"), "like", ["1996-01-02", "1996%"]),
    (lambda: regex.match(pattern="p", expr="e"), "regex_match_anchored", ["e", "p"]),
    (lambda: regex.search("e", "p"), "regex_search", ["e", "p"]),
    (lambda: regex.fullmatch("e", "p"), "regex_fullmatch", ["e", "p"]),
    (lambda: regex.findall("e", "p"), "regex_findall", ["e", "p"]),
    (lambda: regex.sub("e", "p", "r"), "regex_sub", ["e", "p", "r"]),
    (lambda: regex.regexp_extract("e", "p"), "regexp_extract", ["e", "p", 0]),
    (lambda: regex.regexp_escape("a.b"), "regexp_escape", ["a.b"]),
    (lambda: struct_module.struct_pack(), "struct_pack", []),
    (lambda: struct_module.struct_pack(b=1, a="x"), "struct_pack", ["b", 1, "a", "x"]),
    (lambda: struct_module.struct_extract(key="k", struct_expr="s"), "struct_extract", ["s", "k"]),
    (lambda: union_module.union_value(num=3), "union_value", ["num", 3]),
    (lambda: union_module.union_tag("u"), "union_tag", ["u"]),
    (lambda: system_module.current_user(), "current_user", []),
])
def test_nodes(build, name, args):
    assert _node(build()) == (name, args)


def test_refusals_and_module_surface():
    with pytest.raises(ValueError, match="takes exactly one keyword argument \\(member=value\\), got 0"):
        union_module.union_value()
    with pytest.raises(ValueError, match="got 2"):
        union_module.union_value(a=1, b=2)
    with pytest.raises(TypeError):
        regex.sub("e", "p")
    with pytest.raises(TypeError):
        system_module.current_user(1)
    assert re_module.__all__ == ["findall", "fullmatch", "match", "search", "sub"]
    assert re_module.search is regex.search and re_module.regexp_split_to_array is regex.regexp_split_to_array
    assert (std.struct_module, std.union_module, std.system_module) == (struct_module, union_module, system_module)
    assert str(system_module.version()) == "version()"
    assert str(regex.match("x", "p")) == "regex_match_anchored(x, p)"


def test_date_like_subjects_are_matched_as_text():
    m = Model()
    event = m.Concept("Event")
    event.day = m.Property(f"{event} happens on {Date:day}")
    event.title = m.Property(f"{event} has {String:title}")
    for fn in (strings.like, strings.ilike, strings.glob):
        node = fn(event.day, "1996-01%")
        assert node.args[0].func_name == "cast" and node.args[0].args[0].prop_obj is event.day.prop_obj
        assert node.args[0].args[1] == "VARCHAR" and node.args[1] == "1996-01%"
    assert strings.like(event.title, "x%").args[0].prop_obj is event.title.prop_obj
    assert strings.like("1996", event.day).args[1].prop_obj is event.day.prop_obj
    assert strings.startswith(event.day, "1996").args[0].prop_obj is event.day.prop_obj


@pytest.mark.parametrize("build, expected", [
    (lambda P: strings.upper(P.name), "ADA LOVELACE"),
    (lambda P: strings.length(P.name), 12),
    (lambda P: strings.replace(P.name, "Ada", "A."), "A. Lovelace"),
    (lambda P: strings.left(P.name, 3), "Ada"),
    (lambda P: strings.lpad(strings.left(P.name, 3), 5, "*"), "**Ada"),
    (lambda P: strings.split_part(P.name, " ", 2), "Lovelace"),
    (lambda P: strings.md5(P.name), __import__("hashlib").md5(b"Ada Lovelace").hexdigest()),
    (lambda P: regex.regexp_extract(P.name, "([A-Z])[a-z]+$", 1), "L"),
    (lambda P: regex.regexp_escape("a.b"), "a\\.b"),
])
def test_functions_run_through_lumo(build, expected):
    m = Model()
    person = m.Concept("Person")
    person.name = m.Property(f"{person} has {String:name}")
    m.con.execute("INSERT INTO person (id, name) VALUES ('1', 'Ada Lovelace')")
    df = m.select(build(person).alias("v")).to_df()
    assert df["v"].tolist() == [expected]


# American Soundex on the usual reference names: runs of one digit coded once (across h and w, and with the first
# letter), vowels separating runs, padding with zeros; non-letters skipped; no letters gives ''.
SOUNDEX = [("Robert", "R163"), ("Rupert", "R163"), ("Rubin", "R150"), ("Ashcraft", "A261"), ("Ashcroft", "A261"),
           ("Tymczak", "T522"), ("Pfister", "P236"), ("Honeyman", "H555"), ("Lloyd", "L300"), ("Gutierrez", "G362"),
           ("Lukasiewicz", "L222"), ("Euler", "E460"), ("Lee", "L000"), ("a", "A000"), ("  o'Brien-2", "O165"),
           ("", ""), ("123 !", ""), ("Émile", "M400"), (None, None)]


def test_soundex_in_queries():
    m = Model()
    person = m.Concept("Person")
    person.name = m.Property(f"{person} has {String:name}")
    m.con.executemany("INSERT INTO person (id, name) VALUES (?, ?)", [[str(i), w] for i, (w, _) in enumerate(SOUNDEX)])
    df = m.select(person.id, strings.soundex(person.name).alias("code")).to_df()
    got = {int(k): (None if v is None or v != v else v) for k, v in zip(df["id"], df["code"])}
    assert got == {i: code for i, (_, code) in enumerate(SOUNDEX)}
    same = m.where(strings.soundex(person.name) == strings.soundex("Rupert")).select(person.name).to_df()
    assert sorted(same["name"]) == ["Robert", "Rupert"]


# Edit distance counted in characters, not in the bytes of their UTF-8 form.
LEVENSHTEIN = [("kitten", "sitting", 3), ("é", "", 1), ("é", "e", 1), ("naïve", "naive", 1),
               ("日本語", "日本", 1), ("日本", "本日", 2), ("😀a", "a😀", 2), ("", "", 0), ("", "abc", 3), ("flaw", "lawn", 2),
               ("ÉCOLE", "Écoles", 5), (None, "a", None), ("a", None, None)]


def test_levenshtein_counts_characters():
    m = Model()
    pair = m.Concept("Pair")
    pair.a = m.Property(f"{pair} has {String:a}")
    pair.b = m.Property(f"{pair} has {String:b}")
    m.con.executemany("INSERT INTO pair (id, a, b) VALUES (?, ?, ?)",
                      [[str(i), a, b] for i, (a, b, _) in enumerate(LEVENSHTEIN)])
    q = m.select(pair.id, strings.levenshtein(pair.a, pair.b).alias("d"))
    expected = {i: d for i, (_, _, d) in enumerate(LEVENSHTEIN)}
    assert {int(r["id"]): (None if r["d"] is pd.NA else r["d"]) for r in q.to_dict()} == expected
    assert {int(k): d for k, d in m.con.execute(q.to_sql()).fetchall()} == expected
    near = m.where(strings.levenshtein(pair.a, "naive") == 1).select(pair.a).to_df()
    assert sorted(near["a"]) == ["naïve"]


# GLOB counts characters ("?" and a class stand for one, accented or not), the rest as DuckDB's own: "*" any run,
# "[!...]" negated, "]" first in a class literal, a backslash escapes, an open class or a trailing backslash admits
# nothing.
GLOBS = [("日", "?", True), ("naïve", "na?ve", True), ("é", "[é]", True), ("é", "[!a]", True), ("日本", "??", True),
         ("日本", "?", False), ("ab", "a?", True), ("b", "[a-c]", True), ("d", "[a-c]", False), ("]", "[]]", True),
         ("a*b", "a\\*b", True), ("axb", "a\\*b", False), ("^", "[^a]", True), ("ab", "[ab", False),
         ("a\\", "a\\", False), ("", "*", True), ("x", "", False), ("abcabd", "*ab?", True), ("a\nb", "a?b", True),
         (None, "*", None)]


def test_glob_counts_characters():
    m = Model()
    pair = m.Concept("Pair")
    pair.s = m.Property(f"{pair} has {String:s}")
    pair.p = m.Property(f"{pair} has {String:p}")
    m.con.executemany("INSERT INTO pair (id, s, p) VALUES (?, ?, ?)",
                      [[str(i), s, p] for i, (s, p, _) in enumerate(GLOBS)])
    for pattern_of in (lambda k: pair.p, lambda k: GLOBS[k][1]):
        for k, (s, p, expected) in enumerate(GLOBS):
            q = m.where(pair.id == str(k)).select(strings.glob(pair.s, pattern_of(k)).alias("v"))
            got = [None if pd.isna(v) else bool(v) for v in q.to_df()["v"]]
            assert got == [expected], (s, p)
    kept = m.where(strings.glob(pair.s, pair.p)).select(pair.id).to_df()
    assert sorted(int(i) for i in kept["id"]) == [k for k, g in enumerate(GLOBS) if g[2]]
