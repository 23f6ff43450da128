"""Threads that mix the library's queries with raw statements on the model's connection, as the README does.

Each worker checks every answer it gets against the value it must be; `run(seconds, workers)` returns the list of
wrong answers and errors (empty when every thread read only its own results), and adds to `checked`, when given,
the number of answers checked. The suite runs it briefly; the
benchmark bench/mixed_threads.py runs it for a minute.
"""
import threading
import time

import pandas as pd

from dovra_duckdb import Integer, Model, String

ROWS = 1000


def build_model():
    m = Model()
    person = m.Concept("Person")
    person.name = m.Property(f"{person} has {String:name}")
    person.age = m.Property(f"{person} has {Integer:age}")
    m.con.execute("INSERT INTO person (id, name, age) SELECT CAST(i AS VARCHAR), 'n' || i, i % 100 "
                  f"FROM range({ROWS}) t(i)")
    return m, person


def run(seconds, workers=6, checked=None):
    m, person = build_model()
    expected_old = sum(1 for i in range(ROWS) if i % 100 > 90)
    failures = []
    stop = time.monotonic() + seconds

    answers = [0] * workers

    def raw_counts(tid):
        while time.monotonic() < stop:
            answers[tid] += 3
            got = m.con.execute("SELECT count(*) FROM person").fetchall()
            if got != [(ROWS,)]:
                failures.append(("count", tid, got))
            got = m.con.execute("SELECT ? * 2 AS v, 'x' AS w", [tid]).fetchone()
            if got != (tid * 2, "x"):
                failures.append(("param", tid, got))
            frame = m.con.execute("SELECT * FROM range(?) t(i)", [3000 + tid]).df()
            if list(frame.columns) != ["i"] or len(frame) != 3000 + tid:
                failures.append(("frame", tid, frame.shape))

    def library(tid):
        while time.monotonic() < stop:
            answers[tid] += 1
            frame = m.where(person.age > 90).select(person.name).to_df()
            if not isinstance(frame, pd.DataFrame) or len(frame) != expected_old:
                failures.append(("to_df", tid, getattr(frame, "shape", frame)))

    def guard(fn, tid):
        try:
            fn(tid)
        except Exception as exc:  # an error is a failure too: reported with the thread that met it
            failures.append(("error", tid, repr(exc)))

    threads = [threading.Thread(target=guard, args=(raw_counts if i % 2 == 0 else library, i))
               for i in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if checked is not None:
        checked.append(sum(answers))
    return failures
