// The location table of one function, encoded without letting an exception out.
//
// The encoder allocates with the standard library and so may throw; the
// module's own sources are built without exceptions (their frames must let a
// thread's forced unwind pass), so this pure unit is where a failed
// allocation becomes a plain "no table".
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "module/function_locations.hpp"

namespace ostrel {

/// The `co_linetable` bytes of `listing`, or nothing when memory ran out.
std::optional<std::vector<std::uint8_t>> encode_locations(const function_listing& listing) noexcept;

}  // namespace ostrel
