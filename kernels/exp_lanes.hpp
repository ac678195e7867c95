// The C library's exp, lane by lane: the algorithm of glibc's double exp
// (which comes from Arm's optimized-routines, by Szabolcs Nagy), with its
// constants, its table and the operations of its FMA build in their order,
// so that every lane gives the bits that the C library's `exp` gives.
//
// Included only by the translation units of one instruction set each
// (secant_avx512.cpp, secant_avx2.cpp), with a `lanes` type that supplies the
// vector operations. Everything here has internal linkage: code compiled for
// one instruction set must never be picked by the linker for another.
//
// exp(x) = 2^(k/128) * exp(r), x = k ln2/128 + r, |r| <= ln2/256:
//
//   kd    = fma(x, 128/ln2, shift)          k rounded to nearest by the shift
//   ki    = bits(kd);  kd = kd - shift
//   r     = fma(kd, -ln2hi/128, x);  r = fma(kd, -ln2lo/128, r)
//   tail  = table[2 (k mod 128)];  sbits = table[2 (k mod 128) + 1] + (k << 45)
//   tmp   = fma(r2 r2, fma(r, C5, C4), fma(fma(r, C3, C2), r2, tail + r))
//   exp   = fma(scale, tmp, scale),  scale = double(sbits)
//
// The reduction of -x is exactly the negation of that of x: the shift rounds
// to nearest even, which is symmetric, and the products of kd are negated
// with it. So exp(x) and exp(-x) share kd, r, r*r and r^4, and differ in the
// table index, the sign of r and the three polynomial steps that follow.
//
// Lanes with |x| < 2^-54, |x| >= 512, an infinity or a NaN take the C
// library's special paths (underflow, overflow, errno): the caller computes
// them with the scalar `exp`.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/exp_table.hpp"
#include "kernels/exp_vector.hpp"

namespace ostrel {
namespace {

namespace exp_constants {
inline constexpr double inv_ln2_n = 0x1.71547652b82fep+7;     // 128 / ln 2
inline constexpr double neg_ln2_hi_n = -0x1.62e42fefa0000p-8;  // -ln 2 / 128, high part: kd times it is exact
inline constexpr double neg_ln2_lo_n = -0x1.cf79abc9e3b3ap-47;
inline constexpr double shift = 0x1.8p52;
inline constexpr double c2 = 0x1.ffffffffffdbdp-2;
inline constexpr double c3 = 0x1.555555555543cp-3;
inline constexpr double c4 = 0x1.55555cf172b91p-5;
inline constexpr double c5 = 0x1.1111167a4d017p-7;
// The exponent field of 2^-54 and of 512: lanes outside [2^-54, 512) in
// magnitude are special.
inline constexpr std::int64_t abstop_low = 0x3c9;
inline constexpr std::int64_t abstop_span = 0x408 - 0x3c9;
}  // namespace exp_constants

/// exp(x) and exp(-x) of every lane, and the lanes that the caller must
/// compute with the scalar `exp` (their values here are meaningless).
template <class lanes>
struct exp_pair_result {
    typename lanes::real positive;
    typename lanes::real negative;
    typename lanes::mask special;
};

/// The last steps of exp for one sign: from the table index word `ki` (k
/// in its low bits) and the reduced argument `r` of that sign.
template <class lanes>
inline typename lanes::real exp_finish(typename lanes::integer ki, typename lanes::real r, typename lanes::real r2,
                                       typename lanes::real r4) noexcept
{
    using namespace exp_constants;
    const typename lanes::integer index = lanes::table_index(ki);  // 2 (k mod 128)
    const typename lanes::real tail = lanes::gather_real(exp_table, index);
    const typename lanes::integer sbits =
        lanes::add(lanes::gather_integer(exp_table + 1, index), lanes::shift_left_45(ki));
    const typename lanes::real p23 = lanes::fma(r, lanes::broadcast(c3), lanes::broadcast(c2));
    const typename lanes::real tail_r = lanes::add(r, tail);
    const typename lanes::real p45 = lanes::fma(r, lanes::broadcast(c5), lanes::broadcast(c4));
    const typename lanes::real low = lanes::fma(p23, r2, tail_r);
    const typename lanes::real tmp = lanes::fma(r4, p45, low);
    const typename lanes::real scale = lanes::as_real(sbits);
    return lanes::fma(scale, tmp, scale);
}

template <class lanes>
inline exp_pair_result<lanes> exp_pair(typename lanes::real x) noexcept
{
    using namespace exp_constants;
    const typename lanes::real shifted = lanes::fma(x, lanes::broadcast(inv_ln2_n), lanes::broadcast(shift));
    const typename lanes::integer ki = lanes::as_integer(shifted);
    const typename lanes::real kd = lanes::sub(shifted, lanes::broadcast(shift));
    typename lanes::real r = lanes::fma(kd, lanes::broadcast(neg_ln2_hi_n), x);
    r = lanes::fma(kd, lanes::broadcast(neg_ln2_lo_n), r);
    const typename lanes::real r2 = lanes::mul(r, r);
    const typename lanes::real r4 = lanes::mul(r2, r2);
    // Only the low 19 bits of ki matter below, where -ki carries -k.
    return {exp_finish<lanes>(ki, r, r2, r4), exp_finish<lanes>(lanes::negate(ki), lanes::negate(r), r2, r4),
            lanes::special(x)};
}

/// The secant of `width` lanes at once, the special lanes left to the caller.
template <class lanes>
inline typename lanes::real secant_lanes(typename lanes::real x, typename lanes::real den_default,
                                         typename lanes::mask& special) noexcept
{
    const exp_pair_result<lanes> e = exp_pair<lanes>(x);
    special = e.special;
    const typename lanes::real denom_val = lanes::add(e.positive, e.negative);
    return lanes::zero_where_equal(lanes::div(lanes::broadcast(2.0), denom_val), denom_val, den_default);
}

/// The element loop of sech_cy_0 over raw memory, as `secant_loop` describes
/// it, `lanes::width` elements at a time.
template <class lanes>
inline void secant_loop_lanes(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                              std::ptrdiff_t n, double den_default) noexcept
{
    constexpr std::size_t width = lanes::width;
    constexpr auto item = static_cast<std::ptrdiff_t>(sizeof(double));
    const typename lanes::real den = lanes::broadcast(den_default);
    double in[width];
    double out[width];
    for (std::ptrdiff_t i = 0; i < n; i += lanes::width) {
        const std::size_t count = n - i < lanes::width ? static_cast<std::size_t>(n - i) : width;
        const char* x_at = x_data + i * x_stride;
        char* res_at = res_data + i * res_stride;
        typename lanes::real x;
        if (count == width && x_stride == item) {
            x = lanes::load(x_at);
        } else {
            for (std::size_t lane = 0; lane < width; ++lane) {
                // Lanes past the end compute exp(1), which is never special.
                in[lane] = 1.0;
                if (lane < count) {
                    std::memcpy(&in[lane], x_at + static_cast<std::ptrdiff_t>(lane) * x_stride, sizeof(double));
                }
            }
            x = lanes::load(reinterpret_cast<const char*>(in));
        }
        typename lanes::mask special;
        const typename lanes::real value = secant_lanes<lanes>(x, den, special);
        if (count == width && res_stride == item && !lanes::any(special)) {
            lanes::store(res_at, value);
            continue;
        }
        lanes::store(reinterpret_cast<char*>(out), value);
        for (std::size_t lane = 0; lane < count; ++lane) {
            const auto offset = static_cast<std::ptrdiff_t>(lane);
            if (lanes::test(special, lane)) {
                secant_elements_scalar(x_at + offset * x_stride, x_stride, reinterpret_cast<char*>(&out[lane]), item, 1,
                                       den_default);
            }
            std::memcpy(res_at + offset * res_stride, &out[lane], sizeof(double));
        }
    }
}

/// exp(x[i]) into positive[i] and exp(-x[i]) into negative[i], by the lane
/// evaluation, special lanes by the scalar exp: what the self-test and the
/// tests compare with the C library.
template <class lanes>
inline void exp_pair_array(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept
{
    constexpr std::size_t width = lanes::width;
    double in[width];
    double pos[width];
    double neg[width];
    const auto total = static_cast<std::size_t>(n > 0 ? n : 0);
    for (std::size_t i = 0; i < total; i += width) {
        const std::size_t count = total - i < width ? total - i : width;
        for (std::size_t lane = 0; lane < width; ++lane) {
            in[lane] = lane < count ? x[i + lane] : 1.0;
        }
        const exp_pair_result<lanes> e = exp_pair<lanes>(lanes::load(reinterpret_cast<const char*>(in)));
        lanes::store(reinterpret_cast<char*>(pos), e.positive);
        lanes::store(reinterpret_cast<char*>(neg), e.negative);
        for (std::size_t lane = 0; lane < count; ++lane) {
            const bool special = lanes::test(e.special, lane);
            positive[i + lane] = special ? std::exp(in[lane]) : pos[lane];
            negative[i + lane] = special ? std::exp(-in[lane]) : neg[lane];
        }
    }
}

}  // namespace
}  // namespace ostrel
