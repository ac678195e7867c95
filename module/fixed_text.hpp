// Texts joined at compile time, such as a qualified name from the module's
// name and a function's, or a message that names the module.
#pragma once

#include <algorithm>
#include <cstddef>

namespace ostrel {

/// A NUL-terminated text made at compile time.
template <std::size_t size>
struct fixed_text {
    char characters[size]{};
    constexpr operator const char*() const noexcept { return characters; }
};

/// The concatenation of string literals.
template <std::size_t... sizes>
consteval fixed_text<(sizes + ...) - sizeof...(sizes) + 1> join(const char (&... parts)[sizes])
{
    fixed_text<(sizes + ...) - sizeof...(sizes) + 1> joined;
    std::size_t at = 0;
    ((std::copy_n(parts, sizes - 1, joined.characters + at), at += sizes - 1), ...);
    return joined;
}

}  // namespace ostrel
