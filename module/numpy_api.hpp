// NumPy's C headers, included through here by every unit that needs them, so
// that the whole module is built for one target version: the C API of NumPy
// 1.23, the oldest one it accepts at start-up (module/numpy_binding.cpp). A
// structure whose layout depends on the target (`PyArray_Descr`, say) then has
// one definition in the program.
//
// The table of NumPy's C-API functions is imported once, at start-up, by the
// unit that defines OSTREL_IMPORTS_NUMPY_API before including this; the others
// refer to that one table. Only start-up calls through it: the other units
// read arrays' own fields.
#pragma once

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL ostrel_numpy_api_table
#ifndef OSTREL_IMPORTS_NUMPY_API
#define NO_IMPORT_ARRAY
#endif

#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>
