// Traceback entries for failures inside the module's native code.
//
// The module's functions have no Python frames; so that a traceback still
// shows where a failure happened, each failure path adds one entry naming the
// function, the listing file and the line of the failing statement.
#pragma once

#include <cstdint>

#include "module/function_locations.hpp"

namespace ostrel {

/// Adds to the pending exception's traceback one entry for `function` (a
/// function's listing, or start-up's) at `line` of the listing file. When
/// the entry cannot be made, the pending exception is replaced by the error
/// of the failing allocation.
void add_traceback_entry(const function_listing& function, std::int32_t line) noexcept;

/// Releases the code objects cached for the entries: a failed start-up drops
/// them with the rest of what it made.
void clear_traceback_entries() noexcept;

}  // namespace ostrel
