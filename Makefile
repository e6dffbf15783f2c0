# make demo | make test | make bench: each installs what is missing first.
PYTHON ?= python3
VENV   ?= .venv
BUILD  ?= build
JOBS   ?=

PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.requirements-stamp
APT_PACKAGES := g++ pkg-config libtbb-dev zlib1g-dev libgtest-dev libbenchmark-dev
NINJA_FLAGS := $(if $(JOBS),-j $(JOBS),)
# The freshly built module and the test-only module, without installing anything.
RUN_ENV := PYTHONPATH=$(abspath $(BUILD))/python:$(abspath $(BUILD))/tests/ext

.PHONY: all deps system-deps build test test-cpp test-python demo bench clean

all: build

deps: system-deps $(STAMP)

# apt-get update runs only when something is missing.
system-deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(STAMP): requirements/base.txt requirements/dev.txt
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements/dev.txt
	touch $@

$(BUILD)/build.ninja: | deps
	$(VENV)/bin/meson setup $(BUILD) -Dtests=enabled

build: deps $(BUILD)/build.ninja
	$(VENV)/bin/ninja -C $(BUILD) $(NINJA_FLAGS)

test: build test-cpp test-python

# Each suite runs twice: once on the vector path where the processor has one, once forced onto the scalar loops.
test-cpp:
	$(BUILD)/tests/cpp/sorvan_tests --gtest_brief=1
	SORVAN_FORCE_SCALAR=1 $(BUILD)/tests/cpp/sorvan_tests --gtest_brief=1
	$(BUILD)/tests/fuzz/fuzz_codec

test-python:
	$(RUN_ENV) $(PY) -m pytest -q tests/python
	SORVAN_FORCE_SCALAR=1 $(RUN_ENV) $(PY) -m pytest -q tests/python

demo: build
	$(RUN_ENV) $(PY) examples/quickstart.py

bench: build
	@for b in $(BUILD)/benchmarks/bench_*; do \
	  [ -f "$$b" ] && [ -x "$$b" ] || continue; echo "== $$b"; "$$b" --benchmark_min_time=0.2 || exit 1; done
	@for b in benchmarks/*.py; do \
	  grep -q '__main__' "$$b" || continue; echo "== $$b"; $(RUN_ENV) $(PY) "$$b" || exit 1; done

clean:
	rm -rf $(BUILD)
