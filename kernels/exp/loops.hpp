// The vectorised element loops of sech_cy_0 and their exp, one set per
// instruction set, each compiled in its own translation unit with that
// instruction set enabled; callable only where the CPU has it. Which one
// runs is decided once, at start-up (exp/dispatch.hpp). Pure C++.
#pragma once

#include <cstddef>

namespace ostrel {

/// The signature of secant_loop (exp/secant_loop.hpp).
using secant_loop_function = void (*)(const char* x_data, std::ptrdiff_t x_stride, char* res_data,
                                      std::ptrdiff_t res_stride, std::ptrdiff_t n, double den_default) noexcept;

/// exp(x[i]) into positive[i] and exp(-x[i]) into negative[i], contiguous arrays.
using exp_pair_function = void (*)(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept;

/// The scalar element loop itself, out of line in code built for no lane
/// instruction set. The lanes hand it their special elements, which so get
/// the scalar loop's very bits: the compiler may order the operands of the
/// sum differently in another translation unit, which shows in a NaN's sign.
void secant_elements_scalar(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                            std::ptrdiff_t n, double den_default) noexcept;

#if OSTREL_HAVE_EXP_LANES
// AVX-512F with FMA: eight lanes.
void secant_loop_avx512(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                        std::ptrdiff_t n, double den_default) noexcept;
void exp_pair_avx512(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept;

// AVX2 with FMA: four lanes.
void secant_loop_avx2_fma(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                          std::ptrdiff_t n, double den_default) noexcept;
void exp_pair_avx2_fma(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept;
#endif

}  // namespace ostrel
