// sech_cy: the hyperbolic secant by whole-array NumPy operations.
#include "kernels/kernels.hpp"
#include "kernels/temporary_sum.hpp"
#include "module/function_table.hpp"

namespace ostrel {

namespace {

// Elements whose denominator is close to den_default come out as 0.0; den_default is only compared
// with and is not written to the result. For x = 0 the denominator is 2, so the default 0.0 gives
// 2 / 2 = 1.0, while den_default = 2.0 gives 0.0.
PyObject* sech_cy_kernel(PyObject* x, double den_default) noexcept
{
    const name_table& names = state.names;
    PyObject* two = state.float_two.get();
    // Every intermediate array is validated as it is assigned, like `x`.
    vector_local denominator(float64_t, buffer_request::read);
    vector_local small_denominator(npy_bool, buffer_request::read);
    vector_local res(float64_t, buffer_request::read);
    vector_local valid_mask(npy_bool, buffer_request::read);

    auto statements = [&](const vector_view&, std::int32_t& line) -> object_ref {
        line = sech_cy_listing.line("denominator = np.exp(x) + np.exp(-x)");
        // For a large |x| one exponential overflows to infinity and the other goes to 0, so the
        // sum is infinite and the quotient below becomes 0.0.
        if (assign_vector_local(denominator,
                                evaluate(operation(add_temporaries, call(from_numpy(names.exp), x),
                                                   call(from_numpy(names.exp), operation(PyNumber_Negative, x)))))
            < 0) {
            return {};
        }

        line = sech_cy_listing.line("small_denominator = np.isclose(denominator, den_default)");
        // isclose compares with NumPy's default tolerances, 1e-8 + 1e-5 * |den_default|, where
        // sech_cy_0 tests exact equality: den_default = 2.0 flags denominators within about
        // 2.001e-5 of 2.
        if (assign_vector_local(small_denominator,
                                evaluate(call(from_numpy(names.isclose), denominator.get(), den_default)))
            < 0) {
            return {};
        }

        line = sech_cy_listing.line("res = np.zeros_like(denominator)");
        // These zeros are the final values of the flagged elements, since the masked assignment
        // below skips them.
        if (assign_vector_local(res, evaluate(call(from_numpy(names.zeros_like), denominator.get()))) < 0) {
            return {};
        }

        line = sech_cy_listing.line("valid_mask = ~small_denominator");
        if (assign_vector_local(valid_mask, evaluate(operation(PyNumber_Invert, small_denominator.get()))) < 0) {
            return {};
        }

        line = sech_cy_listing.line("if np.any(small_denominator):");
        // The truth value has three outcomes: negative for an exception, which must be tested
        // first because it would also count as true in the branch below. An empty array has
        // nothing flagged and takes the plain division.
        const int any_flagged = truth(evaluate(call(from_numpy(names.any), small_denominator.get())));
        if (any_flagged < 0) {
            return {};
        }

        if (any_flagged) {
            line = sech_cy_listing.line("res[valid_mask] = 2.0 / denominator[valid_mask]");
            // Indexing by the mask packs the unflagged denominators together, and the assignment
            // spreads the quotients back: a mask of true, false, true divides two items and stores
            // them at 0 and 2.
            const object_ref quotient = evaluate(
                operation(PyNumber_TrueDivide, two, operation(PyObject_GetItem, denominator.get(), valid_mask.get())));
            if (!quotient || PyObject_SetItem(res.get(), valid_mask.get(), quotient.get()) < 0) {
                return {};
            }
        } else {
            line = sech_cy_listing.line("res = 2.0 / denominator");
            if (assign_vector_local(res, evaluate(operation(PyNumber_TrueDivide, two, denominator.get()))) < 0) {
                return {};
            }
        }

        // The caller needs a reference that outlives `res`, which is dropped when the kernel
        // returns.
        return object_ref::borrow(res.get());  // return res
    };
    // The locals are passed in reverse order of declaration, so their views are given back in the
    // order in which the locals are then destroyed.
    return run_kernel(sech_cy_listing, x, statements, valid_mask, res, small_denominator, denominator);
}

}  // namespace

constinit const function_record sech_cy_record{
    .signature = sech_cy_signature,
    .doc =
        "\n    计算双曲正割函数值：sech(x) = 2 / (exp(x) + exp(-x))。\n\n"
        "    :param x: 自变量，一维 float64 类型数组。\n"
        "    :param den_default: 分母接近零时使用的默认值。\n"
        "    :return: 返回双曲正割函数值。\n    ",
    .local_names = {&name_table::x, &name_table::den_default, &name_table::denominator, &name_table::small_denominator,
                    &name_table::res, &name_table::valid_mask},
    .default_line = sech_cy_listing.line("def sech_cy(x, den_default=0.0):"),
    .entry = enter<sech_cy_signature, sech_cy_kernel>,
    .start_up = nullptr,
};

}  // namespace ostrel
