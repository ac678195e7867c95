# The vectorised exp of sech_cy_0, beyond what `make test` runs.

EXP_IDENTITY_COUNT ?= 1200000000
# Threads of the identity run; empty: one per CPU.
EXP_IDENTITY_THREADS ?=
EXP_IDENTITY_BUILD := build/exp-identity
EXP_SEARCH_CANDIDATES ?= 20000000000

.PHONY: exp-identity exp-self-test-search exp-table

## the vectorised exp against the C library's on EXP_IDENTITY_COUNT inputs
# The exp on EXP_IDENTITY_COUNT inputs (default 1.2 * 10^9) and its loop
# against the scalar loop (strided, reversed and unaligned items included), on
# every vector path this machine runs, with each table read (rows, and gathers
# on a tenth).
exp-identity: $(PY)
	tools/ensure-gtest
	$(call cmake-build,$(EXP_IDENTITY_BUILD),-DOSTREL_BUILD_TESTS=ON -DOSTREL_WERROR=ON,ostrel_exp_identity)
	$(EXP_IDENTITY_BUILD)/ostrel_exp_identity $(EXP_IDENTITY_COUNT) $(EXP_IDENTITY_THREADS)

## finds the start-up self-test inputs again (minutes)
# Rewrites kernels/exp/self_test_inputs.hpp; only on a machine whose libm runs
# glibc's FMA exp.
exp-self-test-search:
	mkdir -p build
	$(CXX) -std=c++20 -O2 -mfma -ffp-contract=off -pthread -I. kernels/exp/self_test_search.cpp -o build/exp-self-test-search
	build/exp-self-test-search kernels/exp/self_test_inputs.hpp $(EXP_SEARCH_CANDIDATES)

## regenerates the exp table with mpmath and compares it with libm's
# kernels/exp/table.hpp, compared with the installed libm's table.
exp-table: $(PY)
	$(PY) -m pip install --quiet "mpmath>=1.3"
	$(PY) kernels/exp/gen_table.py --check
