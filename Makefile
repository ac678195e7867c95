# Set-up and checks, each from nothing: a virtual environment with a working
# CPython 3.13, the package built and installed into it, then the task.
# `make` alone (or `make help`) lists the targets, one line each.
#
# The interpreter is PYTHON313 (on the command line or in the environment), or
# else what tools/find-python313 finds; it is looked for only by the recipes
# that make an environment, never when the Makefile is read (`make -n` runs
# nothing).

VENV ?= .venv
PY := $(VENV)/bin/python
# What the whole suite needs: its own tools, the clients it is tested with,
# and the type checkers.
TEST_EXTRAS := test,clients,typing,hyperspy
CPP_BUILD := build/cpp-tests

.PHONY: help demo test test-python test-cpp test-paths install install-test clean bench

help:
	@echo "make help                  this list (also what make alone prints)"
	@echo "make demo                  .venv with the package, then a short demonstration of the three functions"
	@echo "make test                  .venv with the test, clients and typing extras, then the Python and C++ suites"
	@echo "make test-python           the Python suite only (installs as make test does)"
	@echo "make test-cpp              the C++ tests only (GoogleTest, built under $(CPP_BUILD))"
	@echo "make test-paths            the kernel tests on each exp path this CPU runs, the peak tests without NumPy's AVX-512"
	@echo "make install               .venv with the package alone, editable (rerun after a change to the C++)"
	@echo "make install-test          .venv with the package, editable, and the extras $(TEST_EXTRAS)"
	@echo "make bench                 the three functions against their peers and floors (BENCH_ARGS=--quick)"
	@echo "make lint                  clang-format and ruff over the sources, changing nothing"
	@echo "make lint-tools            the formatters of the lint extra, into .venv"
	@echo "make sanitize              both suites on a build with AddressSanitizer and UBSan, in .venv-sanitize"
	@echo "make fuzz                  libFuzzer on the buffer-format matcher for FUZZ_SECONDS (0: the seeds only)"
	@echo "make test-numpy-versions   the Python suite against NumPy 2.1.0 and the newest NumPy"
	@echo "make check-dist            sdist and manylinux wheel built, checked, installed into fresh environments, tested"
	@echo "make exp-identity          the vectorised exp against the C library's on EXP_IDENTITY_COUNT inputs"
	@echo "make exp-self-test-search  finds the start-up self-test inputs again (minutes)"
	@echo "make exp-table             regenerates the exp table with mpmath and compares it with libm's"
	@echo "make clean                 removes build/ and every virtual environment the targets made"
	@echo "make clean-dist            removes what check-dist made"

$(PY):
	python313=$$(tools/find-python313) && "$$python313" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

# Editable, so that .venv/bin/python finds the package from the clone's root
# too, where the sources would otherwise shadow it: the Python files are read
# from the sources, the extension from the environment (scikit-build-core's
# redirect mode). A change to the C++ takes another `make install`.
# check-dist tests the wheel and the sdist as users install them.
EDITABLE := --config-settings=editable.mode=redirect --editable

install: $(PY)
	$(PY) -m pip install --quiet $(EDITABLE) .

install-test: $(PY)
	$(PY) -m pip install --quiet $(EDITABLE) ".[$(TEST_EXTRAS)]"

demo: install
	$(PY) examples/demo.py

# pip is quiet while it builds the package and fetches the extras, so say
# first what the silence is.
# Both suites run even when the first fails: each result is reported, and
# the target fails if either did.
test:
	@echo "make test: installing the package with the extras $(TEST_EXTRAS) into $(VENV) (about 880 MB;"
	@echo "make test: pip prints nothing for 50 to 100 s the first time), then the Python suite and the C++ tests"
	@python=passed; cpp=passed; \
	$(MAKE) --no-print-directory test-python || python=FAILED; \
	$(MAKE) --no-print-directory test-cpp || cpp=FAILED; \
	echo "make test: Python suite $$python, C++ suite $$cpp"; \
	[ $$python = passed ] && [ $$cpp = passed ]

test-python: install-test
	cd tests && ../$(PY) -P -m pytest -q

# The kernel, exactness and floating-point-environment tests once per element
# loop of sech_cy_0 that this CPU runs, and the peak tests with NumPy's AVX-512
# loops disabled (tools/test-paths).
test-paths: install-test
	tools/test-paths $(PY)

test-cpp: $(PY)
	tools/ensure-gtest
	$(PY) -m pip install --quiet cmake ninja numpy
	$(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DOSTREL_BUILD_TESTS=ON -DOSTREL_WERROR=ON \
	    -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build $(CPP_BUILD)
	$(VENV)/bin/ctest --test-dir $(CPP_BUILD) --output-on-failure

# The benchmark: the module against its peers and floors (bench/run.py), the
# C++ floor built into build/bench. Options go through BENCH_ARGS, e.g.
# make bench BENCH_ARGS="--quick" or BENCH_ARGS="--json bench.json".
bench: install
	$(VENV)/bin/pip install --quiet cmake ninja
	$(VENV)/bin/cmake -S . -B build/bench -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	    -DOSTREL_BUILD_BENCH=ON -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build build/bench --target ostrel_bench_floor
	$(PY) bench/run.py $(BENCH_ARGS)

# Everything the targets make: build trees and every virtual environment.
clean:
	rm -rf build $(VENV) .venv-dist .venv-dist-sdist .venv-sanitize .venv-numpy-oldest .venv-numpy-newest

# Further tasks (benchmarks, sanitizers, fuzzing, lint, packaging checks).
-include mk/*.mk
