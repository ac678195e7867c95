// The sum of two temporary arrays, as the interpreter adds them.
#pragma once

#include <Python.h>

namespace ostrel {

/// `first + second` for two arrays that the caller alone holds (as the two
/// exponentials of sech_cy's denominator), a new reference or null with an
/// exception set. Where the interpreter itself would let NumPy reuse the
/// first operand's memory for the result, so does this: when `first` is an
/// exact float64 ndarray in native order, C-contiguous, aligned, writeable,
/// owning its data, without weak references and referenced only by the
/// caller, and `second` an exact float64 ndarray of the same length, the sum
/// is added in place into `first` (the same NumPy addition, the same bits),
/// but only from a size where that is faster: below it, the allocator hands
/// back warm memory for a fresh result, and the in-place loop is the slower.
/// Anything else is PyNumber_Add.
PyObject* add_temporaries(PyObject* first, PyObject* second) noexcept;

}  // namespace ostrel
