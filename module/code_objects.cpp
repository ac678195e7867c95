// The code objects of the registered functions.
//
// They are never executed: they exist so that introspection (`__code__`,
// `inspect.signature`) sees the parameters and locals, and so that their
// location tables point at the statements of the listing file.
#include "module/code_objects.hpp"

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "module/encoded_locations.hpp"
#include "module/function_table.hpp"
#include "module/module_state.hpp"
#include "module/object_ref.hpp"

namespace ostrel {
namespace {

PyObject* make_code_object(const function_record& function, PyObject* name) noexcept
{
    const name_table& table = state.names;
    const auto local_count = static_cast<Py_ssize_t>(function.local_names.size());
    object_ref local_names = object_ref::steal(PyTuple_New(local_count));
    if (!local_names) {
        return nullptr;
    }
    Py_ssize_t index = 0;
    for (process_ref name_table::* local : function.local_names) {
        PyTuple_SET_ITEM(local_names.get(), index++, Py_NewRef((table.*local).get()));
    }

    const std::optional<std::vector<std::uint8_t>> encoded = encode_locations(function.listing());
    if (!encoded) {
        PyErr_NoMemory();
        return nullptr;
    }
    const auto table_size = static_cast<Py_ssize_t>(encoded->size());
    object_ref line_table =
        object_ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(encoded->data()), table_size));
    if (!line_table) {
        return nullptr;
    }
    // Zero bytes as long as twice the location table plus one word, whole words only.
    object_ref code_bytes = object_ref::steal(PyBytes_FromStringAndSize(nullptr, (table_size * 2 + 4) / 4 * 4));
    if (!code_bytes) {
        return nullptr;
    }
    std::fill_n(PyBytes_AS_STRING(code_bytes.get()), PyBytes_GET_SIZE(code_bytes.get()), '\0');

    PyObject* empty = state.empty_tuple.get();
    const auto argument_count = static_cast<int>(function.signature.parameter_count);
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        argument_count, 0, 0, static_cast<int>(local_count), 0, CO_OPTIMIZED | CO_NEWLOCALS, code_bytes.get(), empty,
        empty, local_names.get(), empty, empty, table.source_path.get(), name, name, function.listing().first_line,
        line_table.get(), state.empty_bytes.get()));
}

}  // namespace

int make_code_objects() noexcept
{
    for (std::size_t index = 0; index < function_count; ++index) {
        function_objects& objects = state.functions[index];
        if (!objects.code.adopt(make_code_object(*function_table[index], objects.name.get()))) {
            return -1;
        }
    }
    return 0;
}

}  // namespace ostrel
