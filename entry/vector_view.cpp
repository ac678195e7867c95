#include "entry/vector_view.hpp"

namespace ostrel {

int vector_view::acquire(PyObject* object, const element_type& element, buffer_request request) noexcept
{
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
    stride_ = buffer_.strides[0];
    length_ = buffer_.shape[0];
    return 0;
}

void vector_view::release() noexcept
{
    if (buffer_.obj == nullptr) {
        return;
    }
    // The exporter's release hook may run Python code.
    pending_exception_guard pending;
    PyBuffer_Release(&buffer_);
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
