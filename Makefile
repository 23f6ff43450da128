# Set-up, build and test entry points. `make example` and `make test` each do everything a fresh machine needs.
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
EXT := build/release/extension/lumo/lumo.duckdb_extension
SAN_EXT := build/sanitize/extension/lumo/lumo.duckdb_extension

.PHONY: all venv release sanitize install example test test-python test-sanitize bench clean

all: install

$(VENV)/.installed: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -e '.[dev,gnn]'
	touch $@

venv: $(VENV)/.installed

# The extension, built for the duckdb version pinned in pyproject.toml.
release: venv
	cmake -S lumo -B build/release -DCMAKE_BUILD_TYPE=Release -DLUMO_PYTHON=$(abspath $(VPY)) -DLUMO_OUT_DIR=$(abspath build/release/extension/lumo) >/dev/null
	cmake --build build/release -j $(JOBS)

sanitize: venv
	cmake -S lumo -B build/sanitize -DCMAKE_BUILD_TYPE=Release -DLUMO_SANITIZE=ON -DLUMO_PYTHON=$(abspath $(VPY)) -DLUMO_OUT_DIR=$(abspath build/sanitize/extension/lumo) >/dev/null
	cmake --build build/sanitize -j $(JOBS)

# A copy beside the package's modules, where the loader looks from any working directory.
install: release
	cp $(EXT) src/dovra_duckdb/lumo.duckdb_extension
	if [ -f $(dir $(EXT))liblumo_networkit.so ]; then cp $(dir $(EXT))liblumo_networkit.so src/dovra_duckdb/; fi

example: install
	$(VPY) examples/quickstart.py

test-python: install
	$(VPY) -m pytest

test-sanitize: sanitize
	LUMO_TEST_EXTENSION=$(abspath $(SAN_EXT)) LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	$(VPY) -m pytest lumo/test -p no:cacheprovider

test: test-python test-sanitize

bench: install
	for f in bench/*.py; do $(VPY) $$f || exit 1; done

clean:
	rm -rf build src/dovra_duckdb/lumo.duckdb_extension src/dovra_duckdb/liblumo_networkit.so
