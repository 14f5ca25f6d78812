# Set-up, build and test. `make demo` and `make test` install what is missing
# (Debian packages, the project's .venv) and are idempotent. The demo needs
# only what builds and runs the package; the tests also need pytest, torch
# and the benchmarks' packages, installed by `make test` (and `make setup`).

SHELL := /bin/bash
PYTHON ?= $(shell command -v python3.11 || command -v python3)
VENV := .venv
VPY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CTEST := $(VENV)/bin/ctest
STAMPS := .stamps
JOBS ?= $(shell nproc)
# The package's build (pip, scikit-build-core, CMake) runs JOBS compilers at
# once too; without JOBS given, a CMAKE_BUILD_PARALLEL_LEVEL of the
# environment chooses instead.
PACKAGE_JOBS := $(if $(and $(filter file,$(origin JOBS)),$(CMAKE_BUILD_PARALLEL_LEVEL)),$(CMAKE_BUILD_PARALLEL_LEVEL),$(JOBS))
# Tests that wait (leases, stopped holders, time-outs) leave their CPU idle:
# ctest runs twice as many at once as there are build jobs.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

APT_PACKAGES := build-essential g++ ccache libyaml-cpp-dev nlohmann-json3-dev libtomlplusplus-dev \
	libmsgpack-cxx-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev libasio-dev
PY_PACKAGES := nanobind==3.1.0 scikit-build-core==1.1.2 cmake ninja numpy
TEST_PY_PACKAGES := pytest hypothesis msgpack pyzmq torch==2.13.0

CMAKE_COMMON := -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DTAVIK_BUILD_TESTS=ON

.PHONY: setup install demo test build-tests test-cpp test-asan test-tsan test-python bench clean
# One target at a time: the package and the C++ tests build in the same
# directory (build/dev); each build is parallel by itself (JOBS).
.NOTPARALLEL:

setup: $(STAMPS)/apt $(STAMPS)/venv $(STAMPS)/test-venv install

$(STAMPS)/apt:
	@mkdir -p $(STAMPS)
	@missing=$$(for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@touch $@

$(STAMPS)/venv: $(STAMPS)/apt Makefile
	@mkdir -p $(STAMPS)
	@test -x $(VPY) || { echo "Creating the Python environment $(VENV)"; $(PYTHON) -m venv $(VENV); }
	@echo "Installing the build's Python packages into $(VENV): $(PY_PACKAGES)"
	@$(VPY) -m pip install -q --upgrade pip
	@$(VPY) -m pip install -q $(PY_PACKAGES)
	@touch $@

$(STAMPS)/test-venv: $(STAMPS)/venv
	@echo "Installing the tests' Python packages into $(VENV): $(TEST_PY_PACKAGES) (torch is large: a first"
	@echo "download takes a few minutes)"
	@$(VPY) -m pip install -q $(TEST_PY_PACKAGES)
	@touch $@

# Builds the extension incrementally in build/dev and installs the package,
# showing the compiler's progress; the whole build output is kept in
# build/install.log.
install: $(STAMPS)/venv
	@echo "Building the tavik extension (the C++ core and its Python bindings) and installing it into $(VENV)."
	@if [ -f build/dev/build.ninja ]; then \
	  echo "Only what changed since the last build is compiled (counted [n/N] below; nothing when nothing changed)."; \
	else \
	  echo "A first build runs about 420 steps (counted [n/N] below), all but a few compiling a file, and takes several"; \
	  echo "minutes."; \
	fi
	@mkdir -p build
	@set -o pipefail; CMAKE_BUILD_PARALLEL_LEVEL=$(PACKAGE_JOBS) $(VPY) -m pip install -v --no-build-isolation --no-deps . 2>&1 | tee build/install.log \
	  | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' | sed -u -E 's/^ *//; s/ Building CXX object .*\/src\// compiling src\//; s/\.o$$//' || true; } \
	  || { echo "The build failed; the end of build/install.log:"; tail -n 40 build/install.log; exit 1; }
	@echo "Installed: $$($(VPY) -c 'import tavik, os; print(os.path.dirname(tavik.__file__))')"

demo: $(STAMPS)/apt $(STAMPS)/venv install
	$(VPY) examples/scheduler_demo.py

test: setup test-cpp test-asan test-tsan test-python

# The C++ tests build in the directory the package builds in (pyproject.toml's
# build-dir), so the core libraries the extension was built from are not
# compiled a second time. `make build-tests` configures that directory with
# the tests and builds them all, or only the executables named in TARGETS
# (e.g. TARGETS=scheduling_test_rt_tick), without running them.
# Every ctest call passes --no-tests=error: a filter or a build that leaves
# nothing to run fails instead of passing.
build-tests: $(STAMPS)/venv
	$(CMAKE) -S . -B build/dev $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_PYTHON=ON >/dev/null
	$(CMAKE) --build build/dev -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

test-cpp: build-tests
	$(CTEST) --test-dir build/dev --output-on-failure --no-tests=error -j $(TEST_JOBS)

# The core tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Line tables (-g1) are all the sanitizers' reports use; full debug
# information would cost a quarter of this build.
test-asan: $(STAMPS)/venv
	$(CMAKE) -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DTAVIK_SANITIZE=address,undefined >/dev/null
	$(CMAKE) --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) --test-dir build/asan --output-on-failure \
	  --no-tests=error -j $(TEST_JOBS)

# The thread-safety tests again under ThreadSanitizer, in a small build of
# their own sources only (tests/tsan).
test-tsan: $(STAMPS)/venv
	$(CMAKE) -S tests/tsan -B build/tsan -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) >/dev/null
	$(CMAKE) --build build/tsan -j $(JOBS)
	$(CTEST) --test-dir build/tsan --output-on-failure --no-tests=error -j $(JOBS)

# With two jobs or more, pytest runs as two processes, tests/python/runtime
# and the other groups (about half the time each; every pytest process has a
# namespace and a temporary directory of its own, conftest.py): the second
# shows its progress, the first's report follows from build/pytest-runtime.log.
test-python: $(STAMPS)/test-venv install
	@if [ "$(JOBS)" -gt 1 ]; then \
	  mkdir -p build; echo "pytest: tests/python/runtime in the background, its report after the others'"; \
	  $(VPY) -m pytest -q tests/python/runtime > build/pytest-runtime.log 2>&1 & runtime=$$!; \
	  $(VPY) -m pytest -q tests/python --ignore=tests/python/runtime; others=$$?; \
	  wait $$runtime; runtime=$$?; echo "pytest tests/python/runtime:"; cat build/pytest-runtime.log; \
	  [ $$others = 0 ] && [ $$runtime = 0 ]; \
	else \
	  $(VPY) -m pytest -q tests/python; \
	fi

# Benchmarks print figures and never fail; they run in a namespace of their own.
bench: setup
	$(CMAKE) -S . -B build/bench -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DCMAKE_BUILD_TYPE=Release -DTAVIK_BUILD_BENCH=ON >/dev/null
	$(CMAKE) --build build/bench -j $(JOBS)
	@ns=bench_$$$$; export TAVIK_NAMESPACE=$$ns; \
	for b in build/bench/bench/bench_*; do [ -x $$b ] && $$b; done; \
	for p in bench/bench_*.py; do $(VPY) $$p; done; \
	rm -rf /dev/shm/tavik_$$ns; true

clean:
	rm -rf build $(STAMPS)
