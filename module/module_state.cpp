#include "module/module_state.hpp"

namespace ostrel {

// Constant-initialised, so that it stands before any code of the module runs.
constinit module_state state;

}  // namespace ostrel
