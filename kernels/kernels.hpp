// The three numeric functions.
//
// What start-up registers of each: its docstring and its call entry, the
// function's signature paired with its kernel beside the kernel. A kernel
// takes `x` borrowed (None or an ndarray instance, as the call entry
// guarantees) and returns a new reference, or null with an exception set and
// a traceback entry added.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "entry/call_entry.hpp"
#include "entry/vector_view.hpp"
#include "kernels/calling_numpy.hpp"
#include "module/module_state.hpp"
#include "module/object_ref.hpp"
#include "traceback/traceback_entry.hpp"

namespace ostrel {

extern const char sech_cy_doc[];
extern const char sech_cy_0_doc[];
extern const char quasi_sech_cy_doc[];

extern const call_entry sech_cy_entry;
extern const call_entry sech_cy_0_entry;
extern const call_entry quasi_sech_cy_entry;

/// Chooses sech_cy_0's element loop for the process, the vectorised one only
/// where it is the C library's exp: a step of start-up, before any call.
/// OSTREL_DISABLE_EXP_PATHS leaves paths out (an unknown name warns);
/// OSTREL_VERBOSE=1 writes the path chosen, and why the scalar one, to
/// sys.stderr. Returns -1 with an exception set when the warning is an error.
int choose_secant_loop() noexcept;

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
        add_traceback_entry(listing.qualified_name, failure_line, source_path);
    }
    return result.release();
}

}  // namespace ostrel
