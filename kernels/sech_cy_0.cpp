// sech_cy_0: the hyperbolic secant by an element loop over the arrays' memory.
#include "kernels/exp/dispatch.hpp"
#include "kernels/exp/secant_loop.hpp"
#include "kernels/kernels.hpp"
#include "module/function_table.hpp"

#include <cstdlib>
#include <cstring>

namespace ostrel {

namespace {

PyObject* sech_cy_0_kernel(PyObject* x, double den_default) noexcept
{
    const name_table& names = state.names;
    vector_local res(float64_t, buffer_request::write);

    auto statements = [&](const vector_view& x_view, std::int32_t& line) -> object_ref {
        line = sech_cy_0_listing.line("n = x.shape[0]");
        if (x == Py_None) {
            // None passes the argument test, but has no length to loop over.
            PyErr_SetString(PyExc_TypeError,
                            "sech_cy_0() argument 'x' must be a one-dimensional float64 array, not None");
            return {};
        }
        const Py_ssize_t n = x_view.length();

        line = sech_cy_0_listing.line("res = np.empty(n, dtype=np.float64)");
        object_ref made = evaluate(
            call_with_keywords(from_numpy(names.empty), state.dtype_keyword.get(), n, from_numpy(names.float64)));
        // The loop writes n items: anything else than a fresh vector of n
        // float64 items (a replaced `np`, say) would be written out of bounds.
        if (made.get() == Py_None) {
            PyErr_Format(PyExc_TypeError, "Cannot convert NoneType to %.200s", state.ndarray_type()->tp_name);
            return {};
        }
        if (assign_vector_local(res, std::move(made)) < 0) {
            return {};
        }
        if (res.view().length() != n) {
            PyErr_Format(PyExc_ValueError, "Result array has wrong length (expected %zd, got %zd)", n,
                         res.view().length());
            return {};
        }

        // for i in range(n): res[i] = 0.0 if denom_val == den_default else 2.0 / denom_val
        secant_loop(x_view.data(), x_view.stride(), res.view().data(), res.view().stride(), n, den_default);

        return object_ref::borrow(res.get());  // return res
    };
    return run_kernel(sech_cy_0_listing, x, statements, res);
}

/// Chooses sech_cy_0's element loop for the process, the vectorised one only
/// where it is the C library's exp: a step of start-up, before any call.
/// OSTREL_DISABLE_EXP_PATHS leaves paths out (an unknown name warns);
/// OSTREL_VERBOSE=1 writes the path chosen, and why the scalar one, to
/// sys.stderr. Returns -1 with an exception set when the warning is an error.
int choose_secant_loop() noexcept
{
    // Both variables only choose among loops of the same bits, and report.
    const char* const disabled = std::getenv("OSTREL_DISABLE_EXP_PATHS");
    const exp_path_exclusions excluded = parse_exp_path_exclusions(disabled);
    platform_facts facts;
    const exp_path_choice choice = start_exp_path(excluded, facts);
    if (excluded.unknown_name
        && PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "OSTREL_DISABLE_EXP_PATHS=\"%.200s\" names an unknown exp path; the accepted "
                            "names are %s, and the known names in it are still disabled",
                            disabled, excludable_exp_path_names)
            < 0) {
        return -1;
    }
    const char* const verbose = std::getenv("OSTREL_VERBOSE");
    if (verbose != nullptr && std::strcmp(verbose, "1") == 0) {
        char line[256];
        PySys_WriteStderr("%s: %s\n", module_full_name, describe_exp_path_choice(choice, facts, line, sizeof line));
    }
    return 0;
}

}  // namespace

constinit const function_record sech_cy_0_record{
    .signature = sech_cy_0_signature,
    .doc =
        "\n    计算双曲正割函数值：sech(x) = 2 / (exp(x) + exp(-x))。\n\n"
        "    :param x: 自变量，一维 float64 类型数组。\n"
        "    :param den_default: 分母接近零时使用的默认值（未使用则不触发条件处理）。\n"
        "    :return: 返回双曲正割函数值。\n    ",
    .local_names = {&name_table::x, &name_table::den_default, &name_table::i, &name_table::n, &name_table::res,
                    &name_table::xi, &name_table::denom_val},
    .default_line = sech_cy_0_listing.line("den_default=0.0):"),
    .entry = enter<sech_cy_0_signature, sech_cy_0_kernel>,
    .start_up = choose_secant_loop,
};

}  // namespace ostrel
