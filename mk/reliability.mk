# Reliability checks, each from nothing like the main targets:
#   make sanitize              the whole suite (Python and C++) on a build with
#                              AddressSanitizer and UndefinedBehaviorSanitizer
#   make fuzz                  libFuzzer on the buffer-format matcher for
#                              FUZZ_SECONDS (default 60; 0 replays the seeds only)
#   make test-numpy-versions   the Python suite against the oldest and the
#                              newest NumPy for CPython 3.13

FUZZ_SECONDS ?= 60

.PHONY: sanitize fuzz test-numpy-versions

sanitize:
	tools/sanitize

fuzz:
	FUZZ_SECONDS="$(FUZZ_SECONDS)" tools/fuzz

test-numpy-versions:
	tools/numpy-versions
