"""Start-up: import, the one-interpreter rule, the NumPy checks and failed imports.

Start-up runs once per process, so every case runs in a fresh interpreter.
Each child script reports what it saw as one JSON line; the assertions are
made here.
"""

import json
import re
import textwrap

import pytest

from conftest import MODULE_NAME, run_python
from reliability_support import MODULE_ENTRIES_PRELUDE

INIT = f"init {MODULE_NAME}"
INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."
# The advice in parentheses is the module's own wording; the beginning is fixed.
NUMPY_C_API_FAILURE = re.compile(r"numpy\.core\.multiarray failed to import \(.+\)")


def size_message(type_name, expected, found):
    return (
        f"numpy.{type_name} size changed, may indicate binary incompatibility. "
        f"Expected {expected} from C header, got {found} from PyObject"
    )


# Helpers shared by the child scripts.
PRELUDE = (
    r"""
import importlib
import json
import sys
import traceback
import warnings

NAME = "morvane.pellix.ostrel.quasi_sech_cy"
"""
    + MODULE_ENTRIES_PRELUDE
    + r'''

def innermost_frame(error):
    tb = error.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame


def failure(error):
    frame = innermost_frame(error)
    return {
        "type": type(error).__name__,
        "message": str(error),
        "entries": module_entries(error),
        "innermost": [frame.f_code.co_name, frame.f_lineno],
        "globals_name": frame.f_globals.get("__name__"),
        "chained": error.__cause__ is not None or error.__context__ is not None,
        "formatted": "".join(traceback.format_exception(error)),
        "loaded": NAME in sys.modules,
    }


def try_import():
    """(module, None) after a successful import, else (None, failure report)."""
    try:
        module = importlib.import_module(NAME)
    except BaseException as error:
        return None, failure(error)
    return module, None


def works(module):
    """Whether a loaded module's functions compute and report as they should."""
    import numpy

    if module.np is not numpy or module.sech_cy.__globals__ is not module.__dict__:
        return False
    if module.sech_cy(numpy.array([0.0])).tolist() != [1.0]:
        return False
    try:
        module.sech_cy()
    except TypeError as error:
        return innermost_frame(error).f_globals is module.__dict__
    return False


def sized_type(size):
    """A class whose instances are exactly `size` bytes (a multiple of 8, at least 16)."""
    made = type(f"sized_{size}", (), {"__slots__": tuple(f"s{k}" for k in range((size - 16) // 8))})
    assert made.__basicsize__ == size and made.__itemsize__ == 0
    return made


def report(value):
    print(json.dumps(value))
'''
)


def child(body, **options):
    """Runs `body` after the helpers in a fresh interpreter; returns what it reported."""
    process = run_python(PRELUDE + textwrap.dedent(body), **options)
    return json.loads(process.stdout.splitlines()[-1])


def assert_c_api_failure(failed):
    assert failed["type"] == "ImportError"
    assert NUMPY_C_API_FAILURE.fullmatch(failed["message"]), failed["message"]
    assert failed["entries"] == [[INIT, 1]]
    assert failed["innermost"] == [INIT, 1]
    # NumPy's own complaint is replaced, not chained or shown.
    assert not failed["chained"]
    assert "RuntimeError" not in failed["formatted"]
    assert "ModuleNotFoundError" not in failed["formatted"]
    assert not failed["loaded"]


# --- a successful start-up -------------------------------------------------------


def test_import_fills_module_dict_in_order_without_warnings():
    result = child(
        """
        import builtins
        import numpy

        module, failed = try_import()
        report({
            "failed": failed,
            "keys": list(module.__dict__),
            "builtins": module.__builtins__ is builtins,
            "np": module.np is numpy,
            "test": [type(module.__test__).__name__, module.__test__],
            "doc": module.__doc__,
            "file": module.__file__ == module.__spec__.origin,
            "loader": module.__loader__ is module.__spec__.loader,
            "package": module.__package__,
            "path": hasattr(module, "__path__"),
            "runtime": [type(sys.modules.get("ostrel_runtime")).__name__,
                        getattr(sys.modules.get("ostrel_runtime"), "__name__", None)],
            "registered": sys.modules.get(NAME) is module,
            "works": works(module),
        })
        """,
        args=("-W", "error"),
    )
    assert result["failed"] is None
    assert result["keys"] == [
        "__name__",
        "__doc__",
        "__package__",
        "__loader__",
        "__spec__",
        "__file__",
        "__builtins__",
        "np",
        "sech_cy",
        "sech_cy_0",
        "quasi_sech_cy",
        "__test__",
    ]
    assert result["builtins"] and result["np"]
    assert result["test"] == ["dict", {}]
    assert result["doc"] is None
    assert result["file"] and result["loader"]
    assert result["package"] == "morvane.pellix.ostrel"
    assert not result["path"]
    assert result["runtime"] == ["module", "ostrel_runtime"]
    assert result["registered"]
    assert result["works"]


def test_import_again_after_removal_and_reload_gives_the_same_module():
    result = child(
        """
        module = importlib.import_module(NAME)
        again = importlib.import_module(NAME)
        del sys.modules[NAME]
        after_removal = importlib.import_module(NAME)
        functions = [module.sech_cy, module.sech_cy_0, module.quasi_sech_cy]
        tests = module.__test__
        module.np = "rebound"  # start-up run again would bind numpy here again
        reloaded = importlib.reload(module)
        report({
            "again": again is module,
            "after_removal": after_removal is module,
            "reloaded": reloaded is module,
            "registered": sys.modules[NAME] is module,
            "np": module.np,
            "functions": all(a is b for a, b in
                             zip(functions, [module.sech_cy, module.sech_cy_0, module.quasi_sech_cy])),
            "tests": module.__test__ is tests,
        })
        """
    )
    assert result == {
        "again": True,
        "after_removal": True,
        "reloaded": True,
        "registered": True,
        "np": "rebound",
        "functions": True,
        "tests": True,
    }


@pytest.mark.parametrize(
    "premade",
    [None, "ostrel_runtime", "incompatible_registry"],
    ids=["created", "premade_module_kept", "incompatible_registry_entry_replaced"],
)
def test_runtime_module_is_taken_from_the_module_table(premade):
    result = child(
        f"""
        import types

        premade = {premade!r}
        existing = None
        if premade is not None:
            existing = types.ModuleType("ostrel_runtime")
            existing.marker = "kept"
            if premade == "incompatible_registry":
                existing.module_function = 5  # not a type: must not be used as one
            sys.modules["ostrel_runtime"] = existing
        module, failed = try_import()
        runtime = sys.modules["ostrel_runtime"]
        report({{
            "failed": failed,
            "same": existing is None or runtime is existing,
            "marker": getattr(runtime, "marker", None),
            "works": failed is None and works(module),
        }})
        """
    )
    assert result["failed"] is None
    assert result["same"]
    assert result["marker"] == (None if premade is None else "kept")
    assert result["works"]


@pytest.mark.parametrize(
    "registry",
    [
        """
        @property
        def module_function(self):
            raise RuntimeError("registry unreadable")
        """,
        """
        def __setattr__(self, name, value):
            raise RuntimeError("registry read-only")
        """,
    ],
    ids=["unreadable", "read_only"],
)
def test_runtime_module_is_neither_read_nor_written(registry):
    result = child(
        f"""
        import types

        class Registry(types.ModuleType):
            {textwrap.indent(textwrap.dedent(registry), " " * 12).strip()}

        runtime = Registry("ostrel_runtime")
        sys.modules["ostrel_runtime"] = runtime
        module, failed = try_import()
        report({{"failed": failed, "kept": sys.modules["ostrel_runtime"] is runtime,
                 "contents": sorted(vars(runtime)), "works": failed is None and works(module)}})
        """
    )
    assert result["failed"] is None and result["works"]
    assert result["kept"]
    assert result["contents"] == ["__doc__", "__loader__", "__name__", "__package__", "__spec__"]


REGISTRY_KEY = "ostrel_runtime.module_function, layout 1"


@pytest.mark.parametrize("found", [None, "5", "int"], ids=["empty", "not_a_type", "another_layout"])
def test_function_type_is_registered_with_the_interpreter_under_its_layout(found):
    """Not in `ostrel_runtime`: in the interpreter's own dictionary, under a key
    that names the instance layout; what is found there is used only if it fits."""
    result = child(
        f"""
        import ctypes

        get_dict = ctypes.pythonapi.PyInterpreterState_GetDict
        get_dict.restype = ctypes.py_object
        get_dict.argtypes = [ctypes.c_void_p]
        get_interpreter = ctypes.pythonapi.PyInterpreterState_Get
        get_interpreter.restype = ctypes.c_void_p
        registry = get_dict(get_interpreter())
        if {found!r} is not None:
            registry[{REGISTRY_KEY!r}] = {found}
        module, failed = try_import()
        report({{
            "failed": failed,
            "registered": registry.get({REGISTRY_KEY!r}) is type(module.sech_cy),
            "runtime": sorted(vars(sys.modules["ostrel_runtime"])),
            "works": failed is None and works(module),
        }})
        """
    )
    assert result == {
        "failed": None,
        "registered": True,
        "runtime": ["__doc__", "__loader__", "__name__", "__package__", "__spec__"],
        "works": True,
    }


@pytest.mark.parametrize("occupied", [False, True], ids=["entered", "existing_entry_left"])
def test_module_loaded_under_another_name_is_entered_under_its_full_name(occupied):
    result = child(
        f"""
        import importlib.util

        origin = importlib.util.find_spec(NAME).origin
        sentinel = object()
        if {occupied!r}:
            sys.modules[NAME] = sentinel
        spec = importlib.util.spec_from_file_location("alias.quasi_sech_cy", origin)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        entry = sys.modules.get(NAME)
        report({{
            "name": module.__name__,
            "entry": "sentinel" if entry is sentinel else "module" if entry is module else repr(entry),
            "sech_cy": module.sech_cy(__import__("numpy").array([0.0])).tolist(),
            "function_module": module.sech_cy.__module__,
        }})
        """
    )
    assert result["name"] == "alias.quasi_sech_cy"
    assert result["entry"] == ("sentinel" if occupied else "module")
    assert result["sech_cy"] == [1.0]
    assert result["function_module"] == MODULE_NAME


BARE_MODULE = {
    "__name__": "'alias.quasi_sech_cy'",
    "__doc__": "None",
    "__package__": "None",
    "__loader__": "None",
    "__spec__": "None",
    "__file__": "origin",
}


@pytest.mark.parametrize(
    "attributes, expected",
    [
        ({}, BARE_MODULE),
        (
            {"loader": "the loader", "parent": "alias", "submodule_search_locations": ["here"]},
            BARE_MODULE | {"__package__": "'alias'", "__loader__": "'the loader'", "__path__": "['here']"},
        ),
        ({"submodule_search_locations": None}, BARE_MODULE),
    ],
    ids=["missing_attributes_skipped", "all_attributes_copied", "none_search_path_skipped"],
)
def test_module_creation_copies_spec_attributes(attributes, expected):
    result = child(
        f"""
        import _imp
        import importlib.util
        import types

        origin = importlib.util.find_spec(NAME).origin
        spec = types.SimpleNamespace(name="alias.quasi_sech_cy", origin=origin, **{attributes!r})
        created = _imp.create_dynamic(spec)
        contents = {{key: "origin" if value == origin else repr(value)
                    for key, value in created.__dict__.items()}}
        _imp.exec_dynamic(created)
        report({{"contents": contents, "executed": hasattr(created, "sech_cy")}})
        """
    )
    assert result == {"contents": expected, "executed": True}


def test_executing_a_second_module_object_is_refused():
    result = child(
        """
        import _imp
        import importlib.util

        spec = importlib.util.find_spec(NAME)
        first = _imp.create_dynamic(spec)
        second = _imp.create_dynamic(spec)  # made before either was executed
        _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as error:
            refused = [type(error).__name__, str(error), module_entries(error)]
        again = _imp.create_dynamic(spec)
        report({"distinct": first is not second, "refused": refused, "again": again is first,
                "second_executed": hasattr(second, "sech_cy"), "works": works(first)})
        """
    )
    assert result == {
        "distinct": True,
        "refused": [
            "RuntimeError",
            "Module 'quasi_sech_cy' has already been imported. Re-initialisation is not supported.",
            [],
        ],
        "again": True,
        "second_executed": False,
        "works": True,
    }


def test_spec_attribute_error_other_than_missing_fails_creation():
    result = child(
        """
        import _imp
        import importlib.util

        origin = importlib.util.find_spec(NAME).origin

        class Spec:
            name = "alias.quasi_sech_cy"
            @property
            def parent(self):
                raise RuntimeError("parent unknown")
        Spec.origin = origin

        try:
            _imp.create_dynamic(Spec())
        except RuntimeError as error:
            refused = [type(error).__name__, str(error), module_entries(error)]
        module, failed = try_import()
        report({"refused": refused, "failed": failed, "works": failed is None and works(module)})
        """
    )
    assert result["refused"] == ["RuntimeError", "parent unknown", []]
    assert result["failed"] is None and result["works"]


def test_second_copy_of_the_library_shares_the_function_type(tmp_path):
    result = child(
        f"""
        import importlib.util
        import shutil

        import numpy

        module = importlib.import_module(NAME)
        copy = shutil.copy(module.__file__, {str(tmp_path)!r})
        spec = importlib.util.spec_from_file_location("other.quasi_sech_cy", copy)
        other = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(other)
        report({{
            "distinct": other is not module,
            "shared_type": type(other.sech_cy) is type(module.sech_cy),
            "own_globals": other.sech_cy.__globals__ is other.__dict__,
            "entry_kept": sys.modules[NAME] is module,
            "results": [other.sech_cy(numpy.array([0.0])).tolist(), module.sech_cy_0(numpy.array([0.0])).tolist()],
        }})
        """
    )
    assert result == {
        "distinct": True,
        "shared_type": True,
        "own_globals": True,
        "entry_kept": True,
        "results": [[1.0], [1.0]],
    }


# --- one interpreter per process ---------------------------------------------------

SUBINTERPRETER = """
import _interpreters


def import_in_subinterpreter(before=""):
    interpreter = _interpreters.create("legacy")
    try:
        raised = _interpreters.run_string(interpreter, f"{before}\\nimport {NAME}")
    finally:
        _interpreters.destroy(interpreter)
    return None if raised is None else [raised.type.__name__, raised.msg, SOURCE_PATH in raised.errdisplay]
"""


def test_second_interpreter_is_refused():
    result = child(
        SUBINTERPRETER
        + """
module, failed = try_import()
refused = import_in_subinterpreter()
module, failed = try_import()
report({"refused": refused, "failed": failed, "works": failed is None and works(module)})
"""
    )
    assert result["refused"] == ["ImportError", INTERPRETER_CHANGE, False]
    # The first interpreter keeps the module.
    assert result["failed"] is None and result["works"]


# In the subinterpreter the import fails at NumPy's C API, whatever NumPy does there.
WITHOUT_NUMPY = "import sys; sys.modules['numpy'] = None"


def test_failed_import_claims_no_interpreter():
    """Only a start-up that succeeds keeps the process for its interpreter: after
    one that failed, the next import, in whichever interpreter, starts afresh."""
    result = child(
        SUBINTERPRETER
        + f"""
sys.modules["numpy"] = None
module, failed = try_import()
del sys.modules["numpy"]
failed_there = import_in_subinterpreter({WITHOUT_NUMPY!r})
module, failed_again = try_import()
report({{"failed": failed["type"], "failed_there": failed_there, "failed_again": failed_again,
         "works": failed_again is None and works(module)}})
"""
    )
    assert result["failed"] == "ImportError"
    # Admitted, and so failing in its own start-up, with its traceback entry.
    kind, message, has_entry = result["failed_there"]
    assert kind == "ImportError" and NUMPY_C_API_FAILURE.fullmatch(message) and has_entry
    assert result["failed_again"] is None and result["works"]


def test_import_failed_in_a_subinterpreter_leaves_the_module_to_the_main_one():
    result = child(
        SUBINTERPRETER
        + f"""
import numpy

failed_there = import_in_subinterpreter({WITHOUT_NUMPY!r})
module, failed = try_import()
report({{"failed_there": failed_there, "failed": failed, "works": failed is None and works(module)}})
"""
    )
    kind, message, has_entry = result["failed_there"]
    assert kind == "ImportError" and NUMPY_C_API_FAILURE.fullmatch(message) and has_entry
    assert result["failed"] is None and result["works"]


# --- the NumPy C API ---------------------------------------------------------------

FAKE_TABLE = """
import ctypes

calls = []


def _entry(result_type, index, value):
    @ctypes.CFUNCTYPE(result_type)
    def entry():
        calls.append(index)
        return value
    return entry


# Entries 0, 210 and 211 of NumPy's C-API table: ABI version, byte order,
# C-API feature version. The others are never called.
_entries = {{0: _entry(ctypes.c_uint, 0, {abi}), 210: _entry(ctypes.c_int, 210, {byte_order}),
            211: _entry(ctypes.c_uint, 211, {feature})}}
_table = (ctypes.c_void_p * 212)()
for _index, _function in _entries.items():
    _table[_index] = ctypes.cast(_function, ctypes.c_void_p)
_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)
_ARRAY_API = _new_capsule(ctypes.addressof(_table), {capsule_name}, None)
"""


def fake_numpy(root, modules):
    """Writes a package `numpy` under `root`; `modules` maps a dotted submodule
    name ("_core._multiarray_umath") to its source."""
    package = root / "numpy"
    package.mkdir()
    (package / "__init__.py").write_text("")
    for dotted, source in modules.items():
        *packages, name = dotted.split(".")
        directory = package
        for part in packages:
            directory = directory / part
            directory.mkdir(exist_ok=True)
            (directory / "__init__.py").write_text("")
        (directory / f"{name}.py").write_text(source)
    return root


def table(abi=0x02000000, feature=0x10, byte_order=1, capsule_name="None"):
    return FAKE_TABLE.format(abi=abi, feature=feature, byte_order=byte_order, capsule_name=capsule_name)


def import_with_fake_numpy(root):
    return child(
        f"""
        sys.path.insert(0, {str(root)!r})
        module, failed = try_import()
        # Which table entries were called, in the order of their first call
        # (NumPy's routine calls an entry again to word its complaint).
        calls = {{}}
        for name in ("_core", "core"):
            called = getattr(sys.modules.get(f"numpy.{{name}}._multiarray_umath"), "calls", None)
            calls[name] = None if called is None else list(dict.fromkeys(called))
        report({{"failed": failed, "calls": calls}})
        """
    )


@pytest.mark.parametrize(
    "abi, feature, byte_order, calls",
    [
        (0x02000001, 0x10, 1, [0]),
        (0x80000000, 0x10, 1, [0]),  # compared unsigned
        (0xFFFFFFFF, 0x10, 1, [0]),
        (0x02000000, 0x0F, 1, [0, 211]),
        (0x02000000, 0x10, 0, [0, 211, 210]),
        (0x02000000, 0x10, 2, [0, 211, 210]),
    ],
    ids=["abi_too_new", "abi_top_bit", "abi_all_ones", "feature_too_old", "byte_order_unknown", "byte_order_big"],
)
def test_incompatible_numpy_c_api_fails_import(tmp_path, abi, feature, byte_order, calls):
    root = fake_numpy(tmp_path, {"_core._multiarray_umath": table(abi, feature, byte_order)})
    result = import_with_fake_numpy(root)
    assert_c_api_failure(result["failed"])
    assert result["calls"] == {"_core": calls, "core": None}


@pytest.mark.parametrize(
    "modules, calls",
    [
        ({"_core._multiarray_umath": table()}, {"_core": [0, 211, 210], "core": None}),
        ({"_core._multiarray_umath": table(abi=0x01000009, feature=0x13)}, {"_core": [0, 211, 210], "core": None}),
        # NumPy before 2 kept the module under its old name.
        ({"core._multiarray_umath": table()}, {"_core": None, "core": [0, 211, 210]}),
    ],
    ids=["current", "older_abi_newer_feature", "old_module_name"],
)
def test_compatible_numpy_c_api_passes_on_to_type_checks(tmp_path, modules, calls):
    root = fake_numpy(tmp_path, modules)
    result = import_with_fake_numpy(root)
    failed = result["failed"]
    # The fake numpy has no types: the first NumPy type fetched is missing.
    assert [failed["type"], failed["message"]] == ["AttributeError", "module 'numpy' has no attribute 'dtype'"]
    assert failed["entries"] == [[INIT, 1]]
    assert not failed["loaded"]
    assert result["calls"] == calls


@pytest.mark.parametrize(
    "modules, calls",
    [
        ({"core._multiarray_umath": table(abi=0x02000001)}, {"_core": None, "core": [0]}),
        ({"_core._multiarray_umath": "_ARRAY_API = 5\n"}, {"_core": None, "core": None}),
        ({"_core._multiarray_umath": "\n"}, {"_core": None, "core": None}),
        ({"_core._multiarray_umath": table(capsule_name="b'numpy._ARRAY_API'")}, {"_core": [], "core": None}),
        # Only a missing module sends the import to the old name.
        (
            {"_core._multiarray_umath": "raise ImportError('broken build')\n", "core._multiarray_umath": table()},
            {"_core": None, "core": None},
        ),
    ],
    ids=[
        "old_module_name_abi_too_new",
        "table_not_a_capsule",
        "table_missing",
        "capsule_with_a_name",
        "import_error_is_not_missing",
    ],
)
def test_unusable_numpy_c_api_table_fails_import(tmp_path, modules, calls):
    root = fake_numpy(tmp_path, modules)
    result = import_with_fake_numpy(root)
    assert_c_api_failure(result["failed"])
    assert result["calls"] == calls


def test_missing_numpy_fails_import_with_one_entry():
    result = child(
        """
        sys.modules["numpy"] = None
        module, failed = try_import()
        report(failed)
        """
    )
    assert_c_api_failure(result)
    assert result["globals_name"] == MODULE_NAME  # the entry's globals: the failed module's dictionary


# --- the checked types -------------------------------------------------------------


@pytest.mark.parametrize(
    "change, outcome",
    [
        ("numpy.generic = sized_type(24)", ["warning", size_message("generic", 16, 24)]),
        ("numpy.character = sized_type(32)", ["warning", size_message("character", 16, 32)]),
        # a warning names the basic size only, without items
        ("numpy.generic = int", ["warning", size_message("generic", 16, 24)]),
        ("numpy.ufunc = sized_type(400)", ["silent"]),
        ("numpy.dtype = sized_type(32)", ["silent"]),
        ("numpy.broadcast = sized_type(304)", ["silent"]),
        # an item counts as at least 8 bytes: 24 + 8 is not below 32
        ("numpy.dtype = int", ["silent"]),
        ("numpy.dtype = sized_type(24)", ["ValueError", size_message("dtype", 32, 24)]),
        ("numpy.broadcast = sized_type(296)", ["ValueError", size_message("broadcast", 304, 296)]),
        ("numpy.flatiter = sized_type(2624)", ["ValueError", size_message("flatiter", 2632, 2624)]),
        ("numpy.ndarray = int", ["ValueError", size_message("ndarray", 96, 32)]),
        ("numpy.ndarray = 5", ["TypeError", "numpy.ndarray is not a type object"]),
        ("del numpy.flatiter", ["AttributeError", "module 'numpy' has no attribute 'flatiter'"]),
        # the first failing type stops the fetching
        ("numpy.dtype = sized_type(24); numpy.ndarray = 5", ["ValueError", size_message("dtype", 32, 24)]),
        (
            "numpy.generic = sized_type(24); numpy.ufunc = 5",
            ["TypeError", "numpy.ufunc is not a type object", size_message("generic", 16, 24)],
        ),
    ],
    ids=[
        "generic_larger",
        "character_larger",
        "generic_with_items",
        "ufunc_larger",
        "dtype_exact",
        "broadcast_exact",
        "dtype_with_items",
        "dtype_smaller",
        "broadcast_smaller",
        "flatiter_smaller",
        "ndarray_with_items",
        "ndarray_not_a_type",
        "flatiter_missing",
        "first_failure_wins",
        "warning_then_failure",
    ],
)
def test_numpy_type_checks(change, outcome):
    result = child(
        f"""
        import numpy

        saved = dict(vars(numpy))
        {change}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            module, failed = try_import()
        warned = [[w.category.__name__, str(w.message)] for w in caught]
        # With the fault removed, the next import in the same process succeeds.
        vars(numpy).update(saved)
        retried, retry_failed = (module, None) if failed is None else try_import()
        report({{"failed": failed, "warned": warned, "retry_failed": retry_failed,
                 "works": retry_failed is None and works(retried)}})
        """
    )
    kind, *details = outcome
    failed = result["failed"]
    if kind in ("warning", "silent"):
        assert failed is None
        expected_warnings = [["RuntimeWarning", details[0]]] if kind == "warning" else []
        assert result["warned"] == expected_warnings
    else:
        assert [failed["type"], failed["message"]] == [kind, details[0]]
        assert failed["entries"] == [[INIT, 1]]
        assert not failed["loaded"]
        assert result["warned"] == [["RuntimeWarning", message] for message in details[1:]]
    assert result["retry_failed"] is None and result["works"]


def test_size_warning_raised_as_error_fails_import():
    result = child(
        """
        import numpy

        generic = numpy.generic
        numpy.generic = sized_type(24)
        module, failed = try_import()
        numpy.generic = generic
        retried, retry_failed = try_import()
        report({"failed": failed, "retry_failed": retry_failed, "works": retry_failed is None and works(retried)})
        """,
        args=("-W", "error"),
    )
    failed = result["failed"]
    assert [failed["type"], failed["message"]] == ["RuntimeWarning", size_message("generic", 16, 24)]
    assert failed["entries"] == [[INIT, 1]]
    assert not failed["loaded"]
    assert result["retry_failed"] is None and result["works"]


# --- binding numpy as np ------------------------------------------------------------

# `numpy` in the module table is a stand-in whose __spec__ is set per case.
# The __import__ of the type checks is answered directly, so that whatever
# reaches the import machinery's module lock afterwards comes from binding np:
# that happens only when numpy has to be imported again.
NUMPY_STAND_IN = """
import builtins
import types

import numpy
import importlib._bootstrap as bootstrap

stand_in = types.ModuleType("numpy")
stand_in.__dict__.update(vars(numpy))
{spec}

locked_after_type_checks = []
type_checks_done = False
lock = bootstrap._lock_unlock_module


def recording_lock(name):
    if type_checks_done and name == "numpy":
        locked_after_type_checks.append(name)
        {on_lock}
    return lock(name)


real_import = builtins.__import__


def answering_import(name, *arguments, **keywords):
    global type_checks_done
    if name == "numpy":
        type_checks_done = True
        return sys.modules["numpy"]
    return real_import(name, *arguments, **keywords)


sys.modules["numpy"] = stand_in
bootstrap._lock_unlock_module = recording_lock
builtins.__import__ = answering_import
module, failed = try_import()
builtins.__import__ = real_import
bootstrap._lock_unlock_module = lock
"""


@pytest.mark.parametrize(
    "spec, imported_again",
    [
        ("stand_in.__spec__ = types.SimpleNamespace(name='numpy', _initializing=True)", True),
        ("stand_in.__spec__ = types.SimpleNamespace(name='numpy', _initializing=[0])", True),
        ("stand_in.__spec__ = types.SimpleNamespace(name='numpy', _initializing=False)", False),
        ("stand_in.__spec__ = types.SimpleNamespace(name='numpy', _initializing='')", False),
        ("stand_in.__spec__ = types.SimpleNamespace(name='numpy')", False),
        ("stand_in.__spec__ = None", False),
    ],
    ids=["initializing", "initializing_truthy", "initialized", "initialized_falsy", "no_initializing", "spec_none"],
)
def test_np_is_the_loaded_numpy_unless_it_is_still_initializing(spec, imported_again):
    result = child(
        NUMPY_STAND_IN.format(spec=spec, on_lock="pass")
        + """
report({"failed": failed, "np": failed is None and module.np is stand_in,
        "imported_again": bool(locked_after_type_checks)})
"""
    )
    assert result == {"failed": None, "np": True, "imported_again": imported_again}


def test_failing_numpy_import_reports_line_12():
    result = child(
        NUMPY_STAND_IN.format(
            spec="stand_in.__spec__ = types.SimpleNamespace(name='numpy', _initializing=True)",
            on_lock="raise RuntimeError('numpy is being imported elsewhere')",
        )
        + """
sys.modules["numpy"] = numpy
retried, retry_failed = try_import()
report({"failed": failed, "retry_failed": retry_failed, "works": retry_failed is None and works(retried)})
"""
    )
    failed = result["failed"]
    assert [failed["type"], failed["message"]] == ["RuntimeError", "numpy is being imported elsewhere"]
    # the entry stands above the frame of the lock that raised
    assert failed["entries"] == [[INIT, 12]]
    assert failed["innermost"][0] == "recording_lock"
    assert not failed["loaded"]
    assert result["retry_failed"] is None and result["works"]
