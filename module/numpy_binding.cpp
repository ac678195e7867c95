// The binding to NumPy's C API: import and compatibility checks at start-up.
//
// The only unit that imports NumPy's C-API table and calls through it. The
// kernels reach NumPy through its Python interface; from the C API the module
// needs only the import of the API table (to refuse an incompatible NumPy)
// and the instance sizes of the types it checks.
#define OSTREL_IMPORTS_NUMPY_API
#include "module/numpy_binding.hpp"
#include "module/numpy_api.hpp"

#include <array>
#include <cstddef>

#include "module/module_state.hpp"
#include "module/object_ref.hpp"

namespace ostrel {
namespace {

static_assert(NPY_ABI_VERSION == 0x02000000, "built against NumPy 2 headers");
static_assert(NPY_FEATURE_VERSION == NPY_1_23_API_VERSION, "targets the C API of NumPy 1.23");

enum class size_mode { warn, ignore };

struct type_check {
    checked_type slot;
    const char* type_name;
    std::size_t expected_size;  // of the instance structure in the headers
    size_mode mode;
};

// The C headers end the multi-iterator with a flexible array of iterators,
// which C's sizeof does not count; for C++ they declare 32 of them instead.
// The instance structure's size in the headers is the C one.
constexpr std::size_t multi_iterator_size = offsetof(PyArrayMultiIterObject, iters);

// builtins.type first, then fourteen NumPy types: the order of fetching.
constexpr type_check builtin_type_check{checked_type::type, "type", sizeof(PyHeapTypeObject), size_mode::warn};
constexpr std::array numpy_type_checks{
    type_check{checked_type::dtype, "dtype", sizeof(PyArray_Descr), size_mode::ignore},
    type_check{checked_type::flatiter, "flatiter", sizeof(PyArrayIterObject), size_mode::ignore},
    type_check{checked_type::broadcast, "broadcast", multi_iterator_size, size_mode::ignore},
    type_check{checked_type::ndarray, "ndarray", sizeof(PyArrayObject_fields), size_mode::ignore},
    type_check{checked_type::generic, "generic", sizeof(PyObject), size_mode::warn},
    type_check{checked_type::number, "number", sizeof(PyObject), size_mode::warn},
    type_check{checked_type::integer, "integer", sizeof(PyObject), size_mode::warn},
    type_check{checked_type::signedinteger, "signedinteger", sizeof(PyObject), size_mode::warn},
    type_check{checked_type::unsignedinteger, "unsignedinteger", sizeof(PyObject), size_mode::warn},
    type_check{checked_type::inexact, "inexact", sizeof(PyObject), size_mode::warn},
    type_check{checked_type::floating, "floating", sizeof(PyObject), size_mode::warn},
    type_check{checked_type::complexfloating, "complexfloating", sizeof(PyObject), size_mode::warn},
    type_check{checked_type::flexible, "flexible", sizeof(PyObject), size_mode::warn},
    type_check{checked_type::character, "character", sizeof(PyObject), size_mode::warn},
    type_check{checked_type::ufunc, "ufunc", sizeof(PyUFuncObject), size_mode::ignore},
};
static_assert(numpy_type_checks.size() + 1 == checked_type_count);

/// Fetches `module.type_name` and checks that it is a type whose instances
/// are at least as large as the headers declare. New reference or null.
PyObject* import_checked_type(PyObject* module, const char* module_name, const type_check& check) noexcept
{
    object_ref found = object_ref::steal(PyObject_GetAttrString(module, check.type_name));
    if (!found) {
        return nullptr;
    }
    if (!PyType_Check(found.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, check.type_name);
        return nullptr;
    }
    const auto* type = reinterpret_cast<PyTypeObject*>(found.get());
    const auto basic_size = static_cast<std::size_t>(type->tp_basicsize);
    auto item_size = static_cast<std::size_t>(type->tp_itemsize);
    if (item_size != 0) {
        // A variable-sized type counts at least one item, padded as the headers would pad it.
        const std::size_t alignment = check.expected_size % 8 == 0 ? 8 : check.expected_size % 8;
        if (item_size < alignment) {
            item_size = alignment;
        }
    }
    const std::size_t actual_size = basic_size + item_size;
    if (actual_size < check.expected_size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. "
                     "Expected %zd from C header, got %zd from PyObject",
                     module_name, check.type_name, static_cast<Py_ssize_t>(check.expected_size),
                     static_cast<Py_ssize_t>(actual_size));
        return nullptr;
    }
    if (check.mode == size_mode::warn && basic_size > check.expected_size) {
        if (PyErr_WarnFormat(nullptr, 0,
                             "%.200s.%.200s size changed, may indicate binary incompatibility. "
                             "Expected %zd from C header, got %zd from PyObject",
                             module_name, check.type_name, static_cast<Py_ssize_t>(check.expected_size),
                             static_cast<Py_ssize_t>(basic_size))
            < 0) {
            return nullptr;
        }
    }
    return found.release();
}

}  // namespace

int import_numpy_c_api() noexcept
{
    // NumPy's own import routine checks the ABI version, the C-API feature
    // version and the byte order; whatever it reports, the caller sees one
    // ImportError that says what to do.
    if (_import_array() < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError,
                        "numpy.core.multiarray failed to import (this module could not load NumPy's C API: "
                        "import it explicitly with numpy's import_array() before use, and make sure the "
                        "installed NumPy is a NumPy 2 release binary-compatible with the one the module "
                        "was built against)");
        return -1;
    }
    return 0;
}

int import_checked_types() noexcept
{
    object_ref builtins = object_ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) {
        return -1;
    }
    auto& builtin_slot = state.checked_types[static_cast<std::size_t>(builtin_type_check.slot)];
    if (!builtin_slot.adopt(import_checked_type(builtins.get(), "builtins", builtin_type_check))) {
        return -1;
    }
    builtins.reset();

    object_ref numpy = object_ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) {
        return -1;
    }
    for (const type_check& check : numpy_type_checks) {
        auto& slot = state.checked_types[static_cast<std::size_t>(check.slot)];
        if (!slot.adopt(import_checked_type(numpy.get(), "numpy", check))) {
            return -1;
        }
    }
    return 0;
}

}  // namespace ostrel
