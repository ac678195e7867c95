// The three numeric functions, and the one way in which they call NumPy.
//
// Every NumPy operation is a global lookup of `np` (module dictionary, then
// builtins), an attribute fetch, and a vectorcall with positional arguments;
// nothing is cached between operations, so rebinding `np` takes effect at once.
#pragma once

#include <Python.h>

#include <cstdint>

#include "entry/vector_view.hpp"
#include "module/module_state.hpp"
#include "module/object_ref.hpp"

namespace ostrel {

extern const char sech_cy_doc[];
extern const char sech_cy_0_doc[];
extern const char quasi_sech_cy_doc[];

// Kernels: `x` is borrowed (None or an ndarray instance, as the call entry
// guarantees); they return a new reference, or null with an exception set
// and a traceback entry added.
PyObject* sech_cy_kernel(PyObject* x, double den_default) noexcept;
PyObject* sech_cy_0_kernel(PyObject* x, double den_default) noexcept;
PyObject* quasi_sech_cy_kernel(PyObject* x, double peak_width, double peak_steepness) noexcept;

/// The module global `name`, else the builtin of that name; NameError when neither exists.
object_ref lookup_global(PyObject* name) noexcept;

/// `np.<attribute>`, looked up afresh; the reference to `np` is dropped at once.
object_ref numpy_attribute(PyObject* attribute) noexcept;

/// Calls `callable` with positional arguments only. The slot before the
/// vector is left free, so that a bound method prepends its object in place.
template <class... Arguments>
object_ref call_positional(const object_ref& callable, Arguments... arguments) noexcept
{
    PyObject* vector[] = {nullptr, arguments...};
    return object_ref::steal(PyObject_Vectorcall(callable.get(), vector + 1,
                                                 sizeof...(Arguments) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// Runs a kernel's steps; on failure adds the traceback entry for the line
/// of the failing step, after the steps' views and locals are released.
template <class Steps>
PyObject* run_kernel(const char* qualified_name, Steps steps) noexcept
{
    std::int32_t failure_line = 0;
    object_ref result = steps(failure_line);
    if (!result) {
        add_traceback_entry(qualified_name, failure_line, source_path);
    }
    return result.release();
}

}  // namespace ostrel
