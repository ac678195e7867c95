#include "module/line_table.hpp"

namespace ostrel {
namespace {

// Entry codes of the format (bits 3 to 6 of an entry's first byte).
// 0-9 are the short forms: same line, the code is the start column's group of 8.
constexpr unsigned one_line_form_base = 10;  // 10-12: line delta 0, 1 or 2
constexpr unsigned long_form = 14;

void put_first_byte(std::vector<std::uint8_t>& table, unsigned code)
{
    // Start marker, then the code; the low bits hold the code-unit count minus one.
    table.push_back(static_cast<std::uint8_t>(0x80u | (code << 3)));
}

void put_varint(std::vector<std::uint8_t>& table, unsigned value)
{
    // Six bits per byte, least significant first; 0x40 marks a continuation.
    while (value >= 0x40u) {
        table.push_back(static_cast<std::uint8_t>(0x40u | (value & 0x3fu)));
        value >>= 6;
    }
    table.push_back(static_cast<std::uint8_t>(value));
}

void put_signed_varint(std::vector<std::uint8_t>& table, int value)
{
    const unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    put_varint(table, value < 0 ? (magnitude << 1) | 1u : magnitude << 1);
}

}  // namespace

std::vector<std::uint8_t> encode_line_table(int first_line, std::span<const code_position> positions)
{
    std::vector<std::uint8_t> table;
    int previous_line = first_line;
    for (const code_position& position : positions) {
        const int line_delta = position.line - previous_line;
        const int width = position.end_column - position.start_column;
        if (line_delta == 0 && position.start_column >= 0 && position.start_column < 80 && width >= 0 && width <= 15) {
            const auto start = static_cast<unsigned>(position.start_column);
            put_first_byte(table, start / 8);
            table.push_back(static_cast<std::uint8_t>(((start % 8) << 4) | static_cast<unsigned>(width)));
        } else if (line_delta >= 0 && line_delta <= 2 && position.start_column >= 0 && position.start_column < 128
                   && position.end_column >= 0 && position.end_column < 128) {
            put_first_byte(table, one_line_form_base + static_cast<unsigned>(line_delta));
            table.push_back(static_cast<std::uint8_t>(position.start_column));
            table.push_back(static_cast<std::uint8_t>(position.end_column));
        } else {
            put_first_byte(table, long_form);
            put_signed_varint(table, line_delta);
            put_varint(table, 0);  // the position ends on the line it starts on
            put_varint(table, static_cast<unsigned>(position.start_column + 1));
            put_varint(table, static_cast<unsigned>(position.end_column + 1));
        }
        previous_line = position.line;
    }
    return table;
}

}  // namespace ostrel
