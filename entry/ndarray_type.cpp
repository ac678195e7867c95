/*
 * Tests objects against the ndarray type kept in the module state.
 */
#include "entry/ndarray_type.hpp"

#include "module/module_state.hpp"

namespace ostrel {

int is_ndarray(PyObject* object) noexcept
{
    PyTypeObject* ndarray = state.ndarray_type();
    if (ndarray == nullptr) {
        PyErr_SetString(PyExc_SystemError, "Missing type object");
        return -1;
    }
    // An exact type match skips the subtype walk.
    return Py_IS_TYPE(object, ndarray) || PyType_IsSubtype(Py_TYPE(object), ndarray) ? 1 : 0;
}

}  // namespace ostrel
