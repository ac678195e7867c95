// Owning handle for one strong reference to a Python object.
//
// Borrowed references stay plain `PyObject*`; an `object_ref` is made only
// through `steal` (adopting a new reference) or `borrow` (taking a new one),
// so whoever reads a declaration knows who releases what.
#pragma once

#include <Python.h>

#include <utility>

namespace ostrel {

class object_ref {
public:
    constexpr object_ref() noexcept = default;
    ~object_ref() { Py_XDECREF(object_); }

    object_ref(object_ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    object_ref& operator=(object_ref&& other) noexcept
    {
        object_ref old(std::move(*this));
        object_ = std::exchange(other.object_, nullptr);
        return *this;
    }
    object_ref(const object_ref&) = delete;
    object_ref& operator=(const object_ref&) = delete;

    /// Adopts a new reference (null stays empty: the failure of the call that made it).
    [[nodiscard]] static object_ref steal(PyObject* object) noexcept { return object_ref(object); }
    /// Takes a new reference to a borrowed object.
    [[nodiscard]] static object_ref borrow(PyObject* object) noexcept { return object_ref(Py_XNewRef(object)); }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    /// Hands the reference to the caller; the handle is empty afterwards.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    /// Drops the reference now rather than at the end of the scope.
    void reset() noexcept { Py_CLEAR(object_); }
    /// Empties the handle and lends its slot to a C-API call that returns a
    /// new reference through a pointer argument.
    [[nodiscard]] PyObject** receive() noexcept
    {
        reset();
        return &object_;
    }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit object_ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

/// Sets the pending exception aside for the lifetime of the guard and puts it
/// back afterwards, so that clean-up that may run Python code (a buffer release,
/// say) neither replaces nor loses it. What was pending is restored exactly:
/// when nothing was, whatever the clean-up raised is dropped, so that it cannot
/// surface on a path that succeeds.
class pending_exception_guard {
public:
    pending_exception_guard() noexcept : exception_(PyErr_GetRaisedException()) {}
    ~pending_exception_guard()
    {
        if (restore_) {
            PyErr_SetRaisedException(exception_);  // null clears the indicator
        }
    }
    pending_exception_guard(const pending_exception_guard&) = delete;
    pending_exception_guard& operator=(const pending_exception_guard&) = delete;

    /// Drops the saved exception and leaves the indicator as the guarded code
    /// left it: its own error then stands.
    void discard() noexcept
    {
        Py_CLEAR(exception_);
        restore_ = false;
    }

private:
    PyObject* exception_;
    bool restore_ = true;
};

}  // namespace ostrel
