"""Paths that hostile use reaches and that must neither crash, abort nor leave
wrong state: recursion through the functions without Python frames, daemon
threads inside a call at exit, a second runtime in an embedding program,
module globals without builtins, function objects after their clear, an
unreadable listing, an exporter whose release sets an error, and
re-importing after removal from `sys.modules`.

A case that can kill its process runs in a child interpreter.
"""

import importlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import numpy as np
import pytest

from conftest import MODULE_NAME, SOURCE_PATH, module_entries, qualified, run_python
from reliability_support import TYPE_FROM_SPEC_PRELUDE, FakeNumpy, assert_no_leak

RECURSION_MESSAGE = "maximum recursion depth exceeded while calling a Python object"


def last_json_line(process):
    return json.loads(process.stdout.splitlines()[-1])


# --- recursion through the functions, without a Python frame ------------------------

CYCLES = {
    # each closes a cycle that passes through native code only
    "np.exp is sech_cy": """
        m.np = types.SimpleNamespace(exp=m.sech_cy)
        call = lambda: m.sech_cy(np.zeros(1))
        """,
    "__neg__ is sech_cy": """
        class A(np.ndarray):
            __neg__ = m.sech_cy
        call = lambda: m.sech_cy(np.zeros(1).view(A))
        """,
    "__buffer__ is sech_cy_0": """
        class B(np.ndarray):
            __buffer__ = m.sech_cy_0
        call = lambda: m.sech_cy_0(np.zeros(1).view(B))
        """,
}

RECURSION_CHILD = """
import json, threading, types
import numpy as np
import {module} as m

{cycle}

def attempt():
    try:
        call()
    except RecursionError as error:
        outcome.append([type(error).__name__, str(error)])

outcome = []
if {stack_size}:
    threading.stack_size({stack_size})
    worker = threading.Thread(target=attempt)
    worker.start()
    worker.join()
else:
    attempt()
m.np = np
print(json.dumps({{"outcome": outcome, "after": [m.sech_cy(np.zeros(1)).tolist(), m.sech_cy_0(np.zeros(1)).tolist(),
                                               m.quasi_sech_cy(np.zeros(1), 1.0, 1.0).tolist()]}}))
"""


@pytest.mark.parametrize("stack_size", [0, 1 << 20], ids=["main_thread", "thread_with_1_MiB_stack"])
@pytest.mark.parametrize("cycle", list(CYCLES))
def test_native_recursion_raises_recursion_error(cycle, stack_size):
    code = RECURSION_CHILD.format(module=MODULE_NAME, cycle=textwrap.dedent(CYCLES[cycle]), stack_size=stack_size)
    process = run_python(code, check=False)
    assert process.returncode == 0, process.stderr[-2000:]
    assert last_json_line(process) == {
        "outcome": [["RecursionError", RECURSION_MESSAGE]],
        "after": [[1.0], [1.0], [1.0]],
    }


# --- daemon threads inside a call when the interpreter exits -------------------------

DAEMON_CHILD = """
import threading, time
import numpy as np
import {module} as m

def loop():
    x = np.linspace(-1, 1, 1000)
    while True:
        {call}

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
"""

DAEMON_CALLS = {
    "sech_cy": "m.sech_cy(x)",
    "sech_cy_0": "m.sech_cy_0(x)",
    "quasi_sech_cy": "m.quasi_sech_cy(x, 1.0, 1.0)",
}


@pytest.mark.parametrize("function", list(DAEMON_CALLS))
def test_exit_with_daemon_threads_inside_calls(function):
    """CPython ends such threads by a forced unwind when they next wait for the
    interpreter lock; it must pass through the module's frames."""
    code = DAEMON_CHILD.format(module=MODULE_NAME, call=DAEMON_CALLS[function])
    runs = [
        subprocess.Popen(
            [sys.executable, "-P", "-c", code], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
        )
        for _ in range(10)
    ]
    outcomes = []
    for run in runs:
        _, errors = run.communicate(timeout=120)
        outcomes.append((run.returncode, errors[-300:]))
    assert outcomes == [(0, "")] * 10


# --- a second runtime in one process ---------------------------------------------------

EMBEDDING_PROGRAM = r"""
#include <Python.h>

static const char attempt[] =
    "import json\n"
    "try:\n"
    "    import morvane.pellix.ostrel.quasi_sech_cy as m\n"
    "    import numpy as np\n"
    "    outcome = ['imported', m.sech_cy(np.zeros(1)).tolist()]\n"
    "except ImportError as error:\n"
    "    outcome = [type(error).__name__, str(error)]\n"
    "print(json.dumps(outcome), flush=True)\n";

int main(void)
{
    for (int runtime = 0; runtime < 2; ++runtime) {
        Py_Initialize();
        if (PyRun_SimpleString(attempt) != 0) {
            return 1;
        }
        if (Py_FinalizeEx() != 0) {
            return 2;
        }
    }
    return 0;
}
"""

REFUSED_RUNTIME = (
    f"{MODULE_NAME} cannot be imported again after the Python runtime that imported it was finalised: "
    "it can be loaded into one runtime per process."
)


def embedding_flags():
    """Compiler and linker flags for embedding the interpreter that runs the tests."""
    version = sysconfig.get_python_version()
    config = os.path.join(sys.base_prefix, "bin", f"python{version}-config")
    if not os.path.exists(config):
        pytest.skip(f"no {config}")
    flags = subprocess.run([config, "--cflags", "--ldflags", "--embed"], capture_output=True, text=True, check=True)
    library_dir = sysconfig.get_config_var("LIBDIR")
    extra = [f"-Wl,-rpath,{library_dir}"]
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        # A static interpreter must export its symbols to the extensions it loads.
        extra += shlex.split(sysconfig.get_config_var("LINKFORSHARED") or "")
    return [*shlex.split(flags.stdout), *extra]


def test_second_runtime_is_refused_with_import_error(tmp_path):
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("no g++")
    source = tmp_path / "embed.cpp"
    source.write_text(EMBEDDING_PROGRAM)
    program = tmp_path / "embed"
    subprocess.run([compiler, str(source), "-o", str(program), *embedding_flags()], check=True, timeout=120)
    # The embedded interpreter is the base one: give it this environment's packages.
    paths = dict.fromkeys([sysconfig.get_path("platlib"), sysconfig.get_path("purelib")])
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTHON")}
    env["PYTHONPATH"] = os.pathsep.join(paths)
    if "LD_PRELOAD" in os.environ:  # under the sanitizers the interpreter runs with their runtime
        env["PYTHONMALLOC"] = "malloc"
    process = subprocess.run([str(program)], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert process.returncode == 0, process.stderr[-2000:]
    assert [json.loads(line) for line in process.stdout.splitlines()] == [
        ["imported", [1.0]],
        ["ImportError", REFUSED_RUNTIME],
    ]


# --- traceback entries when the globals have no builtins ---------------------------------


@pytest.mark.parametrize(
    "call, entry",
    [
        (lambda m: m.sech_cy(), ("sech_cy", 18)),
        (lambda m: m.sech_cy_0(np.zeros((2, 2))), ("sech_cy_0", 39)),
        (lambda m: m.quasi_sech_cy(np.zeros(2), 1.0, "steep"), ("quasi_sech_cy", 65)),
    ],
    ids=["binding", "buffer", "conversion"],
)
def test_entry_added_when_globals_lack_builtins(mod, monkeypatch, call, entry):
    monkeypatch.delitem(mod.__dict__, "__builtins__")
    # twice: the first failure makes the entry's code object, the second finds it cached
    for _ in range(2):
        with pytest.raises((TypeError, ValueError)) as caught:
            call(mod)
        assert module_entries(caught.value) == [(qualified(entry[0]), entry[1])]


def test_kernel_failure_entry_added_when_globals_lack_builtins(mod, monkeypatch):
    monkeypatch.delitem(mod.__dict__, "__builtins__")
    monkeypatch.setattr(mod, "np", FakeNumpy(exp=lambda a: [0.0]))
    with pytest.raises(TypeError) as caught:
        mod.sech_cy(np.zeros(1))
    assert module_entries(caught.value) == [(qualified("sech_cy"), 27)]


# --- a function object after its clear -----------------------------------------------------

CLEARED_CHILD = f"""
import ctypes, json, pickle
import numpy as np
import {MODULE_NAME} as m

get_slot = ctypes.pythonapi.PyType_GetSlot
get_slot.restype = ctypes.c_void_p
get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(get_slot(type(m.sech_cy), 51))  # Py_tp_clear

seen = {{}}
for name in ("sech_cy", "sech_cy_0", "quasi_sech_cy"):
    function = getattr(m, name)
    doc = function.__doc__
    function.__dict__["kept"] = function  # a cycle, as the collector would break it
    clear(function)
    seen[name] = {{
        "repr": repr(function).startswith(f"<module_function {{name}} at "),
        "names": [function.__name__, function.__qualname__, function.__reduce__()],
        "pickled": pickle.loads(pickle.dumps(function)) is function,
        "globals": function.__globals__,
        "defaults": function.__defaults__,
        "dict": function.__dict__,
        "doc": function.__doc__ == doc,
        "code": function.__code__.co_name,
    }}
print(json.dumps({{"seen": seen, "calls": m.sech_cy(np.zeros(1)).tolist()}}))
"""


def test_cleared_function_objects_stay_usable():
    seen = last_json_line(run_python(CLEARED_CHILD))
    assert seen["calls"] == [1.0]
    for name, attributes in seen["seen"].items():
        assert attributes == {
            "repr": True,
            "names": [name, name, name],
            "pickled": True,
            "globals": None,
            "defaults": None,
            "dict": {},
            "doc": True,
            "code": name,
        }, name


# --- a listing that cannot be read --------------------------------------------------------

LISTING_CHILD = """
import io, json, logging, pathlib, traceback
import morvane.pellix.ostrel as package
import morvane.pellix.ostrel.quasi_sech_cy as m

broken = pathlib.Path("listing")
{make}
package._LISTING_FILE = str(broken)
log = io.StringIO()
logging.basicConfig(stream=log)
printed = []
for _ in range(2):
    try:
        m.sech_cy()
    except TypeError:
        printed.append(traceback.format_exc())
        logging.exception("refused")
print(json.dumps({{"printed": printed, "log": log.getvalue()}}))
"""

UNREADABLE_LISTINGS = {
    "not UTF-8": "broken.write_bytes(b'def sech_cy(\\xff\\xfe):\\n' * 100)",
    "a directory": "broken.mkdir()",
    "missing": "",
}


@pytest.mark.parametrize("listing", list(UNREADABLE_LISTINGS))
def test_unreadable_listing_gives_tracebacks_without_source(tmp_path, listing):
    process = run_python(LISTING_CHILD.format(make=UNREADABLE_LISTINGS[listing]), cwd=tmp_path)
    report = last_json_line(process)
    entry = f'File "{SOURCE_PATH}", line 18, in {qualified("sech_cy")}\n'
    for printed in report["printed"]:
        assert printed.endswith(f"{entry}TypeError: sech_cy() takes at least 1 positional argument (0 given)\n")
    assert "--- Logging error ---" not in process.stderr
    assert report["log"].count(entry) == 2


# --- an exporter whose release sets an error --------------------------------------------

RELEASE_SETS_ERROR = (
    TYPE_FROM_SPEC_PRELUDE
    + """
# The release slot (Py_bf_releasebuffer) is PyErr_NoMemory itself: it sets
# MemoryError and returns, as a faulty native exporter would.
slots = (Slot * 2)(Slot(2, ctypes.cast(ctypes.pythonapi.PyErr_NoMemory, ctypes.c_void_p)), Slot(0, None))
spec = Spec(b"hostile.ReleaseSetsError", 0, 0, 1 << 18, slots)
T = from_spec(ctypes.byref(spec), (np.ndarray,))

x = np.array([0.0, 1.0]).view(T)
calls = {
    "sech_cy": lambda: mod.sech_cy(x),
    "sech_cy_0": lambda: mod.sech_cy_0(x),
    "quasi_sech_cy": lambda: mod.quasi_sech_cy(x, 1.0, 1.0),
    "refused": lambda: mod.sech_cy_0(np.zeros((2, 2)).view(T)),
}
plain = np.array([0.0, 1.0])
expected = {"sech_cy": mod.sech_cy(plain), "sech_cy_0": mod.sech_cy_0(plain), "quasi_sech_cy": mod.sech_cy(plain)}
outcomes = {}
for name, call in calls.items():
    try:
        result = call()
        outcomes[name] = ["result", bool(np.array_equal(result, expected[name]))]
    except Exception as error:
        outcomes[name] = [type(error).__name__, str(error)]
print(json.dumps(outcomes))
"""
)


def test_error_set_by_a_release_does_not_surface():
    """Nothing was pending before the release, so nothing is after it; and a
    failure that was pending stays the one raised."""
    outcomes = last_json_line(run_python(RELEASE_SETS_ERROR))
    assert outcomes == {
        "sech_cy": ["result", True],
        "sech_cy_0": ["result", True],
        "quasi_sech_cy": ["result", True],
        "refused": ["ValueError", "Buffer has wrong number of dimensions (expected 1, got 2)"],
    }


# --- re-importing after removal from sys.modules ----------------------------------------


def test_reimport_after_removal_leaks_nothing(mod):
    def reimport():
        del sys.modules[MODULE_NAME]
        assert importlib.import_module(MODULE_NAME) is mod

    assert_no_leak(reimport, None, [mod], iterations=300)
