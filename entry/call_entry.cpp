// The call entries of the three functions: bind, convert, test, then run the kernel.
#include "entry/vector_view.hpp"
#include "kernels/kernels.hpp"

namespace ostrel {

using names = name_table;

const call_signature sech_cy_signature{
    .function_name = "sech_cy",
    .qualified_name = "morvane.pellix.ostrel.quasi_sech_cy.sech_cy",
    .parameter_names = {&names::x, &names::den_default, nullptr},
    .required_count = 1,
    .parameter_count = 2,
    .binding_line = 18,
    .conversion_lines = {0, 18, 0},
};
const call_signature sech_cy_0_signature{
    .function_name = "sech_cy_0",
    .qualified_name = "morvane.pellix.ostrel.quasi_sech_cy.sech_cy_0",
    .parameter_names = {&names::x, &names::den_default, nullptr},
    .required_count = 1,
    .parameter_count = 2,
    .binding_line = 39,
    .conversion_lines = {0, 41, 0},
};
const call_signature quasi_sech_cy_signature{
    .function_name = "quasi_sech_cy",
    .qualified_name = "morvane.pellix.ostrel.quasi_sech_cy.quasi_sech_cy",
    .parameter_names = {&names::x, &names::peak_width, &names::peak_steepness},
    .required_count = 3,
    .parameter_count = 3,
    .binding_line = 63,
    .conversion_lines = {0, 64, 65},
};

// A C++ exception must never unwind into the interpreter; nothing below
// throws, and `noexcept` makes a broken promise terminate loudly.

PyObject* sech_cy_entry(PyObject*, PyObject* const* arguments, Py_ssize_t positional_count,
                        PyObject* keyword_names) noexcept
{
    bound_arguments bound;
    if (bind_arguments(sech_cy_signature, arguments, positional_count, keyword_names, bound) < 0) {
        return nullptr;
    }
    return sech_cy_kernel(bound.x(), bound.number(1));
}

PyObject* sech_cy_0_entry(PyObject*, PyObject* const* arguments, Py_ssize_t positional_count,
                          PyObject* keyword_names) noexcept
{
    bound_arguments bound;
    if (bind_arguments(sech_cy_0_signature, arguments, positional_count, keyword_names, bound) < 0) {
        return nullptr;
    }
    return sech_cy_0_kernel(bound.x(), bound.number(1));
}

PyObject* quasi_sech_cy_entry(PyObject*, PyObject* const* arguments, Py_ssize_t positional_count,
                              PyObject* keyword_names) noexcept
{
    bound_arguments bound;
    if (bind_arguments(quasi_sech_cy_signature, arguments, positional_count, keyword_names, bound) < 0) {
        return nullptr;
    }
    return quasi_sech_cy_kernel(bound.x(), bound.number(1), bound.number(2));
}

}  // namespace ostrel
