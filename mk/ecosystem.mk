# The package among the tools its users have.

.PHONY: lint lint-tools check-dist clean-dist

## the formatters of the lint extra, into .venv
# The `lint` extra of pyproject.toml, whose pins tools/lint names too.
lint-tools: $(PY)
	$(PY) -c 'import subprocess, sys, tomllib; \
	    tools = tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["lint"]; \
	    subprocess.check_call([sys.executable, "-m", "pip", "install", "--quiet", *tools])'

## clang-format and ruff over the sources, changing nothing
# tools/lint.
lint: lint-tools
	tools/lint $(VENV)

## sdist and manylinux wheel built, checked, installed into fresh environments, tested
# Their files checked, each tested away from the source tree (tools/check-dist).
check-dist:
	TEST_EXTRAS="$(TEST_EXTRAS)" tools/check-dist

## removes what check-dist made
# The distributions and their environments.
clean-dist:
	rm -rf build/dist build/dist-tools build/dist-cmake .venv-dist .venv-dist-sdist
