// libFuzzer target for the buffer-format matcher.
//
// Every input is matched against both element types. The text is handed over
// in a heap block of exactly its size, so that AddressSanitizer catches any
// read past the view. Besides not crashing, each outcome must keep the
// matcher's promises:
//   - success has an empty message, failure a non-empty one that fits;
//   - every message is one the module documents, word for word up to its
//     inserted values, and holds no byte outside ASCII;
//   - matching is deterministic;
//   - the arithmetic shortcut for repeated struct bodies agrees with reading
//     every repetition, wherever the literal reading is cheap enough to run.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "entry/buffer_format.hpp"

namespace {

using namespace std::string_view_literals;

[[noreturn]] void broken(const char* promise, std::string_view text, const ostrel::format_match& match)
{
    std::fprintf(stderr, "broken promise: %s\nformat text (%zu bytes):", promise, text.size());
    for (const char c : text) {
        std::fprintf(stderr, " %02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
    const std::string_view message = match.message();
    std::fprintf(stderr, "\nok: %d\nmessage: %.*s\n", match.ok() ? 1 : 0, static_cast<int>(message.size()),
                 message.data());
    std::abort();
}

constexpr std::array item_descriptions{
    "'bool'"sv,          "'char'"sv,           "'signed char'"sv,
    "'unsigned char'"sv, "'short'"sv,          "'unsigned short'"sv,
    "'int'"sv,           "'unsigned int'"sv,   "'long'"sv,
    "'unsigned long'"sv, "'long long'"sv,      "'unsigned long long'"sv,
    "'float'"sv,         "'double'"sv,         "'long double'"sv,
    "'complex float'"sv, "'complex double'"sv, "'complex long double'"sv,
    "Python object"sv,   "a string"sv,
};

bool consume(std::string_view& text, std::string_view prefix)
{
    if (text.substr(0, prefix.size()) != prefix) {
        return false;
    }
    text.remove_prefix(prefix.size());
    return true;
}

bool is_item_description(std::string_view text)
{
    for (const std::string_view description : item_descriptions) {
        if (text == description) {
            return true;
        }
    }
    return false;
}

/// A decimal number without a sign or leading zero, optionally required to be non-zero.
bool is_number(std::string_view text, bool nonzero)
{
    if (text.empty() || (text.size() > 1 && text[0] == '0') || (nonzero && text == "0")) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

/// One byte as the '%c' messages show it: an ASCII character (NUL too) or \xNN for the others.
bool is_shown_byte(std::string_view text)
{
    if (text.size() == 1) {
        return static_cast<unsigned char>(text[0]) < 0x80;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    return text.size() == 4 && text.substr(0, 2) == "\\x" && hex.find(text[2]) != std::string_view::npos
        && text[2] >= '8' && hex.find(text[3]) != std::string_view::npos;
}

/// Whether `message` is one that the matcher may give for `element`.
bool is_known_message(std::string_view message, const ostrel::element_type& element)
{
    std::string_view rest = message;
    if (consume(rest, "Buffer dtype mismatch, expected '")) {
        return consume(rest, element.name) && consume(rest, "' but got ")
            && (is_item_description(rest) || rest == "end");
    }
    if (consume(rest, "Buffer dtype mismatch, expected end but got ")) {
        return is_item_description(rest) || rest == "a sub-array";
    }
    if (consume(rest, "Buffer dtype mismatch; next field is at offset ")) {
        const std::size_t blank = rest.find(' ');
        return blank != std::string_view::npos && is_number(rest.substr(0, blank), true)
            && rest.substr(blank) == " but 0 expected";
    }
    if (consume(rest, "Does not understand character buffer dtype format string ('")) {
        return rest.size() >= 2 && rest.substr(rest.size() - 2) == "')"
            && is_shown_byte(rest.substr(0, rest.size() - 2));
    }
    if (consume(rest, "Expected a comma in format string, got '")) {
        return !rest.empty() && rest.back() == '\'' && is_shown_byte(rest.substr(0, rest.size() - 1));
    }
    if (consume(rest, "Expected 0 dimension(s), got ")) {
        return is_number(rest, true);
    }
    constexpr std::array whole_messages{
        "Big-endian buffer not supported on little-endian compiler"sv,
        "Unexpected format string character: 'Z'"sv,
        "Buffer acquisition: Expected '{' after 'T'"sv,
        "Cannot handle repeated arrays in format string"sv,
        "Unexpected end of format string, expected ')'"sv,
        // The matcher's own answers where the format syntax leaves the outcome open.
        "Unexpected end of format string, expected ':'"sv,
        "Repeat count in format string does not fit a 32-bit integer"sv,
        "Repeated structs in format string nest too deeply"sv,
        "Repeated structs in format string are too complex to check"sv,
    };
    for (const std::string_view whole : whole_messages) {
        if (message == whole) {
            return true;
        }
    }
    return false;
}

/// An upper bound of the work of reading every repetition: the text's length
/// times, for each number, that number raised to one more than the structs
/// open where it stands (a count of 0 still reads the body once). A count
/// inside structs left open at the end of the text is re-read at every level
/// that encloses it, so its weight grows with the depth; only texts with a few
/// structs are compared at all, and the unit tests compare every short text
/// exhaustively.
bool literal_reading_is_cheap(std::string_view text)
{
    constexpr std::size_t most_structs = 4;
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '{')) > most_structs) {
        return false;
    }
    constexpr std::uint64_t budget = 1 << 16;
    std::uint64_t work = text.size() + 1;
    std::uint64_t number = 0;
    bool in_number = false;
    std::size_t open_structs = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : '\0';
        if (c >= '0' && c <= '9') {
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
            in_number = true;
            if (number > budget) {
                return false;
            }
            continue;
        }
        if (in_number) {
            for (std::size_t level = 0; level <= open_structs; ++level) {
                work *= number == 0 ? 1 : number;
                if (work > budget) {
                    return false;
                }
            }
            number = 0;
            in_number = false;
        }
        if (c == '{') {
            ++open_structs;
        } else if (c == '}' && open_structs > 0) {
            --open_structs;
        }
    }
    return true;
}

void check(std::string_view text, const ostrel::element_type& element)
{
    const ostrel::format_match match = ostrel::match_buffer_format(text, element);
    const std::string_view message = match.message();
    if (match.ok() != message.empty()) {
        broken(match.ok() ? "success with a message" : "failure without a message", text, match);
    }
    if (message.size() > ostrel::format_match::message_capacity) {
        broken("message longer than its room", text, match);
    }
    for (const char c : message) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            broken("message byte outside ASCII", text, match);
        }
    }
    if (!match.ok() && !is_known_message(message, element)) {
        broken("message the module does not document", text, match);
    }
    const ostrel::format_match again = ostrel::match_buffer_format(text, element);
    if (again.ok() != match.ok() || again.message() != message) {
        broken("a second match of the same text differs", text, match);
    }
    if (literal_reading_is_cheap(text)) {
        const ostrel::format_match literal =
            ostrel::detail::match_buffer_format_reading_every_repetition(text, element);
        if (literal.ok() != match.ok() || literal.message() != message) {
            broken("the shortcut for repeated structs disagrees with reading every repetition", text, literal);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Exactly `size` bytes, no terminator: one byte past the view is outside the block.
    const std::unique_ptr<char[]> copy(new char[size]);
    if (size != 0) {
        std::memcpy(copy.get(), data, size);
    }
    const std::string_view text(copy.get(), size);
    check(text, ostrel::float64_t);
    check(text, ostrel::npy_bool);
    return 0;
}
