// A strong reference held for the life of the process, by the module's state.
#pragma once

#include <Python.h>

namespace ostrel {

/// Unlike `object_ref` it has no destructor: static state must not touch
/// reference counts after the interpreter has finalised. Assigning releases
/// the previous object, which is how a failed start-up drops what it made.
class process_ref {
public:
    constexpr process_ref() noexcept = default;
    process_ref(const process_ref&) = delete;
    process_ref& operator=(const process_ref&) = delete;

    /// Adopts a new reference, releasing what was held; returns whether the
    /// adopted reference is non-null (null is the failure of the call that made it).
    bool adopt(PyObject* object) noexcept
    {
        Py_XSETREF(object_, object);
        return object_ != nullptr;
    }
    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

}  // namespace ostrel
