// The module: its definition, its export, and the two start-up steps.
//
// All state is process-wide (see module_state.hpp): the module admits one
// interpreter per process and is executed once; a later import hands back
// the module object that exists. The functions it registers are the records
// of module/function_table.hpp, which their kernels define.
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "module/code_objects.hpp"
#include "module/fixed_text.hpp"
#include "module/function_table.hpp"
#include "module/module_function.hpp"
#include "module/module_names.hpp"
#include "module/module_state.hpp"
#include "module/numpy_binding.hpp"
#include "module/object_ref.hpp"
// Start-up's own traceback entry, the one include that reaches a floor above.
#include "traceback/traceback_entry.hpp"

namespace ostrel {
namespace {

std::int64_t owner_interpreter_id = -1;
process_ref loaded_module;  // set while executing and loaded

// The state block that the module object had before a re-import replaced it,
// to be freed once the replacement is in place. CPython's
// PyModule_FromDefAndSpec2 (Objects/moduleobject.c) sets the md_state of the
// module that Py_mod_create returns to NULL without freeing it, and
// PyModule_ExecDef then gives the module a fresh block from PyMem_Malloc
// (one of m_size bytes, 0 here), which module deallocation would PyMem_Free.
// module_exec frees the old block only when it sees that the module's block
// did change.
void* stale_module_state = nullptr;

void mark_runtime_finalised() noexcept
{
    state.start_up = start_up_state::finalised;
}

// --- the name table ----------------------------------------------------------

struct name_entry {
    process_ref name_table::* slot;
    const char* text;
    bool interned = true;
};

using names = name_table;

// Every name of the table with its text: start-up makes them from here, and
// a failed one releases them from here.
constexpr name_entry name_texts[] = {
    {&names::x, "x"},
    {&names::den_default, "den_default"},
    {&names::peak_width, "peak_width"},
    {&names::peak_steepness, "peak_steepness"},
    {&names::denominator, "denominator"},
    {&names::small_denominator, "small_denominator"},
    {&names::res, "res"},
    {&names::valid_mask, "valid_mask"},
    {&names::i, "i"},
    {&names::n, "n"},
    {&names::xi, "xi"},
    {&names::denom_val, "denom_val"},
    {&names::powered_x, "powered_x"},
    {&names::sech_cy, "sech_cy"},
    {&names::module_name, module_full_name},
    {&names::numpy, "numpy"},
    {&names::np, "np"},
    {&names::exp, "exp"},
    {&names::isclose, "isclose"},
    {&names::zeros_like, "zeros_like"},
    {&names::any, "any"},
    {&names::empty, "empty"},
    {&names::float64, "float64"},
    {&names::dtype, "dtype"},
    {&names::power, "power"},
    {&names::dunder_spec, "__spec__"},
    {&names::initializing, "_initializing"},
    {&names::dunder_test, "__test__"},
    {&names::source_path, source_path, false},
};

/// Makes one name and stores its hash in it, so that lookups need not hash.
bool make_name(process_ref& slot, PyObject* text) noexcept
{
    return slot.adopt(text) && PyObject_Hash(slot.get()) != -1;
}

/// Takes back the module table entry that a failed start-up made, so that a
/// later import does not find the half-made module there.
void withdraw_from_module_table(PyObject* module) noexcept
{
    pending_exception_guard failure;
    PyObject* module_table = PyImport_GetModuleDict();
    object_ref entry;
    if (PyDict_GetItemRef(module_table, state.names.module_name.get(), entry.receive()) > 0 && entry.get() == module
        && PyDict_DelItem(module_table, state.names.module_name.get()) < 0) {
        PyErr_Clear();
    }
}

/// Drops everything a start-up made, in the interpreter that made it, so that
/// the next one, in whichever interpreter, starts from nothing.
void clear_state() noexcept
{
    for (const name_entry& entry : name_texts) {
        (state.names.*entry.slot).adopt(nullptr);
    }
    for (process_ref& type : state.checked_types) {
        type.adopt(nullptr);
    }
    for (function_objects& function : state.functions) {
        function.name.adopt(nullptr);
        function.code.adopt(nullptr);
    }
    for (process_ref module_state::* field : single_references) {
        (state.*field).adopt(nullptr);
    }
    clear_traceback_entries();
}

int make_name_table() noexcept
{
    for (const name_entry& entry : name_texts) {
        PyObject* text = entry.interned ? PyUnicode_InternFromString(entry.text) : PyUnicode_FromString(entry.text);
        if (!make_name(state.names.*entry.slot, text)) {
            return -1;
        }
    }
    for (std::size_t index = 0; index < function_count; ++index) {
        if (!make_name(state.functions[index].name, PyUnicode_InternFromString(function_table[index]->name()))) {
            return -1;
        }
    }
    return 0;
}

// --- the registered functions ---------------------------------------------------

PyCFunction as_method(call_entry entry) noexcept
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

/// The method records of the registered functions, by their place in
/// `function_table`: each function object points at its own, so they are static.
std::array<PyMethodDef, function_count> method_definitions;

/// Makes the function of `record`, with its defaults (0.0,) if it has any,
/// and stores it in the module dictionary under its name. Its failures report
/// the record's default line while the default is made, its first line after.
int register_function(const function_record& record, const function_objects& objects, PyMethodDef& definition,
                      std::int32_t& line) noexcept
{
    const std::int32_t function_line = record.listing().first_line;
    object_ref defaults;
    if (record.default_line != 0) {
        line = record.default_line;
        object_ref zero = object_ref::steal(PyFloat_FromDouble(0.0));
        if (!zero) {
            return -1;
        }
        line = function_line;
        if (!(defaults = object_ref::steal(PyTuple_Pack(1, zero.get())))) {
            return -1;
        }
    }
    line = function_line;
    definition = {record.name(), as_method(record.entry), METH_FASTCALL | METH_KEYWORDS, record.doc};
    PyObject* name = objects.name.get();
    object_ref function = object_ref::steal(make_module_function(state.function_type.get(), &definition, name,
                                                                 state.names.module_name.get(), state.module_dict.get(),
                                                                 objects.code.get(), defaults.get()));
    return function ? PyDict_SetItem(state.module_dict.get(), name, function.get()) : -1;
}

// --- start-up ----------------------------------------------------------------

/// Warns when the running CPython is not the 3.13 the module is built for.
int check_python_version() noexcept
{
    const unsigned long runtime = Py_Version >> 16;
    const unsigned long built = static_cast<unsigned long>(PY_VERSION_HEX) >> 16;
    if (runtime == built) {
        return 0;
    }
    static constexpr auto format = join("compile time Python version %d.%d of module '", module_full_name,
                                        "' does not match runtime version %d.%d");
    char message[200];
    std::snprintf(message, sizeof message, format, PY_MAJOR_VERSION, PY_MINOR_VERSION, static_cast<int>(runtime >> 8),
                  static_cast<int>(runtime & 0xff));
    return PyErr_WarnEx(nullptr, message, 1);
}

/// `import numpy`, unless a completely initialised numpy is already loaded.
PyObject* import_numpy() noexcept
{
    PyObject* numpy_name = state.names.numpy.get();
    object_ref found = object_ref::steal(PyImport_GetModule(numpy_name));
    if (!found) {
        PyErr_Clear();
    } else {
        bool initializing = false;
        object_ref spec;
        if (PyObject_GetOptionalAttr(found.get(), state.names.dunder_spec.get(), spec.receive()) > 0) {
            object_ref flag;
            if (PyObject_GetOptionalAttr(spec.get(), state.names.initializing.get(), flag.receive()) > 0) {
                initializing = PyObject_IsTrue(flag.get()) > 0;
            }
        }
        PyErr_Clear();
        if (!initializing) {
            return found.release();
        }
    }
    object_ref locals = object_ref::steal(PyDict_New());
    if (!locals) {
        return nullptr;
    }
    return PyImport_ImportModuleLevelObject(numpy_name, state.module_dict.get(), locals.get(), nullptr, 0);
}

/// From the import of NumPy's C API on: each failure reports the listing line set before it.
int execute_from_numpy_check(PyObject* module, std::int32_t& line, bool& entered_in_module_table) noexcept
{
    line = module_listing.first_line;
    if (import_numpy_c_api() < 0 || !state.function_type.adopt(obtain_module_function_type())) {
        return -1;
    }
    object_ref module_name = object_ref::borrow(state.names.module_name.get());
    PyObject* module_table = PyImport_GetModuleDict();
    object_ref existing;
    if (PyDict_GetItemRef(module_table, module_name.get(), existing.receive()) < 0) {
        PyErr_Clear();  // an error of the lookup counts as no entry
    }
    if (!existing) {
        if (PyDict_SetItem(module_table, module_name.get(), module) < 0) {
            return -1;
        }
        entered_in_module_table = true;
    }
    if (make_code_objects() < 0 || import_checked_types() < 0) {
        return -1;
    }

    PyObject* dict = state.module_dict.get();
    line = module_listing.line("import numpy as np");
    {
        object_ref numpy = object_ref::steal(import_numpy());
        if (!numpy || PyDict_SetItem(dict, state.names.np.get(), numpy.get()) < 0) {
            return -1;
        }
    }

    for (std::size_t index = 0; index < function_count; ++index) {
        if (register_function(*function_table[index], state.functions[index], method_definitions[index], line) < 0) {
            return -1;
        }
    }

    line = module_listing.first_line;
    object_ref tests = object_ref::steal(PyDict_New());
    if (!tests || PyDict_SetItem(dict, state.names.dunder_test.get(), tests.get()) < 0) {
        return -1;
    }
    return 0;
}

int execute_steps(PyObject* module, bool& entered_in_module_table) noexcept
{
    // Up to the NumPy check a failure adds no traceback entry.
    if (!state.module_dict.adopt(Py_XNewRef(PyModule_GetDict(module)))) {
        return -1;
    }
    if (!state.builtins.adopt(PyImport_AddModuleRef("builtins"))
        || !state.runtime_module.adopt(PyImport_AddModuleRef("ostrel_runtime"))) {
        return -1;
    }
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins.get()) < 0 || check_python_version() < 0) {
        return -1;
    }
    if (!state.empty_tuple.adopt(PyTuple_New(0)) || !state.empty_bytes.adopt(PyBytes_FromStringAndSize("", 0))) {
        return -1;
    }
    if (make_name_table() < 0 || !state.float_two.adopt(PyFloat_FromDouble(2.0))
        || !state.dtype_keyword.adopt(PyTuple_Pack(1, state.names.dtype.get()))) {
        return -1;
    }
    for (const function_record* record : function_table) {
        if (record->start_up != nullptr && record->start_up() < 0) {
            return -1;
        }
    }
    std::int32_t line = 0;
    if (execute_from_numpy_check(module, line, entered_in_module_table) < 0) {
        add_traceback_entry(module_listing, line);
        return -1;
    }
    return 0;
}

int module_exec(PyObject* module) noexcept
{
    if (state.start_up == start_up_state::executing || state.start_up == start_up_state::loaded) {
        if (loaded_module.get() == module) {
            if (stale_module_state != nullptr && PyModule_GetState(module) != stale_module_state) {
                PyMem_Free(std::exchange(stale_module_state, nullptr));
            }
            return 0;
        }
        static constexpr auto imported =
            join("Module '", module_short_name, "' has already been imported. Re-initialisation is not supported.");
        PyErr_SetString(PyExc_RuntimeError, imported);
        return -1;
    }
    loaded_module.adopt(Py_NewRef(module));
    state.start_up = start_up_state::executing;
    bool entered_in_module_table = false;
    if (execute_steps(module, entered_in_module_table) < 0) {
        // Not loaded: the next import runs start-up again, and only a start-up
        // that succeeds keeps the process for its interpreter.
        loaded_module.adopt(nullptr);
        if (entered_in_module_table) {
            withdraw_from_module_table(module);
        }
        clear_state();
        owner_interpreter_id = -1;
        state.start_up = start_up_state::unloaded;
        return -1;
    }
    state.start_up = start_up_state::loaded;
    return 0;
}

/// Copies `attribute` of the import spec into the module dictionary as `key`;
/// a missing attribute (or a None search path) is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* attribute, const char* key,
                        bool skip_none) noexcept
{
    object_ref value;
    const int found = PyObject_GetOptionalAttrString(spec, attribute, value.receive());
    if (found <= 0) {
        return found;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(module_dict, key, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept
{
    if (state.start_up == start_up_state::finalised) {
        static constexpr auto finalised =
            join(module_full_name,
                 " cannot be imported again after the Python runtime that imported it was "
                 "finalised: it can be loaded into one runtime per process.");
        PyErr_SetString(PyExc_ImportError, finalised);
        return nullptr;
    }
    if (state.start_up == start_up_state::fresh) {
        if (Py_AtExit(mark_runtime_finalised) < 0) {
            static constexpr auto no_hook =
                join(module_full_name, " cannot register its runtime exit hook (too many exit functions)");
            PyErr_SetString(PyExc_ImportError, no_hook);
            return nullptr;
        }
        state.start_up = start_up_state::unloaded;
    }
    const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) {
        return nullptr;
    }
    if (owner_interpreter_id == -1) {
        owner_interpreter_id = interpreter_id;
    } else if (owner_interpreter_id != interpreter_id) {
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (loaded_module) {
        // CPython gives the module handed back a new state block without
        // freeing the one it has (see stale_module_state).
        if (void* block = PyModule_GetState(loaded_module.get()); block != nullptr) {
            stale_module_state = block;
        }
        return Py_NewRef(loaded_module.get());
    }
    object_ref name = object_ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    object_ref module = object_ref::steal(PyModule_NewObject(name.get()));
    name.reset();
    if (!module) {
        return nullptr;
    }
    PyObject* module_dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, module_dict, "loader", "__loader__", false) < 0
        || copy_spec_attribute(spec, module_dict, "origin", "__file__", false) < 0
        || copy_spec_attribute(spec, module_dict, "parent", "__package__", false) < 0
        || copy_spec_attribute(spec, module_dict, "submodule_search_locations", "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, module_short_name, nullptr, 0, module_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace ostrel

PyMODINIT_FUNC PyInit_quasi_sech_cy(void)
{
    return PyModuleDef_Init(&ostrel::module_definition);
}
