// The code objects of the registered functions, a step of start-up.
#pragma once

namespace ostrel {

/// Makes the code object of every function of `function_table` into its
/// `state.functions` slot; 0, or -1 with an exception set.
int make_code_objects() noexcept;

}  // namespace ostrel
