// Process-wide state of the module: what start-up makes and calls use.
//
// Start-up fills one static `module_state`; it is never torn down, because
// extension modules cannot be unloaded and its objects must outlive every
// function object that refers to them.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

#include "module/function_table.hpp"
#include "module/name_table.hpp"
#include "module/process_ref.hpp"

namespace ostrel {

/// The types fetched and size-checked at start-up, in fetching order.
enum class checked_type : std::size_t {
    type,
    dtype,
    flatiter,
    broadcast,
    ndarray,
    generic,
    number,
    integer,
    signedinteger,
    unsignedinteger,
    inexact,
    floating,
    complexfloating,
    flexible,
    character,
    ufunc,
};
inline constexpr std::size_t checked_type_count = 16;

/// Where start-up stands, process-wide.
enum class start_up_state : unsigned char {
    fresh,      // the library is loaded, and no import has begun
    unloaded,   // an import has begun, none has succeeded: before module_exec, or after one that failed
    executing,  // module_exec is running its steps, the module object set
    loaded,     // a start-up succeeded: the functions may run
    finalised,  // the runtime that loaded the module is finalised, and its objects with it
};

/// What start-up makes of each registered function, by its place in `function_table`.
struct function_objects {
    process_ref name;  // interned: the module dictionary's key, the function's and its code object's name
    process_ref code;
};

struct module_state {
    process_ref module_dict;
    process_ref builtins;
    process_ref runtime_module;  // held so it lives as long as the module
    process_ref empty_tuple;
    process_ref empty_bytes;
    process_ref function_type;
    std::array<process_ref, checked_type_count> checked_types;
    std::array<function_objects, function_count> functions;
    name_table names;
    process_ref float_two;      // dividend of sech_cy's divisions
    process_ref dtype_keyword;  // ("dtype",): the keyword names of sech_cy_0's np.empty call
    // Only a start-up that succeeded lets the functions run: a failed one
    // empties the state, while the functions it registered may still be
    // reached (through a traceback's frame globals, say).
    start_up_state start_up = start_up_state::fresh;

    [[nodiscard]] PyObject* type_object(checked_type which) const noexcept
    {
        return checked_types[static_cast<std::size_t>(which)].get();
    }
    /// numpy.ndarray, or null before start-up has fetched it.
    [[nodiscard]] PyTypeObject* ndarray_type() const noexcept
    {
        return reinterpret_cast<PyTypeObject*>(type_object(checked_type::ndarray));
    }
};

/// Every single reference of the state besides the checked types, the
/// functions' objects and the names (which start-up lists where it makes
/// them): a failed start-up releases each. A reference added to the state
/// goes in here.
inline constexpr process_ref module_state::* single_references[] = {
    &module_state::module_dict, &module_state::builtins,      &module_state::runtime_module,
    &module_state::empty_tuple, &module_state::empty_bytes,   &module_state::function_type,
    &module_state::float_two,   &module_state::dtype_keyword,
};

/// The one module state of the process (module/module_state.cpp).
extern module_state state;

}  // namespace ostrel
