#include "kernels/kernels.hpp"

namespace ostrel {

object_ref lookup_global(PyObject* name) noexcept
{
    // The name is interned and carries its hash, so the lookup does not hash.
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(state.module_dict.get(), name, &found) != 0) {
        return object_ref::steal(found);  // found, or an error of the lookup
    }
    if (PyObject_GetOptionalAttr(state.builtins.get(), name, &found) == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return object_ref::steal(found);
}

object_ref numpy_attribute(PyObject* attribute) noexcept
{
    object_ref numpy = lookup_global(state.names.np.get());
    if (!numpy) {
        return {};
    }
    return object_ref::steal(PyObject_GetAttr(numpy.get(), attribute));
}

}  // namespace ostrel
