"""What editors, type checkers, help(), pydoc, doctest and tracebacks see of the module.

The stub and the marker are read from the installed package, beside the
extension, as a type checker finds them. Output of help(), pydoc and
tracebacks is taken from fresh interpreters, run outside the source tree.
"""

import ast
import doctest
import inspect
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import MODULE_NAME, SOURCE_PATH, run_python

FUNCTIONS = ["sech_cy", "sech_cy_0", "quasi_sech_cy"]
EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def stub_functions(package_dir):
    tree = ast.parse((package_dir / "quasi_sech_cy.pyi").read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def run_tool(*args, cwd):
    """Runs `python -P -m ...` in `cwd` and returns (exit status, output)."""
    process = subprocess.run(
        [sys.executable, "-P", *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        env={**os.environ, "TERM": "dumb", "PAGER": "cat", "MANPAGER": "cat"},
        timeout=300,
    )
    return process.returncode, process.stdout + process.stderr


# --- the stub and the marker ------------------------------------------------------


def test_typing_files_are_installed_in_the_package(package_dir):
    assert (package_dir / "py.typed").is_file()
    assert (package_dir / "quasi_sech_cy.pyi").is_file()
    assert sorted(stub_functions(package_dir)) == sorted(FUNCTIONS)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_stub_docstring_is_the_runtime_docstring_then_an_english_rendering(mod, package_dir, name):
    stub = ast.get_docstring(stub_functions(package_dir)[name], clean=False)
    # The runtime docstring's last line holds only the closing quotes' indentation.
    original = getattr(mod, name).__doc__.rstrip(" ")
    assert stub[: len(original)] == original
    english = stub[len(original) :]
    assert english.startswith("\n    ") and english.isascii()
    assert "den_default" not in original or "never written into the result" in english


@pytest.mark.parametrize("name", FUNCTIONS)
def test_stub_parameters_are_the_runtime_parameters(mod, package_dir, name):
    arguments = stub_functions(package_dir)[name].args
    assert not (arguments.posonlyargs or arguments.kwonlyargs or arguments.vararg or arguments.kwarg)
    stub_defaults = [ast.literal_eval(default) for default in arguments.defaults]
    stub = [(argument.arg, None) for argument in arguments.args]
    for index, default in enumerate(stub_defaults, start=len(stub) - len(stub_defaults)):
        stub[index] = (stub[index][0], default)
    runtime = [
        (parameter.name, None if parameter.default is inspect.Parameter.empty else parameter.default)
        for parameter in inspect.signature(getattr(mod, name)).parameters.values()
    ]
    assert stub == runtime


def test_stubtest_finds_the_stub_consistent_with_the_module(tmp_path):
    pytest.importorskip("mypy")
    status, output = run_tool("-m", "mypy.stubtest", MODULE_NAME, cwd=tmp_path)
    assert (status, output.strip().splitlines()[-1]) == (0, "Success: no issues found in 1 module")


def mypy(path, cwd):
    return run_tool("-m", "mypy", "--strict", "--cache-dir", os.devnull, "--no-error-summary", str(path), cwd=cwd)


def test_mypy_accepts_the_typed_example(tmp_path):
    pytest.importorskip("mypy")
    assert mypy(EXAMPLES / "typed_usage.py", tmp_path) == (0, "")


# Calls that the module refuses at run time, refused by the checker already.
MISUSES = [
    ("quasi_sech_cy([1.0], 1.0, 2.0)", 'Argument 1 to "quasi_sech_cy" has incompatible type "list[float]"'),
    ('sech_cy(x, "0.5")', 'Argument 2 to "sech_cy" has incompatible type "str"; expected "float"'),
    ("sech_cy(x32)", 'Argument 1 to "sech_cy" has incompatible type "ndarray['),
    ("sech_cy_0(x, den=1.0)", 'Unexpected keyword argument "den" for "sech_cy_0"'),
    ("quasi_sech_cy(x, 1.0)", 'Missing positional argument "peak_steepness" in call to "quasi_sech_cy"'),
    ("text: str = sech_cy(x)", 'Incompatible types in assignment (expression has type "ndarray['),
    # None passes the runtime's argument test but never gives a result.
    ("sech_cy(None)", 'Argument 1 to "sech_cy" has incompatible type "None"'),
]


MISUSE_PREAMBLE = """\
import numpy as np
from morvane.pellix.ostrel.quasi_sech_cy import quasi_sech_cy, sech_cy, sech_cy_0
x = np.zeros(3)
x32 = np.zeros(3, dtype=np.float32)
"""


@pytest.fixture(scope="module")
def misuse_report(tmp_path_factory):
    """mypy's report on one script holding every misuse, one to a line."""
    pytest.importorskip("mypy")
    directory = tmp_path_factory.mktemp("misuse")
    script = directory / "misuse.py"
    script.write_text(MISUSE_PREAMBLE + "".join(f"{statement}\n" for statement, _ in MISUSES))
    return mypy(script, directory)


@pytest.mark.parametrize(
    "line, message",
    [(MISUSE_PREAMBLE.count("\n") + 1 + index, message) for index, (_, message) in enumerate(MISUSES)],
    ids=["list", "str", "float32", "keyword", "missing", "result", "none"],
)
def test_mypy_refuses_misuse(misuse_report, line, message):
    status, output = misuse_report
    assert status == 1
    assert f"misuse.py:{line}: error: {message}" in output


# --- signatures, help() and pydoc -------------------------------------------------

# Argument patterns, each either bound or refused by binding; the function
# objects' signatures must tell which, as inspect.signature(...).bind does.
BINDINGS = [
    ("sech_cy", (), {}),
    ("sech_cy", ("a",), {}),
    ("sech_cy", ("a", 1.0), {}),
    ("sech_cy", ("a",), {"den_default": 1.0}),
    ("sech_cy", (), {"x": "a", "den_default": 1.0}),
    ("sech_cy", ("a", 1.0, 2.0), {}),
    ("sech_cy", ("a",), {"x": "a"}),
    ("sech_cy_0", (), {"den_default": 1.0}),
    ("sech_cy_0", ("a",), {"y": 1.0}),
    ("quasi_sech_cy", ("a", 1.0), {}),
    ("quasi_sech_cy", ("a",), {"peak_steepness": 2.0, "peak_width": 1.0}),
    ("quasi_sech_cy", (), {"peak_steepness": 2.0, "x": "a", "peak_width": 1.0}),
    ("quasi_sech_cy", ("a", 1.0, 2.0), {"peak_width": 1.0}),
]


def binding_id(case):
    name, args, kwargs = case
    return f"{name}({', '.join([*map(str, args), *(f'{key}={value}' for key, value in kwargs.items())])})"


@pytest.mark.parametrize("name, args, kwargs", BINDINGS, ids=[binding_id(case) for case in BINDINGS])
def test_signature_binds_what_the_function_binds(mod, name, args, kwargs):
    array = np.array([0.0, 0.5])
    function = getattr(mod, name)
    args = tuple(array if value == "a" else value for value in args)
    kwargs = {key: array if value == "a" else value for key, value in kwargs.items()}
    try:
        inspect.signature(function).bind(*args, **kwargs)
        signature_binds = True
    except TypeError:
        signature_binds = False
    try:
        function(*args, **kwargs)
        refusal = None
    except TypeError as error:
        refusal = str(error)
    # A refusal by binding, not some later failure of the call.
    assert refusal is None or "positional argument" in refusal or "keyword argument" in refusal
    assert signature_binds == (refusal is None)


SIGNATURE_LINES = {
    "sech_cy": "sech_cy(x, den_default=0.0)",
    "sech_cy_0": "sech_cy_0(x, den_default=0.0)",
    "quasi_sech_cy": "quasi_sech_cy(x, peak_width, peak_steepness)",
}


def documented(mod, name, indent=""):
    """A function as help() and pydoc lay it out: signature, then the cleaned docstring."""
    body = textwrap.indent(inspect.cleandoc(getattr(mod, name).__doc__), "    ", lambda line: line.strip() != "")
    return textwrap.indent(f"{SIGNATURE_LINES[name]}\n{body}\n", indent, lambda line: line.strip() != "")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_help_shows_signature_and_docstring(mod, tmp_path, name):
    process = run_python(f"from {MODULE_NAME} import {name}\nhelp({name})", cwd=tmp_path)
    header, blank, rest = process.stdout.partition("\n\n")
    assert header == f"Help on module_function in module {MODULE_NAME}:"
    assert rest == documented(mod, name) + "\n"


def test_pydoc_lists_the_three_functions(mod, tmp_path):
    status, output = run_tool("-m", "pydoc", MODULE_NAME, cwd=tmp_path)
    assert status == 0
    functions = "".join(documented(mod, name, "    ") + "\n" for name in sorted(FUNCTIONS))
    assert f"FUNCTIONS\n{functions}DATA\n    __test__ = {{}}\n" in output


# --- doctest ------------------------------------------------------------------------


def test_doctest_finds_the_functions_and_nothing_to_run(mod):
    tests = doctest.DocTestFinder().find(mod)
    assert sorted(test.name for test in tests) == [f"{MODULE_NAME}.{name}" for name in sorted(FUNCTIONS)]
    assert all(test.examples == [] for test in tests)
    assert doctest.testmod(mod) == (0, 0)


@pytest.mark.parametrize(
    "example, outcome",
    [
        (">>> float(quasi_sech_cy(np.zeros(1), 1.0, 2.0)[0])\n1.0\n", (0, 1)),
        (">>> sech_cy_0(np.array([0.0]), den_default=2.0)\narray([0.])\n>>> sech_cy([0.0])\nNone\n", (1, 2)),
        (
            ">>> sech_cy()\n"
            "Traceback (most recent call last):\n"
            "TypeError: sech_cy() takes at least 1 positional argument (0 given)\n",
            (0, 1),
        ),
    ],
    ids=["passing", "one_failing", "expected_error"],
)
def test_doctest_runs_the_examples_of___test__(mod, monkeypatch, example, outcome):
    # The examples run in the module's namespace, so `np` and the functions are at hand.
    monkeypatch.setitem(mod.__test__, "example", example)
    assert tuple(doctest.testmod(mod, report=False, optionflags=doctest.REPORT_ONLY_FIRST_FAILURE)) == outcome


# --- tracebacks ---------------------------------------------------------------------

# The last lines of the formatted traceback of each failure: the module's
# entries, each with the statement of the listing at its line, then the error.
FAILURE_TRACEBACKS = {
    "binding": (
        "m.sech_cy()",
        [
            f'  File "{SOURCE_PATH}", line 18, in {MODULE_NAME}.sech_cy',
            "    def sech_cy(x, den_default=0.0):",
            "TypeError: sech_cy() takes at least 1 positional argument (0 given)",
        ],
    ),
    "conversion": (
        "m.quasi_sech_cy(a, 1.0, None)",
        [
            f'  File "{SOURCE_PATH}", line 65, in {MODULE_NAME}.quasi_sech_cy',
            "    peak_steepness):",
            "TypeError: must be real number, not NoneType",
        ],
    ),
    "array_view": (
        "m.sech_cy_0(a.astype(np.float32))",
        [
            f'  File "{SOURCE_PATH}", line 39, in {MODULE_NAME}.sech_cy_0',
            "    def sech_cy_0(x,",
            "ValueError: Buffer dtype mismatch, expected 'float64_t' but got 'float'",
        ],
    ),
    "kernel": (
        "m.quasi_sech_cy(None, 1.0, 2.0)",
        [
            f'  File "{SOURCE_PATH}", line 75, in {MODULE_NAME}.quasi_sech_cy',
            "    powered_x = np.power(x * peak_width, peak_steepness)",
            "TypeError: unsupported operand type(s) for *: 'NoneType' and 'float'",
        ],
    ),
    "kernel_inside_sech_cy": (
        "m.quasi_sech_cy(np.array([1000.0]), 1.0, 1.0)",
        [
            f'  File "{SOURCE_PATH}", line 76, in {MODULE_NAME}.quasi_sech_cy',
            "    return sech_cy(powered_x)",
            f'  File "{SOURCE_PATH}", line 27, in {MODULE_NAME}.sech_cy',
            "    denominator = np.exp(x) + np.exp(-x)",
            "FloatingPointError: overflow encountered in exp",
        ],
    ),
}


@pytest.mark.parametrize("call, expected", FAILURE_TRACEBACKS.values(), ids=FAILURE_TRACEBACKS.keys())
def test_formatted_traceback_shows_the_failing_statement(tmp_path, call, expected):
    process = run_python(
        f"""
        import traceback
        import numpy as np
        import {MODULE_NAME} as m
        a = np.array([0.0, 1.0])
        with np.errstate(over="raise"):
            try:
                {call}
            except Exception as error:
                print("".join(traceback.format_exception(error)), end="")
        """,
        cwd=tmp_path,
    )
    assert process.stdout.splitlines()[-len(expected) :] == expected


def test_uncaught_error_shows_the_failing_statement(tmp_path):
    call, expected = FAILURE_TRACEBACKS["kernel_inside_sech_cy"]
    process = run_python(
        f"import numpy as np\nimport {MODULE_NAME} as m\nnp.seterr(over='raise')\n{call}\n",
        cwd=tmp_path,
        check=False,
    )
    assert process.returncode == 1
    assert process.stderr.splitlines()[-len(expected) :] == expected


# --- what the README and the docs/ pages quote --------------------------------------

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
A = np.array([0.0, 1.0])
PADDED = np.zeros(2, dtype=np.dtype({"names": ["v"], "formats": ["f8"], "itemsize": 16}))

# (error, failing call, the documented fix for it or None); the documentation
# quotes the message as `Type: message` in its troubleshooting table, else in quotes.
QUOTED_ERRORS = {
    "float32": (
        ValueError("Buffer dtype mismatch, expected 'float64_t' but got 'float'"),
        lambda m: m.sech_cy(A.astype(np.float32)),
        lambda m: m.sech_cy(np.asarray(A.astype(np.float32), dtype=np.float64)),
    ),
    "two_dimensions": (
        ValueError("Buffer has wrong number of dimensions (expected 1, got 2)"),
        lambda m: m.sech_cy(np.zeros((2, 2))),
        lambda m: m.sech_cy(np.zeros((2, 2)).ravel()).reshape((2, 2)),
    ),
    "big_endian": (
        ValueError("Big-endian buffer not supported on little-endian compiler"),
        lambda m: m.sech_cy(A.astype(">f8")),
        lambda m: m.sech_cy(A.astype(">f8").astype(np.float64)),
    ),
    "padded_field": (
        ValueError("Item size of buffer (16 bytes) does not match size of 'float64_t' (8 bytes)"),
        lambda m: m.sech_cy(PADDED),
        lambda m: m.sech_cy(PADDED["v"]),
    ),
    "list": (
        TypeError("Argument 'x' has incorrect type (expected numpy.ndarray, got list)"),
        lambda m: m.sech_cy([0.0, 1.0]),
        lambda m: m.sech_cy(np.asarray([0.0, 1.0], dtype=np.float64)),
    ),
    "string_parameter": (
        TypeError("must be real number, not str"),
        lambda m: m.quasi_sech_cy(A, "0.5", 2.0),
        lambda m: m.quasi_sech_cy(A, float("0.5"), 2.0),
    ),
    "no_argument": (TypeError("sech_cy() takes at least 1 positional argument (0 given)"), lambda m: m.sech_cy(), None),
    "three_arguments": (
        TypeError("sech_cy_0() takes at most 2 positional arguments (3 given)"),
        lambda m: m.sech_cy_0(A, 0.0, 1.0),
        None,
    ),
    "two_arguments": (
        TypeError("quasi_sech_cy() takes exactly 3 positional arguments (2 given)"),
        lambda m: m.quasi_sech_cy(A, 1.0),
        None,
    ),
    "missing_after_keywords": (
        TypeError("quasi_sech_cy() takes exactly 3 positional arguments (1 given)"),
        lambda m: m.quasi_sech_cy(x=A, peak_steepness=2.0),
        None,
    ),
    "multiple_values": (
        TypeError("sech_cy() got multiple values for keyword argument 'x'"),
        lambda m: m.sech_cy(A, x=A),
        None,
    ),
    "unexpected_keyword": (
        TypeError("sech_cy() got an unexpected keyword argument 'y'"),
        lambda m: m.sech_cy(A, y=1.0),
        None,
    ),
    "none_element_loop": (
        TypeError("sech_cy_0() argument 'x' must be a one-dimensional float64 array, not None"),
        lambda m: m.sech_cy_0(None),
        None,
    ),
    "none_quasi": (
        TypeError("unsupported operand type(s) for *: 'NoneType' and 'float'"),
        lambda m: m.quasi_sech_cy(None, 1.0, 2.0),
        None,
    ),
}


@pytest.mark.parametrize("error, call, fix", QUOTED_ERRORS.values(), ids=QUOTED_ERRORS.keys())
def test_readme_quotes_the_real_errors_and_fixes(mod, error, call, fix):
    if not README.is_file():
        pytest.skip("no README.md beside the tests")
    # The README links its reference and troubleshooting pages, which quote the messages.
    readme = "\n".join(path.read_text(encoding="utf-8") for path in [README, *sorted((ROOT / "docs").glob("*.md"))])
    assert f"{type(error).__name__}: {error}" in readme or f'"{error}"' in readme
    with pytest.raises(type(error)) as raised:
        call(mod)
    assert str(raised.value) == str(error)
    if fix is not None:
        assert fix(mod).dtype == np.float64
