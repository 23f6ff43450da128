"""The process the kill fuzzer kills: it runs a plan's steps on a file-backed model, from the first step its log does
not record as done, logging each step as it starts and once it is done.

    python child.py DB LOG SEED STEPS [UNTIL | PICTURES]

With UNTIL (a number) it ends after the step before that one. With PICTURES it is the clean run the checker compares
with: it writes, as JSON lines, the picture of the file before each step, between the library operations of a step,
and after the last step, then the names of every table and the files beside the database.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from kill_fuzz.world import World, all_tables, kept_as_views, picture, plan  # noqa: E402


def logged(log):
    """The steps the log records as started and as done."""
    started, done = set(), set()
    if os.path.exists(log):
        with open(log) as f:
            for line in f:
                what, _, k = line.partition(" ")
                if what in ("start", "done") and k.strip().isdigit():
                    (started if what == "start" else done).add(int(k))
    return started, done


def first_not_done(done):
    d = 0
    while d in done:
        d += 1
    return d


def note(log, text):
    with open(log, "a") as f:
        f.write(text + "\n")
        f.flush()
        os.fsync(f.fileno())


def main(path, log, seed, steps, pictures=None):
    kinds = plan(seed, steps)
    until = steps
    if pictures is not None and pictures.isdigit():
        until, pictures = min(steps, int(pictures)), None
    out = open(pictures, "w") if pictures else None
    where = [0, 0]

    def stage():
        if out is not None:
            out.write(json.dumps({"step": where[0], "stage": where[1], "picture": picture(world.m.con._con)}) + "\n")
            where[1] += 1

    world = World(path, stage, exports=os.path.dirname(log), views=kept_as_views(seed),
                  note=lambda text: note(log, text))
    d = first_not_done(logged(log)[1])
    world.open(kinds[:d])
    print("ready", flush=True)
    for k in range(d, until):
        where[:] = [k, 0]
        stage()
        note(log, f"start {k}")
        if kinds[k] == "reopen":
            world.close()
            world.open(kinds[:k])
        elif kinds[k] == "drop":
            world.drop(kinds[:k])
        else:
            world.step(kinds[k], k)
        note(log, f"done {k}")
    if until < steps:
        world.close()
        return
    where[:] = [steps, 0]
    stage()
    if out is not None:
        out.write(json.dumps({"tables": all_tables(world.m.con._con)}) + "\n")
    world.close()
    if out is not None:
        out.write(json.dumps({"files": sorted(os.listdir(os.path.dirname(path)))}) + "\n")
        out.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), *sys.argv[5:6])
