"""The function objects: their attributes, code objects, pickling and method binding."""

import copy
import inspect
import itertools
import pickle
import types
import warnings

import numpy as np
import pytest

from conftest import MODULE_NAME, SOURCE_PATH

FUNCTIONS = ["sech_cy", "sech_cy_0", "quasi_sech_cy"]

DOCSTRINGS = {
    "sech_cy": (
        "\n    计算双曲正割函数值：sech(x) = 2 / (exp(x) + exp(-x))。\n\n"
        "    :param x: 自变量，一维 float64 类型数组。\n"
        "    :param den_default: 分母接近零时使用的默认值。\n"
        "    :return: 返回双曲正割函数值。\n    "
    ),
    "sech_cy_0": (
        "\n    计算双曲正割函数值：sech(x) = 2 / (exp(x) + exp(-x))。\n\n"
        "    :param x: 自变量，一维 float64 类型数组。\n"
        "    :param den_default: 分母接近零时使用的默认值（未使用则不触发条件处理）。\n"
        "    :return: 返回双曲正割函数值。\n    "
    ),
    "quasi_sech_cy": (
        "\n    计算拟双曲正割函数值。\n\n"
        "    :param x: 自变量，一维 float64 类型数组。\n"
        "    :param peak_width: 峰宽参数。\n"
        "    :param peak_steepness: 峰陡峭度指数。\n"
        "    :return: 返回拟双曲正割函数值。\n    "
    ),
}

SIGNATURES = {
    "sech_cy": "(x, den_default=0.0)",
    "sech_cy_0": "(x, den_default=0.0)",
    "quasi_sech_cy": "(x, peak_width, peak_steepness)",
}

DEFAULTS_WARNING = "changes to {} do not affect the values used in calls of this function"


def statement_positions(statements):
    """(line, line, start, end) of each code unit: every pair of neighbouring
    column boundaries of a statement line is one unit."""
    return [
        (line, line, start, end) for line, boundaries in statements for start, end in itertools.pairwise(boundaries)
    ]


CODE = {
    "sech_cy": {
        "co_argcount": 2,
        "co_varnames": ("x", "den_default", "denominator", "small_denominator", "res", "valid_mask"),
        "co_firstlineno": 18,
        "linetable": 104,
        "code": 212,
        "positions": statement_positions(
            [
                (18, (0, 50, 51)),
                (27, (8, 57, 59, 63, 64, 67, 69, 71, 75, 76, 77, 78)),
                (28, (8, 62, 64, 72, 73, 86, 87)),
                (29, (8, 49, 51, 62, 63, 64)),
                (30, (8, 55, 56, 57)),
                (32, (4, 7, 9, 13, 14, 15)),
                (33, (8, 11, 12, 26, 30, 32, 43, 44, 45)),
                (35, (8, 14, 18, 20, 21)),
                (37, (4, 11, 12)),
            ]
        ),
    },
    "sech_cy_0": {
        "co_argcount": 2,
        "co_varnames": ("x", "den_default", "i", "n", "res", "xi", "denom_val"),
        "co_firstlineno": 39,
        "linetable": 112,
        "code": 228,
        "positions": statement_positions(
            [
                (39, (0, 1)),
                (41, (52, 53)),
                (49, (4, 27, 28, 34, 35, 36)),
                (50, (4, 50, 52, 58, 59, 62, 68, 70, 71)),
                (53, (4, 8, 13, 18, 19, 20)),
                (54, (8, 13, 14, 15, 16)),
                (55, (8, 20, 23, 24, 28, 30, 33, 34, 35, 36)),
                (56, (8, 11, 21, 24, 25)),
                (57, (12, 15, 16, 21, 22)),
                (59, (12, 15, 16, 21, 25, 27, 28)),
                (61, (4, 11, 12)),
            ]
        ),
    },
    "quasi_sech_cy": {
        "co_argcount": 3,
        "co_varnames": ("x", "peak_width", "peak_steepness", "powered_x"),
        "co_firstlineno": 63,
        "linetable": 31,
        "code": 64,
        "positions": statement_positions(
            [
                (63, (0, 1)),
                (75, (8, 55, 57, 63, 64, 66, 68, 80, 81)),
                (76, (4, 11, 18, 19, 20)),
            ]
        ),
    },
}


@pytest.fixture
def restore(mod):
    """Saves attributes of the module's functions and puts them back afterwards
    (the functions are shared by the whole test session)."""
    saved = []

    def save(name, *attributes):
        function = getattr(mod, name)
        for attribute in attributes:
            saved.append((function, attribute, getattr(function, attribute)))
        return function

    yield save
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for function, attribute, value in reversed(saved):
            setattr(function, attribute, value)


def assigned_with_warning(function, attribute, value, warning_text):
    """Assigns `value` and checks that exactly the one RuntimeWarning `warning_text` is issued."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        setattr(function, attribute, value)
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, warning_text)]
    # issued at the assignment, not inside the module
    assert caught[0].filename == __file__


# --- names, module and docstring ---------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_names_module_and_doc(mod, name):
    function = getattr(mod, name)
    assert function.__name__ == function.func_name == name
    assert function.__qualname__ == name
    assert function.__module__ == MODULE_NAME
    assert function.__doc__ == function.func_doc == DOCSTRINGS[name]
    assert type(function) is type(mod.sech_cy)


def test_docstring_lengths(mod):
    assert [len(getattr(mod, name).__doc__) for name in FUNCTIONS] == [151, 164, 146]
    assert [len(getattr(mod, name).__doc__.encode()) for name in FUNCTIONS] == [241, 280, 236]


class Text(str):
    pass


@pytest.mark.parametrize("attribute", ["__name__", "func_name", "__qualname__"])
@pytest.mark.parametrize("value", ["renamed", Text("renamed")], ids=["str", "str_subclass"])
def test_name_accepts_a_string(restore, attribute, value):
    function = restore("sech_cy", "__name__", "__qualname__")
    setattr(function, attribute, value)
    assert getattr(function, attribute) is value
    if attribute == "__qualname__":
        assert function.__name__ == function.func_name == "sech_cy"
    else:
        assert function.__name__ is function.func_name is value
        assert function.__qualname__ == "sech_cy"


@pytest.mark.parametrize(
    "attribute, message_name",
    [
        ("__name__", "__name__"),
        ("func_name", "__name__"),
        ("__qualname__", "__qualname__"),
    ],
)
@pytest.mark.parametrize("value", [b"renamed", None, 5], ids=["bytes", "none", "int"])
def test_name_refuses_anything_but_a_string(restore, attribute, message_name, value):
    function = restore("sech_cy", "__name__", "__qualname__")
    with pytest.raises(TypeError, match=f"^{message_name} must be set to a string object$"):
        setattr(function, attribute, value)
    with pytest.raises(TypeError, match=f"^{message_name} must be set to a string object$"):
        delattr(function, attribute)
    assert function.__name__ == function.__qualname__ == "sech_cy"


def test_module_accepts_any_object(restore):
    function = restore("sech_cy_0", "__module__")
    marker = object()
    function.__module__ = marker
    assert function.__module__ is marker


@pytest.mark.parametrize("attribute", ["__doc__", "func_doc"])
def test_doc_accepts_any_object_and_deletion_gives_none(restore, attribute):
    function = restore("quasi_sech_cy", "__doc__")
    marker = object()
    setattr(function, attribute, marker)
    assert function.__doc__ is function.func_doc is marker
    delattr(function, attribute)
    assert function.__doc__ is None and function.func_doc is None


# --- defaults ------------------------------------------------------------------------


@pytest.mark.parametrize("name, expected", [("sech_cy", (0.0,)), ("sech_cy_0", (0.0,)), ("quasi_sech_cy", None)])
def test_defaults(mod, name, expected):
    function = getattr(mod, name)
    assert function.__defaults__ == expected
    assert function.func_defaults is function.__defaults__
    if expected is not None:
        assert type(function.__defaults__[0]) is float
    assert function.__kwdefaults__ is None


def test_each_function_has_its_own_defaults(mod):
    assert mod.sech_cy.__defaults__ is not mod.sech_cy_0.__defaults__
    assert mod.sech_cy.__defaults__[0] is not mod.sech_cy_0.__defaults__[0]


@pytest.mark.parametrize("attribute", ["__defaults__", "func_defaults"])
@pytest.mark.parametrize("value", [(2.0,), (), (1, 2, 3), None], ids=["one", "empty", "three", "none"])
def test_defaults_assignment_warns_every_time(restore, attribute, value):
    function = restore("sech_cy", "__defaults__")
    for _ in range(2):
        assigned_with_warning(function, attribute, value, DEFAULTS_WARNING.format("__defaults__"))
        assert function.__defaults__ is value
        assert function.func_defaults is value


def test_defaults_deletion_warns_and_leaves_none(restore):
    function = restore("sech_cy_0", "__defaults__")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del function.__defaults__
    assert [str(w.message) for w in caught] == [DEFAULTS_WARNING.format("__defaults__")]
    assert function.__defaults__ is None


@pytest.mark.parametrize("attribute", ["__defaults__", "func_defaults"])
@pytest.mark.parametrize("value", [[2.0], 2.0, "2.0", {"den_default": 2.0}], ids=["list", "float", "str", "dict"])
def test_defaults_refuse_anything_but_a_tuple(restore, attribute, value):
    function = restore("sech_cy", "__defaults__")
    before = function.__defaults__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="^__defaults__ must be set to a tuple object$"):
            setattr(function, attribute, value)
    assert function.__defaults__ is before


def test_defaults_assignment_fails_when_warnings_are_errors(restore):
    function = restore("sech_cy", "__defaults__")
    before = function.__defaults__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=f"^{DEFAULTS_WARNING.format('__defaults__')}$"):
            function.__defaults__ = (2.0,)
    assert function.__defaults__ is before


@pytest.mark.parametrize("value", [{"den_default": 2.0}, {}, None], ids=["dict", "empty", "none"])
def test_kwdefaults_assignment_warns(restore, value):
    function = restore("sech_cy_0", "__kwdefaults__")
    assigned_with_warning(function, "__kwdefaults__", value, DEFAULTS_WARNING.format("__kwdefaults__"))
    assert function.__kwdefaults__ is value


@pytest.mark.parametrize("value", [[("den_default", 2.0)], (2.0,), 2.0], ids=["list", "tuple", "float"])
def test_kwdefaults_refuse_anything_but_a_dict(restore, value):
    function = restore("sech_cy_0", "__kwdefaults__")
    with pytest.raises(TypeError, match="^__kwdefaults__ must be set to a dict object$"):
        function.__kwdefaults__ = value
    assert function.__kwdefaults__ is None


@pytest.mark.parametrize("name", ["sech_cy", "sech_cy_0"])
def test_calls_keep_the_default_of_the_call_entry(restore, name):
    # At x = 0 the denominator is 2.0: a den_default of 2.0 would give 0.0 there.
    function = restore(name, "__defaults__", "__kwdefaults__")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        function.__defaults__ = (2.0,)
        function.__kwdefaults__ = {"den_default": 2.0}
    result = function(np.array([0.0, 1.0]))
    # The call entry's default of 0.0, given explicitly, is the oracle: which
    # exp computes the second item is the function's own affair.
    assert result.tolist() == function(np.array([0.0, 1.0]), 0.0).tolist()
    assert result[0] == 1.0
    assert function(np.array([0.0]), 2.0).tolist() == [0.0]


# --- annotations, dict and read-only attributes ------------------------------------------


def test_annotations_are_kept_and_assignable(restore):
    function = restore("sech_cy", "__annotations__")
    first = function.__annotations__
    assert first == {} and function.__annotations__ is first
    annotations = {"x": np.ndarray}
    function.__annotations__ = annotations
    assert function.__annotations__ is annotations
    function.__annotations__ = None
    assert function.__annotations__ == {} and function.__annotations__ is not annotations
    with pytest.raises(TypeError, match="^__annotations__ must be set to a dict object$"):
        function.__annotations__ = [("x", np.ndarray)]


def test_dict_holds_function_attributes(restore):
    function = restore("quasi_sech_cy", "__dict__")
    assert function.__dict__ == {} and function.func_dict is function.__dict__
    function.tag = "marked"
    assert function.__dict__ == {"tag": "marked"}
    replacement = {"other": 1}
    function.func_dict = replacement
    assert function.__dict__ is replacement and function.other == 1
    assert not hasattr(function, "tag")


def test_dict_refuses_non_dict_and_deletion(restore):
    function = restore("quasi_sech_cy", "__dict__")
    before = function.__dict__
    with pytest.raises(TypeError, match="^setting function's dictionary to a non-dict$"):
        function.__dict__ = [("tag", 1)]
    with pytest.raises(TypeError, match="^function's dictionary may not be deleted$"):
        del function.__dict__
    assert function.__dict__ is before


@pytest.mark.parametrize("name", FUNCTIONS)
def test_read_only_attributes(mod, name):
    function = getattr(mod, name)
    assert function.__globals__ is function.func_globals is mod.__dict__
    assert function.__closure__ is None and function.func_closure is None
    assert function.__code__ is function.func_code
    assert type(function.__code__) is types.CodeType
    assert function._is_coroutine is False
    for attribute in [
        "__globals__",
        "func_globals",
        "__closure__",
        "func_closure",
        "__code__",
        "func_code",
        "_is_coroutine",
    ]:
        before = getattr(function, attribute)
        message = f"^attribute '{attribute}' of '[\\w.]+' objects is not writable$"
        with pytest.raises(AttributeError, match=message):
            setattr(function, attribute, None)
        with pytest.raises(AttributeError, match=message):
            delattr(function, attribute)
        assert getattr(function, attribute) is before


# --- code objects -----------------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_code_object(mod, name):
    code = getattr(mod, name).__code__
    expected = CODE[name]
    assert code.co_argcount == expected["co_argcount"]
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert code.co_varnames == expected["co_varnames"]
    assert code.co_nlocals == len(expected["co_varnames"])
    assert code.co_firstlineno == expected["co_firstlineno"]
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    assert code.co_filename == SOURCE_PATH
    assert code.co_name == code.co_qualname == name
    assert code.co_consts == code.co_names == code.co_freevars == code.co_cellvars == ()
    assert code.co_exceptiontable == b""
    assert len(code.co_linetable) == expected["linetable"]
    assert code.co_code == bytes(expected["code"])


@pytest.mark.parametrize("name", FUNCTIONS)
def test_code_positions(mod, name):
    assert list(getattr(mod, name).__code__.co_positions()) == CODE[name]["positions"]


def test_code_objects_are_made_once(mod):
    assert mod.sech_cy.__code__ is mod.sech_cy.func_code is mod.sech_cy.__code__
    codes = [getattr(mod, name).__code__ for name in FUNCTIONS]
    assert len({id(code) for code in codes}) == 3


# --- pickling, binding and signatures ------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_is_by_reference(mod, name, protocol):
    function = getattr(mod, name)
    assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert pickle.loads(pickle.dumps([function, function], protocol))[1] is function


@pytest.mark.parametrize("name", FUNCTIONS)
def test_copies_are_the_function_itself(mod, name):
    function = getattr(mod, name)
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function


def test_function_binds_as_a_method(mod):
    class Vector(np.ndarray):
        secant = mod.sech_cy
        loop = mod.sech_cy_0

    assert Vector.secant is mod.sech_cy
    vector = np.zeros(2).view(Vector)
    bound = vector.loop
    assert type(bound) is types.MethodType
    assert bound.__func__ is mod.sech_cy_0 and bound.__self__ is vector
    # the instance is passed as x, the arguments follow it
    assert bound().tolist() == [1.0, 1.0]
    assert bound(2.0).tolist() == [0.0, 0.0]
    assert vector.secant().tolist() == [1.0, 1.0]
    assert vector.secant(den_default=2.0).tolist() == [0.0, 0.0]
    assert mod.sech_cy.__get__(None, Vector) is mod.sech_cy


@pytest.mark.parametrize("name", FUNCTIONS)
def test_signature(mod, name):
    signature = inspect.signature(getattr(mod, name))
    assert str(signature) == SIGNATURES[name]
    assert {parameter.kind for parameter in signature.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
