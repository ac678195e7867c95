// Holds the listing file against the functions' tables: each statement's text
// stands at its line from its start column, after blanks only, and the line
// reaches the end of the statement's last code unit.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "module/function_locations.hpp"

namespace {

// Read in binary so that the bytes stay as stored. A file that cannot be opened gives an empty
// vector, which the test reports.
std::vector<std::string> listing_lines()
{
    std::ifstream file(OSTREL_LISTING_PATH, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct listing_case {
    const char* name;
    const ostrel::function_listing& listing;
};

class ListingFile : public testing::TestWithParam<listing_case> {};

TEST_P(ListingFile, HoldsEveryStatementAtItsLineAndColumns)
{
    const std::vector<std::string> lines = listing_lines();
    ASSERT_FALSE(lines.empty()) << "cannot read " << OSTREL_LISTING_PATH;
    for (const ostrel::listing_statement& statement : GetParam().listing.statements) {
        SCOPED_TRACE(testing::Message() << "line " << statement.line);
        // Lines count from 1, so both bounds must hold before line - 1 is used as an index; ASSERT
        // ends the test where EXPECT would go on to read outside the vector.
        ASSERT_GE(statement.line, 1);
        ASSERT_LE(static_cast<std::size_t>(statement.line), lines.size());
        const std::string_view line = lines[static_cast<std::size_t>(statement.line - 1)];
        const auto start = static_cast<std::size_t>(statement.start_column());
        const std::string_view text = statement.text;
        // substr throws when its start lies past the end of the line, hence an ASSERT. A start
        // equal to the size is allowed and leaves an empty rest, which the text check then judges.
        ASSERT_LE(start, line.size());
        EXPECT_EQ(line.substr(0, start).find_first_not_of(' '), std::string_view::npos);
        // substr clips the length, so a line that ends too early gives a mismatch and not an
        // error.
        EXPECT_EQ(line.substr(start, text.size()), text);
        EXPECT_GE(line.size(), static_cast<std::size_t>(statement.end_column()));
    }
}

INSTANTIATE_TEST_SUITE_P(Listings, ListingFile,
                         testing::Values(listing_case{"module", ostrel::module_listing},
                                         listing_case{"sech_cy", ostrel::sech_cy_listing},
                                         listing_case{"sech_cy_0", ostrel::sech_cy_0_listing},
                                         listing_case{"quasi_sech_cy", ostrel::quasi_sech_cy_listing}),
                         [](const testing::TestParamInfo<listing_case>& info) { return std::string(info.param.name); });

}  // namespace
