/*
 * Turns the argument array of a fast Python call into the slots and doubles of a
 * `bound_arguments`, by the counts, names and line numbers of a constant signature. Positional
 * values go in by index, then each keyword is resolved to a parameter position, then the float
 * parameters are converted, and the type of `x` is tested at the end. That order decides which
 * error a call with several mistakes reports. The helpers set the Python exception and return -1,
 * and `bind_arguments` adds the traceback entry where one is due.
 */
#include "entry/bind_arguments.hpp"

#include <bit>
#include <cstdint>

#include "entry/ndarray_type.hpp"
#include "module/module_state.hpp"
#include "traceback/traceback_entry.hpp"

namespace ostrel {
namespace {

// Returns -1 with a TypeError set. With one required parameter out of three, four values given
// read "at most 3 positional arguments (4 given)", and none given reads "at least 1 positional
// argument (0 given)".
int raise_count_error(const call_signature& signature, Py_ssize_t given) noexcept
{
    const char* wording = "exactly";
    Py_ssize_t named = signature.parameter_count;
    if (!signature.exact_count()) {
        if (given < signature.required_count) {
            wording = "at least";
            named = signature.required_count;
        } else {
            wording = "at most";
        }
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", signature.listing.name,
                 wording, named, named == 1 ? "" : "s", given);
    return -1;
}

PyObject* parameter_name(const call_signature& signature, Py_ssize_t position) noexcept
{
    // The signature holds pointers to members of `state.names`, so it can stay constant while the
    // name objects live in the module state.
    return (state.names.*signature.parameter_names[static_cast<std::size_t>(position)]).get();
}

// Both arguments must be str objects. Comparing lengths first rejects most mismatches without
// looking at the characters.
bool same_text(PyObject* parameter, PyObject* keyword) noexcept
{
    return PyUnicode_GET_LENGTH(parameter) == PyUnicode_GET_LENGTH(keyword)
        && PyUnicode_Compare(parameter, keyword) == 0;
}

/// Finds the parameter that `keyword` names: its position, or -1 with an exception set.
Py_ssize_t find_keyword_parameter(const call_signature& signature, Py_ssize_t positional_count,
                                  PyObject* keyword) noexcept
{
    const Py_ssize_t count = signature.parameter_count;
    // Interned names make identity the common case.
    for (Py_ssize_t position = positional_count; position < count; ++position) {
        // The search starts after the parameters filled by position, so a keyword repeating one of
        // those falls through to the last loop, which reports it.
        if (parameter_name(signature, position) == keyword) {
            return position;
        }
    }
    if (!PyUnicode_Check(keyword)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", signature.listing.name);
        return -1;
    }
    const bool exact = PyUnicode_CheckExact(keyword);
    // A str subclass may define its own equality, so it is asked rather than compared.
    auto matches = [&](Py_ssize_t position) -> int {
        PyObject* parameter = parameter_name(signature, position);
        // Gives 1 for a match, 0 for none and -1 when a subclass's equality raised, so callers
        // must test for a negative result too.
        return exact ? int{same_text(parameter, keyword)} : PyObject_RichCompareBool(parameter, keyword, Py_EQ);
    };
    for (Py_ssize_t position = positional_count; position < count; ++position) {
        const int found = matches(position);
        if (found != 0) {
            return found < 0 ? -1 : position;
        }
    }
    // A match here can only be an error; the loop exists to tell a doubly given parameter from an
    // unknown name.
    for (Py_ssize_t position = 0; position < positional_count; ++position) {
        const int found = matches(position);
        if (found < 0) {
            return -1;
        }
        if (found > 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", signature.listing.name,
                         keyword);
            return -1;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.listing.name, keyword);
    return -1;
}

/// Converts a float parameter; -1.0 is a value unless an exception is set.
/// Its bits are compared, not the double: a comparison would raise invalid
/// for a signalling NaN and denormal for a subnormal, flags that the C loop
/// does not raise when it compares no item.
int convert_number(PyObject* value, double& number) noexcept
{
    if (PyFloat_CheckExact(value)) {
        number = PyFloat_AS_DOUBLE(value);
        return 0;
    }
    // This may run the object's own conversion code, which can raise.
    number = PyFloat_AsDouble(value);
    return std::bit_cast<std::uint64_t>(number) == std::bit_cast<std::uint64_t>(-1.0) && PyErr_Occurred() != nullptr
        ? -1
        : 0;
}

}  // namespace

// `bound` must arrive fresh: a slot left from an earlier call would hide a missing required
// argument, and an omitted float parameter keeps whatever number is already there.
int bind_arguments(const call_signature& signature, PyObject* const* arguments, Py_ssize_t positional_count,
                   PyObject* keyword_names, bound_arguments& bound) noexcept
{
    const Py_ssize_t keyword_count = keyword_names == nullptr ? 0 : PyTuple_GET_SIZE(keyword_names);
    // Every failure but the type test of `x` reports one line of the function.
    auto failed_at = [&](std::int32_t line) {
        add_traceback_entry(signature.listing, line);
        return -1;
    };

    // Too few positional values is final only without keywords, since keywords may still fill the
    // required parameters.
    if (positional_count > signature.parameter_count
        || (keyword_count == 0 && positional_count < signature.required_count)) {
        raise_count_error(signature, positional_count);
        return failed_at(signature.binding_line);
    }
    for (Py_ssize_t position = 0; position < positional_count; ++position) {
        bound.slots_[static_cast<std::size_t>(position)] = object_ref::borrow(arguments[position]);
    }
    if (keyword_count > 0) {
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            const Py_ssize_t position =
                find_keyword_parameter(signature, positional_count, PyTuple_GET_ITEM(keyword_names, k));
            if (position < 0) {
                return failed_at(signature.binding_line);
            }
            // Keyword values follow the positional ones in the same array: with two positional
            // values, keyword 0 has its value at `arguments[2]`.
            bound.slots_[static_cast<std::size_t>(position)] = object_ref::borrow(arguments[positional_count + k]);
        }
        for (Py_ssize_t position = positional_count; position < signature.required_count; ++position) {
            if (!bound.slots_[static_cast<std::size_t>(position)]) {
                // The first gap's position is reported as the number given, even if later
                // parameters were bound by keyword.
                raise_count_error(signature, position);
                return failed_at(signature.binding_line);
            }
        }
    }

    for (std::size_t parameter = 0; parameter < static_cast<std::size_t>(signature.parameter_count); ++parameter) {
        const object_ref& value = bound.slots_[parameter];
        // A conversion line of 0 marks a parameter that is not a float; any other value is also
        // the line its failure reports.
        const bool is_number = signature.conversion_lines[parameter] != 0;
        if (is_number && value && convert_number(value.get(), bound.numbers_[parameter]) < 0) {
            return failed_at(signature.conversion_lines[parameter]);
        }
    }

    // `x` is slot 0 and is not tested for null here, so a signature must require at least one
    // parameter. None passes without the array test.
    PyObject* x = bound.x();
    if (x != Py_None) {
        const int is_array = is_ndarray(x);
        if (is_array < 0) {
            return -1;
        }
        if (is_array == 0) {
            PyErr_Format(PyExc_TypeError, "Argument 'x' has incorrect type (expected %.200s, got %.200s)",
                         state.ndarray_type()->tp_name, Py_TYPE(x)->tp_name);
            return -1;
        }
    }
    return 0;
}

}  // namespace ostrel
