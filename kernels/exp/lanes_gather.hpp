// The vectorised loops and exp of exp/loops.hpp with the table read by
// gathers instead of rows: the same bits by another route, which the
// dispatched loops do not take (exp/lanes.hpp says why). Here so that the
// benchmark can time both routes on any CPU and the tests hold both to the
// C library. Pure C++.
#pragma once

#include <cstddef>

#include "kernels/exp/loops.hpp"

namespace ostrel {

#if OSTREL_HAVE_EXP_LANES
void secant_loop_gather_avx512(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                               std::ptrdiff_t n, double den_default) noexcept;
void exp_pair_gather_avx512(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept;
void secant_lanes_gather_avx512(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                                std::ptrdiff_t n, double den_default, lane_call& call) noexcept;

void secant_loop_gather_avx2_fma(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                                 std::ptrdiff_t n, double den_default) noexcept;
void exp_pair_gather_avx2_fma(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept;
void secant_lanes_gather_avx2_fma(const char* x_data, std::ptrdiff_t x_stride, char* res_data,
                                  std::ptrdiff_t res_stride, std::ptrdiff_t n, double den_default,
                                  lane_call& call) noexcept;
#endif

}  // namespace ostrel
