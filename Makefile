# Set-up and checks, each from nothing: a virtual environment with a working
# CPython 3.13, the package built and installed into it, then the task.
# `make` alone (or `make help`) lists the targets, one line each: the `##`
# line that opens each target's comment.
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

.PHONY: help demo test test-python test-cpp test-paths install install-test clean

## this list (also what make alone prints)
help:
	@CPP_BUILD='$(CPP_BUILD)' TEST_EXTRAS='$(TEST_EXTRAS)' tools/make-help $(MAKEFILE_LIST)

$(PY):
	python313=$$(tools/find-python313) && "$$python313" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

# Editable, so that .venv/bin/python finds the package from the clone's root
# too, where the sources would otherwise shadow it: the Python files are read
# from the sources, the extension from the environment (scikit-build-core's
# redirect mode). A change to the C++ takes another `make install`.
# check-dist tests the wheel and the sdist as users install them.
EDITABLE := --config-settings=editable.mode=redirect --editable

## .venv with the package alone, editable (rerun after a change to the C++)
install: $(PY)
	$(PY) -m pip install --quiet $(EDITABLE) .

## .venv with the package, editable, and the extras $(TEST_EXTRAS)
install-test: $(PY)
	$(PY) -m pip install --quiet $(EDITABLE) ".[$(TEST_EXTRAS)]"

## .venv with the package, then a short demonstration of the three functions
demo: install
	$(PY) examples/demo.py

## .venv with the extras $(TEST_EXTRAS), then the Python and C++ suites
# pip is quiet while it builds the package and fetches the extras, so say
# first what the silence is.
# Both suites run even when the first fails: each result is reported, and
# the target fails if either did.
test:
	@echo "make test: installing the package with the extras $(TEST_EXTRAS) into $(VENV) (about 1 GB;"
	@echo "make test: pip prints nothing for 50 to 100 s the first time), then the Python suite and the C++ tests"
	@python=passed; cpp=passed; \
	$(MAKE) --no-print-directory test-python || python=FAILED; \
	$(MAKE) --no-print-directory test-cpp || cpp=FAILED; \
	echo "make test: Python suite $$python, C++ suite $$cpp"; \
	[ $$python = passed ] && [ $$cpp = passed ]

## the Python suite only (installs as make test does)
test-python: install-test
	cd tests && ../$(PY) -P -m pytest -q

## the kernel tests on each exp path this CPU runs, the peak tests without NumPy's AVX-512
# The kernel, exactness and floating-point-environment tests once per element
# loop of sech_cy_0 that this CPU runs, and the peak tests with NumPy's AVX-512
# loops disabled (tools/test-paths).
test-paths: install-test
	tools/test-paths $(PY)

## the C++ tests only (GoogleTest, built under $(CPP_BUILD))
test-cpp: $(PY)
	tools/ensure-gtest
	$(call cmake-build,$(CPP_BUILD),-DOSTREL_BUILD_TESTS=ON -DOSTREL_WERROR=ON)
	$(VENV)/bin/ctest --test-dir $(CPP_BUILD) --output-on-failure

# Every CMake build of the targets, into the Ninja build tree $(1) with the
# options $(2), of the target $(3) (empty: all), against $(PY); CMake and Ninja
# from PyPI into $(VENV), the same versions on every machine.
define cmake-build
$(PY) -m pip install --quiet cmake ninja numpy
$(VENV)/bin/cmake -S . -B $(1) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
    -DPython_EXECUTABLE=$(abspath $(PY)) $(2)
$(VENV)/bin/cmake --build $(1)$(if $(3), --target $(3))
endef

## removes build/ and every virtual environment the targets made
# Everything the targets make: build trees and every virtual environment.
clean:
	rm -rf build $(VENV) .venv-dist .venv-dist-sdist .venv-sanitize .venv-numpy-oldest .venv-numpy-newest

# Further tasks (the benchmark, the exp's own checks, sanitizers, fuzzing,
# lint, packaging checks).
-include mk/*.mk
