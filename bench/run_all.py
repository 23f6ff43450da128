"""Every bench at its small size, and one table of the ratios they print.

Each bench runs in a process of its own; a line of its output that names a ratio (in the text, "ratio 1.23", or in a
column under a "ratio" heading; the benches in _OTHER_FORMS in their own forms) becomes one row: bench, case, ratio.
A bench that fails or finds a wrong answer is reported as such, and the run exits non-zero. Run: python bench/run_all.py [bench names...]
"""
import os
import pathlib
import re
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent

# Each bench's small size: its arguments.
SMALL = {
    "query_road.py": ["10000", "100000"],
    "user_shapes.py": ["100000"],
    "user_reasoners.py": ["20000"],
    "tpch/run.py": ["--sf", "0.1", "--repeat", "3", "--both"],
    "lumo_wide_select.py": ["2000", "3"],
    "load_entities.py": ["100000", "3"],
    "lumo_compile.py": [],
    "to_sql_vs_ibis.py": [],
    "datalog_rules.py": ["20000"],
    "magic_sets.py": ["20000"],
    "incremental_views.py": ["20000"],
    "fivm_bridge.py": ["20000"],
    "proxy_view_upkeep.py": ["10000"],
    "rpq_paths.py": ["100000"],
    "predictive_flatten.py": ["100000"],
    "graph_extraction.py": ["100000"],
    "gnn_inference.py": ["5000"],
    "graph_algorithms.py": ["100000"],
    "prescriptive_transport.py": [],
    "mixed_threads.py": ["5", "4"],
    "rules_write_loop.py": ["20000", "3"],
    "fact_loader.py": ["1400"],
}
TIMEOUT = 900
_NUMBER = r"[-+]?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?"
_INLINE_RATIO = re.compile(r"ratio[^0-9\n]*?(" + _NUMBER + r")x?", re.I)
_TIMING = re.compile(r"\s(?:ours|direct|library|magic|cached to_sql)?\s*[\d.]+\s*m?s\b")
_FAILURE = re.compile(r"\bWRONG\b|Traceback|\b[1-9]\d* wrong answer")


# Benches whose figures take other forms: per bench, (case, pattern) pairs. A pattern's last group is the figure; a
# group named "name", when there is one, names the row the figure belongs to.
_OTHER_FORMS = {
    "gnn_inference.py": [
        ("in DuckDB ÷ in process", r"in DuckDB x(" + _NUMBER + r") of in process"),
        ("domain of 100 ÷ all", r"^predictions\(domain\) of 100 papers, (?P<name>[^:]+):.*x(" + _NUMBER + r") of all"),
    ],
    "graph_extraction.py": [("extraction ÷ by hand", r"edges/s, x(" + _NUMBER + r")\)")],
    "mixed_threads.py": [("wrong answers ÷ answers checked", r"answers checked \(share (" + _NUMBER + r")\)")],
    "datalog_rules.py": [
        ("first ÷ CTE", r"^(?P<name>\D+[\d,]+)\s+\d+\s+" + _NUMBER + r"\s+" + _NUMBER + r"\s+(" + _NUMBER + r")\s+"),
        ("again ÷ first", r"^(?P<name>\D+[\d,]+)\s+\d+(?:\s+" + _NUMBER + r"){4}\s+(" + _NUMBER + r")\s*$"),
        ("first ÷ CTE creating its table", r"^(?P<name>keyed closure, [^,]+, [\d,]+) edges.*?ratio (" + _NUMBER + r")"),
    ],
}


def other_form_rows(name, output):
    """(case, ratio) for each figure of a bench listed in _OTHER_FORMS."""
    rows = []
    for line in output.splitlines():
        for case, pattern in _OTHER_FORMS[name]:
            found = re.search(pattern, line.strip())
            if found:
                label = found.groupdict().get("name")
                rows.append(((label.strip() + ": " if label else "") + case, float(found.groups()[-1])))
    return rows


def ratio_rows(output):
    """(case, ratio) for each line of a bench's output that names a ratio."""
    rows, in_table = [], False
    for line in output.splitlines():
        stripped = line.strip()
        if not stripped:
            continue
        if re.search(r"\bratio\b|hit/run", stripped, re.I) and not re.search(r"\d", stripped):
            in_table = True  # a heading
            continue
        inline = list(_INLINE_RATIO.finditer(stripped))
        if inline:
            last = inline[-1]
            case = _short(stripped[:inline[0].start()]) or _short(stripped[:last.start(1)])
            rows.append((case, float(last.group(1))))
            continue
        if in_table:
            numbers = re.findall(_NUMBER, stripped)
            if numbers:
                rows.append((_short(re.split(r"\s{2,}", stripped)[0]), float(numbers[-1])))
    return rows


def _short(case):
    case = _TIMING.split(case)[0].strip(" :,")  # the case's name, before its first time
    case = re.sub(r"\s+", " ", case)
    return case if len(case) <= 72 else case[:69] + "..."


def main():
    wanted = sys.argv[1:] or list(SMALL)
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    table, failed = [], []
    for name in wanted:
        script = HERE / name
        start = time.perf_counter()
        try:
            done = subprocess.run([sys.executable, str(script), *SMALL.get(name, [])], capture_output=True, text=True,
                                  timeout=TIMEOUT, env=env, cwd=HERE.parent)
            stdout, output, code = done.stdout, done.stdout + done.stderr, done.returncode
        except subprocess.TimeoutExpired:
            stdout, output, code = "", "timed out", -1
        seconds = time.perf_counter() - start
        rows = other_form_rows(name, stdout) if name in _OTHER_FORMS else ratio_rows(stdout)
        status = "ok" if code == 0 and not _FAILURE.search(output) else "FAILED"
        if status != "ok":
            failed.append(name)
            sys.stderr.write("--- " + name + " ---\n" + output[-3000:] + "\n")
        if not rows:
            table.append((name, "(no ratio printed)", None, status, seconds))
        for case, ratio in rows:
            table.append((name, case, ratio, status, seconds))
        print(f"{name}: {status} in {seconds:.0f} s", file=sys.stderr, flush=True)
    width = max(len(case) for _, case, _, _, _ in table)
    print(f"{'bench':<26} {'case':<{width}} {'ratio':>8}  status")
    for name, case, ratio, status, _ in table:
        shown = "" if ratio is None else f"{ratio:8.2f}"
        print(f"{name:<26} {case:<{width}} {shown:>8}  {status}")
    if failed:
        print("failed: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
