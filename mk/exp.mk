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
# every vector path this machine runs (avx2_fma beside avx512 on an AVX-512
# CPU), with each table read (rows, and gathers on a tenth); then the special
# range, |x| over [512, 1100] of both signs (COUNT/20 items) with COUNT/10^4
# consecutive doubles (at most 2^20) on each side of its edges (512, 708.40,
# 709.78, 744.44, 745.13, 1024) and of 19 (where the far steps begin), and
# dense draws over 708.39-709.79, 744-746, 1023-1025 and 19-512, infinities
# and NaNs mixed in, in short calls through the gated loop with every class
# of den_default
# (0, 2, an item's denominator and the doubles beside it, inf, NaN, sNaN,
# subnormal): bits, flags and errno against the scalar loop's.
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
