"""Allocation failures, one at a time, along each call path and along start-up.

For every k, the k-th allocation after the hook is set fails (`_testcapi.set_nomemory`)
while one call or one start-up step runs. Each failure must give MemoryError (or
the path's own error, when the allocation failure was survived) with the
traceback entry of the step that failed; the next call or import must work; and
nothing may be left behind.

Two kinds of failure are CPython's or NumPy's, not the module's, and are kept
out of the way rather than tested: NumPy's functions written in Python
(`isclose`, `zeros_like`, `any`) and CPython's creation of a type both leave
the process corrupted after a failed allocation, with or without this module
(a later allocation crashes). So the kernels run against a stand-in `np` of
NumPy's native callables, and start-up finds the function type already
registered by a second copy of the library.

Which steps of a call allocate at all is NumPy's affair, and changes between
its releases (a reduction that returns one of NumPy's own booleans allocates
nothing). So a call's steps are those at which the same statements, run as
Python from the package's listing under the same sweep, fail with the
installed NumPy; the module must fail at each of them, in that order, and
nowhere else.
"""

import json
import re

import pytest

from conftest import MODULE_NAME, qualified, run_python
from reliability_support import ALLOCATION_FAILURE_PRELUDE

pytest.importorskip("_testcapi")

# --- the call paths -------------------------------------------------------------------

CALLS_CHILD = (
    ALLOCATION_FAILURE_PRELUDE
    + f"""
import {MODULE_NAME} as mod

# The listing run as Python, its failures reported under the listing's path
# as the module's are.
listing = types.ModuleType("listing")
with open(LISTING_PATH, encoding="utf-8") as source:
    exec(compile(source.read(), SOURCE_PATH, "exec"), listing.__dict__)

# NumPy's native callables only: ufuncs stand in for its functions written in Python.
mod.np = listing.np = types.SimpleNamespace(exp=np.exp, isclose=np.equal, zeros_like=np.positive,
                                            any=np.logical_or.reduce, empty=np.empty, float64=np.float64,
                                            power=np.power)
x = np.array([0.0, 1.0, -2.0])
flat = x.reshape(3, 1)


def sweep(call, baseline, outcomes):
    # Until 200 allocations in a row are not reached or are survived.
    k, quiet = 0, 0
    while quiet < 200 and k < 5000:
        failed, _ = outcome(call, k)
        after, made = outcome(call)
        if outcomes is not None:
            outcomes.append([k, failed, after, made.tolist() if made is not None else None])
        quiet = quiet + 1 if failed == baseline else 0
        k += 1
    return k


# The listing's steps: each distinct place of a failure, in the order first met.
python_call = lambda: PYTHON_CALL
python_baseline, python_made = outcome(python_call)
python_outcomes = []
sweep(python_call, python_baseline, python_outcomes)
python_steps = []
for _, failed, _, _ in python_outcomes:
    if failed != python_baseline and failed[2] and failed[2] not in python_steps:
        python_steps.append(failed[2])

call = lambda: NATIVE_CALL
baseline, made = outcome(call)
expected = made.tolist() if made is not None else None
references = sys.getrefcount(x)
outcomes = []
sweep(call, baseline, outcomes)  # also fills the traceback cache and NumPy's own caches
gc.collect()
blocks = sys.getallocatedblocks()
swept = sweep(call, baseline, None)
gc.collect()
print(json.dumps({{
    "python_steps": python_steps,
    "python_expected": python_made.tolist() if python_made is not None else None,
    "baseline": baseline,
    "expected": expected,
    "outcomes": outcomes,
    "grown": sys.getallocatedblocks() - blocks,
    "swept": swept,
    "references": sys.getrefcount(x) - references,
}}))
"""
)

# The view of an exact ndarray argument (lines 18, 39 and 63) is read from the
# array itself and allocates nothing, so those lines are no steps here; the
# buffer path's allocations are swept by "buffer refused". sech_cy_0 reads n
# from that view and runs its element loop over memory, allocating nothing
# where its listing does.
OWN_LINES = {"sech_cy_0": {49, *range(53, 60)}}
CALL_PATHS = {
    # the call, its steps in order (the entries of a failure at each; None: the
    # listing's), and whether its own outcome is an error rather than a result
    "sech_cy": ("sech_cy(x)", None, False),
    "sech_cy, den_default matched": ("sech_cy(x, 2.0)", None, False),
    "sech_cy_0": ("sech_cy_0(x)", None, False),
    "sech_cy_0, den_default by keyword": ("sech_cy_0(x, den_default=2.0)", None, False),
    "quasi_sech_cy": ("quasi_sech_cy(x, 1.0, 1.0)", None, False),
    # The module's own refusals, before any statement: the listing has no step there.
    "binding refused": ("sech_cy()", [[["sech_cy", 18]]], True),
    "conversion refused": ('quasi_sech_cy(x, 1.0, "steep")', [[["quasi_sech_cy", 65]]], True),
    "buffer refused": ("sech_cy_0(flat)", [[["sech_cy_0", 39]]], True),
}
# NumPy's boolean selection, masked assignment and reductions report some
# allocation failures without an exception; CPython makes that a SystemError in
# one of two wordings, which passes through. CPython's own call machinery does
# the same with some of its failures.
SILENT_FAILURE = re.compile(r"error return without exception set|.* returned NULL without setting an exception")


@pytest.mark.parametrize("path", list(CALL_PATHS))
def test_each_allocation_failure_along_a_call(package_dir, path):
    call, steps, refused = CALL_PATHS[path]
    child = CALLS_CHILD.replace("LISTING_PATH", repr(str(package_dir / "quasi_sech_cy.pysrc")), 1)
    child = child.replace("PYTHON_CALL", f"listing.{call}", 1).replace("NATIVE_CALL", f"mod.{call}", 1)
    report = json.loads(run_python(child).stdout)
    if steps is None:
        # The listing computes what the module does: its steps are the module's.
        assert report["python_expected"] == report["expected"]
        steps = [
            step
            for step in report["python_steps"]
            if not any(line in OWN_LINES.get(function, ()) for function, line in step)
        ]
        assert steps, report["python_steps"]
    steps = [[[qualified(function), line] for function, line in step] for step in steps]
    baseline = report["baseline"]
    assert (baseline[0] != "result") == refused, baseline
    seen = []
    for k, failed, after, made in report["outcomes"]:
        # The next call works as if nothing had happened.
        assert [after, made] == [baseline, report["expected"]], k
        if failed == baseline:
            continue  # not reached, or survived
        kind, message, entries = failed
        if not entries:
            # The traceback entry could not be made, and its allocation error stands;
            # or CPython, when the failure is its own, has replaced the error.
            assert refused and (kind == "MemoryError" or SILENT_FAILURE.fullmatch(message)), (k, failed)
            continue
        assert kind == "MemoryError" or (kind == "SystemError" and SILENT_FAILURE.fullmatch(message)), (k, failed)
        assert entries in steps, (k, failed)
        seen.append(steps.index(entries))
    # Every step allocates and fails at its own line, in the order of the path.
    assert seen == sorted(seen)
    assert set(seen) == set(range(len(steps)))
    assert report["references"] == 0
    # A leak of one block per failure would show as a block per allocation swept.
    assert report["grown"] < report["swept"] // 4, report["grown"]


# --- start-up -----------------------------------------------------------------------

STARTUP_CHILD = (
    ALLOCATION_FAILURE_PRELUDE
    + f"""
import _imp, importlib.util, shutil, tempfile

NAME = {MODULE_NAME!r}
SETTLING, REPEATS = 10, 20
spec = importlib.util.find_spec(NAME)
# A second copy of the library registers the function type first.
copy = importlib.util.spec_from_file_location("copy.quasi_sech_cy", shutil.copy(spec.origin, tempfile.mkdtemp()))
copy.loader.exec_module(importlib.util.module_from_spec(copy))

created, quiet, k = [], 0, 0
while quiet < 200:
    failed, _ = outcome(lambda: _imp.create_dynamic(spec), k)
    if failed != ["result"]:
        created.append([k, failed])
    quiet = quiet + 1 if failed == ["result"] else 0
    k += 1

executed, leftovers, grown, k = [], [], 0, 0
references = sys.getrefcount(np)
while True:
    module = _imp.create_dynamic(spec)
    failed, _ = outcome(lambda: _imp.exec_dynamic(module), k)
    if failed == ["result"]:
        break
    executed.append([k, failed, sys.modules.get(NAME) is module])
    for leftover in ("sech_cy", "sech_cy_0", "quasi_sech_cy"):
        if leftover in module.__dict__:
            leftovers.append(outcome(lambda: module.__dict__[leftover](x=np.zeros(1)))[0])
    # The same failure again, first until CPython's caches have settled, then
    # REPEATS times: what each leaves behind would show as blocks.
    del module
    for repeat in range(-SETTLING, REPEATS):
        gc.collect()
        if repeat == 0:
            blocks = sys.getallocatedblocks()
        module = _imp.create_dynamic(spec)
        again, _ = outcome(lambda: _imp.exec_dynamic(module), k)
        if again == ["result"]:
            break
        del module, again
    else:
        gc.collect()
        grown += sys.getallocatedblocks() - blocks
        k += 1
        continue
    break
references = sys.getrefcount(np) - references

sys.modules[NAME] = module
named = []
for function in ("sech_cy", "sech_cy_0", "quasi_sech_cy"):
    try:
        getattr(module, function)()
    except TypeError as error:
        named.append(module_entries(error))
print(json.dumps({{
    "created": created,
    "executed": executed,
    "leftovers": leftovers,
    "grown": grown,
    "repeated": REPEATS * len(executed),
    "references": references,
    "named": named,
    "works": module.sech_cy(np.zeros(1)).tolist(),
}}))
"""
)

INIT = f"init {MODULE_NAME}"
FIRST_LINES = [("sech_cy", 18), ("sech_cy_0", 39), ("quasi_sech_cy", 63)]
C_API_FAILURE = "numpy.core.multiarray failed to import"


def test_each_allocation_failure_along_start_up():
    report = json.loads(run_python(STARTUP_CHILD).stdout)
    # Making the module: MemoryError, no entry.
    assert report["created"]
    assert all(kind == "MemoryError" and not entries for _, (kind, _, entries) in report["created"])
    lines = set()
    for k, (kind, message, entries), entered in report["executed"]:
        assert not entered, k  # the failed module is no longer in the module table
        if not entries:
            assert kind == "MemoryError", (k, kind, message)  # before the NumPy check: no entry
            continue
        assert len(entries) == 1 and entries[0][0] == INIT, (k, entries)
        ((_, line),) = entries
        lines.add(line)
        if kind == "ImportError":
            # The NumPy check puts its own message in place of any failure.
            assert line == 1 and message.startswith(C_API_FAILURE), (k, message)
        else:
            assert kind == "MemoryError", (k, kind, message)
    # Each registration fails at its function's line; the NumPy import at 12 is
    # reached only when numpy still initialises, and the float of line 41 may come
    # from CPython's free list.
    assert {1, 18, 39, 63} <= lines <= {1, 12, 18, 39, 41, 63}
    # The functions that a failed start-up registered refuse to run on its remains.
    assert report["leftovers"]
    for kind, message, entries in report["leftovers"]:
        assert kind == "RuntimeError" and not entries
        assert message.endswith(f"() belongs to an import of {MODULE_NAME} that failed; import the module again")
    # A failed start-up keeps nothing: neither objects nor the lines it reported,
    # which now name the functions again.
    assert report["grown"] < report["repeated"] // 4, report["grown"]
    assert report["references"] == 1  # the module's np
    assert report["named"] == [[[qualified(name), line]] for name, line in FIRST_LINES]
    assert report["works"] == [1.0]
