// Process-wide state of the module: what start-up makes and calls use.
//
// Start-up fills one static `module_state`; it is never torn down, because
// extension modules cannot be unloaded and its objects must outlive every
// function object that refers to them.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <utility>

#include "module/function_locations.hpp"

namespace ostrel {

struct traceback_code_cache;  // traceback/traceback_entry.hpp

// The module's full name and start-up's name in tracebacks: module/function_locations.hpp.
inline constexpr const char module_short_name[] = "quasi_sech_cy";
/// The listing of the three functions installed beside the extension: the
/// file name of every code object and traceback entry. The package registers
/// a lazy reader of it with `linecache`, so that traceback printing shows the
/// failing statement wherever the package is installed.
inline constexpr const char source_path[] = "morvane/pellix/ostrel/quasi_sech_cy.pysrc";

/// A strong reference held for the life of the process. Unlike `object_ref`
/// it has no destructor: static state must not touch reference counts after
/// the interpreter has finalised. Assigning releases the previous object,
/// which is how a failed start-up drops what it made.
class process_ref {
public:
    constexpr process_ref() noexcept = default;
    process_ref(const process_ref&) = delete;
    process_ref& operator=(const process_ref&) = delete;

    /// Adopts a new reference, releasing what was held; returns whether the
    /// adopted reference is non-null (null is the failure of the call that made it).
    bool adopt(PyObject* object) noexcept
    {
        Py_XSETREF(object_, object);
        return object_ != nullptr;
    }
    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

/// Interned, pre-hashed strings used as parameter, local, function, global
/// and attribute names. Keyword binding compares them by identity first.
struct name_table {
    // parameters and locals
    process_ref x, den_default, peak_width, peak_steepness;
    process_ref denominator, small_denominator, res, valid_mask;
    process_ref i, n, xi, denom_val, powered_x;
    // functions: module globals, qualified names and code object names
    process_ref sech_cy, sech_cy_0, quasi_sech_cy;
    process_ref module_name;
    // NumPy: the module, its global and the attributes the kernels use
    process_ref numpy, np;
    process_ref exp, isclose, zeros_like, any, empty, float64, dtype, power;
    // start-up keys
    process_ref dunder_spec, initializing, dunder_test;
    // not interned: the file name of the code objects
    process_ref source_path;
};

/// The types fetched and size-checked at start-up, in fetching order.
enum class checked_type : std::size_t {
    type,
    dtype,
    flatiter,
    broadcast,
    ndarray,
    generic,
    number,
    integer,
    signedinteger,
    unsignedinteger,
    inexact,
    floating,
    complexfloating,
    flexible,
    character,
    ufunc,
};
inline constexpr std::size_t checked_type_count = 16;

/// Where start-up stands, process-wide.
enum class start_up_state : unsigned char {
    fresh,      // the library is loaded, and no import has begun
    unloaded,   // an import has begun, none has succeeded: before module_exec, or after one that failed
    executing,  // module_exec is running its steps, the module object set
    loaded,     // a start-up succeeded: the functions may run
    finalised,  // the runtime that loaded the module is finalised, and its objects with it
};

struct module_state {
    explicit constexpr module_state(traceback_code_cache& cache) noexcept : traceback_cache(cache) {}

    process_ref module_dict;
    process_ref builtins;
    process_ref runtime_module;  // held so it lives as long as the module
    process_ref empty_tuple;
    process_ref empty_bytes;
    process_ref function_type;
    std::array<process_ref, checked_type_count> checked_types;
    process_ref code_sech_cy, code_sech_cy_0, code_quasi_sech_cy;
    name_table names;
    process_ref float_two;      // dividend of sech_cy's divisions
    process_ref dtype_keyword;  // ("dtype",): the keyword names of sech_cy_0's np.empty call
    traceback_code_cache& traceback_cache;  // made beside the state, by start-up
    // Only a start-up that succeeded lets the functions run: a failed one
    // empties the state, while the functions it registered may still be
    // reached (through a traceback's frame globals, say).
    start_up_state start_up = start_up_state::fresh;

    [[nodiscard]] PyObject* type_object(checked_type which) const noexcept
    {
        return checked_types[static_cast<std::size_t>(which)].get();
    }
    /// numpy.ndarray, or null before start-up has fetched it.
    [[nodiscard]] PyTypeObject* ndarray_type() const noexcept
    {
        return reinterpret_cast<PyTypeObject*>(type_object(checked_type::ndarray));
    }
};

/// Every single reference of the state besides the checked types and the
/// names (which start-up lists where it makes them): a failed start-up
/// releases each. A reference added to the state goes in here.
inline constexpr process_ref module_state::* single_references[] = {
    &module_state::module_dict,  &module_state::builtins,       &module_state::runtime_module,
    &module_state::empty_tuple,  &module_state::empty_bytes,    &module_state::function_type,
    &module_state::code_sech_cy, &module_state::code_sech_cy_0, &module_state::code_quasi_sech_cy,
    &module_state::float_two,    &module_state::dtype_keyword,
};

/// The one module state of the process.
extern module_state state;

// Start-up pieces, each returning 0 or -1 with an exception set.
int import_numpy_c_api() noexcept;
int import_checked_types() noexcept;
int make_code_objects() noexcept;

/// The function type of the three registered functions, found in the
/// process-wide registry or created and registered there. New reference.
PyObject* obtain_module_function_type() noexcept;
/// A new function object of `type`, with `definition` as its method record.
PyObject* make_module_function(PyObject* type, PyMethodDef* definition, PyObject* qualified_name, PyObject* module_name,
                               PyObject* globals, PyObject* code, PyObject* defaults) noexcept;

}  // namespace ostrel
