// The element loop of sech_cy_0, on raw memory: shared by the kernel and by
// the native benchmark, so that the benchmark's floor is this very code.
// Pure C++: no Python header.
//
// Two loops compute it, with the same bits: the scalar loop, which calls the
// C library's exp (secant_elements_scalar, exp/loops.hpp), and a vectorised
// loop whose exp is the C library's own algorithm lane by lane
// (exp/lanes.hpp). Start-up picks the vectorised one only where it is
// provably the same (exp/dispatch.hpp); each call then runs it only where the
// calling thread's floating-point environment and the call's memory leave it
// the same.
#pragma once

#include <cstddef>

#include "kernels/exp/loops.hpp"

namespace ostrel {

/// sech_cy_0's element loop. Item i of `x` lies at `x_data + i * x_stride`,
/// item i of the result at `res_data + i * res_stride` (strides in bytes, any
/// sign). The result's bits, the floating-point flags raised and errno are
/// the scalar loop's, in every rounding mode and trap mask, whatever the
/// result's memory shares with `x`'s.
void secant_loop(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                 std::ptrdiff_t n, double den_default) noexcept;

/// secant_loop with `lanes` (`width` items per vector) in place of the
/// chosen path's vectorised loop; null, the scalar loop. For the tests.
void secant_loop_through(lane_loop_function lanes, std::ptrdiff_t width, const char* x_data, std::ptrdiff_t x_stride,
                         char* res_data, std::ptrdiff_t res_stride, std::ptrdiff_t n, double den_default) noexcept;

/// The loop that start-up chose (the scalar one until then), as it is: with
/// none of secant_loop's conditions. For the tests.
secant_loop_function secant_loop_in_use() noexcept;

}  // namespace ostrel
