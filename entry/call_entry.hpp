// The call entries of the three functions: bind, convert, test, then run the kernel.
//
// The signatures are the call entry's; each kernel pairs its own with itself
// (`enter`) into the entry of its record, which start-up registers.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "entry/bind_arguments.hpp"
#include "module/function_locations.hpp"
#include "module/function_record.hpp"

namespace ostrel {

inline constexpr call_signature sech_cy_signature{
    .listing = sech_cy_listing,
    .parameter_names = {&name_table::x, &name_table::den_default, nullptr},
    .required_count = 1,
    .parameter_count = 2,
    .binding_line = sech_cy_listing.line("def sech_cy(x, den_default=0.0):"),
    .conversion_lines = {0, sech_cy_listing.line("def sech_cy(x, den_default=0.0):"), 0},
};
inline constexpr call_signature sech_cy_0_signature{
    .listing = sech_cy_0_listing,
    .parameter_names = {&name_table::x, &name_table::den_default, nullptr},
    .required_count = 1,
    .parameter_count = 2,
    .binding_line = sech_cy_0_listing.line("def sech_cy_0(x,"),
    .conversion_lines = {0, sech_cy_0_listing.line("den_default=0.0):"), 0},
};
inline constexpr call_signature quasi_sech_cy_signature{
    .listing = quasi_sech_cy_listing,
    .parameter_names = {&name_table::x, &name_table::peak_width, &name_table::peak_steepness},
    .required_count = 3,
    .parameter_count = 3,
    .binding_line = quasi_sech_cy_listing.line("def quasi_sech_cy(x,"),
    .conversion_lines = {0, quasi_sech_cy_listing.line("peak_width,"), quasi_sech_cy_listing.line("peak_steepness):")},
};

/// The entry that binds a call by `signature`, then runs `kernel` with `x`
/// and the float parameters in order.
template <const call_signature& signature, auto kernel>
PyObject* enter(PyObject*, PyObject* const* arguments, Py_ssize_t positional_count, PyObject* keyword_names) noexcept
{
    bound_arguments bound;
    if (bind_arguments(signature, arguments, positional_count, keyword_names, bound) < 0) {
        return nullptr;
    }
    constexpr auto numbers = std::make_index_sequence<static_cast<std::size_t>(signature.parameter_count) - 1>{};
    return [&]<std::size_t... number>(std::index_sequence<number...>) {
        return kernel(bound.x(), bound.number(number + 1)...);
    }(numbers);
}

}  // namespace ostrel
