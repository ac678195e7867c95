// quasi_sech_cy: the secant of (x * peak_width) ** peak_steepness, by way of sech_cy.
#include "kernels/kernels.hpp"

namespace ostrel {

const char quasi_sech_cy_doc[] =
    "\n    计算拟双曲正割函数值。\n\n"
    "    :param x: 自变量，一维 float64 类型数组。\n"
    "    :param peak_width: 峰宽参数。\n"
    "    :param peak_steepness: 峰陡峭度指数。\n"
    "    :return: 返回拟双曲正割函数值。\n    ";

namespace {

object_ref quasi_sech_cy_steps(PyObject* x, double peak_width, double peak_steepness, std::int32_t& line) noexcept
{
    const name_table& names = state.names;

    line = 63;  // def quasi_sech_cy(x, peak_width, peak_steepness): x must be a 1-D float64 array
    vector_view x_view;
    if (x != Py_None && acquire_vector_view(x_view, x, float64_t, buffer_request::read) < 0) {
        return {};
    }
    vector_local powered_x(float64_t, buffer_request::read);

    line = 75;  // powered_x = np.power(x * peak_width, peak_steepness)
    {
        object_ref power = numpy_attribute(names.power.get());
        if (!power) {
            return {};
        }
        object_ref width = object_ref::steal(PyFloat_FromDouble(peak_width));
        if (!width) {
            return {};
        }
        object_ref product = object_ref::steal(PyNumber_Multiply(x, width.get()));
        width.reset();
        if (!product) {
            return {};
        }
        object_ref steepness = object_ref::steal(PyFloat_FromDouble(peak_steepness));
        if (!steepness) {
            return {};
        }
        object_ref powered = call_positional(power, product.get(), steepness.get());
        product.reset();
        steepness.reset();
        power.reset();
        if (!powered || assign_vector_local(powered_x, std::move(powered)) < 0) {
            return {};
        }
    }

    line = 76;  // return sech_cy(powered_x)
    object_ref sech_cy = lookup_global(names.sech_cy.get());
    if (!sech_cy) {
        return {};
    }
    return call_positional(sech_cy, powered_x.get());
}

}  // namespace

PyObject* quasi_sech_cy_kernel(PyObject* x, double peak_width, double peak_steepness) noexcept
{
    return run_kernel("morvane.pellix.ostrel.quasi_sech_cy.quasi_sech_cy",
                      [&](std::int32_t& line) { return quasi_sech_cy_steps(x, peak_width, peak_steepness, line); });
}

}  // namespace ostrel
