# The benchmark: the three functions against their peers and floors.

.PHONY: bench

## the three functions against their peers and floors (BENCH_ARGS=--quick)
# bench/run.py, with the C++ floor library built into build/bench, and lmfit,
# whose Gaussian is the peak row's peer. Options go
# through BENCH_ARGS, e.g. make bench BENCH_ARGS="--quick" or
# BENCH_ARGS="--json bench.json".
bench: install
	$(PY) -m pip install --quiet "lmfit>=1.2"
	$(call cmake-build,build/bench,-DOSTREL_BUILD_BENCH=ON,ostrel_bench_floor)
	$(PY) bench/run.py $(BENCH_ARGS)
