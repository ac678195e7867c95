// How the kernels call NumPy: one expression per listing statement.
//
// A statement such as `np.exp(x) + np.exp(-x)` is written as a tree of
// expressions, `operation(PyNumber_Add, call_numpy(names.exp, x), ...)`, and
// run by `evaluate`. Running it follows Python's evaluation order (a callable
// is fetched before its arguments are computed, arguments left to right), and
// every node releases what it made, its arguments in order and then its
// callable, as soon as its own call has returned, whether it succeeded or not.
// Only the statement's value survives; nothing is cached between statements.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "module/module_state.hpp"
#include "module/object_ref.hpp"

namespace ostrel {

/// The module global `name`, else the builtin of that name; NameError when neither exists.
object_ref lookup_global(PyObject* name) noexcept;

/// `np.<attribute>`, looked up afresh; the reference to `np` is dropped at once.
object_ref numpy_attribute(PyObject* attribute) noexcept;

namespace calling {

/// One argument as a call receives it; `owned` is what the call releases afterwards.
struct operand {
    PyObject* object = nullptr;
    object_ref owned;
};

/// A borrowed object passes as it is; a number held by the kernel is boxed,
/// and an expression evaluated, when the call reaches it.
template <class Argument>
operand evaluate_operand(const Argument& argument) noexcept
{
    object_ref made;
    if constexpr (std::is_same_v<Argument, PyObject*>) {
        return {argument, {}};
    } else if constexpr (std::is_same_v<Argument, double>) {
        made = object_ref::steal(PyFloat_FromDouble(argument));
    } else if constexpr (std::is_same_v<Argument, Py_ssize_t>) {
        made = object_ref::steal(PyLong_FromSsize_t(argument));
    } else {
        made = argument.evaluate();
    }
    PyObject* object = made.get();
    return {object, std::move(made)};
}

/// Evaluates `arguments` left to right, stopping at the first failure; when
/// all are there, runs `use` on them; then releases them in argument order.
template <class Use, class... Arguments>
object_ref with_arguments(const std::tuple<Arguments...>& arguments, Use use) noexcept
{
    return [&]<std::size_t... index>(std::index_sequence<index...>) {
        std::array<operand, sizeof...(index)> operands;
        object_ref result;
        if (((operands[index] = evaluate_operand(std::get<index>(arguments)), operands[index].object) && ...)) {
            result = use(operands[index].object...);
        }
        for (operand& each : operands) {
            each.owned.reset();
        }
        return result;
    }(std::index_sequence_for<Arguments...>{});
}

/// `function(arguments...)` for a C-API function returning a new reference.
template <class Function, class... Arguments>
struct operation_expression {
    Function* function;
    std::tuple<Arguments...> arguments;

    [[nodiscard]] object_ref evaluate() const noexcept
    {
        return with_arguments(arguments, [&](auto... objects) { return object_ref::steal(function(objects...)); });
    }
};

/// A value looked up at each use: a module global, or an attribute of `np`.
struct lookup_expression {
    object_ref (*lookup)(PyObject* name) noexcept;
    PyObject* name;
    [[nodiscard]] object_ref evaluate() const noexcept { return lookup(name); }
};

/// `callee(arguments...)` by vectorcall, the last arguments by the keywords
/// that `keyword_names` (a tuple made at start-up, or null for none) names.
template <class... Arguments>
struct call_expression {
    lookup_expression callee;
    PyObject* keyword_names;
    std::tuple<Arguments...> arguments;

    [[nodiscard]] object_ref evaluate() const noexcept
    {
        object_ref callable = callee.evaluate();
        if (!callable) {
            return {};
        }
        const auto keywords = static_cast<std::size_t>(keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0);
        object_ref result = with_arguments(arguments, [&](auto... objects) {
            // The slot before the arguments stays free: a bound method puts its object there.
            PyObject* vector[] = {nullptr, objects...};
            return object_ref::steal(
                PyObject_Vectorcall(callable.get(), vector + 1,
                                    (sizeof...(Arguments) - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
        });
        callable.reset();
        return result;
    }
};

}  // namespace calling

/// Runs a statement's expression; its value, or null with an exception set.
template <class Expression>
[[nodiscard]] object_ref evaluate(const Expression& expression) noexcept
{
    return expression.evaluate();
}

/// The truth of a statement's value, which is released right after the test;
/// -1 when the value is missing (its exception is set) or the test raised.
[[nodiscard]] inline int truth(object_ref value) noexcept
{
    return value ? PyObject_IsTrue(value.get()) : -1;
}

/// `function(arguments...)`: a C-API operation returning a new reference, such as `PyNumber_Negative`.
template <class Function, class... Arguments>
[[nodiscard]] auto operation(Function* function, Arguments... arguments) noexcept
{
    return calling::operation_expression<Function, Arguments...>{function, {arguments...}};
}

/// `np.<attribute>`, as a value.
[[nodiscard]] inline calling::lookup_expression from_numpy(const process_ref& attribute) noexcept
{
    return {numpy_attribute, attribute.get()};
}

/// `np.<attribute>(arguments...)`; with `keyword_names`, such as ("dtype",),
/// the last arguments go by those keywords.
template <class... Arguments>
[[nodiscard]] auto call_numpy(const process_ref& attribute, Arguments... arguments) noexcept
{
    return calling::call_expression<Arguments...>{from_numpy(attribute), nullptr, {arguments...}};
}
template <class... Arguments>
[[nodiscard]] auto call_numpy_with_keywords(const process_ref& attribute, const process_ref& keyword_names,
                                            Arguments... arguments) noexcept
{
    return calling::call_expression<Arguments...>{from_numpy(attribute), keyword_names.get(), {arguments...}};
}

/// `<module global>(arguments...)`.
template <class... Arguments>
[[nodiscard]] auto call_global(const process_ref& name, Arguments... arguments) noexcept
{
    return calling::call_expression<Arguments...>{{lookup_global, name.get()}, nullptr, {arguments...}};
}

}  // namespace ostrel
