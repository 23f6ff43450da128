# Set-up, build and test entry points. `make example` and `make test` each do everything a fresh machine needs.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
EXT := build/release/extension/lumo/lumo.duckdb_extension
SAN_EXT := build/sanitize/extension/lumo/lumo.duckdb_extension
TABFM_EXT := build/tabfm/extension/anofox_tabfm/anofox_tabfm.duckdb_extension

.PHONY: crash-test all venv seccomp-deps release sanitize install example test test-python test-wheel typecheck test-sanitize \
	test-sanitize-hostile bench interrupt-times clean kill-fuzz fuzz-deps fuzz-build fuzz-smoke fuzz fuzz-queries probe-paths \
	repeat-queries

all: install

$(VENV)/.installed: pyproject.toml | seccomp-deps
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -e '.[dev,gnn]'
	touch $@

venv: $(VENV)/.installed

# The isolated child of plain-language questions filters its system calls through the distribution's libseccomp.
seccomp-deps:
	@if [ "$$(uname -s)" = Linux ] && ! ldconfig -p 2>/dev/null | grep -q 'libseccomp\.so\.2'; then \
	  SUDO=$$([ "$$(id -u)" = 0 ] || echo sudo); \
	  $$SUDO apt-get update -q && \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends libseccomp2; \
	fi

# The extension, built for the duckdb version pinned in pyproject.toml.
release: venv
	cmake -S lumo -B build/release -DCMAKE_BUILD_TYPE=Release -DLUMO_PYTHON=$(abspath $(VPY)) -DLUMO_OUT_DIR=$(abspath build/release/extension/lumo) >/dev/null
	cmake --build build/release -j $(JOBS)
	cmake -S tabfm -B build/tabfm -DCMAKE_BUILD_TYPE=Release -DLUMO_PYTHON=$(abspath $(VPY)) -DTABFM_OUT_DIR=$(abspath build/tabfm/extension/anofox_tabfm) >/dev/null
	cmake --build build/tabfm -j $(JOBS)

sanitize: venv
	cmake -S lumo -B build/sanitize -DCMAKE_BUILD_TYPE=Release -DLUMO_SANITIZE=ON -DLUMO_PYTHON=$(abspath $(VPY)) -DLUMO_OUT_DIR=$(abspath build/sanitize/extension/lumo) >/dev/null
	cmake --build build/sanitize -j $(JOBS)

# A copy beside the package's modules, where the loader looks from any working directory.
install: release
	cp $(EXT) src/dovra_duckdb/lumo.duckdb_extension
	cp $(TABFM_EXT) src/dovra_duckdb/anofox_tabfm.duckdb_extension
	if [ -f $(dir $(EXT))liblumo_networkit.so ]; then cp $(dir $(EXT))liblumo_networkit.so src/dovra_duckdb/; fi

example: install
	$(VPY) examples/quickstart.py

# The suite runs on one worker per core (pytest-xdist); TEST_JOBS=0 runs it in this process. Each test builds its own
# models and files, so the workers share nothing but the machine.
TEST_JOBS ?= auto
test-python: install
	$(VPY) -m pytest -n $(TEST_JOBS)

# The wheel as a user gets it: built from this tree (with the extensions `install` placed beside the package),
# installed into a fresh virtual environment of its own, and the quickstart run from outside the repository.
WHEEL_DIR := build/wheel
test-wheel: install
	rm -rf $(WHEEL_DIR)
	$(VPY) -m pip wheel . --no-deps --no-build-isolation -q -w $(WHEEL_DIR)
	$(PYTHON) -m venv $(WHEEL_DIR)/venv
	$(WHEEL_DIR)/venv/bin/python -m pip install -q $(WHEEL_DIR)/*.whl
	cd $(WHEEL_DIR) && venv/bin/python -I $(abspath examples/quickstart.py)

typecheck: venv
	$(VPY) -m mypy

test-sanitize: sanitize
	LUMO_TEST_EXTENSION=$(abspath $(SAN_EXT)) LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	$(VPY) -m pytest lumo/test -p no:cacheprovider -n $(TEST_JOBS)

# Every lumo_* function with hostile arguments through a model's connection, under the sanitizer build (long: each
# call runs under AddressSanitizer; HOSTILE_RANDOM random mixtures of arguments per overload, from HOSTILE_SEED).
HOSTILE_RANDOM ?= 25
HOSTILE_SEED ?= 0
test-sanitize-hostile: sanitize
	LUMO_TEST_EXTENSION=$(abspath $(SAN_EXT)) LUMO_HOSTILE_RANDOM=$(HOSTILE_RANDOM) LUMO_HOSTILE_SEED=$(HOSTILE_SEED) \
	LUMO_HOSTILE_TIMEOUT=7200 \
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	$(VPY) -m pytest tests/test_lumo_hostile_arguments.py -k hostile_arguments -p no:cacheprovider -n $(TEST_JOBS)

# lumo's libFuzzer targets (lumo/fuzz/), built with clang from the distribution's packages under AddressSanitizer and
# UndefinedBehaviorSanitizer. `make test` runs a short bounded pass over the seeds taken from the test suite; `make
# fuzz` is the long run (FUZZ_SECONDS per target, corpus kept in build/fuzz/corpus). Any crash, leak, undefined
# behaviour, refusal outside the "lumo: " contract or input slower than FUZZ_TIMEOUT seconds fails the run and leaves
# the input in build/fuzz/findings/. The smoke pass runs a target once more only when LeakSanitizer's own tracer
# crashed at exit after a run with no finding (lumo/fuzz/tracer_fault.sh says which logs show only that).
FUZZ_DIR := build/fuzz
FUZZ_TARGETS := fuzz_compile fuzz_register fuzz_mapping fuzz_path fuzz_graph fuzz_solve fuzz_infer
FUZZ_SMOKE_SECONDS ?= 15
FUZZ_SECONDS ?= 3600
FUZZ_TIMEOUT ?= 5
FUZZ_ENV = LUMO_FUZZ_SETUP=$(abspath $(FUZZ_DIR))/setup.sql ASAN_OPTIONS=detect_leaks=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The targets that run SQL for every input (all but compile and mapping) meet DuckDB's caches, which make a leak scan
# after each input both slow and noisy: their leaks are looked for once, when the run ends.
FUZZ_TARGET_FLAGS = case $$t in fuzz_compile|fuzz_mapping) ;; *) echo -detect_leaks=0;; esac

fuzz-deps:
	@if ! command -v clang++ >/dev/null 2>&1 || \
	    [ ! -e "$$(clang++ -print-runtime-dir 2>/dev/null)/libclang_rt.fuzzer-$$(uname -m).a" ]; then \
	  SUDO=$$([ "$$(id -u)" = 0 ] || echo sudo); \
	  $$SUDO apt-get update -q && \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang libclang-rt-dev; \
	fi

fuzz-build: venv fuzz-deps
	cmake -S lumo -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DLUMO_FUZZ=ON \
	  -DLUMO_PYTHON=$(abspath $(VPY)) >/dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	$(VPY) lumo/fuzz/seeds.py $(FUZZ_DIR)

fuzz-smoke: fuzz-build
	@mkdir -p $(FUZZ_DIR)/findings
	@for t in $(FUZZ_TARGETS); do \
	  $(FUZZ_ENV) sh lumo/fuzz/smoke.sh $(FUZZ_DIR) $$t -max_total_time=$(FUZZ_SMOKE_SECONDS) \
	    -timeout=$(FUZZ_TIMEOUT) -rss_limit_mb=4096 -print_final_stats=1 $$($(FUZZ_TARGET_FLAGS)) \
	    -artifact_prefix=$(abspath $(FUZZ_DIR))/findings/$$t- || exit 1; \
	done

fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/findings
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t && \
	  $(FUZZ_ENV) $(FUZZ_DIR)/$$t $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/seeds/$$t -max_total_time=$(FUZZ_SECONDS) \
	    -timeout=$(FUZZ_TIMEOUT) -rss_limit_mb=4096 -print_final_stats=1 $$($(FUZZ_TARGET_FLAGS)) \
	    -artifact_prefix=$(abspath $(FUZZ_DIR))/findings/$$t- || exit 1; \
	done

test: test-python test-wheel typecheck test-sanitize fuzz-smoke

# The random differential query tester (tests/query_fuzz/): N generated queries from SEED on every road against the
# reference evaluator, each mismatch printed shrunk to a small repro; known-open shapes are reported apart. `make
# test` runs its fixed-seed batch through pytest. FAMILIES (comma-separated) narrows the run to those families.
N ?= 100000
SEED ?= 1
FAMILIES ?=
fuzz-queries: install
	cd tests && ../$(VPY) -m query_fuzz $(N) $(SEED) $(FAMILIES)

# The random path probe (tests/path_oracle/): PATH_WORLDS small random graphs from SEED, each asked regular path
# queries and path traversals on every road against the brute-force path evaluator. `make test` runs a fixed batch.
PATH_WORLDS ?= 500
probe-paths: install
	cd tests && ../$(VPY) -m path_oracle $(PATH_WORLDS) $(SEED)

# The repeat tester (tests/cache_oracle/): REPEAT_STEPS steps from SEED, each a question asked again (new parameter
# values, other constants, from threads) or a change of the data or schema by a random road, every answer on every road
# against the reference evaluator over the rows the tables hold then. `make test` runs a fixed batch.
REPEAT_STEPS ?= 3000
repeat-queries: install
	cd tests && ../$(VPY) -m cache_oracle $(REPEAT_STEPS) $(SEED)

# The random kill fuzzer (tests/kill_fuzz/): KILL_PLANS random plans of the model's operations from SEED, each of
# KILL_STEPS steps on one file, killed KILLS times (before a random write, or at a random moment) and checked against a
# clean run's file each time. `make test` runs two plans through pytest.
KILL_PLANS ?= 20
KILLS ?= 12
KILL_STEPS ?= 40
kill-fuzz: install
	cd tests && ../$(VPY) -m kill_fuzz $(KILL_PLANS) $(SEED) $(KILLS) $(KILL_STEPS)

bench: install
	$(VPY) -m pip install -q -e '.[dev,bench]'
	$(VPY) bench/run_all.py

# Each engine interrupted once at each moment; prints the seconds each took to stop and fails above one second.
interrupt-times: install
	DOVRA_INTERRUPT_MOMENTS=0.2,0.5,1,2,4 DOVRA_INTERRUPT_STRICT=1 $(VPY) -m pytest tests/test_interrupts.py -q -s \
		-k stops_soon

# A model's workload, its schema changes, each engine's workload and the files written outside the database killed
# with SIGKILL at random moments, many times on one file each, and each engine's step killed after every one of its
# statements in turn: the file must open with plain DuckDB and the model, every library operation be wholly there or
# wholly absent, and derived rows equal their definition. `make test` kills a few times; CRASH_RUNS sets the kills of
# the workload here (a third of them per engine), CRASH_SEED another sequence.
CRASH_RUNS ?= 40
CRASH_SEED ?= 1
crash-test: install
	DOVRA_CRASH_RUNS=$(CRASH_RUNS) DOVRA_CRASH_SEED=$(CRASH_SEED) DOVRA_KILL_RUNS=$$(( $(CRASH_RUNS) / 2 )) \
		DOVRA_CRASH_SWEEP=1 $(VPY) -m pytest -n 4 -q -s tests/test_crash_kills.py tests/test_durability_kills.py \
		tests/test_crash_engines.py tests/test_file_writer_kills.py tests/test_migration_kills.py \
		tests/test_declaration_kills.py

clean:
	rm -rf build src/dovra_duckdb/lumo.duckdb_extension src/dovra_duckdb/anofox_tabfm.duckdb_extension src/dovra_duckdb/liblumo_networkit.so
