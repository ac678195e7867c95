// How the kernels call NumPy: one expression per listing statement.
//
// A statement such as `np.exp(x) + np.exp(-x)` is written as a tree,
// `operation(PyNumber_Add, call(from_numpy(names.exp), x), ...)`, whose nodes
// are functions that `evaluate` runs in Python's evaluation order: a callable
// is fetched before its arguments are computed, arguments left to right. Every
// node releases what it made as soon as its own call has returned, whether it
// succeeded or not: its arguments in order, then its callable. Only the
// statement's value survives; nothing is cached between statements.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>

#include "module/module_state.hpp"
#include "module/object_ref.hpp"

namespace ostrel {

/// The module global `name`, else the builtin of that name; NameError when neither exists.
object_ref lookup_global(PyObject* name) noexcept;

/// `np.<attribute>`, looked up afresh; the reference to `np` is dropped at once.
object_ref numpy_attribute(PyObject* attribute) noexcept;

namespace calling {

/// An argument as the call reaches it, in a reference of the call's own: a
/// borrowed object's new reference, a number held by the kernel boxed, an
/// expression's value.
template <class Argument>
object_ref value_of(const Argument& argument) noexcept
{
    if constexpr (std::is_same_v<Argument, PyObject*>) {
        return object_ref::borrow(argument);
    } else if constexpr (std::is_same_v<Argument, double>) {
        return object_ref::steal(PyFloat_FromDouble(argument));
    } else if constexpr (std::is_same_v<Argument, Py_ssize_t>) {
        return object_ref::steal(PyLong_FromSsize_t(argument));
    } else {
        return argument();
    }
}

/// Evaluates `arguments` left to right, stopping at the first failure; when
/// all are there, runs `use` on them; then releases them in argument order.
template <class Use, class... Arguments>
object_ref with_arguments(Use use, const Arguments&... arguments) noexcept
{
    std::array<object_ref, sizeof...(Arguments)> values;
    std::size_t next = 0;
    object_ref result;
    if (((values[next++] = value_of(arguments)) && ...)) {
        result = std::apply([&](const auto&... value) { return use(value.get()...); }, values);
    }
    for (object_ref& value : values) {
        value.reset();
    }
    return result;
}

}  // namespace calling

/// Runs a statement's expression; its value, or null with an exception set.
template <class Expression>
[[nodiscard]] object_ref evaluate(const Expression& expression) noexcept
{
    return expression();
}

/// The truth of a statement's value, which is released right after the test;
/// -1 when the value is missing (its exception is set) or the test raised.
[[nodiscard]] inline int truth(object_ref value) noexcept
{
    return value ? PyObject_IsTrue(value.get()) : -1;
}

/// `np.<attribute>`, looked up when the expression reaches it.
[[nodiscard]] inline auto from_numpy(const process_ref& attribute) noexcept
{
    return [attribute = attribute.get()]() noexcept { return numpy_attribute(attribute); };
}

/// The module global `name`, looked up when the expression reaches it.
[[nodiscard]] inline auto from_globals(const process_ref& name) noexcept
{
    return [name = name.get()]() noexcept { return lookup_global(name); };
}

/// `function(arguments...)`: a C-API operation returning a new reference, such as `PyNumber_Negative`.
template <class Function, class... Arguments>
[[nodiscard]] auto operation(Function* function, Arguments... arguments) noexcept
{
    return [=]() noexcept {
        return calling::with_arguments([&](auto... objects) { return object_ref::steal(function(objects...)); },
                                       arguments...);
    };
}

/// `callee(arguments...)` by vectorcall, the last arguments by the keywords
/// that `keyword_names` (a tuple made at start-up, such as ("dtype",)) names.
template <class Callee, class... Arguments>
[[nodiscard]] auto call_with_keywords(Callee callee, PyObject* keyword_names, Arguments... arguments) noexcept
{
    return [=]() noexcept {
        object_ref callable = callee();
        if (!callable) {
            return object_ref{};
        }
        const auto keywords = static_cast<std::size_t>(keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0);
        object_ref result = calling::with_arguments(
            [&](auto... objects) {
                // The slot before the arguments stays free: a bound method puts its object there.
                PyObject* vector[] = {nullptr, objects...};
                return object_ref::steal(PyObject_Vectorcall(
                    callable.get(), vector + 1, (sizeof...(Arguments) - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                    keyword_names));
            },
            arguments...);
        callable.reset();
        return result;
    };
}

/// `callee(arguments...)`, all by position.
template <class Callee, class... Arguments>
[[nodiscard]] auto call(Callee callee, Arguments... arguments) noexcept
{
    return call_with_keywords(callee, nullptr, arguments...);
}

}  // namespace ostrel
