# Reliability checks, each from nothing like the main targets.

FUZZ_SECONDS ?= 60

.PHONY: sanitize fuzz test-numpy-versions

## both suites on a build with AddressSanitizer and UBSan, in .venv-sanitize
sanitize:
	tools/sanitize

## libFuzzer on the buffer-format matcher for FUZZ_SECONDS (0: the seeds only)
# FUZZ_SECONDS defaults to 60.
fuzz:
	FUZZ_SECONDS="$(FUZZ_SECONDS)" tools/fuzz

## the Python suite against NumPy 2.1.0 and the newest NumPy
# The oldest and the newest NumPy for CPython 3.13.
test-numpy-versions:
	tools/numpy-versions
