// The element loop of sech_cy_0, on raw memory: shared by the kernel and by
// the native benchmark, so that the benchmark's floor is this very code.
// Pure C++: no Python header.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

namespace ostrel {

/// Item i of `x` lies at `x_data + i * x_stride`, item i of the result at
/// `res_data + i * res_stride` (strides in bytes, any sign). Items are copied
/// in and out with memcpy, which compiles to plain loads and stores yet stays
/// correct for unaligned buffers. Kept out of line, so that the loop compiles
/// to the same machine code wherever it is used, whatever surrounds the call.
[[gnu::noinline]] inline void secant_loop(const char* x_data, std::ptrdiff_t x_stride, char* res_data,
                                          std::ptrdiff_t res_stride, std::ptrdiff_t n, double den_default) noexcept
{
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double xi;
        std::memcpy(&xi, x_data + i * x_stride, sizeof xi);
        const double denom_val = std::exp(xi) + std::exp(-xi);
        const double value = denom_val == den_default ? 0.0 : 2.0 / denom_val;
        std::memcpy(res_data + i * res_stride, &value, sizeof value);
    }
}

}  // namespace ostrel
