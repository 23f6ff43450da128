"""Seed corpora and the setup catalog of lumo's fuzz targets, taken from the test suite.

Writes under OUT (default build/fuzz):
  seeds/fuzz_compile/   every AST text ([9,... or [17,...) found in the SQL tests and the Python tests
  seeds/fuzz_register/  every registration call with literal arguments, in the target's input form
  seeds/fuzz_mapping/   every storage mapping string (FK:, FKT:, JT:, JV:) and a few column names
  seeds/fuzz_path/      every lumo_rpq_walk call of the SQL tests, and its pattern alone for the path compiler
  seeds/fuzz_graph/     every lumo_graph_run and lumo_graph_distance call with literal arguments, and the streamed
                        road (lumo_graph_collect) for a few algorithms and each key kind
  seeds/fuzz_solve/     every problem AST ([18,...) of the tests
  seeds/fuzz_infer/     a call of each inference function per choice of model path, query and task
  setup.sql             the SQL tests' "statement ok" records, so the ASTs meet the concepts they name, and the HiGHS
                        library's path when highspy is installed
Run: python lumo/fuzz/seeds.py [OUT]
"""
import hashlib
import importlib.util
import os
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = sorted((ROOT / "lumo/test").rglob("*.test")) + sorted((ROOT / "lumo/test").glob("*.py")) \
    + sorted((ROOT / "tests").glob("*.py"))
# The registration functions in the order of fuzz_register.cpp's table (the input's first byte picks one).
REGISTRATIONS = ["concept", "mark_concept_synthetic", "property", "relationship", "relationship_property", "view",
                 "constraint", "fk", "create_incremental_view"]
AST_START = re.compile(r"\[(?:9|17),")
PROBLEM_START = re.compile(r"\[18,")
SEP = "\x1f"
WALK_CALL = re.compile(r"lumo_rpq_walk\('((?:[^']|'')*)', '(\w*)', (-?\d+), '(\w*)', '((?:[^']|'')*)', "
                       r"CAST\(\[([^\]]*)\] AS VARCHAR\[\]\), '((?:[^']|'')*)', '((?:[^']|'')*)', '(\w*)'\)")
GRAPH_RUN = re.compile(r"lumo_graph_run\('(\w*)', (-?\d+), \[([^\]]*)\], (true|false), \[([^\]]*)\], (-?\d+)\)")
GRAPH_DISTANCE = re.compile(r"lumo_graph_distance\((-?\d+), \[([^\]]*)\], (true|false), (true|false), "
                            r"(?:\[([^\]]*)\]|NULL)")
NUMBER = re.compile(r"-?\d+(?:\.\d+)?(?:e-?\d+)?")
# The targets' own choice lists (fuzz_path.cpp, fuzz_infer.cpp): a seed names a choice by its index as one byte.
PATH_SOURCES = ["", "select 1", "select id from lumo_fz_n", "select 'b'"]
PATH_EDGES = ["select s, d, 'f', NULL from lumo_fz_e", "select s, d, l, v from lumo_fz_le"]
PATH_ENDS = ["", "select 3"]
PATTERNS = ["`f`", "(`f`)*", "(`f`)+", "(`f`){2,3}", "(`f` . `g`)*", "(`f`|`g`)+ . `h`?", "((`f`)*|`g`){1,}"]


def _choice(index):
    return chr(index)


def path_seeds(texts):
    seeds = set()
    for pattern in PATTERNS:
        seeds.add(b"\x00" + pattern.encode())
        for selector, k in (("ANY_SHORTEST", 0), ("SHORTEST_K", 2), ("ALL", 0), ("REACHABLE", 0)):
            for restrictor in ("WALK", "TRAIL") if selector != "ALL" else ("ACYCLIC", "SIMPLE"):
                for edges in range(len(PATH_EDGES)):
                    start = "1" if edges == 0 else "a"
                    fields = [pattern, selector, str(k), restrictor, _choice(0), start, _choice(edges), _choice(0),
                              "rpq" if k else "path"]
                    seeds.add(b"\x01" + SEP.join(fields).encode())
    for text in texts:
        for m in WALK_CALL.finditer(text):
            pattern, selector, k, restrictor, sources, starts, edges, ends, mode = (
                g.replace("''", "'") for g in m.groups())
            values = ",".join(v.strip().strip("'") for v in starts.split(",") if v.strip())
            fields = [pattern, selector, k, restrictor, _choice(1 if sources else 0), values, _choice(0),
                      _choice(1 if ends else 0), mode]
            seeds.add(b"\x00" + pattern.encode())
            seeds.add(b"\x01" + SEP.join(fields).encode())
    return sorted(seeds)


def graph_seeds(texts):
    seeds = set()
    for text in texts:
        for m in GRAPH_RUN.finditer(text):
            name, n, edges, directed, params, seed = m.groups()
            fields = [name, n, ",".join(NUMBER.findall(edges)), "1" if directed == "true" else "0",
                      ",".join(NUMBER.findall(params)), seed]
            seeds.add(b"\x00" + SEP.join(fields).encode())
        for m in GRAPH_DISTANCE.finditer(text):
            n, edges, directed, weighted, sources = m.groups()
            fields = ["1" if weighted == "true" else "0", n, ",".join(NUMBER.findall(edges)),
                      "1" if directed == "true" else "0", "", ",".join(NUMBER.findall(sources or ""))]
            seeds.add(b"\x01" + SEP.join(fields).encode())
    ring = "0,1,1.0,1,2,1.0,2,0,1.0,2,3,2.5"
    for name, params in (("pagerank", "0.85,1e-6,100"), ("infomap", "10,1e-7"), ("triangles", ""),
                         ("label_propagation", "100,1e-6"), ("eigenvector_centrality", "1e-6,100")):
        seeds.add(b"\x00" + SEP.join([name, "4", ring, "1", params, "0"]).encode())
        for keys in ("0", "1", "2", "3"):  # the streamed road: integer or text keys, unweighted or weighted
            seeds.add(b"\x02" + SEP.join([name, "4", ring, "1", params, "0", keys]).encode())
    for name in ("degree", "indegree", "weighted_outdegree", "degree_centrality"):
        seeds.add(b"\x02" + SEP.join([name, "5", ring, "0", "", "0", "1"]).encode())
    return sorted(seeds)


def infer_seeds():
    seeds = set()
    for path in range(3):
        for x in range(6):
            for y in range(5):
                seeds.add(b"\x00" + SEP.join([_choice(path), _choice(x), _choice(y)]).encode())
        for task in ("regression", "binary_classification", "ranking"):
            for encoder in ("{}", '{"name": {"kind": "text"}}', "[]"):
                seeds.add(b"\x01" + SEP.join([_choice(path), "Node", _choice(0), encoder, task]).encode())
    return sorted(seeds)


def highs_library():
    package = importlib.util.find_spec("highspy")
    for folder in (package.submodule_search_locations or []) if package else []:
        path = os.path.join(folder, "libhighs.so.1")
        if os.path.isfile(path):
            return path
    return None
REGISTRATION_CALL = re.compile(
    r"lumo_(register_\w+|mark_concept_synthetic|create_incremental_view)\(((?:\s*'(?:[^']|'')*'\s*,?)+)\)")
LITERAL = re.compile(r"'((?:[^']|'')*)'")
MAPPING = re.compile(r"'((?:FKT|FK|JT|JV):[^']*)'")


def balanced(text, start):
    """The bracketed text opening at ``start``, or None when it does not close on the same line."""
    depth = 0
    for i in range(start, len(text)):
        ch = text[i]
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
        elif ch in "\n\"'{}":
            return None
    return None


def write(folder, items):
    folder.mkdir(parents=True, exist_ok=True)
    for item in items:
        data = item.encode("utf-8") if isinstance(item, str) else item
        (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)
    return len(items)


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build/fuzz"
    asts, problems, calls, mappings, setup = set(), set(), set(), {"name", "col_0", "a b", "we\"ird"}, []
    texts = [path.read_text() for path in SOURCES]
    for path, text in zip(SOURCES, texts):
        for m in AST_START.finditer(text):
            ast = balanced(text, m.start())
            if ast:
                asts.add(ast.replace("''", "'").replace('""', '"'))
        # Problems are long: the Python tests write them as adjacent string literals over several lines.
        joined = re.sub(r'"\s*\n\s*"', "", text) if path.suffix == ".py" else text
        for m in PROBLEM_START.finditer(joined):
            problem = balanced(joined, m.start())
            if problem:
                problems.add(problem.replace("''", "'").replace('""', '"'))
        for m in REGISTRATION_CALL.finditer(text):
            name = m.group(1).replace("register_", "", 1) if m.group(1).startswith("register_") else m.group(1)
            if name in REGISTRATIONS:
                args = [a.replace("''", "'") for a in LITERAL.findall(m.group(2))]
                calls.add(bytes([REGISTRATIONS.index(name)]) + "\x1f".join(args).encode("utf-8"))
        mappings.update(m.group(1) for m in MAPPING.finditer(text))
        if path.suffix == ".test":
            for record in text.split("\n\n"):
                lines = [line for line in record.splitlines() if not line.startswith("#")]
                if lines and lines[0].strip() == "statement ok" and "lumo_clear_catalog" not in record:
                    setup.append("\n".join(lines[1:]))
    counts = (write(out / "seeds/fuzz_compile", sorted(asts)), write(out / "seeds/fuzz_register", sorted(calls)),
              write(out / "seeds/fuzz_mapping", sorted(mappings)), write(out / "seeds/fuzz_path", path_seeds(texts)),
              write(out / "seeds/fuzz_graph", graph_seeds(texts)), write(out / "seeds/fuzz_solve", sorted(problems)),
              write(out / "seeds/fuzz_infer", infer_seeds()))
    highs = highs_library()
    if highs:
        setup.append("SET lumo_highs_library = '" + highs.replace("'", "''") + "'")
    (out / "setup.sql").write_text("\n;\n".join(setup) + "\n")
    print(f"lumo fuzz seeds: {counts[0]} ASTs, {counts[1]} registrations, {counts[2]} mappings, {counts[3]} walks, "
          f"{counts[4]} graph calls, {counts[5]} problems, {counts[6]} inference calls, {len(setup)} setup statements")


if __name__ == "__main__":
    main()
