"""Traceback entries: what a failure inside the module adds to the traceback.

Failures are made the ordinary way (bad arguments, floating-point overflow
under `np.errstate(over="raise")`, arrays of the wrong shape), and the entries
are read from the exception's traceback.
"""

import json
import os

import numpy as np
import pytest

from conftest import MODULE_NAME, SOURCE_PATH, formatted, module_entries, qualified, run_python

SECH_CY = qualified("sech_cy")
SECH_CY_0 = qualified("sech_cy_0")
QUASI = qualified("quasi_sech_cy")

# Failures by call, each with the entries it adds (outermost first). The
# overflow cases run under np.errstate(over="raise").
FAILURES = {
    "sech_cy_binding": (lambda m: m.sech_cy(), TypeError, [(SECH_CY, 18)]),
    "sech_cy_overflow": (lambda m: m.sech_cy(np.array([1000.0])), FloatingPointError, [(SECH_CY, 27)]),
    "sech_cy_0_binding": (lambda m: m.sech_cy_0(), TypeError, [(SECH_CY_0, 39)]),
    "sech_cy_0_two_dimensions": (lambda m: m.sech_cy_0(np.zeros((2, 2))), ValueError, [(SECH_CY_0, 39)]),
    "sech_cy_0_den_default": (lambda m: m.sech_cy_0(np.zeros(1), "a"), TypeError, [(SECH_CY_0, 41)]),
    "quasi_binding": (lambda m: m.quasi_sech_cy(np.zeros(1)), TypeError, [(QUASI, 63)]),
    "quasi_peak_width": (lambda m: m.quasi_sech_cy(np.zeros(1), "w", 1.0), TypeError, [(QUASI, 64)]),
    "quasi_peak_steepness": (lambda m: m.quasi_sech_cy(np.zeros(1), 1.0, "s"), TypeError, [(QUASI, 65)]),
    "quasi_overflow": (
        lambda m: m.quasi_sech_cy(np.array([1e200]), 1e200, 1.0),
        FloatingPointError,
        [(QUASI, 75)],
    ),
    # (x * 1.0) ** 1.0 is fine; sech_cy, called by quasi_sech_cy, overflows in exp
    "quasi_inside_sech_cy": (
        lambda m: m.quasi_sech_cy(np.array([1000.0]), 1.0, 1.0),
        FloatingPointError,
        [(QUASI, 76), (SECH_CY, 27)],
    ),
    # a wrong type of x adds no entry
    "sech_cy_wrong_type": (lambda m: m.sech_cy([0.0]), TypeError, []),
}


def fail(mod, case):
    call, error_type, _ = FAILURES[case]
    with np.errstate(over="raise"), pytest.raises(error_type) as caught:
        call(mod)
    return caught.value


def traceback_frames(error):
    frames = []
    tb = error.__traceback__
    while tb is not None:
        frames.append((tb.tb_frame, tb.tb_lineno))
        tb = tb.tb_next
    return frames


def entry_codes(error):
    return [frame.f_code for frame, _ in traceback_frames(error) if frame.f_code.co_filename == SOURCE_PATH]


def test_repeated_failure_reuses_the_code_object(mod):
    errors = [fail(mod, "sech_cy_binding") for _ in range(2)]
    (first_frame, first_line), (second_frame, second_line) = [traceback_frames(e)[-1] for e in errors]
    assert first_frame.f_code is second_frame.f_code
    assert first_frame is not second_frame  # one frame per entry
    code = first_frame.f_code
    assert code.co_name == code.co_qualname == SECH_CY
    assert code.co_filename == SOURCE_PATH
    assert code.co_firstlineno == 18
    assert first_line == second_line == 18
    assert first_frame.f_lineno == 18


@pytest.mark.parametrize("case", FAILURES)
def test_failure_adds_entries_below_the_caller(mod, case):
    error = fail(mod, case)
    expected = FAILURES[case][2]
    assert module_entries(error) == expected
    frames = traceback_frames(error)
    # The caller's frames, then the module's entries, innermost last.
    entries = frames[len(frames) - len(expected) :]
    assert all(frame.f_code.co_filename != SOURCE_PATH for frame, _ in frames[: len(frames) - len(expected)])
    assert frames[0][0].f_code.co_name == "fail"
    for (frame, line), (name, expected_line) in zip(entries, expected, strict=True):
        assert (frame.f_code.co_name, line) == (name, expected_line)
        assert frame.f_code.co_firstlineno == frame.f_lineno == line
        assert frame.f_globals is mod.__dict__
    # The failure itself is untouched: nothing chained to it.
    assert error.__context__ is None and error.__cause__ is None
    # Again at the same lines: the same code objects.
    again = entry_codes(fail(mod, case))
    assert all(a is b for a, b in zip(again, entry_codes(error), strict=True))


def test_printed_entry_names_file_line_and_function(mod):
    text = formatted(fail(mod, "quasi_inside_sech_cy"))
    assert (
        f'  File "{SOURCE_PATH}", line 76, in {QUASI}\n' in text
        and f'  File "{SOURCE_PATH}", line 27, in {SECH_CY}\n' in text
    )
    assert text.index("line 76") < text.index("line 27")
    assert text.endswith("FloatingPointError: overflow encountered in exp\n")


LISTING_LINES = {
    12: "import numpy as np",
    18: "def sech_cy(x, den_default=0.0):",
    27: "denominator = np.exp(x) + np.exp(-x)",
    39: "def sech_cy_0(x,",
    41: "den_default=0.0):",
    63: "def quasi_sech_cy(x,",
    64: "peak_width,",
    65: "peak_steepness):",
    75: "powered_x = np.power(x * peak_width, peak_steepness)",
    76: "return sech_cy(powered_x)",
}


def install_root(package_dir):
    """The directory from which the module's listing is found as SOURCE_PATH."""
    return str(package_dir)[: -len(os.path.dirname(SOURCE_PATH))].rstrip(os.sep)


def test_installed_listing_has_the_reported_lines(package_dir):
    with open(os.path.join(install_root(package_dir), SOURCE_PATH), encoding="utf-8") as listing:
        lines = listing.read().splitlines()
    assert {line: lines[line - 1].strip() for line in LISTING_LINES} == LISTING_LINES


@pytest.mark.parametrize("name", ["sech_cy", "sech_cy_0", "quasi_sech_cy"])
def test_installed_listing_holds_every_code_position(mod, package_dir, name):
    # Columns count UTF-8 bytes. Each line's first code unit starts where its
    # statement does, and every unit ends within its line.
    with open(os.path.join(install_root(package_dir), SOURCE_PATH), "rb") as listing:
        lines = listing.read().splitlines()
    starts = {}
    for line, end_line, start, end in getattr(mod, name).__code__.co_positions():
        assert end_line == line and 0 <= start <= end <= len(lines[line - 1]), (line, start, end)
        starts[line] = min(start, starts.get(line, start))
    assert starts == {line: len(lines[line - 1]) - len(lines[line - 1].lstrip()) for line in starts}


def test_formatted_traceback_shows_the_listing_statements(mod, tmp_path):
    # From a directory where the relative path resolves to nothing: the
    # package's registered reader of the installed listing supplies the lines.
    process = run_python(
        f"""
        import json
        import traceback

        import numpy as np

        import {MODULE_NAME} as m

        texts = []
        for call in [lambda: m.sech_cy(), lambda: m.sech_cy_0(np.zeros(1), "a"),
                     lambda: m.quasi_sech_cy(np.zeros(1), "w", 1.0),
                     lambda: m.quasi_sech_cy(np.array([1000.0]), 1.0, 1.0)]:
            try:
                with np.errstate(over="raise"):
                    call()
            except Exception as error:
                texts.append("".join(traceback.format_exception(error)))
        print(json.dumps(texts))
        """,
        cwd=tmp_path,
    )
    texts = json.loads(process.stdout)

    def entry(line, name):
        return f'  File "{SOURCE_PATH}", line {line}, in {name}\n    {LISTING_LINES[line]}\n'

    assert entry(18, SECH_CY) in texts[0]
    assert entry(41, SECH_CY_0) in texts[1]
    assert entry(64, QUASI) in texts[2]
    assert entry(76, QUASI) + entry(27, SECH_CY) in texts[3]


# Failures that each report one line, in a fresh process (the cache of code
# objects lives as long as the process). The entry for the line is the one
# whose code object's first line it is.
FRESH_FAILURES = """
import json

import numpy as np

import {module} as m

SOURCE_PATH = {source_path!r}
FAILURES = {{
    18: lambda: m.sech_cy(),
    27: lambda: m.sech_cy(np.array([1000.0])),
    39: lambda: m.sech_cy_0(),
    41: lambda: m.sech_cy_0(np.zeros(1), "a"),
    63: lambda: m.quasi_sech_cy(np.zeros(1)),
    64: lambda: m.quasi_sech_cy(np.zeros(1), "w", 1.0),
    65: lambda: m.quasi_sech_cy(np.zeros(1), 1.0, "s"),
    75: lambda: m.quasi_sech_cy(np.array([1e200]), 1e200, 1.0),
    76: lambda: m.quasi_sech_cy(np.array([1000.0]), 1.0, 1.0),
}}


def entry_code(line):
    try:
        with np.errstate(over="raise"):
            FAILURES[line]()
    except Exception as error:
        tb = error.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename == SOURCE_PATH and tb.tb_lineno == line:
                assert code.co_firstlineno == line
                return code
            tb = tb.tb_next
    raise AssertionError(f"no entry at line {{line}}")


first = {{}}
seen = []
for line in {order}:
    code = entry_code(line)
    if line in first:
        seen.append([line, code is first[line]])
    else:
        first[line] = code
for line in reversed(list(first)):
    seen.append([line, entry_code(line) is first[line]])
print(json.dumps({{"seen": seen, "names": {{line: code.co_name for line, code in first.items()}}}}))
"""

LINE_NAMES = {
    18: SECH_CY,
    27: SECH_CY,
    39: SECH_CY_0,
    41: SECH_CY_0,
    63: QUASI,
    64: QUASI,
    65: QUASI,
    75: QUASI,
    76: QUASI,
}


@pytest.mark.parametrize(
    "order",
    [
        [63, 18, 41, 41],
        [18, 41, 63, 18],
        [76, 75, 65, 64, 63, 41, 39, 27, 18],
        [18, 27, 39, 41, 63, 64, 65, 75, 76],
        [41, 76, 18, 64, 27, 65, 39, 75, 63, 41, 18],
    ],
    ids=["middle_last", "ascending", "descending_all", "ascending_all", "mixed_all"],
)
def test_lines_failed_in_any_order_keep_their_code_objects(order):
    process = run_python(FRESH_FAILURES.format(module=MODULE_NAME, source_path=SOURCE_PATH, order=order))
    result = json.loads(process.stdout)
    # every repeated failure found the code object of its first failure
    assert all(same for _, same in result["seen"]), result["seen"]
    # and every code object names the function of its line
    assert {int(line): name for line, name in result["names"].items()} == {line: LINE_NAMES[line] for line in order}
