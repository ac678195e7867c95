// What the three numeric functions' kernels share.
//
// Each kernels/<function>.cpp defines the function's record (declared in
// module/function_table.hpp): its docstring, its locals and its call entry,
// the function's signature paired with its kernel. A kernel takes `x`
// borrowed (None or an ndarray instance, as the call entry guarantees) and
// returns a new reference, or null with an exception set and a traceback
// entry added.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "entry/call_entry.hpp"
#include "entry/vector_view.hpp"
#include "kernels/calling_numpy.hpp"
#include "module/function_table.hpp"
#include "module/module_state.hpp"
#include "module/object_ref.hpp"
#include "traceback/traceback_entry.hpp"

namespace ostrel {

/// Runs a kernel: acquires the view of `x` (None leaves it empty), then runs
/// the statements with it. Then, on every path, gives back the views of the
/// `locals` in the order given and then that of `x`; on failure adds the
/// traceback entry for the failing statement's line, the function's first
/// line when the view of `x` is refused. The locals themselves are the
/// caller's, dropped after this returns, so that a finaliser they run
/// already sees the entry.
template <class Statements, class... Locals>
PyObject* run_kernel(const function_listing& listing, PyObject* x, Statements statements, Locals&... locals) noexcept
{
    std::int32_t failure_line = listing.first_line;
    vector_view x_view;
    object_ref result;
    if (x == Py_None || acquire_vector_view(x_view, x, float64_t, buffer_request::read) == 0) {
        result = statements(std::as_const(x_view), failure_line);
    }
    (locals.release_view(), ...);
    release_vector_view(x_view);
    if (!result) {
        add_traceback_entry(listing, failure_line);
    }
    return result.release();
}

}  // namespace ostrel
