// sech_cy: the hyperbolic secant by whole-array NumPy operations.
#include "kernels/kernels.hpp"

namespace ostrel {

const char sech_cy_doc[] =
    "\n    计算双曲正割函数值：sech(x) = 2 / (exp(x) + exp(-x))。\n\n"
    "    :param x: 自变量，一维 float64 类型数组。\n"
    "    :param den_default: 分母接近零时使用的默认值。\n"
    "    :return: 返回双曲正割函数值。\n    ";

namespace {

object_ref sech_cy_steps(PyObject* x, double den_default, std::int32_t& line) noexcept
{
    const name_table& names = state.names;

    line = 18;  // def sech_cy(x, den_default=0.0): x must be a 1-D float64 array
    vector_view x_view;
    if (x != Py_None && acquire_vector_view(x_view, x, float64_t, buffer_request::read) < 0) {
        return {};
    }
    // Every intermediate array is validated as it is assigned, like `x`.
    vector_local denominator(float64_t, buffer_request::read);
    vector_local small_denominator(npy_bool, buffer_request::read);
    vector_local res(float64_t, buffer_request::read);
    vector_local valid_mask(npy_bool, buffer_request::read);

    line = 27;  // denominator = np.exp(x) + np.exp(-x)
    {
        object_ref exp = numpy_attribute(names.exp.get());
        if (!exp) {
            return {};
        }
        object_ref exp_x = call_positional(exp, x);
        exp.reset();
        if (!exp_x) {
            return {};
        }
        exp = numpy_attribute(names.exp.get());
        if (!exp) {
            return {};
        }
        object_ref negated_x = object_ref::steal(PyNumber_Negative(x));
        if (!negated_x) {
            return {};
        }
        object_ref exp_negated_x = call_positional(exp, negated_x.get());
        exp.reset();
        negated_x.reset();
        if (!exp_negated_x) {
            return {};
        }
        object_ref sum = object_ref::steal(PyNumber_Add(exp_x.get(), exp_negated_x.get()));
        exp_x.reset();
        exp_negated_x.reset();
        if (!sum || assign_vector_local(denominator, std::move(sum)) < 0) {
            return {};
        }
    }

    line = 28;  // small_denominator = np.isclose(denominator, den_default)
    {
        object_ref isclose = numpy_attribute(names.isclose.get());
        if (!isclose) {
            return {};
        }
        object_ref boxed_default = object_ref::steal(PyFloat_FromDouble(den_default));
        if (!boxed_default) {
            return {};
        }
        object_ref close = call_positional(isclose, denominator.get(), boxed_default.get());
        isclose.reset();
        boxed_default.reset();
        if (!close || assign_vector_local(small_denominator, std::move(close)) < 0) {
            return {};
        }
    }

    line = 29;  // res = np.zeros_like(denominator)
    {
        object_ref zeros_like = numpy_attribute(names.zeros_like.get());
        if (!zeros_like) {
            return {};
        }
        object_ref zeros = call_positional(zeros_like, denominator.get());
        zeros_like.reset();
        if (!zeros || assign_vector_local(res, std::move(zeros)) < 0) {
            return {};
        }
    }

    line = 30;  // valid_mask = ~small_denominator
    {
        object_ref inverted = object_ref::steal(PyNumber_Invert(small_denominator.get()));
        if (!inverted || assign_vector_local(valid_mask, std::move(inverted)) < 0) {
            return {};
        }
    }

    line = 32;  // if np.any(small_denominator):
    int any_flagged = 0;
    {
        object_ref any = numpy_attribute(names.any.get());
        if (!any) {
            return {};
        }
        object_ref flagged = call_positional(any, small_denominator.get());
        any.reset();
        if (!flagged) {
            return {};
        }
        any_flagged = PyObject_IsTrue(flagged.get());
        if (any_flagged < 0) {
            return {};
        }
    }

    if (any_flagged) {
        line = 33;  // res[valid_mask] = 2.0 / denominator[valid_mask]
        object_ref selection = object_ref::steal(PyObject_GetItem(denominator.get(), valid_mask.get()));
        if (!selection) {
            return {};
        }
        object_ref quotient = object_ref::steal(PyNumber_TrueDivide(state.float_two.get(), selection.get()));
        selection.reset();
        if (!quotient || PyObject_SetItem(res.get(), valid_mask.get(), quotient.get()) < 0) {
            return {};
        }
    } else {
        line = 35;  // res = 2.0 / denominator
        object_ref quotient = object_ref::steal(PyNumber_TrueDivide(state.float_two.get(), denominator.get()));
        if (!quotient || assign_vector_local(res, std::move(quotient)) < 0) {
            return {};
        }
    }

    return object_ref::borrow(res.get());  // return res
}

}  // namespace

PyObject* sech_cy_kernel(PyObject* x, double den_default) noexcept
{
    return run_kernel("morvane.pellix.ostrel.quasi_sech_cy.sech_cy",
                      [&](std::int32_t& line) { return sech_cy_steps(x, den_default, line); });
}

}  // namespace ostrel
