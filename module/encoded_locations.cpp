/*
 * Turns a listing's statements into code positions and encodes them relative to its first line,
 * with a failed allocation coming back as an empty optional.
 */
#include "module/encoded_locations.hpp"

#include <new>

#include "module/line_table.hpp"

namespace ostrel {

std::optional<std::vector<std::uint8_t>> encode_locations(const function_listing& listing) noexcept
{
    try {
        const std::vector<code_position> positions = expand_positions(listing.statements);
        return encode_line_table(listing.first_line, positions);
    } catch (const std::bad_alloc&) {
        // Only bad_alloc is caught; another exception would meet noexcept and end the process.
        return std::nullopt;
    }
}

}  // namespace ostrel
