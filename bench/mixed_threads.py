"""A minute of threads mixing the library's queries (to_df) with raw statements on the model's connection
(`m.con.execute(...).fetchall()`, `.fetchone()`, `.df()`), every answer checked.

Prints the number of wrong answers and errors (the goal is 0), and their share of the answers checked, and exits
non-zero on any.
Run: python bench/mixed_threads.py [seconds] [threads]
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from mixed_threads import run  # noqa: E402


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    checked = []
    failures = run(seconds, workers, checked)
    answers = sum(checked)
    print(f"mixed threads ({workers} threads, {seconds:.0f}s): {len(failures)} wrong answers or errors of "
          f"{answers:,} answers checked (share {len(failures) / max(answers, 1):.6f})")
    for failure in failures[:10]:
        print("  ", failure)
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
