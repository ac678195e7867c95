// Typed vector views: a kernel reads the items of a one-dimensional array,
// its argument `x` or an array-typed local, as machine values, validated once
// against an element type.
#pragma once

#include <Python.h>

#include <utility>

#include "entry/buffer_format.hpp"
#include "entry/ndarray_type.hpp"
#include "module/module_state.hpp"
#include "module/object_ref.hpp"

namespace ostrel {

enum class buffer_request : int {
    read = PyBUF_STRIDES | PyBUF_FORMAT,
    write = PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE,
};

/// The buffer of a one-dimensional array, validated against an element type.
/// Item i lies at `data() + i * stride()`. Move-only; the destructor gives the
/// buffer back, without disturbing a pending exception.
class vector_view {
public:
    vector_view() noexcept = default;
    ~vector_view() { release(); }
    vector_view(const vector_view&) = delete;
    vector_view& operator=(const vector_view&) = delete;

    [[nodiscard]] char* data() const noexcept { return static_cast<char*>(buffer_.buf); }
    [[nodiscard]] Py_ssize_t stride() const noexcept { return stride_; }
    [[nodiscard]] Py_ssize_t length() const noexcept { return length_; }

    /// Acquires and validates the buffer of `object` (not None) into this empty view.
    int acquire(PyObject* object, const element_type& element, buffer_request request) noexcept;
    /// Gives a held buffer back; does nothing on an empty view.
    void release() noexcept;

private:
    bool take_exact_array(PyObject* object, const element_type& element, buffer_request request) noexcept;

    Py_buffer buffer_{};  // for an exact array read directly: only obj and buf are set
    Py_ssize_t stride_ = 0;
    Py_ssize_t length_ = 0;
    bool direct_ = false;  // read from the array's own fields, no buffer exported
};

inline int acquire_vector_view(vector_view& view, PyObject* object, const element_type& element,
                               buffer_request request) noexcept
{
    return view.acquire(object, element, request);
}

inline void release_vector_view(vector_view& view) noexcept
{
    view.release();
}

/// An array-typed local of a kernel: None or an array, and the array's view.
class vector_local {
public:
    vector_local(const element_type& element, buffer_request request) noexcept
        : element_(element), request_(request), value_(object_ref::borrow(Py_None))
    {
    }

    [[nodiscard]] PyObject* get() const noexcept { return value_.get(); }
    [[nodiscard]] const vector_view& view() const noexcept { return view_; }

    /// Moves the local to `new_value` (None or an array), taking over the
    /// reference. On failure, or when `new_value` is empty (the failure of
    /// the expression that made it), the local keeps its old value.
    int assign(object_ref new_value) noexcept;
    /// Gives the view back; the value stays until the local is dropped.
    void release_view() noexcept { view_.release(); }

private:
    const element_type& element_;
    buffer_request request_;
    object_ref value_;
    vector_view view_;  // declared last: released before the value is dropped
};

inline int assign_vector_local(vector_local& local, object_ref new_value) noexcept
{
    return local.assign(std::move(new_value));
}

}  // namespace ostrel
