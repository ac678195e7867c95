// Where the module and its three functions stand in the listing file.
//
// One table per function: each statement's line, its text as the listing
// has it from its start column, and the column boundaries of its code units.
// The call signatures' lines, the kernels' failure lines, start-up's lines
// and the code objects' location tables are all read from here, so they
// cannot drift apart; a test holds the installed listing against it. Pure
// data, no Python dependency, so that the encoder's tests check the very
// tables the code objects carry.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "module/fixed_text.hpp"
#include "module/module_names.hpp"

namespace ostrel {

struct listing_statement {
    int line;
    /// The statement as the listing has it, from the start column on.
    const char* text;
    /// The start column, then the end column of each code unit in turn;
    /// only the start for a line that the code object does not cover.
    std::initializer_list<int> boundaries;

    [[nodiscard]] constexpr int start_column() const noexcept { return *boundaries.begin(); }
    /// Where the last code unit ends, or the text when there is none.
    [[nodiscard]] constexpr int end_column() const noexcept
    {
        return std::max(*(boundaries.end() - 1), start_column() + static_cast<int>(std::string_view(text).size()));
    }
};

/// Called only where no statement has the text asked for, which makes the
/// constant evaluation, and so the build, fail.
int statement_not_in_listing();

struct function_listing {
    const char* name;            // as the binding messages name it
    const char* qualified_name;  // as traceback entries name it
    int first_line;
    std::initializer_list<listing_statement> statements;

    /// The line of the statement with exactly this text.
    [[nodiscard]] consteval int line(std::string_view text) const
    {
        for (const listing_statement& statement : statements) {
            if (std::string_view(statement.text) == text) {
                return statement.line;
            }
        }
        return statement_not_in_listing();
    }
};

/// Start-up: its failures before NumPy is imported report the module's first line.
inline constexpr function_listing module_listing{
    module_full_name,
    init_function_name,
    1,
    {{12, "import numpy as np", {0}}},
};

inline constexpr auto sech_cy_qualified_name = join(module_full_name, ".sech_cy");
inline constexpr function_listing sech_cy_listing{
    "sech_cy",
    sech_cy_qualified_name,
    18,
    {{18, "def sech_cy(x, den_default=0.0):", {0, 50, 51}},
     {27, "denominator = np.exp(x) + np.exp(-x)", {8, 57, 59, 63, 64, 67, 69, 71, 75, 76, 77, 78}},
     {28, "small_denominator = np.isclose(denominator, den_default)", {8, 62, 64, 72, 73, 86, 87}},
     {29, "res = np.zeros_like(denominator)", {8, 49, 51, 62, 63, 64}},
     {30, "valid_mask = ~small_denominator", {8, 55, 56, 57}},
     {32, "if np.any(small_denominator):", {4, 7, 9, 13, 14, 15}},
     {33, "res[valid_mask] = 2.0 / denominator[valid_mask]", {8, 11, 12, 26, 30, 32, 43, 44, 45}},
     {35, "res = 2.0 / denominator", {8, 14, 18, 20, 21}},
     {37, "return res", {4, 11, 12}}},
};

inline constexpr auto sech_cy_0_qualified_name = join(module_full_name, ".sech_cy_0");
inline constexpr function_listing sech_cy_0_listing{
    "sech_cy_0",
    sech_cy_0_qualified_name,
    39,
    {{39, "def sech_cy_0(x,", {0, 1}},
     {41, "den_default=0.0):", {52, 53}},
     {49, "n = x.shape[0]", {4, 27, 28, 34, 35, 36}},
     {50, "res = np.empty(n, dtype=np.float64)", {4, 50, 52, 58, 59, 62, 68, 70, 71}},
     {53, "for i in range(n):", {4, 8, 13, 18, 19, 20}},
     {54, "xi = float(x[i])", {8, 13, 14, 15, 16}},
     {55, "denom_val = _exp(xi) + _exp(-xi)", {8, 20, 23, 24, 28, 30, 33, 34, 35, 36}},
     {56, "if denom_val == den_default:", {8, 11, 21, 24, 25}},
     {57, "res[i] = 0.0", {12, 15, 16, 21, 22}},
     {59, "res[i] = 2.0 / denom_val", {12, 15, 16, 21, 25, 27, 28}},
     {61, "return res", {4, 11, 12}}},
};

inline constexpr auto quasi_sech_cy_qualified_name = join(module_full_name, ".quasi_sech_cy");
inline constexpr function_listing quasi_sech_cy_listing{
    "quasi_sech_cy",
    quasi_sech_cy_qualified_name,
    63,
    {{63, "def quasi_sech_cy(x,", {0, 1}},
     {64, "peak_width,", {18}},
     {65, "peak_steepness):", {18}},
     {75, "powered_x = np.power(x * peak_width, peak_steepness)", {8, 55, 57, 63, 64, 66, 68, 80, 81}},
     {76, "return sech_cy(powered_x)", {4, 11, 18, 19, 20}}},
};

}  // namespace ostrel
