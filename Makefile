# Set-up and checks, each from nothing: a virtual environment with a working
# CPython 3.13, the package built and installed into it, then the task.
#   make demo   install and run a short demonstration of the three functions
#   make test   install and run the whole test suite (Python and C++)
#
# The interpreter is PYTHON313 (on the command line or in the environment), or
# else what tools/find-python313 finds; it is looked for only by the recipes
# that make an environment, never when the Makefile is read (`make -n` runs
# nothing).

VENV ?= .venv
PY := $(VENV)/bin/python
# What the whole suite needs: its own tools, the clients it is tested with,
# and the type checkers.
TEST_EXTRAS := test,clients,typing
CPP_BUILD := build/cpp-tests

.PHONY: demo test test-python test-cpp install install-test clean bench

$(PY):
	python313=$$(tools/find-python313) && "$$python313" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

install: $(PY)
	$(PY) -m pip install --quiet .

install-test: $(PY)
	$(PY) -m pip install --quiet ".[$(TEST_EXTRAS)]"

demo: install
	$(PY) examples/demo.py

test: test-python test-cpp

test-python: install-test
	cd tests && ../$(PY) -P -m pytest -q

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
