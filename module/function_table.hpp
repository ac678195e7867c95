// The functions that start-up registers, in the order of the module
// dictionary. Each record is defined by its kernel, in kernels/<function>.cpp;
// start-up knows them only by these declarations, as CPython's
// Modules/config.c knows the built-in modules by their init functions.
#pragma once

#include <cstddef>
#include <iterator>

#include "module/function_record.hpp"

namespace ostrel {

extern const function_record sech_cy_record;
extern const function_record sech_cy_0_record;
extern const function_record quasi_sech_cy_record;

inline constexpr const function_record* function_table[] = {
    &sech_cy_record,
    &sech_cy_0_record,
    &quasi_sech_cy_record,
};
inline constexpr std::size_t function_count = std::size(function_table);

}  // namespace ostrel
