"""Seed corpora and the setup catalog of lumo's fuzz targets, taken from the test suite.

Writes under OUT (default build/fuzz):
  seeds/fuzz_compile/   every AST text ([9,... or [17,...) found in the SQL tests and the Python tests
  seeds/fuzz_register/  every registration call with literal arguments, in the target's input form
  seeds/fuzz_mapping/   every storage mapping string (FK:, FKT:, JT:, JV:) and a few column names
  setup.sql             the SQL tests' "statement ok" records, so the ASTs meet the concepts they name
Run: python lumo/fuzz/seeds.py [OUT]
"""
import hashlib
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
    asts, calls, mappings, setup = set(), set(), {"name", "col_0", "a b", "we\"ird"}, []
    for path in SOURCES:
        text = path.read_text()
        for m in AST_START.finditer(text):
            ast = balanced(text, m.start())
            if ast:
                asts.add(ast.replace("''", "'").replace('""', '"'))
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
              write(out / "seeds/fuzz_mapping", sorted(mappings)))
    (out / "setup.sql").write_text("\n;\n".join(setup) + "\n")
    print(f"lumo fuzz seeds: {counts[0]} ASTs, {counts[1]} registrations, {counts[2]} mappings, "
          f"{len(setup)} setup statements")


if __name__ == "__main__":
    main()
