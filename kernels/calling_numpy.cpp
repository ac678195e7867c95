#include "kernels/calling_numpy.hpp"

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
    // On a module object itself, Python's attribute read of these names is a
    // read of the module's dictionary: neither the module type nor `object`
    // defines any of them, and neither can be given one. Reading it straight
    // finds the same object and raises the same errors; a miss (where the
    // module's __getattr__ or its own message comes in), and an
    // AttributeError of the read (which that would replace), take Python's
    // read. Nothing is kept between calls.
    if (PyModule_CheckExact(numpy.get())) {
        PyObject* found = nullptr;
        const int read = PyDict_GetItemRef(PyModule_GetDict(numpy.get()), attribute, &found);
        if (read > 0) {
            return object_ref::steal(found);
        }
        if (read < 0) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return {};
            }
            PyErr_Clear();
        }
    }
    return object_ref::steal(PyObject_GetAttr(numpy.get(), attribute));
}

}  // namespace ostrel
