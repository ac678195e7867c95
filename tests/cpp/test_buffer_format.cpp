/*
 * Checks match_buffer_format, which decides whether a buffer's format text describes exactly one
 * item of a given element type at offset 0. Most expectations sit in one table of text, element
 * type and message; a parameterized test runs each row, and an empty message stands for
 * acceptance. The remaining tests cover texts cut short by the view, deep nesting, refusal of
 * costly repetitions and cutting of long messages. The last group takes
 * match_buffer_format_reading_every_repetition as the reference and requires the same outcome and
 * message from both functions, first on crafted nests, then on every short token sequence, then on
 * seeded random texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "entry/buffer_format.hpp"

namespace {

using namespace std::string_view_literals;

using ostrel::element_kind;
using ostrel::element_type;
using ostrel::float64_t;
using ostrel::format_match;
using ostrel::match_buffer_format;
using ostrel::npy_bool;

// The table depends on these sizes: "l" is accepted for an 8-byte signed integer, and "xg" expects
// the one pad byte to be rounded up to offset 16. A platform with other sizes stops at compile
// time instead of failing scattered rows.
static_assert(sizeof(long) == 8 && sizeof(long double) == 16 && alignof(long double) == 16,
              "the expected outcomes below are those of Linux x86-64");

// Element types beyond the module's two, to reach the other kinds and sizes.
constexpr element_type complex64_element{"complex64_t", 8, element_kind::complex_floating, false};
// A 16-byte complex element takes "Zd", two 8-byte doubles, and refuses both "d" and "Zg".
constexpr element_type complex128_element{"complex128_t", 16, element_kind::complex_floating, false};
// Shares its 16 bytes with complex128_element but not its kind. It takes "g" and "^g" and refuses
// "=g", so the mode alone can decide a row.
constexpr element_type long_double_element{"long_double_t", 16, element_kind::real_floating, false};
// Shares its 8 bytes with 'Q', which is still refused: the kind has to agree as well as the size.
constexpr element_type object_element{"object_t", 8, element_kind::object, false};
// One signed byte. It takes "c" and "s" but refuses "B", while npy_bool takes "B" and refuses "b"
// and "s".
constexpr element_type int8_element{"int8_t", 1, element_kind::signed_integer, false};
// Both "l" and "q" fit it, since the assertion above fixes long at 8 bytes.
constexpr element_type int64_element{"int64_t", 8, element_kind::signed_integer, false};

// Acceptance is written as an empty message, so one column holds both outcomes. The tests compare
// ok() with message.empty() and then compare the messages, which means an accepted match must also
// carry an empty message.
constexpr std::string_view accepted{};

// The views refer to string literals, so copies of a case stay valid for the whole run. A text or
// message that contains a NUL needs the sv suffix, because construction from a plain literal stops
// at the first NUL.
struct format_case {
    std::string_view text;
    element_type element;
    std::string_view message;  // accepted when empty
};

// Copies printable ASCII as it is and turns other bytes into \x and two hex digits, so a tab comes
// out as \x09 and test output stays readable.
std::string shown(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        // Plain char is signed on this platform. Without the cast 0xe9 would be negative, fail the
        // range test for the wrong reason and give a negative index into hex; with it, 0xe9 >> 4
        // is 14 and 0xe9 & 0xf is 9, giving "\xe9".
        const auto code = static_cast<unsigned char>(c);
        if (code >= 0x20 && code < 0x7f) {
            out += c;
        } else {
            constexpr std::string_view hex = "0123456789abcdef";
            out += "\\x";
            out += hex[code >> 4];
            out += hex[code & 0xf];
        }
    }
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// format_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const format_case& c, std::ostream* os)
{
    *os << '"' << shown(c.text) << "\" for " << c.element.name;
}

// The text ran out before any item filled the element. Pad bytes alone do not fill it:
// "2147483647x" ends here too.
constexpr std::string_view mismatch_end = "Buffer dtype mismatch, expected 'float64_t' but got end";
// A second item follows the one that filled the element, whether written out as in "dd" or by a
// count as in "2d".
constexpr std::string_view extra_double = "Buffer dtype mismatch, expected end but got 'double'";
// The mark is refused where it is read, even after the last item as in "d>".
constexpr std::string_view big_endian = "Big-endian buffer not supported on little-endian compiler";
constexpr std::string_view no_brace = "Buffer acquisition: Expected '{' after 'T'";
// A ':' opens a field name that needs a closing ':', so "d:a::b" fails on its second name.
constexpr std::string_view no_name_end = "Unexpected end of format string, expected ':'";
// The limit is inclusive: 2147483647 is a valid count and 2147483648 is not. Sizes inside
// parentheses obey it too.
constexpr std::string_view too_large = "Repeat count in format string does not fit a 32-bit integer";

// Offsets in the messages are the padding rounded up to the item's alignment. "9xd" has 9 pad
// bytes, rounded up to 16 for a double; after '=' or '^' there is no rounding, so "^xd" gives 1.
// Counts multiply through nesting: 2147483647 squared is 4611686014132420609. In
// "2147483647T{x5}^d" the first repetition pads 1 byte and the other 2147483646 pad 5 each,
// 10737418231 together. Test names end in the row's index, so a row inserted in the middle
// renumbers those after it; filters that name a row then miss it.
constexpr format_case format_cases[] = {
    // Accepted for float64_t.
    {"d", float64_t, accepted},
    {"<d", float64_t, accepted},
    {"=d", float64_t, accepted},
    {"@d", float64_t, accepted},
    {"^d", float64_t, accepted},
    {"T{d:a:}", float64_t, accepted},
    {"T{T{d}}", float64_t, accepted},
    {" d ", float64_t, accepted},
    {"\r\nd\n", float64_t, accepted},
    {"()d", float64_t, accepted},
    {"( \t\n\v\f\r)d", float64_t, accepted},
    {"d:a:", float64_t, accepted},
    {"d:}{(:", float64_t, accepted},
    {":\xc3\xa9t\xc3\xa9:d", float64_t, accepted},
    {"dx", float64_t, accepted},
    {"d2", float64_t, accepted},
    {"}", float64_t, accepted},
    {"}>", float64_t, accepted},
    {"d}d", float64_t, accepted},
    {"T{d", float64_t, accepted},
    {"T{d}}x>", float64_t, accepted},
    {"0T{}d", float64_t, accepted},
    {"2T{}d", float64_t, accepted},
    {"d3T{0x}", float64_t, accepted},
    // A run grows by the count: a run of 0 then 1 is one item; another mode or a sub-array stops merging.
    {"0dd", float64_t, accepted},
    {"d0d", float64_t, accepted},
    {"0d:a: d", float64_t, accepted},
    {"0=d<d", float64_t, accepted},
    {"0d=d", float64_t, extra_double},
    {"0d^d", float64_t, extra_double},
    {"()0dd", float64_t, extra_double},
    {"0d()d", float64_t, extra_double},
    {"0pp", int8_element, accepted},
    {"0ss", int8_element, "Buffer dtype mismatch, expected end but got a string"},
    {"s", int8_element, accepted},
    {"c", int8_element, accepted},
    {"B", int8_element, "Buffer dtype mismatch, expected 'int8_t' but got 'unsigned char'"},

    // Refused for float64_t.
    {">d", float64_t, big_endian},
    {"!d", float64_t, big_endian},
    {"d>", float64_t, big_endian},
    {"f", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got 'float'"},
    {"=g", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got 'long double'"},
    {"g", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got 'long double'"},
    {"^g", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got 'long double'"},
    {"l", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got 'long'"},
    {"q", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got 'long long'"},
    {"Q", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got 'unsigned long long'"},
    {"Zd", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got 'complex double'"},
    {"Zf", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got 'complex float'"},
    {"Zg", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got 'complex long double'"},
    {"?", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got 'bool'"},
    {"O", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got Python object"},
    {"s", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got a string"},
    {"8s", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got a string"},
    {"p", float64_t, "Buffer dtype mismatch, expected 'float64_t' but got a string"},
    {"", float64_t, mismatch_end},
    {"T{}", float64_t, mismatch_end},
    {"  :a:", float64_t, mismatch_end},
    {"dd", float64_t, extra_double},
    {"2d", float64_t, extra_double},
    {"0d", float64_t, extra_double},
    {"d d", float64_t, extra_double},
    {"T{d:a:d:b:}", float64_t, extra_double},
    {"2T{d}", float64_t, extra_double},
    {"2T{d", float64_t, extra_double},
    {"di", float64_t, "Buffer dtype mismatch, expected end but got 'int'"},
    {"T{d:a:i:b:}", float64_t, "Buffer dtype mismatch, expected end but got 'int'"},
    {"ds", float64_t, "Buffer dtype mismatch, expected end but got a string"},
    {"d}", float64_t, accepted},
    {"dT{i}", float64_t, "Buffer dtype mismatch, expected end but got 'int'"},
    {"xd", float64_t, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
    {"=xd", float64_t, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},
    {"^xd", float64_t, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},
    {"x=d", float64_t, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},
    {"=x@d", float64_t, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
    {"9xd", float64_t, "Buffer dtype mismatch; next field is at offset 16 but 0 expected"},
    {"T{x}T{d}", float64_t, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
    {"(2)d", float64_t, "Expected 0 dimension(s), got 1"},
    {"(2,3)d", float64_t, "Expected 0 dimension(s), got 2"},
    {"( 2,\t3,)d", float64_t, "Expected 0 dimension(s), got 2"},
    {"(2,", float64_t, "Expected 0 dimension(s), got 1"},
    {"2(2)d", float64_t, "Cannot handle repeated arrays in format string"},
    {"0()d", float64_t, "Cannot handle repeated arrays in format string"},
    {"(", float64_t, "Unexpected end of format string, expected ')'"},
    {"( ", float64_t, "Unexpected end of format string, expected ')'"},
    {"(2", float64_t, "Expected a comma in format string, got '\0'"sv},
    {"(2;", float64_t, "Expected a comma in format string, got ';'"},
    {"(2 )", float64_t, "Expected a comma in format string, got ' '"},
    {"(2\x80", float64_t, "Expected a comma in format string, got '\\x80'"},
    {"(a)", float64_t, "Does not understand character buffer dtype format string ('a')"},
    {"(,)", float64_t, "Does not understand character buffer dtype format string (',')"},
    {"(\xff)", float64_t, "Does not understand character buffer dtype format string ('\\xff')"},
    {"Zi", float64_t, "Unexpected format string character: 'Z'"},
    {"Z", float64_t, "Unexpected format string character: 'Z'"},
    {"Z d", float64_t, "Unexpected format string character: 'Z'"},
    {"ZZd", float64_t, "Unexpected format string character: 'Z'"},
    {"Td", float64_t, no_brace},
    {"T", float64_t, no_brace},
    {"T {d}", float64_t, no_brace},
    {"dTd", float64_t, no_brace},
    {"P", float64_t, "Does not understand character buffer dtype format string ('P')"},
    {"e", float64_t, "Does not understand character buffer dtype format string ('e')"},
    {"\t", float64_t, "Does not understand character buffer dtype format string ('\t')"},
    {"\td", float64_t, "Does not understand character buffer dtype format string ('\t')"},
    {"\v", float64_t, "Does not understand character buffer dtype format string ('\v')"},
    {"d{", float64_t, "Does not understand character buffer dtype format string ('{')"},
    {"d)", float64_t, "Does not understand character buffer dtype format string (')')"},
    {"d\0"sv, float64_t, "Does not understand character buffer dtype format string ('\0')"sv},
    {"\xe9", float64_t, "Does not understand character buffer dtype format string ('\\xe9')"},
    {"d\xc3\xa9", float64_t, "Does not understand character buffer dtype format string ('\\xc3')"},
    {":", float64_t, no_name_end},
    {"T{d:a", float64_t, no_name_end},
    {"d:a::b", float64_t, no_name_end},
    {"T{d:a:(2)d:b:}", float64_t, "Buffer dtype mismatch, expected end but got a sub-array"},
    {"d()", float64_t, "Buffer dtype mismatch, expected end but got a sub-array"},
    {"dx(", float64_t, "Buffer dtype mismatch, expected end but got a sub-array"},
    {"di()", float64_t, "Buffer dtype mismatch, expected end but got 'int'"},
    {"2147483647x", float64_t, mismatch_end},
    {"2147483648d", float64_t, too_large},
    {"99999999999999999999999d", float64_t, too_large},
    {"(2147483648)", float64_t, too_large},
    {"0000000000002d", float64_t, extra_double},

    // npy_bool.
    {"?", npy_bool, accepted},
    {"B", npy_bool, accepted},
    {"c", npy_bool, accepted},
    {"=?", npy_bool, accepted},
    {"T{?:flag:}", npy_bool, accepted},
    {"b", npy_bool, "Buffer dtype mismatch, expected 'npy_bool' but got 'signed char'"},
    {"H", npy_bool, "Buffer dtype mismatch, expected 'npy_bool' but got 'unsigned short'"},
    {"s", npy_bool, "Buffer dtype mismatch, expected 'npy_bool' but got a string"},
    {"??", npy_bool, "Buffer dtype mismatch, expected end but got 'bool'"},
    {"x?", npy_bool, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},
    {"", npy_bool, "Buffer dtype mismatch, expected 'npy_bool' but got end"},

    // Other kinds, native sizes and alignments.
    {"Zf", complex64_element, accepted},
    {"=Zf", complex64_element, accepted},
    {"xZf", complex64_element, "Buffer dtype mismatch; next field is at offset 4 but 0 expected"},
    {"^xZf", complex64_element, "Buffer dtype mismatch; next field is at offset 1 but 0 expected"},
    {"Zd", complex128_element, accepted},
    {"=Zd", complex128_element, accepted},
    {"xZd", complex128_element, "Buffer dtype mismatch; next field is at offset 8 but 0 expected"},
    {"Zg", complex128_element, "Buffer dtype mismatch, expected 'complex128_t' but got 'complex long double'"},
    {"d", complex128_element, "Buffer dtype mismatch, expected 'complex128_t' but got 'double'"},
    {"g", long_double_element, accepted},
    {"^g", long_double_element, accepted},
    {"=g", long_double_element, "Buffer dtype mismatch, expected 'long_double_t' but got 'long double'"},
    {"xg", long_double_element, "Buffer dtype mismatch; next field is at offset 16 but 0 expected"},
    {"O", object_element, accepted},
    {"=O", object_element, accepted},
    {"Q", object_element, "Buffer dtype mismatch, expected 'object_t' but got 'unsigned long long'"},
    {"l", int64_element, accepted},
    {"q", int64_element, accepted},
    {"=l", int64_element, "Buffer dtype mismatch, expected 'int64_t' but got 'long'"},
    {"8c", int64_element, "Buffer dtype mismatch, expected 'int64_t' but got 'char'"},

    // Huge repetitions finish at once, with the exact outcome of reading every repetition.
    {"2147483647T{}", float64_t, mismatch_end},
    {"2147483647T{}d", float64_t, accepted},
    {"2147483647T{x}", float64_t, mismatch_end},
    {"d2147483647T{x}", float64_t, accepted},
    {"d2147483647T{d}", float64_t, extra_double},
    {"2147483647T{:a: }d", float64_t, accepted},
    {"2147483647T{()}d", float64_t, accepted},
    {"2147483647T{()}dd", float64_t, extra_double},
    {"^2147483647T{x}d", float64_t, "Buffer dtype mismatch; next field is at offset 2147483647 but 0 expected"},
    {"2147483647T{x}d", float64_t, "Buffer dtype mismatch; next field is at offset 2147483648 but 0 expected"},
    {"2147483647T{2147483647T{x}}^d", float64_t,
     "Buffer dtype mismatch; next field is at offset 4611686014132420609 but 0 expected"},
    // Past the largest 64-bit offset the offset stays there.
    {"2147483647T{2147483647T{2147483647T{x}}}^d", float64_t,
     "Buffer dtype mismatch; next field is at offset 9223372036854775807 but 0 expected"},
    // The count left by one repetition is the padding of the next: 1 + 5 + 5.
    {"3T{x5}^d", float64_t, "Buffer dtype mismatch; next field is at offset 11 but 0 expected"},
    {"2147483647T{x5}^d", float64_t, "Buffer dtype mismatch; next field is at offset 10737418231 but 0 expected"},
    // The mode set by the body stays for what follows: no alignment for the 'd'.
    {"2T{x=}d", float64_t, "Buffer dtype mismatch; next field is at offset 2 but 0 expected"},
    {"2147483647T{T{x}}^d", float64_t, "Buffer dtype mismatch; next field is at offset 2147483647 but 0 expected"},
    // Repetitions alternate between two paths; the parity of the count decides where reading goes on.
    {"2147483646T{T{5}0}d", float64_t, accepted},
    {"2147483647T{T{5}0}d", float64_t, extra_double},
    // Bodies that cannot read the count they start with are read once, however deep they nest.
    {"x5 2147483647T{x5 2147483647T{x5 2147483647T{x5 2147483647T{x5 2147483647T{x5 2147483647T{x5 2147483647T{"
     "x5 2147483647T{x5 2147483647T{x5 2147483647T{x5 2147483647T{x5 2147483647T{x5 2147483647T{x5 2147483647T{"
     "x5 2147483647T{x5 2147483647T{x5}5}5}5}5}5}5}5}5}5}5}5}5}5}5}5}5^d",
     float64_t, "Buffer dtype mismatch; next field is at offset 9223372036854775807 but 0 expected"},
};

// Plain ASCII comparison: it ignores the locale and is defined for negative char values, which
// std::isdigit is not. The random text generator below relies on it as well.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Holds no state of its own; each row runs as a separate test with a fresh fixture, so one failing
// row does not hide the others.
class BufferFormatTable : public testing::TestWithParam<format_case> {};

// Checks the verdict and the message separately with EXPECT, so a row that gets both wrong reports
// both.
TEST_P(BufferFormatTable, GivesTheExpectedOutcome)
{
    const format_case& c = GetParam();
    // An exactly sized copy with no terminator, so that a read past the end trips the address sanitizer.
    const auto storage = std::make_unique<char[]>(c.text.size());
    // Copies by length, since some texts contain a NUL. For the empty text nothing is copied, and
    // the view passed on has a non-null pointer and length 0.
    std::copy(c.text.begin(), c.text.end(), storage.get());
    const format_match match = match_buffer_format({storage.get(), c.text.size()}, c.element);
    EXPECT_EQ(match.ok(), c.message.empty());
    // Both sides go through shown so that a failure prints a NUL or a tab visibly.
    EXPECT_EQ(shown(match.message()), shown(c.message));
}

// A short ctest name: the text spelled with one piece per character (a number or a field name whole, a word
// for a character that is no letter or digit) up to 32 characters, the element type when it is not
// float64_t, and the case's number, which keeps names unique.
std::string case_name(const testing::TestParamInfo<format_case>& info)
{
    // Tested before a piece is added, not after, so a name can run over: at 31 characters one more
    // "_query" still goes in and makes 37.
    constexpr std::size_t longest_spelling = 32;
    struct word {
        char c;
        std::string_view spelled;
    };
    // GoogleTest takes only letters, digits and underscores in these names, so each punctuation or
    // control character needs a word. One that is not listed falls back to "byte" and its hex
    // value below.
    constexpr word words[] = {
        {' ', "space"}, {'\r', "cr"},   {'\n', "lf"},  {'\t', "tab"},  {'\v', "vt"},  {'\f', "ff"},  {'{', "open"},
        {'}', "close"}, {'(', "lpar"},  {')', "rpar"}, {':', "colon"}, {'<', "lt"},   {'>', "gt"},   {'=', "eq"},
        {'@', "at"},    {'^', "caret"}, {'!', "bang"}, {',', "comma"}, {';', "semi"}, {'\0', "nul"}, {'?', "query"},
    };
    // ASCII ranges only, so bytes of a UTF-8 character are spelled in hex and not passed into the
    // name.
    const auto is_alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c); };
    std::string name;
    // NUL is neither a letter nor a digit, so the first character never counts as joined to
    // something before it.
    char previous = '\0';
    // Turned over by each ':', so it is true between the opening and the closing colon of a field
    // name.
    bool in_field_name = false;
    for (const char c : info.param.text) {
        if (name.size() >= longest_spelling) {
            break;
        }
        std::string piece;
        if (is_alphanumeric(c)) {
            piece = c;
        } else {
            const auto* found =
                std::find_if(std::begin(words), std::end(words), [c](const word& w) { return w.c == c; });
            if (found != std::end(words)) {
                piece = found->spelled;
            } else {
                constexpr std::string_view hex = "0123456789abcdef";
                const auto code = static_cast<unsigned char>(c);
                // 0xc3 becomes "bytec3". The unsigned code keeps both indices between 0 and 15.
                piece = std::string("byte") + hex[code >> 4] + hex[code & 0xf];
            }
        }
        // Outside a field name only digits run together, so "9xd" becomes "9_x_d" and "dd" becomes
        // "d_d". Inside one, letters join too: "T{?:flag:}" becomes
        // "T_open_query_colon_flag_colon_close".
        const bool joined = in_field_name ? is_alphanumeric(previous) && is_alphanumeric(c)
                                          : is_digit(previous) && is_digit(c);
        if (!name.empty() && !joined) {
            name += '_';
        }
        name += piece;
        previous = c;
        // Flips the flag on ':' and leaves it alone otherwise. It comes after the joining test, so
        // each colon is judged by the state before it.
        in_field_name = in_field_name != (c == ':');
    }
    // Reached only by the empty text, since every character adds a piece. GoogleTest rejects an
    // empty name.
    if (name.empty()) {
        name = "empty";
    }
    if (info.param.element.name != float64_t.name) {
        name += "_for_" + std::string(info.param.element.name);
    }
    // The index is needed because the spelling is cut: long texts with the same beginning would
    // otherwise share a name.
    return name + "_" + std::to_string(info.index);
}

// The first row runs as Texts/BufferFormatTable.GivesTheExpectedOutcome/d_0.
INSTANTIATE_TEST_SUITE_P(Texts, BufferFormatTable, testing::ValuesIn(format_cases), case_name);

// The text is only the view: the bytes after it would change the outcome if they were read.
TEST(BufferFormat, ReadsNothingPastTheEndOfTheView)
{
    // Only the first `length` bytes of `buffer` are passed on; the rest stay directly behind the
    // view in memory.
    struct view_case {
        std::string_view buffer;
        std::size_t length;
        std::string_view message;
    };
    // Each whole buffer would give another outcome than its cut view. In "21474836470d" the first
    // 10 bytes are the largest valid count; one digit more would make it too large. "dd" cut to 1
    // is accepted, while both would be an extra double.
    constexpr view_case cases[] = {
        {"T{d:a:}", 5, no_name_end},
        {"Zd", 1, "Unexpected format string character: 'Z'"},
        {"T{d}", 1, no_brace},
        {"(2)", 2, "Expected a comma in format string, got '\0'"sv},
        {"()d", 1, "Unexpected end of format string, expected ')'"},
        {"dd", 1, accepted},
        {"21474836470d", 10, mismatch_end},
        {"d>", 1, accepted},
    };
    for (const view_case& c : cases) {
        SCOPED_TRACE(shown(c.buffer.substr(0, c.length)));
        // substr on a string_view copies nothing, so the tempting bytes really do follow the view.
        const format_match match = match_buffer_format(c.buffer.substr(0, c.length), float64_t);
        EXPECT_EQ(match.ok(), c.message.empty());
        EXPECT_EQ(shown(match.message()), shown(c.message));
    }
}

TEST(BufferFormat, DeepStructNestingNeedsNoMemory)
{
    // Deep enough that a matcher recursing once per struct would be likely to exhaust the stack.
    constexpr std::size_t levels = 100000;
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
        text += "T{";
    }
    // The structs are still open at this point, and the text is accepted all the same, as "T{d" is
    // in the table.
    text += 'd';
    EXPECT_TRUE(match_buffer_format(text, float64_t).ok());
    // Closes every struct, which brings the reading back to the top level. The '>' added next is
    // therefore read and refused, whereas one '}' more ends the reading before it.
    text.append(levels, '}');
    EXPECT_EQ(match_buffer_format(text + ">", float64_t).message(), big_endian);  // read at the top level
    EXPECT_TRUE(match_buffer_format(text + "}>", float64_t).ok());                 // after a top-level '}'
}

// Every level's body is read with counts that alternate between paths, so that each level needs several
// readings of the level below: the readings multiply with the depth, and a long field name makes each costly.
// The matcher gives up instead of hanging.
TEST(BufferFormat, TextsBuiltToDefeatTheShortcutsAreRefused)
{
    // Wraps "x" in the given number of levels. With two levels and a name of one letter the body
    // is "T{T{0}5:a:0T{T{0}5:a:xT{5}0}T{5}0}". The text grows only linearly, to about 120,000
    // bytes for 12 levels with 10,000-letter names, while the work of reading it multiplies per
    // level.
    const auto alternating = [](int levels, std::size_t name_length) {
        const std::string name = ":" + std::string(name_length, 'a') + ":";
        std::string body = "x";
        for (int level = 0; level < levels; ++level) {
            // Even levels put a 0 before their struct and odd ones leave it out, so neighbouring
            // levels treat an incoming count differently.
            body = (level % 2 == 0 ? "0" : "") + ("T{T{0}5" + name + body + "T{5}0}");
        }
        // The outer count is the largest allowed, so going through its repetitions one by one is
        // no option.
        return "2147483647T{" + body + "}d";
    };
    // The same construction with fewer levels and short names must still be solved, so the refusal
    // below is a matter of cost and not of shape.
    EXPECT_TRUE(match_buffer_format(alternating(8, 10), float64_t).ok());
    const format_match refused = match_buffer_format(alternating(12, 10000), float64_t);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.message(), "Repeated structs in format string are too complex to check");
}

// The message would be 250 bytes: 33 before the name, 200 of name and 17 after it. The checks need
// message_capacity to fall within the name, where a cut can land in the middle of a two-byte
// character.
TEST(BufferFormat, LongMessageIsCutBetweenCharacters)
{
    std::string name;
    for (int i = 0; i < 100; ++i) {
        name += "\xc3\xa9";  // two bytes each
    }
    // Same kind as 'f' but 8 bytes against 4, so the match is refused and the long name ends up in
    // the message.
    const element_type wide{name, 8, element_kind::real_floating, false};
    const std::string full = "Buffer dtype mismatch, expected '" + name + "' but got 'float'";
    const format_match match = match_buffer_format("f", wide);
    ASSERT_FALSE(match.ok());
    const std::string_view message = match.message();
    EXPECT_LE(message.size(), format_match::message_capacity);
    // One byte short of the capacity is allowed, for when the last byte that fits would be the
    // first half of a character.
    EXPECT_GE(message.size(), format_match::message_capacity - 1);
    // What is left must be an exact beginning of the full message, with nothing put in place of
    // the lost end.
    EXPECT_EQ(full.substr(0, message.size()), message);
    const auto last = static_cast<unsigned char>(message.back());
    // Each character is 0xc3 then 0xa9, so a final 0xa9 means the last one is whole.
    EXPECT_TRUE(last == 0xa9) << "ends inside a character";
}

// The shortcut for repeated bodies must give what reading every repetition gives.
void expect_same_as_reading_every_repetition(const std::string& text)
{
    // An ASSERT here returns from this helper only, not from the test that called it. Loops that
    // should stop at the first difference have to ask HasFatalFailure themselves.
    const format_match shortcut = match_buffer_format(text, float64_t);
    const format_match literal = ostrel::detail::match_buffer_format_reading_every_repetition(text, float64_t);
    ASSERT_EQ(shortcut.ok(), literal.ok()) << '"' << shown(text) << '"';
    ASSERT_EQ(shortcut.message(), literal.message()) << '"' << shown(text) << '"';
}

// Two levels and the tail "d" give "2T{2T{}}d". Read literally, the innermost body is entered 2 to
// the power of `levels` times.
std::string nested_repetitions(std::size_t levels, std::string_view tail)
{
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
        text += "2T{";
    }
    text.append(levels, '}');
    return text.append(tail);
}

// Past the levels that get the shortcut, repeated bodies are read literally, within the same budget:
// 17 levels read the innermost bodies twice, 40 levels would read them 2^24 times.
TEST(BufferFormat, RepeatedBodiesNestedPastTheShortcutAreReadLiterally)
{
    // 16 is the last depth fully covered by the shortcut; 17 and 20 lie past it, with the
    // innermost bodies read 2 and 2^4 = 16 times.
    for (const std::size_t levels : {16u, 17u, 20u}) {
        SCOPED_TRACE(levels);
        EXPECT_TRUE(match_buffer_format(nested_repetitions(levels, "d"), float64_t).ok());
        // The pad byte in the tail leads to a refusal with an offset, so the messages are compared
        // and not only the verdicts.
        expect_same_as_reading_every_repetition(nested_repetitions(levels, "xd"));
        // Here the nest is read after the element has been filled, a different state from the
        // tails above.
        expect_same_as_reading_every_repetition("d" + nested_repetitions(levels, ""));
    }
    EXPECT_EQ(match_buffer_format(nested_repetitions(40, "d"), float64_t).message(),
              "Repeated structs in format string are too complex to check");
    // The matcher allocates nothing: it keeps room for 256 repeated bodies open at once.
    EXPECT_EQ(match_buffer_format("d" + nested_repetitions(257, ""), float64_t).message(),
              "Repeated structs in format string nest too deeply");
}

// Compares all sequences of 0 to 6 of the 8 tokens, 299,593 texts in total. Neighbouring digits
// merge into longer counts, so values such as 20 or 202 turn up as well.
TEST(BufferFormat, ShortcutAgreesOnEveryShortText)
{
    constexpr std::string_view tokens[] = {"d", "x", "T{", "}", "0", "2", "=", "()"};
    constexpr std::size_t longest = 6;
    // One index into tokens for each position of the sequence.
    std::vector<std::size_t> picks;
    std::string text;
    for (std::size_t length = 0; length <= longest; ++length) {
        // Steps through every sequence of this many tokens, like the digits of a counter.
        picks.assign(length, 0);
        // The end is tested at the bottom, so length 0 still runs once and covers the empty text.
        for (;;) {
            text.clear();
            for (const std::size_t pick : picks) {
                text += tokens[pick];
            }
            expect_same_as_reading_every_repetition(text);
            // Stops at the first text that differs; otherwise one defect could print thousands of
            // failures.
            if (testing::Test::HasFatalFailure()) {
                return;
            }
            std::size_t i = 0;
            // Adds one with carry, the first position turning fastest. From {7, 0} the first index
            // reaches 8, goes back to 0, and the second becomes 1. If every position wraps, i
            // reaches length and the sequences of this length are done.
            while (i < length && ++picks[i] == std::size(tokens)) {
                picks[i++] = 0;
            }
            if (i == length) {
                break;
            }
        }
    }
}

TEST(BufferFormat, ShortcutAgreesOnLongerTexts)
{
    // Longer than the exhaustive test reaches, with small counts that keep the literal reading
    // cheap. They combine counts left over at the end of a body, modes set inside one, field
    // names, empty sub-arrays and nested repetitions.
    constexpr std::string_view crafted[] = {
        "4T{T{5}0}d",
        "5T{T{5}0}d",
        "3T{x5}^d",
        "7T{2T{x=}3}d",
        "6T{T{T{2}0}0}x d",
        "9T{0T{x}3}d",
        "5T{3T{x}2}=d",
        "4T{x2T{}3}d",
        "3T{(  )x}d",
        "6T{T{2}T{0}3}^d",
        "5T{2T{T{3}0}}=d",
        "8T{T{3}2}^d",
        "3T{x5 3T{x5 2T{x5}5}5}^d",
        "4T{ :a: 5 3T{x}2}^d",
        "3T{=x2T{^x}4}d",
        "5T{\n@x}3T{<x}^d",
    };
    // No check for fatal failures here, so every crafted text is tried and each one that differs
    // is reported.
    for (const std::string_view text : crafted) {
        expect_same_as_reading_every_repetition(std::string(text));
    }
    // Random texts with one-digit counts, so that reading every repetition stays cheap.
    constexpr std::string_view tokens[] = {"d", "x", "T{", "}", "0", "1", "2",   "3",
                                           "=", "^", "()", "(", ")", " ", ":a:", "i"};
    // A fixed seed repeats the same texts on every run with a given standard library, so a failure
    // can be reproduced.
    std::mt19937 random(20240611);
    // The upper bound is inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(tokens) - 1);
    // Counts tokens, not characters. A repeated body takes at least two tokens, a digit and "T{",
    // so 14 tokens nest at most 7 of them, or 3^7 = 2187 innermost readings.
    std::uniform_int_distribution<std::size_t> length(5, 14);
    std::string text;
    // Ends at the first difference, and does not start at all if a crafted text has already
    // failed.
    for (int i = 0; i < 200000 && !testing::Test::HasFatalFailure(); ++i) {
        text.clear();
        // The count goes down only when a token is used; a rejected one is drawn again, so the
        // text always gets its full number of tokens.
        for (std::size_t count = length(random); count > 0;) {
            const std::string_view token = tokens[pick(random)];
            // Rejects a digit right after a digit: "2" followed by "3" would make 23 and break the
            // limit of one-digit counts. The empty check comes first because back() needs a
            // character.
            const bool digit_after_digit = !text.empty() && is_digit(text.back()) && is_digit(token.front());
            if (!digit_after_digit) {
                text += token;
                --count;
            }
        }
        expect_same_as_reading_every_repetition(text);
    }
}

}  // namespace
