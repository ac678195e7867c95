#include "entry/buffer_format.hpp"

#include <charconv>
#include <complex>
#include <cstdint>
#include <limits>

namespace ostrel {

namespace detail {

/// Writes a failure message into a format_match; a message too long for it is cut at a UTF-8 boundary.
class message_writer {
public:
    explicit message_writer(format_match& match) noexcept : match_(match)
    {
        match_.failed_ = true;
        match_.length_ = 0;
    }

    message_writer& text(std::string_view piece) noexcept
    {
        for (const char c : piece) {
            if (!put(c)) {
                drop_incomplete_sequence();
                break;
            }
        }
        return *this;
    }

    message_writer& number(std::uint64_t value) noexcept
    {
        std::array<char, 24> digits{};
        const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
        return text({digits.data(), static_cast<std::size_t>(written.ptr - digits.data())});
    }

    /// A byte as a '%c' message shows it: ASCII as itself (NUL too), any other byte as \xNN.
    message_writer& shown_byte(char byte) noexcept
    {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x80) {
            return text({&byte, 1});
        }
        constexpr std::string_view hex_digits = "0123456789abcdef";
        const std::array<char, 4> escaped{'\\', 'x', hex_digits[code >> 4], hex_digits[code & 0xf]};
        return text({escaped.data(), escaped.size()});
    }

private:
    bool put(char c) noexcept
    {
        if (full_ || match_.length_ == match_.text_.size()) {
            full_ = true;
            return false;
        }
        match_.text_[match_.length_++] = c;
        return true;
    }

    /// After a cut, removes a multi-byte character whose last bytes did not fit.
    void drop_incomplete_sequence() noexcept
    {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(match_.text_[at]); };
        std::size_t lead = match_.length_;
        while (lead > 0 && (byte(lead - 1) & 0xc0) == 0x80) {
            --lead;
        }
        if (lead == 0) {
            return;
        }
        --lead;
        const std::size_t needed = byte(lead) >= 0xf0 ? 4 : byte(lead) >= 0xe0 ? 3 : byte(lead) >= 0xc0 ? 2 : 1;
        if (match_.length_ - lead < needed) {
            match_.length_ = lead;
        }
    }

    format_match& match_;
    bool full_ = false;
};

}  // namespace detail

namespace {

using detail::message_writer;

/// How sizes are taken and whether items are aligned.
enum class size_mode : unsigned char {
    native_aligned,  // '@', the mode at the start
    native_packed,   // '^'
    standard,        // '=' and '<'
};

struct mode_character {
    char code;
    size_mode mode;
};

constexpr mode_character mode_characters[] = {
    {'@', size_mode::native_aligned},
    {'^', size_mode::native_packed},
    {'=', size_mode::standard},
    {'<', size_mode::standard},
};

constexpr const mode_character* find_mode_character(char code) noexcept
{
    for (const mode_character& row : mode_characters) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

constexpr std::string_view big_endian_mode_characters = ">!";

/// Skipped between items; tab, vertical tab and form feed are not.
constexpr bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\r' || c == '\n';
}

inline constexpr std::size_t no_standard_size = 0;

struct format_character {
    char code;
    bool complex;  // taken after a 'Z'
    element_kind kind;
    std::size_t native_size;
    std::size_t standard_size;  // no_standard_size: never matches in mode '='
    std::size_t alignment;      // used in mode '@' only
    bool extends_runs;          // 's' starts a run of its own every time
    std::string_view description;
};

// Native sizes and alignments are those of the C types this module is compiled with.
constexpr format_character format_characters[] = {
    {'?', false, element_kind::unsigned_integer, sizeof(bool), 1, alignof(bool), true, "'bool'"},
    {'c', false, element_kind::character, sizeof(char), 1, alignof(char), true, "'char'"},
    {'b', false, element_kind::signed_integer, sizeof(signed char), 1, alignof(signed char), true, "'signed char'"},
    {'B', false, element_kind::unsigned_integer, sizeof(unsigned char), 1, alignof(unsigned char), true,
     "'unsigned char'"},
    {'h', false, element_kind::signed_integer, sizeof(short), 2, alignof(short), true, "'short'"},
    {'H', false, element_kind::unsigned_integer, sizeof(unsigned short), 2, alignof(unsigned short), true,
     "'unsigned short'"},
    {'i', false, element_kind::signed_integer, sizeof(int), 4, alignof(int), true, "'int'"},
    {'I', false, element_kind::unsigned_integer, sizeof(unsigned int), 4, alignof(unsigned int), true,
     "'unsigned int'"},
    {'l', false, element_kind::signed_integer, sizeof(long), 4, alignof(long), true, "'long'"},
    {'L', false, element_kind::unsigned_integer, sizeof(unsigned long), 4, alignof(unsigned long), true,
     "'unsigned long'"},
    {'q', false, element_kind::signed_integer, sizeof(long long), 8, alignof(long long), true, "'long long'"},
    {'Q', false, element_kind::unsigned_integer, sizeof(unsigned long long), 8, alignof(unsigned long long), true,
     "'unsigned long long'"},
    {'f', false, element_kind::real_floating, sizeof(float), 4, alignof(float), true, "'float'"},
    {'d', false, element_kind::real_floating, sizeof(double), 8, alignof(double), true, "'double'"},
    {'g', false, element_kind::real_floating, sizeof(long double), no_standard_size, alignof(long double), true,
     "'long double'"},
    {'f', true, element_kind::complex_floating, sizeof(std::complex<float>), 8, alignof(std::complex<float>), true,
     "'complex float'"},
    {'d', true, element_kind::complex_floating, sizeof(std::complex<double>), 16, alignof(std::complex<double>), true,
     "'complex double'"},
    {'g', true, element_kind::complex_floating, sizeof(std::complex<long double>), no_standard_size,
     alignof(std::complex<long double>), true, "'complex long double'"},
    {'O', false, element_kind::object, sizeof(void*), 8, alignof(void*), true, "Python object"},
    {'s', false, element_kind::signed_integer, sizeof(char), 1, alignof(char), false, "a string"},
    {'p', false, element_kind::signed_integer, sizeof(char), 1, alignof(char), true, "a string"},
};

constexpr const format_character* find_format_character(char code, bool complex) noexcept
{
    for (const format_character& row : format_characters) {
        if (row.code == code && row.complex == complex) {
            return &row;
        }
    }
    return nullptr;
}

/// Whether one item of `character`, of `size` bytes in its mode, is an item of `element`.
constexpr bool describes_element(const format_character& character, std::size_t size,
                                 const element_type& element) noexcept
{
    const bool kind_fits = character.kind == element.kind || character.kind == element_kind::character;
    return size != no_standard_size && size == element.item_size && kind_fits;
}

constexpr bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Offsets only grow; past the largest 64-bit value they stay there (no real buffer is that large).
constexpr std::int64_t largest_offset = std::numeric_limits<std::int64_t>::max();

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept
{
    return a > largest_offset - b ? largest_offset : a + b;
}

constexpr std::int64_t saturating_multiply(std::int64_t a, std::int64_t b) noexcept
{
    if (a == 0 || b == 0) {
        return 0;
    }
    return a > largest_offset / b ? largest_offset : a * b;
}

constexpr std::int64_t as_offset(std::size_t bytes) noexcept
{
    return static_cast<std::int64_t>(bytes);
}

struct pending_run {
    const format_character* character = nullptr;  // null: no run pending
    size_mode mode = size_mode::native_aligned;
    std::int64_t length = 0;
};

/// Everything one match knows, shared by all struct levels.
struct matching_state {
    bool matched = false;
    bool merging = true;
    size_mode mode = size_mode::native_aligned;
    std::int64_t offset = 0;
    std::int64_t count = 1;
    pending_run run;
};

/// What the reading of a struct body's repetition depends on, besides the text: everything in the
/// matching state but the offset, which only closing a run reads (no run is pending at a repetition's start).
struct start_state {
    std::int64_t count;
    size_mode mode;
    bool matched;
    bool merging;
    friend bool operator==(const start_state&, const start_state&) = default;
};

/// A struct body read two or more times: where to start each repetition, and how many are left.
struct repeated_body {
    std::size_t body_start;
    std::size_t depth;
    std::int64_t repetitions_left;  // after the one being read
};

/// How a struct body's repetitions use the count they start with; the body's text tells, since
/// blanks, mode characters and field names, which may come first, leave the count alone.
enum class start_count_use : unsigned char {
    none,      // the body ends first
    replaced,  // a number comes first
    padding,   // an 'x' comes first: the count only adds to the offset
    read,      // an item, a struct or a sub-array may take another path for another count
};

/// The shortcut's record of one repeated body's repetitions: where the one being read started, and the
/// start state saved for a cycle search by Brent's method (constant memory, any cycle length).
struct repetition_history {
    start_count_use count_use;
    std::uint64_t runs_before;  // runs started before the repetition being read
    std::int64_t start_offset;
    std::int64_t start_count;
    start_state saved;
    std::int64_t saved_offset;
    std::int64_t since_saved;  // repetitions finished since the state was saved
    std::int64_t span;         // how many may finish before a new state is saved
};

// The outermost repeated bodies open at once get the shortcut; deeper ones are read literally, under the
// same budget. Past the deepest the matcher refuses the text rather than ask for memory.
inline constexpr std::size_t shortcut_levels = 16;
inline constexpr std::size_t max_open_repeated_bodies = 256;

// Repetitions that the shortcut does not skip are read again, up to this many characters in all: enough
// for any text that repeats its structs a few times, and a bound, linear in the text's length, on the time
// taken by one built to defeat the shortcut.
constexpr std::size_t rereading_allowance(std::size_t text_size) noexcept
{
    constexpr std::size_t base = std::size_t{1} << 22;
    constexpr std::size_t per_character = 8;
    return text_size > (std::numeric_limits<std::size_t>::max() - base) / per_character
        ? std::numeric_limits<std::size_t>::max()
        : base + per_character * text_size;
}

// A count or a dimension beyond 32 bits has no meaning here: it is refused.
inline constexpr std::int64_t largest_count = std::numeric_limits<std::int32_t>::max();

enum class step { go_on, failed, succeeded };

class format_matcher {
public:
    /// Gives the outermost `shortcut_depth` repeated bodies the shortcut, and lets repetitions read
    /// `rereading_budget` characters again.
    format_matcher(std::string_view text, const element_type& element, std::size_t shortcut_depth,
                   std::size_t rereading_budget) noexcept
        : text_(text), element_(element), shortcut_depth_(shortcut_depth), rereading_budget_(rereading_budget)
    {
    }

    format_match match() noexcept
    {
        for (;;) {
            const step outcome = position_ == text_.size() ? at_end() : at_character(text_[position_]);
            if (outcome == step::failed) {
                return result_;
            }
            if (outcome == step::succeeded) {
                return {};
            }
        }
    }

private:
    step at_end() noexcept
    {
        if (!close_run()) {
            return step::failed;
        }
        if (!state_.matched) {
            return fail_expected_element("end");
        }
        if (open_bodies_ == 0) {
            return step::succeeded;
        }
        // The nested level meets the end of the text; the repetition is over.
        return finish_repetition();
    }

    step at_character(char c) noexcept
    {
        if (is_blank(c)) {
            ++position_;
            return step::go_on;
        }
        switch (c) {
            case ':':
                return skip_field_name();
            case 'Z':
                return complex_item();
            case 'x':
                return padding();
            case 'T':
                return struct_start();
            case '}':
                return struct_end();
            case '(':
                return sub_array();
            default:
                break;
        }
        if (is_digit(c)) {
            return count_number();
        }
        if (const mode_character* row = find_mode_character(c)) {
            state_.mode = row->mode;
            ++position_;
            return step::go_on;
        }
        if (big_endian_mode_characters.find(c) != std::string_view::npos) {
            message_writer(result_).text("Big-endian buffer not supported on little-endian compiler");
            return step::failed;
        }
        if (const format_character* character = find_format_character(c, false)) {
            ++position_;
            return item(*character);
        }
        return fail_not_understood(c);
    }

    step skip_field_name() noexcept
    {
        // A name without its closing ':' would run past the text.
        const std::size_t closing = text_.find(':', position_ + 1);
        if (closing == std::string_view::npos) {
            message_writer(result_).text("Unexpected end of format string, expected ':'");
            return step::failed;
        }
        position_ = closing + 1;
        return step::go_on;
    }

    step count_number() noexcept
    {
        std::int64_t value = 0;
        if (!read_number(value)) {
            return step::failed;
        }
        state_.count = value;
        return step::go_on;
    }

    step complex_item() noexcept
    {
        const format_character* character =
            position_ + 1 < text_.size() ? find_format_character(text_[position_ + 1], true) : nullptr;
        if (character == nullptr) {
            message_writer(result_).text("Unexpected format string character: 'Z'");
            return step::failed;
        }
        position_ += 2;
        return item(*character);
    }

    step item(const format_character& character) noexcept
    {
        pending_run& run = state_.run;
        if (character.extends_runs && state_.merging && run.character == &character && run.mode == state_.mode) {
            run.length = saturating_add(run.length, state_.count);
        } else {
            if (!close_run()) {
                return step::failed;
            }
            run = {&character, state_.mode, state_.count};
            ++runs_started_;
        }
        state_.count = 1;
        return step::go_on;
    }

    step padding() noexcept
    {
        if (!close_run()) {
            return step::failed;
        }
        state_.offset = saturating_add(state_.offset, state_.count);
        state_.count = 1;
        ++position_;
        return step::go_on;
    }

    step struct_start() noexcept
    {
        if (position_ + 1 == text_.size() || text_[position_ + 1] != '{') {
            message_writer(result_).text("Buffer acquisition: Expected '{' after 'T'");
            return step::failed;
        }
        if (!close_run()) {
            return step::failed;
        }
        const std::int64_t repetitions = state_.count;
        state_.count = 1;
        position_ += 2;
        if (repetitions == 0) {
            // The body is read once at this level, so its '}' ends this level.
            return step::go_on;
        }
        ++depth_;
        if (repetitions == 1) {
            // Read once: nothing to come back to, the depth is enough.
            return step::go_on;
        }
        if (open_bodies_ == max_open_repeated_bodies) {
            message_writer(result_).text("Repeated structs in format string nest too deeply");
            return step::failed;
        }
        bodies_[open_bodies_] = {position_, depth_, repetitions - 1};
        if (open_bodies_ < shortcut_depth_) {
            repetition_history& history = histories_[open_bodies_];
            history.count_use = start_count_use_of_body(position_);
            begin_repetition(history);
            restart_cycle_search(history, 1);
        }
        ++open_bodies_;
        return step::go_on;
    }

    step struct_end() noexcept
    {
        if (!close_run()) {
            return step::failed;
        }
        ++position_;
        if (open_bodies_ > 0 && depth_ == bodies_[open_bodies_ - 1].depth) {
            return finish_repetition();
        }
        if (depth_ > 0) {
            --depth_;
            return step::go_on;
        }
        // A '}' at the top level ends the match; the rest of the text is not read.
        return step::succeeded;
    }

    step sub_array() noexcept
    {
        if (state_.count != 1) {
            message_writer(result_).text("Cannot handle repeated arrays in format string");
            return step::failed;
        }
        if (!close_run()) {
            return step::failed;
        }
        // Once the item is matched there is no field left for the sub-array to belong to.
        if (state_.matched) {
            return fail_expected_end("a sub-array");
        }
        ++position_;
        constexpr std::string_view dimension_blanks = " \t\n\v\f\r";
        std::uint64_t dimensions = 0;
        bool closed = false;
        while (!closed) {
            while (position_ < text_.size() && dimension_blanks.find(text_[position_]) != std::string_view::npos) {
                ++position_;
            }
            if (position_ == text_.size()) {
                break;
            }
            if (text_[position_] == ')') {
                ++position_;
                closed = true;
                break;
            }
            if (!is_digit(text_[position_])) {
                return fail_not_understood(text_[position_]);
            }
            std::int64_t extent = 0;
            if (!read_number(extent)) {
                return step::failed;
            }
            ++dimensions;
            // Directly after a number; at the end of the text that is the terminating NUL.
            const char after = position_ < text_.size() ? text_[position_] : '\0';
            if (after != ',' && after != ')') {
                message_writer(result_).text("Expected a comma in format string, got '").shown_byte(after).text("'");
                return step::failed;
            }
            ++position_;
            closed = after == ')';
        }
        if (dimensions != 0) {
            message_writer(result_).text("Expected 0 dimension(s), got ").number(dimensions);
            return step::failed;
        }
        if (!closed) {
            message_writer(result_).text("Unexpected end of format string, expected ')'");
            return step::failed;
        }
        state_.count = 1;
        state_.merging = false;
        return step::go_on;
    }

    /// Reads the digits at the position; false (with the message set) when the number exceeds 32 bits.
    bool read_number(std::int64_t& value) noexcept
    {
        value = 0;
        while (position_ < text_.size() && is_digit(text_[position_])) {
            value = value * 10 + (text_[position_] - '0');
            if (value > largest_count) {
                message_writer(result_).text("Repeat count in format string does not fit a 32-bit integer");
                return false;
            }
            ++position_;
        }
        return true;
    }

    bool close_run() noexcept
    {
        pending_run& run = state_.run;
        if (run.character == nullptr) {
            return true;
        }
        const format_character& character = *run.character;
        if (state_.matched) {
            fail_expected_end(character.description);
            return false;
        }
        const std::size_t size = run.mode == size_mode::standard ? character.standard_size : character.native_size;
        if (run.mode == size_mode::native_aligned) {
            const std::int64_t alignment = as_offset(character.alignment);
            const std::int64_t misalignment = state_.offset % alignment;
            if (misalignment != 0) {
                state_.offset = saturating_add(state_.offset, alignment - misalignment);
            }
        }
        if (!describes_element(character, size, element_)) {
            fail_expected_element(character.description);
            return false;
        }
        if (state_.offset != 0) {
            message_writer(result_)
                .text("Buffer dtype mismatch; next field is at offset ")
                .number(static_cast<std::uint64_t>(state_.offset))
                .text(" but 0 expected");
            return false;
        }
        state_.matched = true;
        state_.offset = as_offset(size);
        if (run.length != 1) {
            fail_expected_end(character.description);
            return false;
        }
        run = {};
        return true;
    }

    start_state current_start() const noexcept { return {state_.count, state_.mode, state_.matched, state_.merging}; }

    start_count_use start_count_use_of_body(std::size_t at) const noexcept
    {
        while (at < text_.size()) {
            const char c = text_[at];
            if (c == ':') {
                const std::size_t closing = text_.find(':', at + 1);
                if (closing == std::string_view::npos) {
                    return start_count_use::none;  // the repetition fails there
                }
                at = closing + 1;
            } else if (is_blank(c) || find_mode_character(c) != nullptr) {
                ++at;
            } else if (is_digit(c)) {
                return start_count_use::replaced;
            } else {
                return c == 'x' ? start_count_use::padding : c == '}' ? start_count_use::none : start_count_use::read;
            }
        }
        return start_count_use::none;
    }

    void begin_repetition(repetition_history& history) const noexcept
    {
        history.runs_before = runs_started_;
        history.start_offset = state_.offset;
        history.start_count = state_.count;
    }

    void restart_cycle_search(repetition_history& history, std::int64_t span) const noexcept
    {
        history.saved = current_start();
        history.saved_offset = state_.offset;
        history.since_saved = 0;
        history.span = span;
    }

    /// The innermost repeated body's repetition has ended (at its '}' or at the end of the text).
    step finish_repetition() noexcept
    {
        const std::size_t level = open_bodies_ - 1;
        repeated_body& body = bodies_[level];
        if (body.repetitions_left > 0 && level < shortcut_depth_) {
            skip_predictable_repetitions(body, histories_[level]);
        }
        if (body.repetitions_left == 0) {
            depth_ = body.depth - 1;
            --open_bodies_;
            return step::go_on;
        }
        // Past the shortcut's levels a character read again is charged more: only texts built to defeat
        // the matcher nest that deep, and their literal reading has no shortcut to end it early.
        const std::size_t reread = (position_ - body.body_start + 1) * (level < shortcut_levels ? 1 : 4);
        if (reread > rereading_budget_) {
            message_writer(result_).text("Repeated structs in format string are too complex to check");
            return step::failed;
        }
        rereading_budget_ -= reread;
        --body.repetitions_left;
        position_ = body.body_start;
        depth_ = body.depth;
        if (level < shortcut_depth_) {
            begin_repetition(histories_[level]);
        }
        return step::go_on;
    }

    /// Applies arithmetically the repetitions that are bound to repeat ones already read. A repetition
    /// that started no run closed none, so it never read the offset: what it did depended on its start
    /// state alone, and on the start count only where the body reads that count.
    void skip_predictable_repetitions(repeated_body& body, repetition_history& history) noexcept
    {
        if (runs_started_ != history.runs_before) {
            // The run either matched the item, which changed the start state for good, or failed.
            restart_cycle_search(history, 1);
            return;
        }
        if (history.count_use != start_count_use::read) {
            // Every later repetition takes the same path and ends in the same state; only a padding by
            // the start count grows the offset by the count that this repetition left instead.
            if (state_.offset != largest_offset) {
                std::int64_t growth = state_.offset - history.start_offset;
                if (history.count_use == start_count_use::padding) {
                    growth = growth - history.start_count + state_.count;
                }
                state_.offset = saturating_add(state_.offset, saturating_multiply(body.repetitions_left, growth));
            }
            body.repetitions_left = 0;
            return;
        }
        // Otherwise the path may depend on the start count. Once a start state comes back, the
        // repetitions in between recur to the last, with the same offset growth.
        ++history.since_saved;
        if (current_start() == history.saved) {
            const std::int64_t cycles = body.repetitions_left / history.since_saved;
            state_.offset =
                saturating_add(state_.offset, saturating_multiply(cycles, state_.offset - history.saved_offset));
            body.repetitions_left %= history.since_saved;
            restart_cycle_search(history, 1);
        } else if (history.since_saved == history.span) {
            restart_cycle_search(history, saturating_multiply(history.span, 2));
        }
    }

    step fail_expected_end(std::string_view description) noexcept
    {
        message_writer(result_).text("Buffer dtype mismatch, expected end but got ").text(description);
        return step::failed;
    }

    step fail_expected_element(std::string_view description) noexcept
    {
        message_writer(result_)
            .text("Buffer dtype mismatch, expected '")
            .text(element_.name)
            .text("' but got ")
            .text(description);
        return step::failed;
    }

    step fail_not_understood(char c) noexcept
    {
        message_writer(result_)
            .text("Does not understand character buffer dtype format string ('")
            .shown_byte(c)
            .text("')");
        return step::failed;
    }

    std::string_view text_;
    const element_type& element_;
    std::size_t shortcut_depth_;
    std::size_t position_ = 0;
    std::size_t depth_ = 0;  // struct levels open, read once or repeated
    matching_state state_;
    std::uint64_t runs_started_ = 0;
    std::size_t rereading_budget_;  // characters that repetitions may still read again
    // Left uninitialised: most texts open no repeated struct, and clearing the
    // frames would cost more than matching a plain "d".
    std::array<repeated_body, max_open_repeated_bodies> bodies_;
    std::array<repetition_history, shortcut_levels> histories_;
    std::size_t open_bodies_ = 0;
    format_match result_;
};

}  // namespace

format_match match_buffer_format(std::string_view format, const element_type& element) noexcept
{
    // Nearly every exporter names its items by one character ("d", "?"): a
    // single item at offset 0 in mode '@', decided from the table alone.
    if (format.size() == 1) {
        const format_character* character = find_format_character(format[0], false);
        if (character != nullptr && describes_element(*character, character->native_size, element)) {
            return {};
        }
    }
    return format_matcher(format, element, shortcut_levels, rereading_allowance(format.size())).match();
}

namespace detail {
format_match match_buffer_format_reading_every_repetition(std::string_view format, const element_type& element) noexcept
{
    return format_matcher(format, element, 0, std::numeric_limits<std::size_t>::max()).match();
}
}  // namespace detail

}  // namespace ostrel
