// The sum of two temporary arrays, as the interpreter adds them.
#pragma once

#include <Python.h>

namespace ostrel {

/// `first + second` for two arrays that the caller alone holds (the two
/// exponentials of sech_cy's denominator): a new reference, or null with an
/// exception set. When the interpreter adds two such temporaries, NumPy sees
/// on the C stack that nothing else can hold them and adds into the first
/// one; called from native code it cannot tell, and makes a fresh result,
/// whose pages a large array must fault in. So this adds in place itself
/// wherever that is the same NumPy addition with the same bits and nobody
/// can see the difference, and only for arrays large enough that fresh
/// memory costs more than reusing the operand (kernels/temporary_sum.cpp).
PyObject* add_temporaries(PyObject* first, PyObject* second) noexcept;

}  // namespace ostrel
