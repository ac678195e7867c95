// Where the statements of the three functions stand in the listing file:
// per function its first line and, line by line, the column boundaries of
// its code units. Pure data, no Python dependency, so that the encoder's
// tests check the very tables the code objects carry.
#pragma once

#include <initializer_list>

#include "module/line_table.hpp"

namespace ostrel {

struct function_locations {
    int first_line;
    std::initializer_list<line_columns> statements;
};

inline constexpr function_locations sech_cy_locations{
    18,
    {{18, {0, 50, 51}},
     {27, {8, 57, 59, 63, 64, 67, 69, 71, 75, 76, 77, 78}},
     {28, {8, 62, 64, 72, 73, 86, 87}},
     {29, {8, 49, 51, 62, 63, 64}},
     {30, {8, 55, 56, 57}},
     {32, {4, 7, 9, 13, 14, 15}},
     {33, {8, 11, 12, 26, 30, 32, 43, 44, 45}},
     {35, {8, 14, 18, 20, 21}},
     {37, {4, 11, 12}}},
};

inline constexpr function_locations sech_cy_0_locations{
    39,
    {{39, {0, 1}},
     {41, {52, 53}},
     {49, {4, 27, 28, 34, 35, 36}},
     {50, {4, 50, 52, 58, 59, 62, 68, 70, 71}},
     {53, {4, 8, 13, 18, 19, 20}},
     {54, {8, 13, 14, 15, 16}},
     {55, {8, 20, 23, 24, 28, 30, 33, 34, 35, 36}},
     {56, {8, 11, 21, 24, 25}},
     {57, {12, 15, 16, 21, 22}},
     {59, {12, 15, 16, 21, 25, 27, 28}},
     {61, {4, 11, 12}}},
};

inline constexpr function_locations quasi_sech_cy_locations{
    63,
    {{63, {0, 1}}, {75, {8, 55, 57, 63, 64, 66, 68, 80, 81}}, {76, {4, 11, 18, 19, 20}}},
};

}  // namespace ostrel
