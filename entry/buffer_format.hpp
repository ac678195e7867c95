#pragma once

// Decides whether a buffer's format text describes exactly one item of a scalar element type.
// Pure C++: no Python header, no allocation.

#include <array>
#include <cstddef>
#include <string_view>

namespace ostrel {

enum class element_kind { character, signed_integer, unsigned_integer, real_floating, complex_floating, object };

/// A scalar element type that a typed view is validated against.
struct element_type {
    std::string_view name;  ///< quoted in messages, e.g. "float64_t"
    std::size_t item_size;
    element_kind kind;
    bool is_unsigned;
};

inline constexpr element_type float64_t{"float64_t", 8, element_kind::real_floating, false};
inline constexpr element_type npy_bool{"npy_bool", 1, element_kind::unsigned_integer, true};

namespace detail {
class message_writer;
}

/// Outcome of one match: success, or the ValueError message, kept inline.
class format_match {
public:
    /// Room for every message with an element name of up to 96 bytes; a longer one is cut.
    static constexpr std::size_t message_capacity = 160;

    constexpr format_match() noexcept = default;

    [[nodiscard]] bool ok() const noexcept { return !failed_; }

    /// Empty on success. UTF-8; may hold a NUL character, so use its length.
    [[nodiscard]] std::string_view message() const noexcept { return {text_.data(), length_}; }

private:
    friend class detail::message_writer;

    std::array<char, message_capacity> text_{};
    std::size_t length_ = 0;
    bool failed_ = false;
};

[[nodiscard]] format_match match_buffer_format(std::string_view format, const element_type& element) noexcept;

namespace detail {
/// The same matcher without the arithmetic shortcut for repeated struct bodies: every repetition is read.
/// For tests that check the shortcut against the literal reading; only for small repeat counts.
[[nodiscard]] format_match match_buffer_format_reading_every_repetition(std::string_view format,
                                                                        const element_type& element) noexcept;
}  // namespace detail

}  // namespace ostrel
