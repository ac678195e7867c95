// Traceback entries for failures inside the module's native code.
//
// The module's functions have no Python frames; so that a traceback still
// shows where a failure happened, each failure path adds one entry naming the
// function, the listing file and the line of the failing statement.
//
// Nothing here needs the rest of the module: its state holds the cache by
// reference, and start-up, which makes that state, empties the cache when it
// fails.
#pragma once

#include <Python.h>

#include <cstdint>

namespace ostrel {

/// Code objects made for traceback entries, one per reported line, kept
/// sorted by line for a binary search. Process-wide, changed only under the
/// interpreter lock; emptied only when a start-up fails.
struct traceback_code_cache {
    struct entry {
        PyObject* code;             // strong reference
        const char* function_name;  // the code object's name, as given
        std::int32_t line;
    };
    std::int32_t count = 0;
    std::int32_t capacity = 0;
    entry* entries = nullptr;

    static constexpr std::int32_t growth = 64;

    /// Position at which `line` stands or would be inserted.
    [[nodiscard]] std::int32_t find(std::int32_t line) const noexcept;
    /// Borrowed code object cached for `line` of `function_name`, or null.
    /// A line is shared by start-up and a function only when a start-up
    /// fails, but then the name decides.
    [[nodiscard]] PyObject* lookup(std::int32_t line, const char* function_name) const noexcept;
    /// Caches `code` under `line`, replacing what was there; a failed
    /// allocation silently skips caching.
    void insert(std::int32_t line, const char* function_name, PyObject* code) noexcept;
    /// Releases every entry and the array.
    void clear() noexcept;
};

/// Adds to the pending exception's traceback one entry for `function_name`
/// at `line` of `file_name`. When the entry cannot be made, the pending
/// exception is replaced by the error of the failing allocation.
void add_traceback_entry(const char* function_name, std::int32_t line, const char* file_name) noexcept;

}  // namespace ostrel
