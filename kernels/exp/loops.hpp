// The vectorised element loops of sech_cy_0 and their exp, one set per
// instruction set, each compiled in its own translation unit with that
// instruction set enabled; callable only where the CPU has it. Which one
// runs is decided once, at start-up (exp/dispatch.hpp). Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>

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

/// What one call of a vectorised loop takes and gives back beside its
/// results: an explicit record, so that the items it hands to the scalar
/// loop and the flags of those it computes itself reach whoever called it.
struct lane_call {
    // In: whether the lanes compute the special items (|x| >= 512,
    // infinities, NaNs) themselves, or hand them to the scalar loop.
    bool special_lanes = true;
    // In: whether to keep the flags that the scalar loop raises for the
    // handed items apart from those of the lanes' vector arithmetic.
    bool recording = false;
    // Out: the MXCSR flags of the handed items (when recording), and every
    // flag that MXCSR held meanwhile, the lanes' own included.
    unsigned handed_flags = 0;
    unsigned seen = 0;
    // Out: the MXCSR flags that the scalar loop raises for the special items
    // that the lanes computed, and whether one of their exp set errno.
    unsigned special_flags = 0;
    bool range_error = false;
    // Out: whether an item that the lanes computed has a normal x other
    // than a special one, which raises inexact in the scalar loop.
    bool ordinary_inexact = false;
    // Out: whether every item was usual, 2^-255 <= |x| < 512: then the
    // lanes' own arithmetic raised what the scalar loop raises, inexact
    // alone, if den_default compares quietly.
    bool usual = true;
};

/// A vectorised loop with its record.
using lane_loop_function = void (*)(const char* x_data, std::ptrdiff_t x_stride, char* res_data,
                                    std::ptrdiff_t res_stride, std::ptrdiff_t n, double den_default,
                                    lane_call& call) noexcept;

/// The scalar loop on the items that a vectorised loop hands it; with
/// `call.recording`, their flags kept apart in `call.handed_flags`.
void secant_elements_handed(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                            std::ptrdiff_t n, double den_default, lane_call& call) noexcept;

/// The sign bit by which the scalar loop's result for a NaN item differs
/// from the item's: its sum exp(x) + exp(-x) of two NaNs keeps one operand,
/// as the compiler ordered them, and so x's sign or its negation.
std::uint64_t scalar_nan_sign() noexcept;

#if OSTREL_HAVE_EXP_LANES
// AVX-512F with FMA: eight lanes.
void secant_loop_avx512(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                        std::ptrdiff_t n, double den_default) noexcept;
void exp_pair_avx512(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept;
void secant_lanes_avx512(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                         std::ptrdiff_t n, double den_default, lane_call& call) noexcept;

// AVX2 with FMA: four lanes.
void secant_loop_avx2_fma(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                          std::ptrdiff_t n, double den_default) noexcept;
void exp_pair_avx2_fma(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept;
void secant_lanes_avx2_fma(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                           std::ptrdiff_t n, double den_default, lane_call& call) noexcept;
#endif

}  // namespace ostrel
