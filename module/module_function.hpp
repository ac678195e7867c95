// `module_function`: the type of the module's function objects.
#pragma once

#include <Python.h>

namespace ostrel {

/// The function type of the registered functions, found in the process-wide
/// registry or created and registered there. New reference.
PyObject* obtain_module_function_type() noexcept;
/// A new function object of `type`, with `definition` as its method record.
PyObject* make_module_function(PyObject* type, PyMethodDef* definition, PyObject* qualified_name, PyObject* module_name,
                               PyObject* globals, PyObject* code, PyObject* defaults) noexcept;

}  // namespace ostrel
