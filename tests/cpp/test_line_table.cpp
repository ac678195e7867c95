/*
 * Checks how column boundaries become one position per code unit and how those positions are
 * packed into CPython's compact line table. Tables made from the module's own listings go through
 * a separate decoder and must come back as the same positions, at a fixed size. Further cases
 * encode one position after a known first one and compare its bytes, which pins the form chosen as
 * well as its meaning.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "module/function_locations.hpp"
#include "module/line_table.hpp"

namespace {

using ostrel::code_position;
using ostrel::encode_line_table;
using ostrel::expand_positions;
using ostrel::line_columns;

struct decoded_position {
    int line;
    int start_column;
    int end_column;
    bool operator==(const decoded_position&) const = default;
};

// An independent reader of the format, as CPython's code objects read it.
class table_reader {
public:
    // Keeps a reference, so the table must outlive the reader. Reading moves at_ and line_ on, so
    // a reader is good for a single read_all.
    table_reader(const std::vector<std::uint8_t>& table, int first_line) : table_(table), line_(first_line) {}

    std::vector<decoded_position> read_all()
    {
        std::vector<decoded_position> positions;
        while (at_ < table_.size()) {
            const std::uint8_t first = table_[at_++];
            EXPECT_TRUE(first & 0x80) << "entry does not start with the marker bit";
            // Bits 3 to 6 hold the form and bits 0 to 2 the number of code units less one: 0xd0 is
            // form 10 for one unit.
            const int code = (first >> 3) & 15;
            const int units = (first & 7) + 1;
            decoded_position position{};
            if (code < 10) {
                const std::uint8_t second = table_[at_++];
                // The short form stays on the current line: code 2 with second byte 0x4f gives
                // start 2 * 8 + 4 = 20 and end 20 + 15 = 35.
                position = {line_, code * 8 + ((second >> 4) & 7), code * 8 + ((second >> 4) & 7) + (second & 15)};
            } else if (code <= 12) {
                line_ += code - 10;
                const int start = table_[at_++];
                const int end = table_[at_++];
                position = {line_, start, end};
            } else if (code == 14) {
                line_ += read_signed_varint();
                EXPECT_EQ(read_varint(), 0u);
                // The long form stores columns plus one: 9 and 58 mean columns 8 to 57.
                const int start = static_cast<int>(read_varint()) - 1;
                const int end = static_cast<int>(read_varint()) - 1;
                position = {line_, start, end};
            } else {
                ADD_FAILURE() << "unexpected entry code " << code;
                return positions;
            }
            for (int unit = 0; unit < units; ++unit) {
                positions.push_back(position);
            }
        }
        return positions;
    }

private:
    // Six bits per byte, lowest first, with 0x40 set while more follow: 0x49, 0x03 is 9 + (3 << 6)
    // = 201.
    unsigned read_varint()
    {
        unsigned value = 0;
        unsigned shift = 0;
        std::uint8_t byte = 0;
        do {
            byte = table_[at_++];
            value |= static_cast<unsigned>(byte & 0x3f) << shift;
            shift += 6;
        } while (byte & 0x40);
        return value;
    }
    int read_signed_varint()
    {
        // The lowest bit is the sign and the rest the size: 6 is +3 and 3 is -1.
        const unsigned raw = read_varint();
        return (raw & 1) ? -static_cast<int>(raw >> 1) : static_cast<int>(raw >> 1);
    }

    const std::vector<std::uint8_t>& table_;
    std::size_t at_ = 0;
    int line_;
};

struct function_table {
    const char* name;
    const ostrel::function_listing& locations;
    std::size_t expected_units;
    std::size_t expected_bytes;
};

TEST(ExpandPositions, PairsNeighbouringBoundariesLineByLine)
{
    const line_columns lines[] = {{18, {0, 50, 51}}, {27, {8, 57}}, {30, {4}}};
    const std::vector<code_position> positions = expand_positions(lines);
    ASSERT_EQ(positions.size(), 3u);
    EXPECT_EQ(positions[0].line, 18);
    EXPECT_EQ(positions[1].start_column, 50);
    EXPECT_EQ(positions[1].end_column, 51);
    EXPECT_EQ(positions[2].line, 27);
    EXPECT_EQ(positions[2].start_column, 8);
    EXPECT_EQ(positions[2].end_column, 57);
}

class LineTable : public testing::TestWithParam<function_table> {};

TEST_P(LineTable, EncodesEveryCodeUnitAndRoundTrips)
{
    const function_table& function = GetParam();
    const std::vector<code_position> positions = expand_positions(function.locations.statements);
    ASSERT_EQ(positions.size(), function.expected_units);
    const std::vector<std::uint8_t> table = encode_line_table(function.locations.first_line, positions);
    // The round trip would accept a longer encoding of the same positions; the size does not.
    EXPECT_EQ(table.size(), function.expected_bytes);

    std::vector<decoded_position> expected;
    for (const code_position& position : positions) {
        expected.push_back({position.line, position.start_column, position.end_column});
    }
    EXPECT_EQ(table_reader(table, function.locations.first_line).read_all(), expected);
}

INSTANTIATE_TEST_SUITE_P(ModuleFunctions, LineTable,
                         testing::Values(function_table{"sech_cy", ostrel::sech_cy_listing, 46, 104},
                                         function_table{"sech_cy_0", ostrel::sech_cy_0_listing, 49, 112},
                                         function_table{"quasi_sech_cy", ostrel::quasi_sech_cy_listing, 13, 31}),
                         [](const testing::TestParamInfo<function_table>& info) {
                             return std::string(info.param.name);
                         });

struct form_case {
    const char* name;
    code_position position;
    std::vector<std::uint8_t> bytes;
};

class LineTableForms : public testing::TestWithParam<form_case> {};

// Each position after a first one at line 10, columns 0 to 1.
TEST_P(LineTableForms, ChoosesTheShortestFormThatFits)
{
    const form_case& form = GetParam();
    const code_position positions[] = {{10, 0, 1}, form.position};
    std::vector<std::uint8_t> table = encode_line_table(10, positions);
    // The first position takes the two bytes of a short form, skipped below. The ASSERT makes sure
    // that they exist before the iterator moves past them.
    ASSERT_EQ(table.size(), 2 + form.bytes.size());
    EXPECT_EQ(std::vector<std::uint8_t>(table.begin() + 2, table.end()), form.bytes);
}

// Each limit is crossed by one: 20 to 36 is 16 wide, too much for four bits; start 80 would need
// code 10, which is already a one-line form; three lines down is past code 12, which means two.
INSTANTIATE_TEST_SUITE_P(
    Forms, LineTableForms,
    testing::Values(form_case{"short_same_line", {10, 20, 35}, {0x80 | (2 << 3), (4 << 4) | 15}},
                    form_case{"short_needs_width_at_most_15", {10, 20, 36}, {0x80 | (10 << 3), 20, 36}},
                    form_case{"short_needs_start_below_80", {10, 80, 81}, {0x80 | (10 << 3), 80, 81}},
                    form_case{"one_line_two_down", {12, 4, 7}, {0x80 | (12 << 3), 4, 7}},
                    form_case{"long_for_three_lines_down", {13, 8, 57}, {0x80 | (14 << 3), 6, 0, 9, 58}},
                    form_case{"long_for_a_line_back", {9, 0, 1}, {0x80 | (14 << 3), 3, 0, 1, 2}},
                    form_case{
                        "long_for_wide_columns", {10, 127, 200}, {0x80 | (14 << 3), 0, 0, 0x40 | 0, 2, 0x40 | 9, 3}}),
    [](const testing::TestParamInfo<form_case>& info) { return std::string(info.param.name); });

}  // namespace
