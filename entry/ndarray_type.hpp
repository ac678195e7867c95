// The type test shared by argument binding and array-typed locals.
#pragma once

#include <Python.h>

namespace ostrel {

/// Whether `object` is an instance of numpy.ndarray or of a subtype; -1 with
/// SystemError when the type has not been imported.
int is_ndarray(PyObject* object) noexcept;

}  // namespace ostrel
