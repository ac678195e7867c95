// The call entry: from a Python call to a kernel's arguments.
//
// `bind_arguments` binds positional and keyword arguments by a function's
// `call_signature`, converts its float parameters and tests the array
// argument; `vector_view` gives a kernel the items of a one-dimensional array
// as machine values, validated once against an element type.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "entry/buffer_format.hpp"
#include "module/module_state.hpp"
#include "module/object_ref.hpp"

namespace ostrel {

// --- argument binding --------------------------------------------------------

inline constexpr std::size_t max_parameters = 3;

/// The constant binding record of one Python function.
struct call_signature {
    const char* function_name;           // as the binding messages name it
    const char* qualified_name;          // as traceback entries name it
    std::array<process_ref name_table::*, max_parameters> parameter_names;
    Py_ssize_t required_count;           // leading parameters that must be bound
    Py_ssize_t parameter_count;          // also the most positional arguments
    std::int32_t binding_line;
    std::array<std::int32_t, max_parameters> conversion_lines;  // 0 for the array parameter

    [[nodiscard]] bool exact_count() const noexcept { return required_count == parameter_count; }
};

extern const call_signature sech_cy_signature;
extern const call_signature sech_cy_0_signature;
extern const call_signature quasi_sech_cy_signature;

/// What binding hands a kernel: `x`, kept alive by the bound slots, and the
/// float parameters as doubles (an unbound one keeps its default 0.0).
class bound_arguments {
public:
    [[nodiscard]] PyObject* x() const noexcept { return slots_[0].get(); }
    [[nodiscard]] double number(std::size_t parameter) const noexcept { return numbers_[parameter]; }

private:
    friend int bind_arguments(const call_signature&, PyObject* const*, Py_ssize_t, PyObject*,
                              bound_arguments&) noexcept;
    std::array<object_ref, max_parameters> slots_;
    std::array<double, max_parameters> numbers_{};
};

/// Binds a fast call (`arguments[0:positional_count]`, then the values of
/// `keyword_names`) by `signature`. On failure returns -1 with the exception
/// set and, except for the type test of `x`, a traceback entry added.
int bind_arguments(const call_signature& signature, PyObject* const* arguments, Py_ssize_t positional_count,
                   PyObject* keyword_names, bound_arguments& bound) noexcept;

/// Whether `object` is an instance of numpy.ndarray or of a subtype; -1 with
/// SystemError when the type has not been imported.
int is_ndarray(PyObject* object) noexcept;

// The call entries of the three functions, as the function objects call them.
PyObject* sech_cy_entry(PyObject* self, PyObject* const* arguments, Py_ssize_t positional_count,
                        PyObject* keyword_names) noexcept;
PyObject* sech_cy_0_entry(PyObject* self, PyObject* const* arguments, Py_ssize_t positional_count,
                          PyObject* keyword_names) noexcept;
PyObject* quasi_sech_cy_entry(PyObject* self, PyObject* const* arguments, Py_ssize_t positional_count,
                              PyObject* keyword_names) noexcept;

// --- typed vector intake -----------------------------------------------------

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

    [[nodiscard]] bool holds() const noexcept { return buffer_.obj != nullptr; }
    [[nodiscard]] char* data() const noexcept { return static_cast<char*>(buffer_.buf); }
    [[nodiscard]] Py_ssize_t stride() const noexcept { return stride_; }
    [[nodiscard]] Py_ssize_t length() const noexcept { return length_; }

    /// Acquires and validates the buffer of `object` (not None) into this empty view.
    int acquire(PyObject* object, const element_type& element, buffer_request request) noexcept;
    /// Gives a held buffer back; does nothing on an empty view.
    void release() noexcept;

private:
    Py_buffer buffer_{};
    Py_ssize_t stride_ = 0;
    Py_ssize_t length_ = 0;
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
    /// reference. On failure the local keeps its old value.
    int assign(object_ref new_value) noexcept;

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
