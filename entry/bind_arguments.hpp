// Argument binding: from a Python call to a kernel's arguments, by the
// function's constant `call_signature` (module/function_record.hpp).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "module/function_record.hpp"
#include "module/object_ref.hpp"

namespace ostrel {

/// What binding hands a kernel: `x`, kept alive by the bound slots, and the
/// float parameters as doubles (an unbound one keeps its default 0.0).
class bound_arguments {
public:
    [[nodiscard]] PyObject* x() const noexcept { return slots_[0].get(); }
    [[nodiscard]] double number(std::size_t parameter) const noexcept { return numbers_[parameter]; }

private:
    friend int bind_arguments(const call_signature&, PyObject* const*, Py_ssize_t, PyObject*,
                              bound_arguments&) noexcept;
    std::array<object_ref, max_parameters> slots_;
    std::array<double, max_parameters> numbers_{};
};

/// Binds a fast call (`arguments[0:positional_count]`, then the values of
/// `keyword_names`) by `signature`. On failure returns -1 with the exception
/// set and, except for the type test of `x`, a traceback entry added.
int bind_arguments(const call_signature& signature, PyObject* const* arguments, Py_ssize_t positional_count,
                   PyObject* keyword_names, bound_arguments& bound) noexcept;

}  // namespace ostrel
