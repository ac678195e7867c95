// The module's names: the one it is defined under, the one it is imported
// and named by in messages, start-up's name in tracebacks, and the listing
// file that its code objects and traceback entries name.
#pragma once

#include "module/fixed_text.hpp"

namespace ostrel {

inline constexpr const char module_short_name[] = "quasi_sech_cy";
inline constexpr const char module_full_name[] = "morvane.pellix.ostrel.quasi_sech_cy";
inline constexpr auto init_function_name = join("init ", module_full_name);
/// The listing of the three functions installed beside the extension: the
/// file name of every code object and traceback entry. The package registers
/// a lazy reader of it with `linecache`, so that traceback printing shows the
/// failing statement wherever the package is installed.
inline constexpr const char source_path[] = "morvane/pellix/ostrel/quasi_sech_cy.pysrc";

}  // namespace ostrel
