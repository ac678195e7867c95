#include "module/encoded_locations.hpp"

#include <new>

namespace ostrel {

std::optional<std::vector<std::uint8_t>> encode_locations(const function_locations& locations) noexcept
{
    try {
        const std::vector<code_position> positions = expand_positions(locations.statements);
        return encode_line_table(locations.first_line, positions);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace ostrel
