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

/// What a call receives for one argument, and what it must release afterwards.
struct operand {
    PyObject* object = nullptr;
    object_ref owned;
};

inline operand own(object_ref made) noexcept
{
    PyObject* object = made.get();
    return {object, std::move(made)};
}

// Leaves: a borrowed object passes as it is; a number held by the kernel is
// boxed when the call reaches it.
inline operand evaluate_operand(PyObject* object) noexcept
{
    return {object, {}};
}
inline operand evaluate_operand(double value) noexcept
{
    return own(object_ref::steal(PyFloat_FromDouble(value)));
}
inline operand evaluate_operand(Py_ssize_t value) noexcept
{
    return own(object_ref::steal(PyLong_FromSsize_t(value)));
}
template <class Expression>
    requires requires(const Expression& expression) { expression.evaluate(); }
operand evaluate_operand(const Expression& expression) noexcept
{
    return own(expression.evaluate());
}

/// `name=value` in a call: the value is evaluated as any argument is, and
/// the call passes `names`, the tuple ("name",) made once at start-up, as its
/// keyword names.
template <class Value>
struct keyword_expression {
    PyObject* names;
    Value value;
};

template <class Argument>
inline constexpr bool is_keyword = false;
template <class Value>
inline constexpr bool is_keyword<keyword_expression<Value>> = true;

template <class Value>
operand evaluate_operand(const keyword_expression<Value>& argument) noexcept
{
    return evaluate_operand(argument.value);
}

/// Evaluates the arguments left to right into `operands`, stopping at the first failure.
template <class Tuple, std::size_t... index>
bool evaluate_operands(std::array<operand, sizeof...(index)>& operands, const Tuple& arguments,
                       std::index_sequence<index...>) noexcept
{
    return ((operands[index] = evaluate_operand(std::get<index>(arguments)), operands[index].object != nullptr) && ...);
}

/// Releases in argument order (an array's destructor would go backwards).
template <std::size_t count>
void release_operands(std::array<operand, count>& operands) noexcept
{
    for (operand& each : operands) {
        each.owned.reset();
    }
}

/// `function(arguments...)` for a C-API function returning a new reference.
template <class Function, class... Arguments>
struct operation_expression {
    Function* function;
    std::tuple<Arguments...> arguments;

    [[nodiscard]] object_ref evaluate() const noexcept
    {
        constexpr auto indices = std::index_sequence_for<Arguments...>{};
        std::array<operand, sizeof...(Arguments)> operands;
        object_ref result;
        if (evaluate_operands(operands, arguments, indices)) {
            result = apply(operands, indices);
        }
        release_operands(operands);
        return result;
    }

private:
    template <std::size_t... index>
    object_ref apply(const std::array<operand, sizeof...(index)>& operands,
                     std::index_sequence<index...>) const noexcept
    {
        return object_ref::steal(function(operands[index].object...));
    }
};

/// A value looked up at each use: a module global, or an attribute of `np`.
struct global_expression {
    PyObject* name;
    [[nodiscard]] object_ref evaluate() const noexcept { return lookup_global(name); }
};
struct numpy_expression {
    PyObject* attribute;
    [[nodiscard]] object_ref evaluate() const noexcept { return numpy_attribute(attribute); }
};

/// `callee(arguments...)` by vectorcall; keyword arguments come last.
template <class Callee, class... Arguments>
struct call_expression {
    Callee callee;
    std::tuple<Arguments...> arguments;

    static constexpr std::size_t keyword_count = (std::size_t{is_keyword<Arguments>} + ... + 0);
    static constexpr std::size_t positional_count = sizeof...(Arguments) - keyword_count;

    [[nodiscard]] object_ref evaluate() const noexcept
    {
        constexpr auto indices = std::index_sequence_for<Arguments...>{};
        object_ref callable = callee.evaluate();
        if (!callable) {
            return {};
        }
        std::array<operand, sizeof...(Arguments)> operands;
        object_ref keyword_names;
        object_ref result;
        if (evaluate_operands(operands, arguments, indices)
            && (keyword_count == 0 || (keyword_names = make_keyword_names(indices)))) {
            result = call(callable.get(), operands, keyword_names.get(), indices);
        }
        release_operands(operands);
        keyword_names.reset();
        callable.reset();
        return result;
    }

private:
    template <std::size_t... index>
    object_ref make_keyword_names(std::index_sequence<index...>) const noexcept
    {
        static_assert(keyword_count <= 1, "a call takes one keyword argument at most");
        static_assert(((index < positional_count || is_keyword<Arguments>) && ...),
                      "keyword arguments follow the positional ones");
        PyObject* names = nullptr;
        auto find = [&](const auto& argument) {
            if constexpr (is_keyword<std::remove_cvref_t<decltype(argument)>>) {
                names = argument.names;
            }
        };
        (find(std::get<index>(arguments)), ...);
        return object_ref::borrow(names);
    }

    template <std::size_t... index>
    static object_ref call(PyObject* callable, const std::array<operand, sizeof...(index)>& operands,
                           PyObject* keyword_names, std::index_sequence<index...>) noexcept
    {
        // The slot before the arguments is left free, so that a bound method
        // puts its object there instead of copying the vector.
        PyObject* vector[] = {nullptr, operands[index].object...};
        return object_ref::steal(PyObject_Vectorcall(callable, vector + 1,
                                                     positional_count | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword_names));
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

/// `function(arguments...)`: a C-API operation returning a new reference,
/// such as `PyNumber_Negative`.
template <class Function, class... Arguments>
[[nodiscard]] calling::operation_expression<Function, Arguments...> operation(Function* function,
                                                                              Arguments... arguments) noexcept
{
    return {function, {arguments...}};
}

/// `np.<attribute>`, as a value.
[[nodiscard]] inline calling::numpy_expression from_numpy(const process_ref& attribute) noexcept
{
    return {attribute.get()};
}

/// `name=value` in a call, `names` being the tuple ("name",).
template <class Value>
[[nodiscard]] calling::keyword_expression<Value> keyword(const process_ref& names, Value value) noexcept
{
    return {names.get(), value};
}

/// `np.<attribute>(arguments...)`.
template <class... Arguments>
[[nodiscard]] calling::call_expression<calling::numpy_expression, Arguments...>
call_numpy(const process_ref& attribute, Arguments... arguments) noexcept
{
    return {{attribute.get()}, {arguments...}};
}

/// `<module global>(arguments...)`.
template <class... Arguments>
[[nodiscard]] calling::call_expression<calling::global_expression, Arguments...>
call_global(const process_ref& name, Arguments... arguments) noexcept
{
    return {{name.get()}, {arguments...}};
}

}  // namespace ostrel
