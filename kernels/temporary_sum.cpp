#include "kernels/temporary_sum.hpp"

// The arrays' own fields only: no function of NumPy's C-API table is called here.
#include "module/numpy_api.hpp"

#include "module/module_state.hpp"

namespace ostrel {

namespace {

// glibc's largest mmap threshold: results from here on come fresh from the
// operating system, their pages faulted in on first touch, and reusing the
// first operand's memory saves that; below it, malloc reuses warm memory.
constexpr npy_intp in_place_bytes = npy_intp{32} << 20;

bool is_float64_vector(PyObject* object) noexcept
{
    if (Py_TYPE(object) != state.ndarray_type()) {
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    return PyArray_NDIM(array) == 1 && PyArray_TYPE(array) == NPY_DOUBLE
        && PyArray_ISNBO(PyArray_DESCR(array)->byteorder);
}

bool may_add_in_place(PyObject* first, PyObject* second) noexcept
{
    if (Py_REFCNT(first) != 1 || !is_float64_vector(first) || !is_float64_vector(second)) {
        return false;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(first);
    auto* b = reinterpret_cast<PyArrayObject*>(second);
    constexpr int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE | NPY_ARRAY_OWNDATA;
    return PyArray_CHKFLAGS(a, flags) && PyArray_BASE(a) == nullptr
        && reinterpret_cast<PyArrayObject_fields*>(a)->weakreflist == nullptr
        && PyArray_DIMS(a)[0] == PyArray_DIMS(b)[0] && PyArray_DIMS(a)[0] * 8 >= in_place_bytes;
}

}  // namespace

PyObject* add_temporaries(PyObject* first, PyObject* second) noexcept
{
    return may_add_in_place(first, second) ? PyNumber_InPlaceAdd(first, second) : PyNumber_Add(first, second);
}

}  // namespace ostrel
