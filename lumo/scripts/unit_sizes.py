#!/usr/bin/env python3
"""Print lumo's largest source files and functions, to keep an eye on units that have grown past reading size.

Usage: unit_sizes.py [--files N] [--functions N] [root]

A function is a brace block opened at namespace or class level after a parameter list; its length counts the lines
from its signature to its closing brace. Comments, strings and character literals are skipped while braces are
counted, so the figures hold for the code as written here (no macros that open blocks).
"""
from __future__ import annotations

import argparse
import os
import re

_SKIP_DIRS = {"build", "duckdb", "test", "fuzz", "third_party"}
_OPENERS_NOT_FUNCTIONS = re.compile(r"\b(namespace|class|struct|union|enum)\b[^()]*$")
_CONTROL = re.compile(r"^\s*(if|for|while|switch|catch|do|else)\b")


def _code_only(text):
    """The text with comments, strings and character literals blanked (newlines kept, so line numbers hold)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j, n - 1) + 1 - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    """(name, first line, line count) of each function defined in the file at ``path``."""
    with open(path, encoding="utf-8", errors="replace") as f:
        code = _code_only(f.read())
    found = []
    stack = []  # per open brace: "scope" (namespace, class), "function" or "block"
    head_start = 0
    for i, c in enumerate(code):
        if c == "{":
            head = code[head_start:i]
            inside_function = any(kind == "function" for kind, _, _ in stack)
            if not inside_function and "(" in head and not _OPENERS_NOT_FUNCTIONS.search(head) \
                    and not _CONTROL.match(head.strip().split("\n")[-1]) and "=" not in head.split("(")[0]:
                stripped = head.strip()
                start = i - len(head) + (len(head) - len(head.lstrip()))
                name = re.findall(r"([~\w:]+)\s*\(", stripped)
                stack.append(("function", name[0] if name else "?", code.count("\n", 0, start) + 1))
            elif not inside_function and _OPENERS_NOT_FUNCTIONS.search(head):
                stack.append(("scope", None, None))
            else:
                stack.append(("block", None, None))
            head_start = i + 1
        elif c == "}":
            if stack:
                kind, name, first = stack.pop()
                if kind == "function":
                    found.append((name, first, code.count("\n", 0, i) + 1 - first + 1))
            head_start = i + 1
        elif c == ";":
            head_start = i + 1
    return found


def _sources(root):
    for base, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in _SKIP_DIRS and not d.startswith("."))
        for name in sorted(files):
            if name.endswith((".cpp", ".hpp")):
                yield os.path.join(base, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--files", type=int, default=12)
    parser.add_argument("--functions", type=int, default=20)
    args = parser.parse_args()
    root = os.path.normpath(args.root)
    sizes, funcs = [], []
    for path in _sources(root):
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            sizes.append((sum(1 for _ in f), rel))
        funcs.extend((length, rel + ":" + name, first) for name, first, length in functions(path))
    print("largest files (lines)")
    for lines, rel in sorted(sizes, reverse=True)[:args.files]:
        print(f"{lines:6d}  {rel}")
    print("largest functions (lines)")
    for length, where, first in sorted(funcs, reverse=True)[:args.functions]:
        print(f"{length:6d}  {where} (line {first})")


if __name__ == "__main__":
    main()
