// The code objects of the three functions.
//
// They are never executed: they exist so that introspection (`__code__`,
// `inspect.signature`) sees the parameters and locals, and so that their
// location tables point at the statements of the listing file.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "module/encoded_locations.hpp"
#include "module/function_locations.hpp"
#include "module/module_state.hpp"
#include "module/object_ref.hpp"

namespace ostrel {
namespace {

// What one code object is built from. Slot and names are pointers to members, so the constant
// table needs no live Python objects; they are resolved against state only when the code objects
// are made.
struct code_definition {
    process_ref module_state::* slot;
    process_ref name_table::* name;
    int argument_count;
    std::initializer_list<process_ref name_table::*> local_names;
    const function_listing& listing;
};

using names = name_table;

// In each local_names list the parameters come first, in call order, because a code object takes
// its first argument_count locals as its arguments: two of six for sech_cy, three of four for
// quasi_sech_cy.
const std::array<code_definition, 3> code_definitions{{
    {&module_state::code_sech_cy,
     &names::sech_cy,
     2,
     {&names::x, &names::den_default, &names::denominator, &names::small_denominator, &names::res, &names::valid_mask},
     sech_cy_listing},
    {&module_state::code_sech_cy_0,
     &names::sech_cy_0,
     2,
     {&names::x, &names::den_default, &names::i, &names::n, &names::res, &names::xi, &names::denom_val},
     sech_cy_0_listing},
    {&module_state::code_quasi_sech_cy,
     &names::quasi_sech_cy,
     3,
     {&names::x, &names::peak_width, &names::peak_steepness, &names::powered_x},
     quasi_sech_cy_listing},
}};

// Returns a new reference, or null with a Python exception set.
PyObject* make_code_object(const code_definition& definition) noexcept
{
    const name_table& table = state.names;
    const auto local_count = static_cast<Py_ssize_t>(definition.local_names.size());
    object_ref local_names = object_ref::steal(PyTuple_New(local_count));
    if (!local_names) {
        return nullptr;
    }
    Py_ssize_t index = 0;
    for (process_ref name_table::* name : definition.local_names) {
        // PyTuple_SET_ITEM steals a reference, so each name gets an extra one for the tuple to
        // own; without it, freeing the tuple would release the name held in state.
        PyTuple_SET_ITEM(local_names.get(), index++, Py_NewRef((table.*name).get()));
    }

    const std::optional<std::vector<std::uint8_t>> encoded = encode_locations(definition.listing);
    if (!encoded) {
        // The encoder reports a failed allocation only as an empty optional, so the Python
        // exception has to be raised here.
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
    // A table of 9 bytes asks for (18 + 4) / 4 * 4 = 20 code bytes, one of 10 bytes for 24.
    if (!code_bytes) {
        return nullptr;
    }
    // PyBytes_FromStringAndSize leaves the contents uninitialised when given a null pointer, so
    // the zeros must be written before the bytes are used.
    std::fill_n(PyBytes_AS_STRING(code_bytes.get()), PyBytes_GET_SIZE(code_bytes.get()), '\0');

    PyObject* empty = state.empty_tuple.get();
    PyObject* name = (table.*definition.name).get();
    // The new code object takes its own references, so the local ones may be released on return.
    // The plain name serves as both name and qualified name.
    return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        definition.argument_count, 0, 0, static_cast<int>(local_count), 0, CO_OPTIMIZED | CO_NEWLOCALS,
        code_bytes.get(), empty, empty, local_names.get(), empty, empty, table.source_path.get(), name, name,
        definition.listing.first_line, line_table.get(), state.empty_bytes.get()));
}

}  // namespace

// Reads the names, source path and empty objects in state, so those must be set first. Returns 0,
// or -1 at the first failure, with the slots filled before it left as they are.
int make_code_objects() noexcept
{
    for (const code_definition& definition : code_definitions) {
        if (!(state.*definition.slot).adopt(make_code_object(definition))) {
            return -1;
        }
    }
    return 0;
}

}  // namespace ostrel
