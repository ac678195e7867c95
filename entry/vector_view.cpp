#include "entry/vector_view.hpp"

// The array's own fields only: no function of NumPy's C-API table is called here.
#include "module/numpy_api.hpp"

namespace ostrel {

/// The fast way in for the common case: an exact numpy.ndarray of one
/// dimension whose items are the element type in native order is read from
/// its own fields, holding a reference to it as a buffer would, without the
/// cost of a buffer export (NumPy builds a format record per array). The
/// buffer path would accept it with the very same data, stride and length.
/// Anything else, every array that the buffer path might refuse included,
/// goes through the buffer path and its messages.
bool vector_view::take_exact_array(PyObject* object, const element_type& element, buffer_request request) noexcept
{
    if (Py_TYPE(object) != state.ndarray_type()) {
        return false;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const int type_number = &element == &float64_t ? NPY_DOUBLE : &element == &npy_bool ? NPY_BOOL : -1;
    if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != type_number
        || !PyArray_ISNBO(PyArray_DESCR(array)->byteorder)) {
        return false;
    }
    // A write view only of a writeable array that is no view of another:
    // NumPy warns on writing to some views, which only its export reports.
    if (request == buffer_request::write && (!PyArray_ISWRITEABLE(array) || PyArray_BASE(array) != nullptr)) {
        return false;
    }
    buffer_.obj = Py_NewRef(object);
    buffer_.buf = PyArray_DATA(array);
    stride_ = PyArray_STRIDES(array)[0];
    length_ = PyArray_DIMS(array)[0];
    direct_ = true;
    return true;
}

int vector_view::acquire(PyObject* object, const element_type& element, buffer_request request) noexcept
{
    if (take_exact_array(object, element, request)) {
        return 0;
    }
    if (PyObject_GetBuffer(object, &buffer_, static_cast<int>(request)) < 0) {
        buffer_ = {};
        return -1;
    }
    if (buffer_.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1, buffer_.ndim);
        release();
        return -1;
    }
    // An exporter that names no format exports unsigned bytes.
    const format_match match = match_buffer_format(buffer_.format != nullptr ? buffer_.format : "B", element);
    if (!match.ok()) {
        const std::string_view message = match.message();
        object_ref text = object_ref::steal(
            PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
        if (text) {
            PyErr_SetObject(PyExc_ValueError, text.get());
        }
        release();
        return -1;
    }
    const auto item_size = static_cast<Py_ssize_t>(element.item_size);
    if (buffer_.itemsize != item_size) {
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                     buffer_.itemsize, buffer_.itemsize > 1 ? "s" : "", element.name.data(), item_size,
                     item_size > 1 ? "s" : "");
        release();
        return -1;
    }
    // An exporter may leave out what the request asked for; read its buffer
    // as PEP 3118 does: without strides it is C-contiguous, and without a
    // shape it is one dimension of len / itemsize items.
    if (buffer_.shape == nullptr && buffer_.len % item_size != 0) {
        PyErr_Format(PyExc_BufferError,
                     "Buffer without a shape holds %zd bytes, which is not a whole number of items of %zd bytes",
                     buffer_.len, item_size);
        release();
        return -1;
    }
    stride_ = buffer_.strides != nullptr ? buffer_.strides[0] : item_size;
    length_ = buffer_.shape != nullptr ? buffer_.shape[0] : buffer_.len / item_size;
    return 0;
}

void vector_view::release() noexcept
{
    if (buffer_.obj == nullptr) {
        return;
    }
    if (direct_ && Py_REFCNT(buffer_.obj) > 1) {
        // Not the last reference: dropping it runs no code, and there is nothing to guard.
        Py_DECREF(buffer_.obj);
    } else {
        // The exporter's release hook, or the last reference's finaliser, may run Python code.
        pending_exception_guard pending;
        if (direct_) {
            Py_CLEAR(buffer_.obj);
        } else {
            PyBuffer_Release(&buffer_);
        }
    }
    direct_ = false;
    buffer_ = {};
    stride_ = 0;
    length_ = 0;
}

int vector_local::assign(object_ref new_value) noexcept
{
    if (!new_value) {
        return -1;
    }
    if (new_value.get() != Py_None) {
        const int is_array = is_ndarray(new_value.get());
        if (is_array < 0) {
            return -1;
        }
        if (is_array == 0) {
            PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(new_value.get())->tp_name,
                         state.ndarray_type()->tp_name);
            return -1;
        }
    }
    view_.release();
    if (new_value.get() != Py_None && view_.acquire(new_value.get(), element_, request_) < 0) {
        // Keep the old value, and with it a view of it.
        pending_exception_guard failure;
        if (value_.get() != Py_None && view_.acquire(value_.get(), element_, request_) < 0) {
            PyErr_Clear();
            failure.discard();
            PyErr_SetString(PyExc_ValueError,
                            "Buffer acquisition failed on assignment; and then reacquiring the old buffer failed too!");
        }
        return -1;
    }
    value_ = std::move(new_value);
    return 0;
}

}  // namespace ostrel
