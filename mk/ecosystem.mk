# The package among the tools its users have.
#   make lint         clang-format and ruff over the sources, changing nothing (tools/lint)
#   make check-dist   sdist and manylinux wheel built, their files checked, each installed into a
#                     fresh environment and tested away from the source tree (tools/check-dist)
#   make clean-dist   removes what check-dist made

.PHONY: lint lint-tools check-dist clean-dist

# The formatters of the `lint` extra in pyproject.toml, into $(VENV).
lint-tools: $(PY)
	$(PY) -c 'import subprocess, sys, tomllib; \
	    tools = tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["lint"]; \
	    subprocess.check_call([sys.executable, "-m", "pip", "install", "--quiet", *tools])'

lint: lint-tools
	tools/lint $(VENV)

check-dist:
	TEST_EXTRAS="$(TEST_EXTRAS)" tools/check-dist

# What check-dist leaves behind: the distributions and their environments.
clean-dist:
	rm -rf build/dist build/dist-tools build/dist-cmake .venv-dist .venv-dist-sdist
