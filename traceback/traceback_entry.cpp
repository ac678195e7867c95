#include "traceback/traceback_entry.hpp"

#include <Python.h>

#include <cstring>
#include <utility>

#include <frameobject.h>

#include "module/module_names.hpp"
#include "module/module_state.hpp"
#include "module/object_ref.hpp"

namespace ostrel {
namespace {

/// Code objects made for traceback entries, one per reported line, kept
/// sorted by line for a binary search. Process-wide, changed only under the
/// interpreter lock; emptied only when a start-up fails.
struct traceback_code_cache {
    struct entry {
        PyObject* code;  // strong reference
        const function_listing* function;
        std::int32_t line;
    };
    std::int32_t count = 0;
    std::int32_t capacity = 0;
    entry* entries = nullptr;

    static constexpr std::int32_t growth = 64;

    /// Position at which `line` stands or would be inserted.
    [[nodiscard]] std::int32_t find(std::int32_t line) const noexcept;
    /// Borrowed code object cached for `line` of `function`, or null. A line
    /// is shared by start-up and a function only when a start-up fails, but
    /// then the function decides.
    [[nodiscard]] PyObject* lookup(std::int32_t line, const function_listing& function) const noexcept;
    /// Caches `code` under `line`, replacing what was there; a failed
    /// allocation silently skips caching.
    void insert(std::int32_t line, const function_listing& function, PyObject* code) noexcept;
    /// Releases every entry and the array.
    void clear() noexcept;
};

constinit traceback_code_cache cache;

std::int32_t traceback_code_cache::find(std::int32_t line) const noexcept
{
    // Failures tend to be reported at ever later lines: check the end first.
    if (count == 0 || entries[count - 1].line < line) {
        return count;
    }
    std::int32_t low = 0;
    std::int32_t high = count;
    while (low < high) {
        const std::int32_t middle = low + (high - low) / 2;
        if (entries[middle].line < line) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

PyObject* traceback_code_cache::lookup(std::int32_t line, const function_listing& function) const noexcept
{
    const std::int32_t position = find(line);
    if (position == count || entries[position].line != line) {
        return nullptr;
    }
    return entries[position].function == &function ? entries[position].code : nullptr;
}

void traceback_code_cache::clear() noexcept
{
    entry* released = std::exchange(entries, nullptr);
    const std::int32_t released_count = std::exchange(count, 0);
    capacity = 0;
    for (std::int32_t index = 0; index < released_count; ++index) {
        Py_DECREF(released[index].code);
    }
    PyMem_Free(released);
}

void traceback_code_cache::insert(std::int32_t line, const function_listing& function, PyObject* code) noexcept
{
    if (line == 0) {
        return;
    }
    if (entries == nullptr) {
        auto* first = static_cast<entry*>(PyMem_Malloc(growth * sizeof(entry)));
        if (first == nullptr) {
            return;
        }
        entries = first;
        capacity = growth;
        entries[0] = {Py_NewRef(code), &function, line};
        count = 1;
        return;
    }
    const std::int32_t position = find(line);
    if (position < count && entries[position].line == line) {
        entries[position].function = &function;
        Py_SETREF(entries[position].code, Py_NewRef(code));
        return;
    }
    if (count == capacity) {
        const std::int32_t grown_capacity = capacity + growth;
        auto* grown =
            static_cast<entry*>(PyMem_Realloc(entries, static_cast<std::size_t>(grown_capacity) * sizeof(entry)));
        if (grown == nullptr) {
            return;
        }
        entries = grown;
        capacity = grown_capacity;
    }
    std::memmove(&entries[position + 1], &entries[position],
                 static_cast<std::size_t>(count - position) * sizeof(entry));
    entries[position] = {Py_NewRef(code), &function, line};
    ++count;
}

}  // namespace

void clear_traceback_entries() noexcept
{
    cache.clear();
}

void add_traceback_entry(const function_listing& function, std::int32_t line) noexcept
{
    if (PyErr_Occurred() == nullptr) {
        // A callee failed without saying why; report it as the interpreter would.
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    object_ref code;
    if (line != 0 && cache.count > 0) {
        code = object_ref::borrow(cache.lookup(line, function));
    }
    if (!code) {
        {
            // Making the code object must not see the pending exception.
            pending_exception_guard failure;
            code = object_ref::steal(
                reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_path, function.qualified_name, line)));
            if (!code) {
                failure.discard();  // the allocation error takes its place
                return;
            }
        }
        cache.insert(line, function, code.get());
    }
    // The code object's first line is the reported line, so the new frame
    // reports it as its current line without any tracing machinery.
    object_ref frame;
    {
        // Nor may making the frame see it: its look-up of the globals'
        // builtins gives up when an exception is pending.
        pending_exception_guard failure;
        frame = object_ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), state.module_dict.get(), nullptr)));
        if (!frame) {
            failure.discard();  // the frame error takes its place
            return;
        }
    }
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace ostrel
