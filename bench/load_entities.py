"""Benchmark: one million entities with three properties loaded from a DataFrame through the library, against the
same rows inserted by hand with DuckDB from the same frame.

Each case runs on a fresh model (set up outside the timed part); the cases are warmed up, then run in turn, and the
median of each is printed with the ratio library / by hand (the frame registered outside the timed part, and for
`Model.data`, which registers it inside, also against a hand-written insert that registers it inside).
Run: python bench/load_entities.py [rows] [repeats]
"""
import statistics
import sys
import time

import numpy as np
import pandas as pd

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.loader import load_facts


def make_frame(n):
    rng = np.random.default_rng(7)
    return pd.DataFrame({
        "pid": np.arange(n, dtype=np.int64),
        "name": pd.Series(rng.integers(0, 10_000, n)).map("name_{}".format),
        "age": rng.integers(0, 100, n),
    })


def fresh_model():
    model = Model()
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.name = model.Property(f"{person} has name {String}")
    person.age = model.Property(f"{person} has age {Integer}")
    return model, person


def library_from_wrapper(frame):
    model, person = fresh_model()
    wrapper = model.data(frame)

    def run():
        load_facts(model, [person.new(pid=wrapper.pid, name=wrapper.name, age=wrapper.age)])

    return model, run


def library_with_data(frame):
    model, person = fresh_model()

    def run():
        wrapper = model.data(frame)
        load_facts(model, [person.new(pid=wrapper.pid, name=wrapper.name, age=wrapper.age)])

    return model, run


def by_hand(frame):
    model, _person = fresh_model()
    raw = model.con._con
    raw.register("bench_src", frame)

    def run():
        raw.execute("INSERT INTO person (pid, name, age) SELECT pid, name, age FROM bench_src")

    return model, run


def by_hand_registering(frame):
    """The hand-written insert with the frame's registration timed too, as `Model.data` times it."""
    model, _person = fresh_model()
    raw = model.con._con

    def run():
        raw.register("bench_src", frame)
        raw.execute("INSERT INTO person (pid, name, age) SELECT pid, name, age FROM bench_src")

    return model, run


def timed(setup, frame):
    model, run = setup(frame)
    start = time.perf_counter()
    run()
    elapsed = time.perf_counter() - start
    count = model.con._con.execute("SELECT count(*) FROM person").fetchone()[0]
    if count != len(frame):
        raise AssertionError(f"{setup.__name__} wrote {count} rows, expected {len(frame)}")
    return elapsed


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    frame = make_frame(rows)
    cases = {"define from a data wrapper": library_from_wrapper, "Model.data + define": library_with_data}
    for setup in (*cases.values(), by_hand, by_hand_registering):
        timed(setup, frame)  # warm-up
    samples = {name: [] for name in (*cases, "by hand", "registering")}
    for _ in range(repeats):
        for name, setup in cases.items():
            samples[name].append(timed(setup, frame))
        samples["by hand"].append(timed(by_hand, frame))
        samples["registering"].append(timed(by_hand_registering, frame))
    hand = statistics.median(samples["by hand"])
    for name in cases:
        lib = statistics.median(samples[name])
        print(f"{name}: {rows} entities, library {lib:.3f} s, by hand {hand:.3f} s, ratio {lib / hand:.2f}")
    # Model.data reads the frame in the timed part: against a hand-written insert that registers it there too.
    lib, hand = statistics.median(samples["Model.data + define"]), statistics.median(samples["registering"])
    print(f"Model.data + define, frame registered by hand too: {rows} entities, library {lib:.3f} s, "
          f"by hand {hand:.3f} s, ratio {lib / hand:.2f}")


if __name__ == "__main__":
    main()
