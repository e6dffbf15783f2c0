# make demo | make test | make sanitize | make bench: each installs what is missing first. make core builds only
# the extension module (what demo needs); make build builds every target.
PYTHON    ?= python3
VENV      ?= .venv
BUILD     ?= build
SAN_BUILD ?= build-asan
# Compile jobs (ninja -j); unset, ninja's default: two more than the processors.
JOBS      ?=
# pytest worker processes (pytest-xdist): one per processor unless set.
PYTEST_JOBS ?= auto

PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.requirements-stamp
APT_PACKAGES := g++ pkg-config libtbb-dev zlib1g-dev libgtest-dev libbenchmark-dev
# The oldest Python that the pinned requirements install on.
PYTHON_MIN := 3.11
NINJA_FLAGS := $(if $(JOBS),-j $(JOBS),)
PYTEST := -m pytest -q -n $(PYTEST_JOBS)
# Meson finds NumPy through the venv's numpy-config, at set-up and whenever ninja has it configure again: both run
# with the venv's bin first on PATH (else a numpy-config elsewhere on PATH, or none, is taken).
IN_VENV := PATH="$(abspath $(VENV))/bin:$$PATH"
# The freshly built module and the test-only module, without installing anything.
RUN_ENV := PYTHONPATH=$(abspath $(BUILD))/python:$(abspath $(BUILD))/tests/ext

# The sanitizer build: AddressSanitizer and UndefinedBehaviorSanitizer, stopping at the first report, at -O1 with
# line tables only (-g1: traces name files and lines, and the build takes a third less time than with -g).
SAN_SETUP := -Dtests=enabled -Dbenchmarks=disabled -Db_sanitize=address,undefined -Doptimization=1 -Ddebug=false \
             "-Dcpp_args=-g1 -fno-sanitize-recover=undefined"
# malloc returns null for a request beyond ASan's limits, as it would without ASan, instead of ending the process
# (ASan's operator new still ends it: the fuzz drivers take that as the MemoryError the plain build raises).
SAN_ENV := ASAN_OPTIONS=allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The interpreter is not built with ASan: its runtime has to be loaded first, with the C++ runtime, or the first C++
# exception aborts inside ASan. Child interpreters inherit both through the environment. No leak check: the
# interpreter keeps much alive until exit. pytest captures at the Python level only, so that a sanitizer report
# written to the process's standard error is seen.
SAN_PRELOAD = $(shell realpath $$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so))
SAN_RUN_ENV = LD_PRELOAD="$(SAN_PRELOAD)" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
              UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 SORVAN_BUILD_DIR=$(abspath $(SAN_BUILD)) \
              PYTHONPATH=$(abspath $(SAN_BUILD))/python:$(abspath $(SAN_BUILD))/tests/ext

.PHONY: all deps system-deps core build test test-cpp test-python sanitize demo bench clean

all: build

deps: system-deps $(STAMP)

# The Debian packages that are missing, python3's venv and headers among them, installed as root or through sudo, or
# else named with the command to run (tools/system-deps.sh says how it decides).
system-deps:
	@$(SHELL) tools/system-deps.sh "$(PYTHON)" $(PYTHON_MIN) $(APT_PACKAGES)

# A venv without pip (as Debian's python3 leaves one half made when it lacks ensurepip) is made again.
$(STAMP): requirements/base.txt requirements/dev.txt
	$(PY) -m pip --version >/dev/null 2>&1 || $(PYTHON) -m venv --clear $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements/dev.txt
	touch $@

$(BUILD)/build.ninja: | deps
	$(IN_VENV) $(VENV)/bin/meson setup $(BUILD) -Dtests=enabled

# .venv's interpreter imports the package of the last build without any variable: a .pth file in its site-packages
# names $(BUILD)/python (PYTHONPATH, as the test runs set it, still comes first).
define link_build_into_venv
	@site=$$($(PY) -c 'import sysconfig; print(sysconfig.get_path("purelib"))'); \
	echo "$(abspath $(BUILD))/python" > "$$site/_sorvan_cluster_build.pth"
endef

# The extension module and the package files beside it, and nothing else: what `demo` and the examples need.
core: deps $(BUILD)/build.ninja
	$(IN_VENV) $(VENV)/bin/ninja -C $(BUILD) $(NINJA_FLAGS) \
	  python/sorvan_cluster/_core$$($(PY) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
	$(link_build_into_venv)

# Every target: the module, the GoogleTest suite, the fuzz drivers, the test-only module and the C++ benchmarks.
build: deps $(BUILD)/build.ninja
	$(IN_VENV) $(VENV)/bin/ninja -C $(BUILD) $(NINJA_FLAGS)
	$(link_build_into_venv)

test: build test-cpp test-python

# Each suite runs twice: once on the vector path where the processor has one, once forced onto the scalar loops.
# The C++ passes and the codec fuzzer keep about one processor busy each: they run side by side.
SIDE_BY_SIDE := $(SHELL) tools/side-by-side.sh

test-cpp:
	@$(SIDE_BY_SIDE) "$(BUILD)/tests/cpp/sorvan_tests --gtest_brief=1" \
	  "SORVAN_FORCE_SCALAR=1 $(BUILD)/tests/cpp/sorvan_tests --gtest_brief=1" \
	  "$(BUILD)/tests/fuzz/fuzz_codec"

test-python:
	$(RUN_ENV) $(PY) $(PYTEST) tests/python
	SORVAN_FORCE_SCALAR=1 $(RUN_ENV) $(PY) $(PYTEST) tests/python

$(SAN_BUILD)/build.ninja: | deps
	$(IN_VENV) $(VENV)/bin/meson setup $(SAN_BUILD) $(SAN_SETUP)

# Both test suites and every fuzz driver against the sanitized build, after proof that a planted out-of-bounds read
# and a planted overflow end a process there. SORVAN_FUZZ_CASES=n (and SORVAN_FUZZ_SEED=s) run more cases, or others.
sanitize: deps $(SAN_BUILD)/build.ninja
	$(IN_VENV) $(VENV)/bin/ninja -C $(SAN_BUILD) $(NINJA_FLAGS)
	$(SAN_RUN_ENV) $(PY) tests/fuzz/planted_faults.py $(SAN_BUILD)
	@$(SIDE_BY_SIDE) "$(SAN_ENV) $(SAN_BUILD)/tests/cpp/sorvan_tests --gtest_brief=1" \
	  "$(SAN_ENV) SORVAN_FORCE_SCALAR=1 $(SAN_BUILD)/tests/cpp/sorvan_tests --gtest_brief=1" \
	  "$(SAN_ENV) $(SAN_BUILD)/tests/fuzz/fuzz_codec"
	$(SAN_RUN_ENV) $(PY) $(PYTEST) --capture=sys tests/python
	@for f in tests/fuzz/fuzz_*.py; do \
	  [ -f "$$f" ] || continue; echo "== $$f"; $(SAN_RUN_ENV) $(PY) "$$f" || exit 1; done

demo: core
	$(PY) examples/quickstart.py

bench: build
	@for b in $(BUILD)/benchmarks/bench_*; do \
	  [ -f "$$b" ] && [ -x "$$b" ] || continue; echo "== $$b"; "$$b" --benchmark_min_time=0.2 || exit 1; done
	@for b in benchmarks/*.py; do \
	  grep -q '__main__' "$$b" || continue; echo "== $$b"; $(RUN_ENV) $(PY) "$$b" || exit 1; done

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
