"""The fuzz smoke's retry rule: a target runs once more only when its log shows LeakSanitizer's own tracer crashing
at exit after a completed run, and nothing else; every other failure fails at once."""

import pathlib
import subprocess
import textwrap

import pytest

FUZZ = pathlib.Path(__file__).resolve().parent.parent / "lumo" / "fuzz"
EMPTY = "da39a3ee5e6b4b0d3255bfef95601890afd80709"

RUN = textwrap.dedent(
    """\
    INFO: Seed: 1
    lumo fuzz: setup ran 103 statements (2 refused)
    #2\tINITED cov: 3 ft: 3 corp: 1/1b exec/s: 0 rss: 30Mb
    #4734\tDONE   cov: 3827 ft: 7420 corp: 126/14654b lim: 229 exec/s: 295 rss: 622Mb
    ###### Recommended dictionary. ######
    "load" # Uses: 28
    ###### End of recommended dictionary. ######
    Done 4734 runs in 16 second(s)
    stat::number_of_executed_units: 4734
    stat::average_exec_per_sec:     295
    """
)
TRACER = textwrap.dedent(
    f"""\
    Tracer caught signal 11: addr=0x9398 pc=0x561eb2dd3f4a sp=0x7f64b5ef3d40
    ==8398==LeakSanitizer has encountered a fatal error.
    ==8398==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1
    ==8398==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)
    MS: 5 CrossOver-CopyPart-ChangeASCIIInt-EraseBytes-ChangeBinInt-; base unit: 7ffe8a823f191fe6865901ace3826557508bff1d


    artifact_prefix='/x/findings/fuzz_solve-'; Test unit written to /x/findings/fuzz_solve-crash-{EMPTY}
    Base64: 
    stat::number_of_executed_units: 4734
    stat::peak_rss_mb:              622
    """
)
LEAK = textwrap.dedent(
    """\

    =================================================================
    ==8398==ERROR: LeakSanitizer: detected memory leaks

    Direct leak of 24 byte(s) in 1 object(s) allocated from:
        #0 0x55 in operator new(unsigned long)

    SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s).
    """
)

CASES = [
    ("tracer fault alone", RUN + TRACER, True),
    ("tracer fault after a mutation with a dictionary entry",
     RUN + TRACER.replace("ChangeBinInt-; base", 'ChangeBit- DE: "\\001\\000\\000"-; base'), True),
    ("a clean run", RUN, False),
    ("tracer fault and a leak report", RUN + LEAK + TRACER, False),
    ("tracer fault after undefined behaviour", RUN.replace("INFO: Seed", "x.cpp:3:9: runtime error: overflow\nINFO: Seed") + TRACER, False),
    ("tracer fault after an address error", "==1==ERROR: AddressSanitizer: heap-use-after-free\n" + RUN + TRACER, False),
    ("a refusal outside the contract", "lumo fuzz: compile refused outside the contract (x): y\n" + RUN + TRACER, False),
    ("a crash before the run ended", RUN.split("#4734")[0] + TRACER, False),
    ("a libFuzzer finding", RUN + "==8398== ERROR: libFuzzer: deadly signal\n" + TRACER, False),
    ("a non-empty input written", RUN + TRACER.replace(EMPTY, "0" * 40), False),
    ("an unknown line after the run", RUN + TRACER + "something else\n", False),
    ("no fatal error, only the tracer line", RUN + TRACER.splitlines(True)[0], False),
    ("the fatal error twice", RUN + TRACER + TRACER, False),
]


@pytest.mark.parametrize("log,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_classifier(tmp_path, log, expected):
    path = tmp_path / "t.log"
    path.write_text(log)
    status = subprocess.run(["sh", str(FUZZ / "tracer_fault.sh"), str(path)]).returncode
    assert (status == 0) == expected


def _fake_target(tmp_path, logs):
    """A target that writes the next of `logs` (text, exit status) to stderr on each run."""
    (tmp_path / "seeds" / "t").mkdir(parents=True)
    (tmp_path / "findings").mkdir()
    for i, (text, status) in enumerate(logs):
        (tmp_path / f"log{i}").write_text(text)
        (tmp_path / f"status{i}").write_text(str(status))
    script = tmp_path / "t"
    script.write_text(
        textwrap.dedent(
            f"""\
            #!/bin/sh
            n=$(cat {tmp_path}/count 2>/dev/null || echo 0)
            echo $((n + 1)) > {tmp_path}/count
            cat {tmp_path}/log$n >&2
            status=$(cat {tmp_path}/status$n)
            [ "$status" = 0 ] || : > {tmp_path}/findings/t-crash-{EMPTY}
            exit $status
            """
        )
    )
    script.chmod(0o755)


SMOKE = [
    ("passes at once", [(RUN, 0)], 0, 1),
    ("tracer fault, then a clean run", [(RUN + TRACER, 1), (RUN, 0)], 0, 2),
    ("tracer fault twice", [(RUN + TRACER, 1), (RUN + TRACER, 1)], 1, 2),
    ("a leak fails at once", [(RUN + LEAK, 1), (RUN, 0)], 1, 1),
    ("tracer fault, then a leak", [(RUN + TRACER, 1), (RUN + LEAK, 1)], 1, 2),
]


@pytest.mark.parametrize("logs,status,runs", [c[1:] for c in SMOKE], ids=[c[0] for c in SMOKE])
def test_smoke_retries_only_the_tracer_fault(tmp_path, logs, status, runs):
    _fake_target(tmp_path, logs)
    done = subprocess.run(["sh", str(FUZZ / "smoke.sh"), str(tmp_path), "t", "-flag"], capture_output=True, text=True)
    assert done.returncode == status, done.stdout
    assert int((tmp_path / "count").read_text()) == runs
    if status == 0:
        assert done.stdout.endswith("t: 4734 runs, no finding\n")
    if runs == 2 and status == 0:
        # The empty input the tracer's crash wrote is not a finding.
        assert "running it once more" in done.stdout
        assert (tmp_path / "smoke" / "t.log.tracer-fault").exists()
        assert not (tmp_path / "findings" / f"t-crash-{EMPTY}").exists()
