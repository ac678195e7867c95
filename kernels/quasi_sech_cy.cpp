// quasi_sech_cy: the secant of (x * peak_width) ** peak_steepness, by way of sech_cy.
#include "kernels/kernels.hpp"
#include "module/function_table.hpp"

namespace ostrel {

namespace {

// The arithmetic works on the object `x`, not on its view, so the view that run_kernel acquires
// serves here only to check for float64 items. None skips that check and fails at the
// multiplication with a TypeError.
PyObject* quasi_sech_cy_kernel(PyObject* x, double peak_width, double peak_steepness) noexcept
{
    const name_table& names = state.names;
    vector_local powered_x(float64_t, buffer_request::read);

    auto statements = [&](const vector_view&, std::int32_t& line) -> object_ref {
        line = quasi_sech_cy_listing.line("powered_x = np.power(x * peak_width, peak_steepness)");
        // With x = 3, peak_width = 0.5 and peak_steepness = 2 an element becomes 1.5 ** 2 = 2.25.
        // A negative base with a fractional exponent gives NaN, which stays NaN through sech_cy.
        if (assign_vector_local(
                powered_x,
                evaluate(call(from_numpy(names.power), operation(PyNumber_Multiply, x, peak_width), peak_steepness)))
            < 0) {
            return {};
        }

        line = quasi_sech_cy_listing.line("return sech_cy(powered_x)");
        // den_default is left out, so sech_cy applies its own default of 0.0.
        return evaluate(call(from_globals(names.sech_cy), powered_x.get()));
    };
    return run_kernel(quasi_sech_cy_listing, x, statements, powered_x);
}

}  // namespace

constinit const function_record quasi_sech_cy_record{
    .signature = quasi_sech_cy_signature,
    .doc =
        "\n    计算拟双曲正割函数值。\n\n"
        "    :param x: 自变量，一维 float64 类型数组。\n"
        "    :param peak_width: 峰宽参数。\n"
        "    :param peak_steepness: 峰陡峭度指数。\n"
        "    :return: 返回拟双曲正割函数值。\n    ",
    .local_names = {&name_table::x, &name_table::peak_width, &name_table::peak_steepness, &name_table::powered_x},
    .default_line = 0,
    .entry = enter<quasi_sech_cy_signature, quasi_sech_cy_kernel>,
    .start_up = nullptr,
};

}  // namespace ostrel
