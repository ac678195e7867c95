// Encoder of CPython 3.13 location tables (`co_linetable`).
//
// Pure C++, no Python dependency: the code objects of the module's functions
// carry tables made here, so that `co_positions()` and `co_lines()` report the
// statements of the listing file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace ostrel {

/// The source position of one code unit; it never spans lines.
struct code_position {
    int line;
    int start_column;
    int end_column;
};

/// One statement line and its column boundaries: each pair of neighbouring
/// boundaries is one code unit, in order.
struct line_columns {
    int line;
    std::initializer_list<int> boundaries;
};

/// Expands per-line column boundaries (any records with `line` and
/// `boundaries`, such as `line_columns`) into one position per code unit.
template <class Lines>
std::vector<code_position> expand_positions(const Lines& lines)
{
    std::vector<code_position> positions;
    for (const auto& statement : lines) {
        const int* boundary = statement.boundaries.begin();
        for (std::size_t k = 1; k < statement.boundaries.size(); ++k) {
            positions.push_back({statement.line, boundary[k - 1], boundary[k]});
        }
    }
    return positions;
}

/// Encodes one entry per position, the first line measured from `first_line`.
std::vector<std::uint8_t> encode_line_table(int first_line, std::span<const code_position> positions);

}  // namespace ostrel
