// The binding to NumPy's C API, two steps of start-up: each returns 0, or -1
// with an exception set.
#pragma once

namespace ostrel {

/// Imports NumPy's C-API table and refuses a NumPy whose API does not fit.
int import_numpy_c_api() noexcept;
/// Fetches the types of `checked_type` into the state and checks their sizes.
int import_checked_types() noexcept;

}  // namespace ostrel
