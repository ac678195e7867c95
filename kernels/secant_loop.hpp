// The element loop of sech_cy_0, on raw memory: shared by the kernel and by
// the native benchmark, so that the benchmark's floor is this very code.
// Pure C++: no Python header.
//
// Two loops compute it, with the same bits: the scalar loop below, which
// calls the C library's exp, and a vectorised loop whose exp is the C
// library's own algorithm lane by lane (exp_lanes.hpp). Start-up picks the
// vectorised one only where it is provably the same (exp_dispatch.hpp).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

#include "kernels/exp_vector.hpp"

namespace ostrel {

/// Item i of `x` lies at `x_data + i * x_stride`, item i of the result at
/// `res_data + i * res_stride` (strides in bytes, any sign). Items are copied
/// in and out with memcpy, which compiles to plain loads and stores yet stays
/// correct for unaligned buffers. Kept out of line, so that the loop compiles
/// to the same machine code wherever it is used, whatever surrounds the call.
[[gnu::noinline]] inline void secant_loop_scalar(const char* x_data, std::ptrdiff_t x_stride, char* res_data,
                                                 std::ptrdiff_t res_stride, std::ptrdiff_t n,
                                                 double den_default) noexcept
{
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double xi;
        std::memcpy(&xi, x_data + i * x_stride, sizeof xi);
        const double denom_val = std::exp(xi) + std::exp(-xi);
        const double value = denom_val == den_default ? 0.0 : 2.0 / denom_val;
        std::memcpy(res_data + i * res_stride, &value, sizeof value);
    }
}

/// The loop that start-up chose (the scalar one until then).
secant_loop_function secant_loop_in_use() noexcept;

/// sech_cy_0's element loop: the arguments of secant_loop_scalar.
inline void secant_loop(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                        std::ptrdiff_t n, double den_default) noexcept
{
    secant_loop_in_use()(x_data, x_stride, res_data, res_stride, n, den_default);
}

}  // namespace ostrel
