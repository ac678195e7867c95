// `module_function`: the type of the module's three function objects.
//
// A native callable that introspects like a Python function: it carries a
// code object, defaults, globals, a qualified name and a docstring, binds as
// a method, pickles by reference, and is called through vectorcall.
#include "module/module_function.hpp"

#include <cstddef>
#include <string_view>

#include "module/fixed_text.hpp"
#include "module/module_names.hpp"
#include "module/module_state.hpp"
#include "module/object_ref.hpp"

namespace ostrel {
namespace {

constexpr const char type_spec_name[] = "ostrel_runtime.module_function";
// Key of the interpreter's private dictionary under which the type is shared
// by every copy of the module in the interpreter. It names the instance
// layout: change the number whenever `module_function_object` changes, so
// that builds with different layouts never share a type.
constexpr const char registry_key[] = "ostrel_runtime.module_function, layout 1";

struct module_function_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyMethodDef* definition;
    PyObject* qualified_name;
    PyObject* module_name;
    PyObject* globals;
    PyObject* code;
    PyObject* defaults;        // tuple, or null for none
    PyObject* keyword_defaults;  // dict, or null for none
    // made on first access
    PyObject* name;
    PyObject* doc;
    PyObject* dict;
    PyObject* annotations;
    PyObject* weak_references;
};

module_function_object* as_function(PyObject* object) noexcept
{
    return reinterpret_cast<module_function_object*>(object);
}

using fast_entry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

/// The module's calls now running on this thread, each inside the one before.
/// Proper use nests two at most (quasi_sech_cy calls sech_cy); only a cycle
/// through NumPy or an array's own slots, with no Python frame on the way,
/// nests deeper, and each such level takes more C stack than CPython's count
/// of nested calls allows for.
thread_local int nested_calls = 0;

/// Deep enough for any real call chain, shallow enough for a thread with a
/// 1 MiB stack to have room for all of it, in a sanitizer's build too.
constexpr int nested_call_limit = 100;

PyObject* function_vectorcall(PyObject* callable, PyObject* const* arguments, std::size_t nargsf,
                              PyObject* keyword_names) noexcept
{
    // The entry point receives the function object itself, so that it can
    // reach its own definition; the argument vector is passed on untouched.
    const PyMethodDef* definition = as_function(callable)->definition;
    if (state.start_up != start_up_state::loaded) {
        static constexpr auto failed_import =
            join("%s() belongs to an import of ", module_full_name, " that failed; import the module again");
        PyErr_Format(PyExc_RuntimeError, failed_import, definition->ml_name);
        return nullptr;
    }
    auto entry = reinterpret_cast<fast_entry>(reinterpret_cast<void (*)()>(definition->ml_meth));
    // A call may come back here through NumPy or the array's own slots without
    // a Python frame in between: guard the C stack as CPython's builtins do,
    // and, since one call of the module takes more stack than CPython's count
    // allows for, by the module's own nesting as well.
    int& nesting = nested_calls;  // this thread's count, looked up once
    if (nesting >= nested_call_limit) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) {
        return nullptr;
    }
    ++nesting;
    PyObject* result = entry(callable, arguments, PyVectorcall_NARGS(nargsf), keyword_names);
    --nesting;
    Py_LeaveRecursiveCall();
    return result;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    module_function_object* function = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->qualified_name);
    Py_VISIT(function->module_name);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->defaults);
    Py_VISIT(function->keyword_defaults);
    Py_VISIT(function->name);
    Py_VISIT(function->doc);
    Py_VISIT(function->dict);
    Py_VISIT(function->annotations);
    return 0;
}

// Like a Python function, a cleared one keeps its names (and its code, which
// refers to nothing that can lead back to it), so that it still prints,
// pickles and says what it was.
int function_clear(PyObject* self) noexcept
{
    module_function_object* function = as_function(self);
    Py_CLEAR(function->module_name);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->keyword_defaults);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->dict);
    Py_CLEAR(function->annotations);
    return 0;
}

void function_dealloc(PyObject* self) noexcept
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weak_references != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    module_function_object* function = as_function(self);
    Py_XDECREF(function->qualified_name);
    Py_XDECREF(function->name);
    Py_XDECREF(function->code);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<module_function %U at %p>", as_function(self)->qualified_name, self);
}

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept
{
    // Fetched through an instance it binds like a Python function.
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

PyObject* function_reduce(PyObject* self, PyObject*) noexcept
{
    // Pickled by reference: the qualified name of the module global.
    return Py_NewRef(as_function(self)->qualified_name);
}

// --- attributes -------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) noexcept
{
    module_function_object* function = as_function(self);
    if (function->name == nullptr) {
        function->name = PyUnicode_InternFromString(function->definition->ml_name);
        if (function->name == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(function->name);
}

int set_name(PyObject* self, PyObject* value, void*) noexcept
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_function(self)->name, Py_NewRef(value));
    return 0;
}

PyObject* get_qualified_name(PyObject* self, void*) noexcept
{
    return Py_NewRef(as_function(self)->qualified_name);
}

int set_qualified_name(PyObject* self, PyObject* value, void*) noexcept
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_SETREF(as_function(self)->qualified_name, Py_NewRef(value));
    return 0;
}

PyObject* get_doc(PyObject* self, void*) noexcept
{
    module_function_object* function = as_function(self);
    if (function->doc == nullptr) {
        const char* text = function->definition->ml_doc;
        function->doc = text == nullptr ? Py_NewRef(Py_None) : PyUnicode_FromString(text);
        if (function->doc == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(function->doc);
}

int set_doc(PyObject* self, PyObject* value, void*) noexcept
{
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value == nullptr ? Py_None : value));
    return 0;
}

PyObject* none_if_null(PyObject* value) noexcept
{
    return Py_NewRef(value == nullptr ? Py_None : value);
}

bool is_tuple(PyObject* value) noexcept
{
    return PyTuple_Check(value);
}

bool is_dict(PyObject* value) noexcept
{
    return PyDict_Check(value);
}

/// Sets an attribute that may be absent: None (or deletion) clears it, any
/// other value must be of the type that `is_allowed` tests. Changing the
/// defaults warns (`warned_attribute`): the values that calls use are fixed
/// in the call entry, whatever is shown here.
int set_optional(PyObject*& slot, PyObject* value, bool (*is_allowed)(PyObject*) noexcept, const char* type_error,
                 const char* warned_attribute) noexcept
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !is_allowed(value)) {
        PyErr_SetString(PyExc_TypeError, type_error);
        return -1;
    }
    if (warned_attribute != nullptr
        && PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "changes to %s do not affect the values used in calls of this function", warned_attribute)
            < 0) {
        return -1;
    }
    Py_XSETREF(slot, Py_XNewRef(value));
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) noexcept
{
    return none_if_null(as_function(self)->defaults);
}

int set_defaults(PyObject* self, PyObject* value, void*) noexcept
{
    return set_optional(as_function(self)->defaults, value, is_tuple, "__defaults__ must be set to a tuple object",
                        "__defaults__");
}

PyObject* get_keyword_defaults(PyObject* self, void*) noexcept
{
    return none_if_null(as_function(self)->keyword_defaults);
}

int set_keyword_defaults(PyObject* self, PyObject* value, void*) noexcept
{
    return set_optional(as_function(self)->keyword_defaults, value, is_dict,
                        "__kwdefaults__ must be set to a dict object", "__kwdefaults__");
}

PyObject* get_annotations(PyObject* self, void*) noexcept
{
    module_function_object* function = as_function(self);
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
        if (function->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(function->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept
{
    return set_optional(as_function(self)->annotations, value, is_dict, "__annotations__ must be set to a dict object",
                        nullptr);
}

PyObject* get_dict(PyObject* self, void*) noexcept
{
    module_function_object* function = as_function(self);
    if (function->dict == nullptr) {
        function->dict = PyDict_New();
        if (function->dict == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(function->dict);
}

int set_dict(PyObject* self, PyObject* value, void*) noexcept
{
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    Py_XSETREF(as_function(self)->dict, Py_NewRef(value));
    return 0;
}

PyObject* get_globals(PyObject* self, void*) noexcept
{
    return none_if_null(as_function(self)->globals);
}

PyObject* get_closure(PyObject*, void*) noexcept
{
    return Py_NewRef(Py_None);
}

PyObject* get_code(PyObject* self, void*) noexcept
{
    return none_if_null(as_function(self)->code);
}

PyObject* get_is_coroutine(PyObject*, void*) noexcept
{
    return Py_NewRef(Py_False);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualified_name, set_qualified_name, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_keyword_defaults, set_keyword_defaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"func_dict", get_dict, set_dict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(module_function_object, module_name), 0, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(module_function_object, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(module_function_object, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(module_function_object, weak_references), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_spec = {
    type_spec_name,
    sizeof(module_function_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR
        | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

/// Whether a registered type can stand in for ours: same name, layout and calling convention.
bool is_compatible_function_type(PyObject* candidate) noexcept
{
    if (!PyType_Check(candidate)) {
        return false;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(candidate);
    return std::string_view(type->tp_name) == type_spec_name
        && type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(module_function_object))
        && type->tp_vectorcall_offset == static_cast<Py_ssize_t>(offsetof(module_function_object, vectorcall))
        && PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL);
}

}  // namespace

PyObject* obtain_module_function_type() noexcept
{
    // The registry is the interpreter's own dictionary, which no Python code
    // reaches; without one, the type is simply not shared.
    PyObject* registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
    object_ref registered;
    if (registry != nullptr && PyDict_GetItemStringRef(registry, registry_key, registered.receive()) < 0) {
        return nullptr;
    }
    if (registered && is_compatible_function_type(registered.get())) {
        return registered.release();
    }
    object_ref created = object_ref::steal(PyType_FromSpec(&function_spec));
    if (!created || (registry != nullptr && PyDict_SetItemString(registry, registry_key, created.get()) < 0)) {
        return nullptr;
    }
    return created.release();
}

PyObject* make_module_function(PyObject* type, PyMethodDef* definition, PyObject* qualified_name, PyObject* module_name,
                               PyObject* globals, PyObject* code, PyObject* defaults) noexcept
{
    auto* function = PyObject_GC_New(module_function_object, reinterpret_cast<PyTypeObject*>(type));
    if (function == nullptr) {
        return nullptr;
    }
    function->vectorcall = function_vectorcall;
    function->definition = definition;
    function->qualified_name = Py_NewRef(qualified_name);
    function->module_name = Py_NewRef(module_name);
    function->globals = Py_NewRef(globals);
    function->code = Py_XNewRef(code);
    function->defaults = Py_XNewRef(defaults);
    function->keyword_defaults = nullptr;
    function->name = nullptr;
    function->doc = nullptr;
    function->dict = nullptr;
    function->annotations = nullptr;
    function->weak_references = nullptr;
    PyObject_GC_Track(function);
    return reinterpret_cast<PyObject*>(function);
}

}  // namespace ostrel
