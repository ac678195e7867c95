// The names the module's code uses, made once by start-up.
#pragma once

#include "module/process_ref.hpp"

namespace ostrel {

/// Interned, pre-hashed strings used as parameter, local, global and
/// attribute names. Keyword binding compares them by identity first.
struct name_table {
    // parameters and locals
    process_ref x, den_default, peak_width, peak_steepness;
    process_ref denominator, small_denominator, res, valid_mask;
    process_ref i, n, xi, denom_val, powered_x;
    // the module global that quasi_sech_cy calls, and the module's own name
    process_ref sech_cy;
    process_ref module_name;
    // NumPy: the module, its global and the attributes the kernels use
    process_ref numpy, np;
    process_ref exp, isclose, zeros_like, any, empty, float64, dtype, power;
    // start-up keys
    process_ref dunder_spec, initializing, dunder_test;
    // not interned: the file name of the code objects
    process_ref source_path;
};

}  // namespace ostrel
