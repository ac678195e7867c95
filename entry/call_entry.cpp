// The call entries of the three functions: bind, convert, test, then run the kernel.
#include <cstddef>
#include <utility>

#include "entry/bind_arguments.hpp"
#include "kernels/kernels.hpp"

namespace ostrel {

namespace {

using names = name_table;

// Slots follow parameter order with `x` first. Its conversion line is 0 because only the float
// parameters are converted; the third slot is padding, as `parameter_count` is 2.
constexpr call_signature sech_cy_signature{
    .listing = sech_cy_listing,
    .parameter_names = {&names::x, &names::den_default, nullptr},
    .required_count = 1,
    .parameter_count = 2,
    .binding_line = sech_cy_listing.line("def sech_cy(x, den_default=0.0):"),
    .conversion_lines = {0, sech_cy_listing.line("def sech_cy(x, den_default=0.0):"), 0},
};
// Here the `def` spans several listing lines, so binding and conversion each look up their own
// line.
constexpr call_signature sech_cy_0_signature{
    .listing = sech_cy_0_listing,
    .parameter_names = {&names::x, &names::den_default, nullptr},
    .required_count = 1,
    .parameter_count = 2,
    .binding_line = sech_cy_0_listing.line("def sech_cy_0(x,"),
    .conversion_lines = {0, sech_cy_0_listing.line("den_default=0.0):"), 0},
};
// All three parameters are required, so no slot is padding.
constexpr call_signature quasi_sech_cy_signature{
    .listing = quasi_sech_cy_listing,
    .parameter_names = {&names::x, &names::peak_width, &names::peak_steepness},
    .required_count = 3,
    .parameter_count = 3,
    .binding_line = quasi_sech_cy_listing.line("def quasi_sech_cy(x,"),
    .conversion_lines = {0, quasi_sech_cy_listing.line("peak_width,"), quasi_sech_cy_listing.line("peak_steepness):")},
};

/// Binds a call by `signature`, then runs `kernel` with `x` and the float
/// parameters in order.
template <const call_signature& signature, auto kernel>
PyObject* enter(PyObject*, PyObject* const* arguments, Py_ssize_t positional_count, PyObject* keyword_names) noexcept
{
    bound_arguments bound;
    // A negative result ends the call before the kernel runs; nullptr tells the interpreter that
    // an exception is set.
    if (bind_arguments(signature, arguments, positional_count, keyword_names, bound) < 0) {
        return nullptr;
    }
    // One index per float parameter, known at compile time: a `parameter_count` of 3 gives 0, 1.
    constexpr auto numbers = std::make_index_sequence<static_cast<std::size_t>(signature.parameter_count) - 1>{};
    return [&]<std::size_t... number>(std::index_sequence<number...>) {
        // Adding 1 skips the slot of `x`, so three parameters expand to `kernel(bound.x(),
        // bound.number(1), bound.number(2))`.
        return kernel(bound.x(), bound.number(number + 1)...);
    }(numbers);
}

}  // namespace

// Signature and kernel must agree on the number of float parameters, since the expanded call is
// compiled for each pair.
const call_entry sech_cy_entry = enter<sech_cy_signature, sech_cy_kernel>;
const call_entry sech_cy_0_entry = enter<sech_cy_0_signature, sech_cy_0_kernel>;
const call_entry quasi_sech_cy_entry = enter<quasi_sech_cy_signature, quasi_sech_cy_kernel>;

}  // namespace ostrel
