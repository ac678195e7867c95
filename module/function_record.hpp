// The constant records of one of the module's functions: how a call binds
// (`call_signature`, whose three instances entry/ keeps beside the binding),
// and what start-up registers (`function_record`, which each kernel defines
// beside itself in kernels/<function>.cpp).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "module/function_locations.hpp"
#include "module/name_table.hpp"

namespace ostrel {

/// The vectorcall entry of a function, as its function object calls it.
using call_entry = PyObject* (*)(PyObject* self, PyObject* const* arguments, Py_ssize_t positional_count,
                                 PyObject* keyword_names) noexcept;

inline constexpr std::size_t max_parameters = 3;

/// The constant binding record of one Python function.
struct call_signature {
    const function_listing& listing;     // the function's names and lines
    std::array<process_ref name_table::*, max_parameters> parameter_names;
    Py_ssize_t required_count;           // leading parameters that must be bound
    Py_ssize_t parameter_count;          // also the most positional arguments
    std::int32_t binding_line;
    std::array<std::int32_t, max_parameters> conversion_lines;  // 0 for the array parameter

    [[nodiscard]] bool exact_count() const noexcept { return required_count == parameter_count; }
};

/// Everything start-up needs of one function; its name and listing lines come
/// with its signature.
struct function_record {
    const call_signature& signature;
    const char* doc;
    /// The code object's local names, the parameters first.
    std::initializer_list<process_ref name_table::*> local_names;
    /// The line that a failure to make its default 0.0 reports; 0 when it has no default.
    std::int32_t default_line;
    call_entry entry;
    /// A step of start-up before any call, or null: 0, or -1 with an exception set.
    int (*start_up)() noexcept;

    [[nodiscard]] constexpr const function_listing& listing() const noexcept { return signature.listing; }
    [[nodiscard]] constexpr const char* name() const noexcept { return signature.listing.name; }
};

}  // namespace ostrel
