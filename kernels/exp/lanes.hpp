// The C library's exp, lane by lane: the algorithm of glibc's double exp
// (which comes from Arm's optimized-routines, by Szabolcs Nagy), with its
// constants, its table and the operations of its FMA build in their order,
// so that every lane gives the bits that the C library's `exp` gives.
//
// One template for every instruction set: exp/secant_avx2_fma.cpp and
// exp/secant_avx512.cpp each supply a `lanes` type of vector operations and
// instantiate it with OSTREL_DEFINE_EXP_LANES. Everything here has internal
// linkage: code compiled for one instruction set must never be picked by the
// linker for another.
//
// exp(x) = 2^(k/128) * exp(r), x = k ln2/128 + r, |r| <= ln2/256:
//
//   kd    = fma(x, 128/ln2, shift)          k rounded to nearest by the shift
//   ki    = bits(kd);  kd = kd - shift
//   r     = fma(kd, -ln2hi/128, x);  r = fma(kd, -ln2lo/128, r)
//   tail  = T[k mod 128];  sbits = H[k mod 128] - ((k mod 128) << 45) + (k << 45)
//   tmp   = fma(r2 r2, fma(r, C5, C4), fma(fma(r, C3, C2), r2, tail + r))
//   exp   = fma(scale, tmp, scale),  scale = double(sbits)
//
// The reduction of -x is exactly the negation of that of x: the shift rounds
// to nearest even, which is symmetric, and the products of kd are negated
// with it. So exp(x) and exp(-x) share kd, r, r*r and r^4, and differ in the
// table entry, the sign of r and the three polynomial steps that follow.
//
// For |x| >= 512, an infinity or a NaN the C library takes its special
// paths (overflow, underflow, errno). For 512 <= |x| < 1024 it runs the
// same reduction and scales in two steps: exp(|x|) = 2^1009 * fma(s, tmp, s)
// with s = scale / 2^1009, and exp(-|x|) = 2^-1022 * y, y = fma(s, tmp, s)
// with s = scale * 2^1022, y first rounded to the subnormal result's
// precision where it is below 1. Beyond, exp is inf or 0; of an infinity,
// inf or 0; of a NaN, the NaN quietened. exp_special computes all of these,
// for exp itself. The secant needs less: below 708 the ordinary steps give
// its bits and flags (exp_constants::usual_span says why); from 708 on the
// blended steps (secant_blend) scale exp(|x|) in the two steps and say by
// masks which flags and errno the scalar loop raises, or the loop hands
// the items to the scalar loop. Below 2^-54 the C library returns 1 + x, and so do the lanes: there
// k = 0, r = x, T[0] = 0 and H[0] = 1, and the terms beyond r stay below a
// quarter ulp of r (for 2^(e-1) <= |r| < 2^e, e <= -54: r^2/2 < 2^(2e-1) <=
// 2^(e-55)), so tmp = x and exp = fma(1, x, 1). The callers run the lanes
// only with the rounding mode to nearest and every exception masked, and
// with a result that does not overlap x.
#pragma once

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/exp/loops.hpp"
#include "kernels/exp/mxcsr.hpp"
#include "kernels/exp/table.hpp"

// The steps of the ordinary lanes, inlined into the element loop whatever
// the size of the special lanes' code beside them: a call per vector would
// spill every live vector register.
#define OSTREL_LANE_STEP [[gnu::always_inline]] inline

namespace ostrel {
namespace {

namespace exp_constants {
inline constexpr double inv_ln2_n = 0x1.71547652b82fep+7;  // 128 / ln 2
inline constexpr double neg_ln2_hi_n = -0x1.62e42fefa0000p-8;  // -ln 2 / 128, high part: kd times it is exact
inline constexpr double neg_ln2_lo_n = -0x1.cf79abc9e3b3ap-47;
inline constexpr double shift = 0x1.8p52;
inline constexpr double c2 = 0x1.ffffffffffdbdp-2;
inline constexpr double c3 = 0x1.555555555543cp-3;
inline constexpr double c4 = 0x1.55555cf172b91p-5;
inline constexpr double c5 = 0x1.1111167a4d017p-7;
// From this magnitude on the C library's exp takes its special path.
inline constexpr double first_special = 512.0;
// Below this one its exp(-|x|) is above 2^-1022 by far (exp(-708) =
// 2^-1021.4) and exp(|x|) finite: the ordinary steps give its bits and
// flags (usual_span). Lanes from here on, and NaNs, are special to the loop.
inline constexpr double far_below_tiny = 708.0;
// From here on exp overflows or underflows outright.
inline constexpr double first_beyond = 1024.0;
// The magnitude that lanes beyond are reduced as, their results replaced.
inline constexpr double stand_in = 1000.0;
// The two steps of the scaling of special lanes, as bits of the exponent.
inline constexpr std::uint64_t scale_down_bits = std::uint64_t{1009} << 52;
inline constexpr std::uint64_t scale_up_bits = std::uint64_t{1022} << 52;
inline constexpr double up_step = 0x1p1009;
inline constexpr double down_step = 0x1p-1022;
inline constexpr std::uint64_t quiet_bit = std::uint64_t{1} << 51;
inline constexpr std::uint64_t exponent_bits = std::uint64_t{0x7ff} << 52;
// Usual lanes, 2^-255 <= |x| < 708, take the ordinary steps alone and raise
// inexact alone in the lanes' own arithmetic, as in the scalar loop: their
// first step, x 128/ln 2 + 1.5 2^52, is an integer only where x 128/ln 2
// is, never below 2^45; nothing overflows (exp(708) < 2^1022), and no
// operand or result is subnormal (r^4 >= 2^-1020; away from k = 0 the
// reduced argument stays far above 2^-255; exp(-708) > 2^-1022). From 512
// on the C library scales exp(|x|) in two steps, 2^1009 fma(s, tmp, s) with
// s = scale 2^-1009: both steps are exact scalings of normal numbers, so
// the product is fma(scale, tmp, scale), the ordinary steps' one. Its
// exp(-|x|), unfused there, may differ from theirs, but lies below half an
// ulp of exp(|x|) either way, and leaves the same sum.
inline constexpr std::uint64_t usual_low_bits = std::uint64_t{0x3ff - 255} << 52;
inline constexpr std::uint64_t usual_span = std::bit_cast<std::uint64_t>(far_below_tiny) - usual_low_bits;
}  // namespace exp_constants

/// The flag that records, beside the MXCSR flags of special lanes, that one
/// of their exp set errno to ERANGE.
inline constexpr unsigned lane_range_error = 0x100;

/// How the lanes read the table: one gather per word and sign, or the four
/// words of a lane's entry k, {T[k], H[k], T[-k], H[-k]}, in one row read by
/// one load at a row offset taken through an integer register, the rows
/// then transposed into the four vectors of words.
enum class table_read { gather, rows };

/// Which read the dispatched loops use, on every CPU. Rows were measured
/// faster than gathers on both paths (docs/performance.md has the figures);
/// gathers are slower yet on the Intel cores that run the microcode against
/// Gather Data Sampling. `make bench` times both reads.
inline constexpr table_read dispatched_read = table_read::rows;

/// glibc's table words, each entry beside that of its negation (index
/// (128 - k) mod 128): the row that one lane reads for exp(x) and exp(-x).
struct alignas(64) exp_table_rows {
    std::uint64_t words[128][4];
};

constexpr exp_table_rows make_exp_table_rows() noexcept
{
    exp_table_rows rows{};
    for (std::size_t k = 0; k < 128; ++k) {
        const std::size_t negated = (128 - k) % 128;
        rows.words[k][0] = exp_table[2 * k];
        rows.words[k][1] = exp_table[2 * k + 1];
        rows.words[k][2] = exp_table[2 * negated];
        rows.words[k][3] = exp_table[2 * negated + 1];
    }
    return rows;
}

inline constexpr exp_table_rows exp_rows = make_exp_table_rows();
inline constexpr std::ptrdiff_t exp_row_bytes = sizeof exp_rows.words[0];
inline constexpr int exp_row_shift = 5;  // a row offset is (k mod 128) << exp_row_shift
static_assert(std::ptrdiff_t{1} << exp_row_shift == exp_row_bytes);

/// What the front of a pair of four vectors learns of their items: whether
/// all are usual (lanes::unusual), and whether their magnitudes all lie
/// from sum_is_larger on besides.
struct four_vector_range {
    bool usual;
    bool far;
};

/// The lanes of a vector, as an array size.
template <class lanes>
inline constexpr auto lane_count = static_cast<std::size_t>(lanes::width);

/// exp(x) and exp(-x) of every lane (meaningless in special lanes).
template <class lanes>
struct exp_pair_result {
    typename lanes::real positive;
    typename lanes::real negative;
};

/// The last steps of exp for one sign: from the table words of k (T[k] and
/// the bits of H[k] - ((k mod 128) << 45)), k << 45, and the reduced
/// argument r of exp(x). For exp(-x) the argument is -r, and the steps are
/// written with r: fnma(r, c, d) = fma(-r, c, d) and t - r = -r + t exactly.
template <class lanes, bool negative>
OSTREL_LANE_STEP typename lanes::real exp_tmp(typename lanes::real tail, typename lanes::real r,
                                              typename lanes::real r2, typename lanes::real r4) noexcept
{
    using namespace exp_constants;
    using real = typename lanes::real;
    real p23;
    real tail_r;
    real p45;
    if constexpr (negative) {
        p23 = lanes::fnma(r, lanes::broadcast(c3), lanes::broadcast(c2));
        tail_r = lanes::sub(tail, r);
        p45 = lanes::fnma(r, lanes::broadcast(c5), lanes::broadcast(c4));
    } else {
        p23 = lanes::fma(r, lanes::broadcast(c3), lanes::broadcast(c2));
        tail_r = lanes::add(r, tail);
        p45 = lanes::fma(r, lanes::broadcast(c5), lanes::broadcast(c4));
    }
    const real low = lanes::fma(p23, r2, tail_r);
    return lanes::fma(r4, p45, low);
}

/// exp = scale + scale * tmp, scale = double(sbits).
template <class lanes>
OSTREL_LANE_STEP typename lanes::real exp_scaled(typename lanes::real tmp, typename lanes::integer sbits) noexcept
{
    const typename lanes::real scale = lanes::as_real(sbits);
    return lanes::fma(scale, tmp, scale);
}

/// What exp(x) and exp(-x) share up to the scaling: tmp, and the bits of
/// the scale (before any special step), for each sign.
template <class lanes>
struct exp_pair_parts {
    typename lanes::real tmp_positive;
    typename lanes::real tmp_negative;
    typename lanes::integer sbits_positive;
    typename lanes::integer sbits_negative;
};

/// The row offsets of the table entries k mod 128 of `reduced`, a vector's
/// row read's addresses: the first step of exp_parts, taken ahead of the
/// rest where a loop has the next items at hand. Computed by two vector
/// operations and read back through memory: left to itself GCC extracts
/// every lane to an integer register instead, at three times the
/// instructions, which crowd the window that should hold the next rows'
/// loads.
template <class lanes>
OSTREL_LANE_STEP void row_offsets_of(typename lanes::real reduced, std::int64_t* offsets) noexcept
{
    using namespace exp_constants;
    const typename lanes::real shifted = lanes::fma(reduced, lanes::broadcast(inv_ln2_n), lanes::broadcast(shift));
    lanes::store_integer(offsets, lanes::row_offsets(lanes::as_integer(shifted)));
}

/// Keeps the compiler from forwarding stored row offsets to their reads by
/// vector extractions (row_offsets_of).
template <class offset_array>
OSTREL_LANE_STEP void offsets_through_memory(offset_array& offsets) noexcept
{
    asm("" : "+m"(offsets));
}

/// The reduction of x: the bits of x 128/ln 2 + shift (k in their low bits),
/// r, r^2 and r^4.
template <class lanes>
struct exp_reduction {
    typename lanes::integer ki;
    typename lanes::real r;
    typename lanes::real r2;
    typename lanes::real r4;
};

template <class lanes>
OSTREL_LANE_STEP exp_reduction<lanes> exp_reduce(typename lanes::real x) noexcept
{
    using namespace exp_constants;
    using real = typename lanes::real;
    // Each part assigned as it is computed: built at the end instead, the
    // same operations were allocated other registers, and the far steps
    // ran 3 % slower on AVX2.
    exp_reduction<lanes> reduced;
    const real shifted = lanes::fma(x, lanes::broadcast(inv_ln2_n), lanes::broadcast(shift));
    reduced.ki = lanes::as_integer(shifted);
    const real kd = lanes::sub(shifted, lanes::broadcast(shift));
    reduced.r = lanes::fma(kd, lanes::broadcast(neg_ln2_hi_n), x);
    reduced.r = lanes::fma(kd, lanes::broadcast(neg_ln2_lo_n), reduced.r);
    reduced.r2 = lanes::mul(reduced.r, reduced.r);
    reduced.r4 = lanes::mul(reduced.r2, reduced.r2);
    return reduced;
}

/// exp_parts of `x` whose row offsets (row_offsets_of of x) are in
/// `offsets` already; the gathers read the table without them.
template <class lanes, table_read read>
OSTREL_LANE_STEP exp_pair_parts<lanes> exp_parts_at(typename lanes::real x, const std::int64_t* offsets) noexcept
{
    using namespace exp_constants;
    using real = typename lanes::real;
    using integer = typename lanes::integer;
    const auto [ki, r, r2, r4] = exp_reduce<lanes>(x);
    real tail_positive;
    real tail_negative;
    integer scale_positive;
    integer scale_negative;
    if constexpr (read == table_read::gather) {
        (void)offsets;
        // Only the low 7 bits of ki and of -ki matter here, where -ki carries -k.
        const integer index_positive = lanes::table_index(ki);  // 2 (k mod 128)
        const integer index_negative = lanes::table_index(lanes::negate(ki));
        tail_positive = lanes::gather_real(exp_table, index_positive);
        scale_positive = lanes::gather_integer(exp_table + 1, index_positive);
        tail_negative = lanes::gather_real(exp_table, index_negative);
        scale_negative = lanes::gather_integer(exp_table + 1, index_negative);
    } else {
        real words_positive;
        real words_negative;
        lanes::read_rows(reinterpret_cast<const char*>(exp_rows.words), offsets, tail_positive, words_positive,
                         tail_negative, words_negative);
        scale_positive = lanes::as_integer(words_positive);
        scale_negative = lanes::as_integer(words_negative);
    }
    // -(k << 45) is (-k) << 45 modulo 2^64, the bits that exp(-x) adds.
    const integer k_bits = lanes::shift_left_45(ki);
    return {exp_tmp<lanes, false>(tail_positive, r, r2, r4), exp_tmp<lanes, true>(tail_negative, r, r2, r4),
            lanes::add(scale_positive, k_bits), lanes::add(scale_negative, lanes::negate(k_bits))};
}

/// The row offsets of one vector, for a step not given them ahead.
template <class lanes>
struct vector_offsets {
    alignas(64) std::int64_t lane[lane_count<lanes>];
};

template <class lanes, table_read read>
OSTREL_LANE_STEP vector_offsets<lanes> row_offsets_here(typename lanes::real reduced) noexcept
{
    vector_offsets<lanes> offsets;
    if constexpr (read == table_read::rows) {
        row_offsets_of<lanes>(reduced, offsets.lane);
        offsets_through_memory(offsets.lane);
    }
    return offsets;
}

template <class lanes, table_read read>
OSTREL_LANE_STEP exp_pair_parts<lanes> exp_parts(typename lanes::real x) noexcept
{
    return exp_parts_at<lanes, read>(x, row_offsets_here<lanes, read>(x).lane);
}

template <class lanes>
OSTREL_LANE_STEP exp_pair_result<lanes> exp_pair_of(const exp_pair_parts<lanes>& parts) noexcept
{
    return {exp_scaled<lanes>(parts.tmp_positive, parts.sbits_positive),
            exp_scaled<lanes>(parts.tmp_negative, parts.sbits_negative)};
}

template <class lanes, table_read read>
OSTREL_LANE_STEP exp_pair_result<lanes> exp_pair(typename lanes::real x) noexcept
{
    return exp_pair_of<lanes>(exp_parts<lanes, read>(x));
}

/// exp(|x|) and exp(-|x|) of every lane, special ones included, as the C
/// library computes them, and the masks of the lanes by range.
template <class lanes>
struct exp_special_result {
    using real = typename lanes::real;
    using mask = typename lanes::mask;
    mask ordinary;  // |x| < 512
    mask scaled;  // 512 <= |x| < 1024: the two-step scaling
    mask beyond;  // 1024 <= |x| < inf
    mask nan;
    mask tiny;  // scaled, and exp(-|x|) below 2^-1022 before rounding: underflow is raised
    real up;  // exp(|x|), but for a NaN lane
    real down;  // exp(-|x|) of an ordinary lane; y of a scaled one
    real down_scale;  // the scale of y, and its tmp: what its rounding takes
    real tmp_negative;
};

template <class lanes, table_read read>
inline exp_special_result<lanes> exp_special(typename lanes::real x) noexcept
{
    using namespace exp_constants;
    using real = typename lanes::real;
    using mask = typename lanes::mask;
    const real one = lanes::broadcast(1.0);
    const real inf = lanes::broadcast(__builtin_inf());
    const real t = lanes::magnitude(x);
    exp_special_result<lanes> result;
    result.ordinary = lanes::less(t, lanes::broadcast(first_special));
    const mask below_beyond = lanes::less(t, lanes::broadcast(first_beyond));
    result.scaled = lanes::but_not(below_beyond, result.ordinary);
    result.nan = lanes::unordered(t);
    result.beyond = lanes::but_not(lanes::less(t, inf), below_beyond);
    // Every lane reduced as a magnitude below 1024, so that no operation
    // meets a subnormal scale; the scaled lanes' scale in range.
    const real reduced = lanes::select(below_beyond, t, lanes::broadcast(stand_in));
    const exp_pair_parts<lanes> parts = exp_parts<lanes, read>(reduced);
    // The reduced special lanes are scaled: their scale in two steps.
    const mask special = lanes::not_less(t, lanes::broadcast(first_special));
    const typename lanes::integer up_sbits =
        lanes::sub(parts.sbits_positive, lanes::keep_where(special, lanes::broadcast_integer(scale_down_bits)));
    const typename lanes::integer down_sbits =
        lanes::add(parts.sbits_negative, lanes::keep_where(special, lanes::broadcast_integer(scale_up_bits)));
    const real up = exp_scaled<lanes>(parts.tmp_positive, up_sbits);
    const real down_scale = lanes::as_real(down_sbits);
    // The C library's two-step scaling multiplies and adds apart.
    const real y = lanes::select(result.ordinary, lanes::fma(down_scale, parts.tmp_negative, down_scale),
                                 lanes::add(down_scale, lanes::mul(down_scale, parts.tmp_negative)));
    result.up = lanes::select(result.ordinary, up,
                              lanes::select(result.scaled, lanes::mul(lanes::broadcast(up_step), up), inf));
    result.down = y;
    result.tiny = lanes::both(result.scaled, lanes::less(y, one));
    result.down_scale = down_scale;
    result.tmp_negative = parts.tmp_negative;
    return result;
}

/// The C library's rounding of y to the precision of the subnormal result
/// before it scales it by 2^-1022, for the tiny lanes of exp_special.
template <class lanes>
inline typename lanes::real exp_down_rounded(const exp_special_result<lanes>& e) noexcept
{
    using real = typename lanes::real;
    const real one = lanes::broadcast(1.0);
    real lo = lanes::add(lanes::sub(e.down_scale, e.down), lanes::mul(e.down_scale, e.tmp_negative));
    const real hi = lanes::add(one, e.down);
    lo = lanes::add(lanes::add(lanes::sub(one, hi), e.down), lo);
    return lanes::sub(lanes::add(hi, lo), one);
}

/// exp(-|x|) of the lanes that are not NaN, from exp_special.
template <class lanes>
inline typename lanes::real exp_down(const exp_special_result<lanes>& e) noexcept
{
    const typename lanes::real scaled = lanes::mul(lanes::broadcast(exp_constants::down_step),
                                                   lanes::select(e.tiny, exp_down_rounded<lanes>(e), e.down));
    return lanes::select(e.ordinary, e.down, lanes::select(e.scaled, scaled, lanes::broadcast(0.0)));
}

/// The result of a NaN item as the scalar loop gives it: x quietened, its
/// sign bit flipped by `nan_sign`.
template <class lanes>
inline typename lanes::real nan_result(typename lanes::real x, typename lanes::integer nan_sign) noexcept
{
    const typename lanes::integer quiet =
        lanes::bit_or(lanes::as_integer(x), lanes::broadcast_integer(exp_constants::quiet_bit));
    return lanes::as_real(lanes::bit_xor(quiet, nan_sign));
}

/// 2 / denom_val, 0 where the denominator equals den_default when
/// `compare` (secant_loop_lanes says when no lane can).
template <class lanes, bool compare>
OSTREL_LANE_STEP typename lanes::real secant_of(typename lanes::real denom_val,
                                                typename lanes::real den_default) noexcept
{
    const typename lanes::real value = lanes::div(lanes::broadcast(2.0), denom_val);
    if constexpr (compare) {
        return lanes::zero_where_equal(value, denom_val, den_default);
    } else {
        return value;
    }
}

/// The secant of `width` lanes at once, meaningless in special lanes. With
/// `compare` false the denominator is not compared with `den_default`,
/// which no ordinary lane's denominator can equal (secant_loop_lanes).
template <class lanes, table_read read, bool compare>
OSTREL_LANE_STEP typename lanes::real secant_lanes_at(typename lanes::real x, typename lanes::real den_default,
                                                      const std::int64_t* offsets) noexcept
{
    const exp_pair_result<lanes> e = exp_pair_of<lanes>(exp_parts_at<lanes, read>(x, offsets));
    return secant_of<lanes, compare>(lanes::add(e.positive, e.negative), den_default);
}

/// The same, the row offsets of x computed here.
template <class lanes, table_read read, bool compare>
OSTREL_LANE_STEP typename lanes::real secant_lanes(typename lanes::real x, typename lanes::real den_default) noexcept
{
    return secant_lanes_at<lanes, read, compare>(x, den_default, row_offsets_here<lanes, read>(x).lane);
}

/// From this magnitude on exp(-|x|) lies below half an ulp of exp(|x|), and
/// their sum in round-to-nearest is exp(|x|): with A and B the C library's
/// exp(|x|) and exp(-|x|), each within 0.511 ulp, B / A <= e^-38 (1 + 2^-51)
/// < 2^-54, while half an ulp of A is more than A 2^-54.
inline constexpr double sum_is_larger = 19.0;

/// exp(t) alone, for t of the ordinary steps' range, given the row offsets
/// of t: the steps of exp_parts_at for the positive sign, from the first
/// two words of each row.
template <class lanes, table_read read>
OSTREL_LANE_STEP typename lanes::real exp_positive_at(typename lanes::real t, const std::int64_t* offsets) noexcept
{
    using real = typename lanes::real;
    using integer = typename lanes::integer;
    const auto [ki, r, r2, r4] = exp_reduce<lanes>(t);
    real tail;
    integer scale;
    if constexpr (read == table_read::gather) {
        (void)offsets;
        const integer index = lanes::table_index(ki);
        tail = lanes::gather_real(exp_table, index);
        scale = lanes::gather_integer(exp_table + 1, index);
    } else {
        real words;
        lanes::read_row_heads(reinterpret_cast<const char*>(exp_rows.words), offsets, tail, words);
        scale = lanes::as_integer(words);
    }
    return exp_scaled<lanes>(exp_tmp<lanes, false>(tail, r, r2, r4), lanes::add(scale, lanes::shift_left_45(ki)));
}

/// The secant of lanes whose magnitudes `t` lie in [sum_is_larger, 708),
/// given the row offsets of t: 2 / exp(t), the scalar loop's bits, and no
/// flag but the inexact that the ordinary steps raise too.
template <class lanes, table_read read, bool compare>
OSTREL_LANE_STEP typename lanes::real secant_far_at(typename lanes::real t, typename lanes::real den_default,
                                                    const std::int64_t* offsets) noexcept
{
    return secant_of<lanes, compare>(exp_positive_at<lanes, read>(t, offsets), den_default);
}

/// The secant of `width` lanes of which some are special, every lane as
/// the scalar loop gives it. Adds to `flags` the MXCSR flags that the
/// scalar loop raises for the special lanes (and lane_range_error where
/// their exp sets errno), and to `items` the bits of the ordinary lanes.
template <class lanes, table_read read, bool compare>
inline typename lanes::real secant_special(typename lanes::real x, typename lanes::real den_default, unsigned& flags,
                                           typename lanes::integer& items) noexcept
{
    using real = typename lanes::real;
    const exp_special_result<lanes> e = exp_special<lanes, read>(x);
    const real inf = lanes::broadcast(__builtin_inf());
    // From 512 on exp(-|x|) is below half an ulp of exp(|x|): their sum,
    // in round-to-nearest, is exp(|x|).
    const real denom_val = lanes::select(e.ordinary, lanes::add(e.up, e.down), e.up);
    real value = secant_of<lanes, compare>(denom_val, den_default);
    if (lanes::bits(e.nan) != 0) {
        value = lanes::select(e.nan, nan_result<lanes>(x, lanes::broadcast_integer(scalar_nan_sign())), value);
    }
    items = lanes::bit_or(items, lanes::keep_where(e.ordinary, lanes::as_integer(x)));

    // exp(|x|) overflows to inf, errno ERANGE; exp(-|x|) underflows (scaled
    // below 2^-1022, or beyond), to a subnormal, an operand of the sum, or
    // to 0, errno ERANGE, but only where exp(|x|) is inf already. The
    // quotient underflows where the sum is above 2^1023, |x| > 709.08, where
    // exp(-|x|) has underflowed already.
    const unsigned finite = lanes::bits(e.scaled) | lanes::bits(e.beyond);
    const unsigned overflow = lanes::bits(e.beyond) | lanes::bits(lanes::both(e.scaled, lanes::equal(e.up, inf)));
    const unsigned tiny = lanes::bits(e.tiny);
    unsigned raised = (finite != 0 ? mxcsr_inexact : 0U) | (overflow != 0 ? mxcsr_overflow | lane_range_error : 0U)
        | ((tiny | lanes::bits(e.beyond)) != 0 ? mxcsr_underflow : 0U);
    if (tiny != 0 && (flags & mxcsr_denormal) == 0) {
        // Whether a tiny lane's exp(-|x|) is subnormal, not 0: only until
        // one is.
        const real rounded = exp_down_rounded<lanes>(e);
        const unsigned zero = tiny & lanes::bits(lanes::equal(rounded, lanes::broadcast(0.0)));
        const unsigned subnormal = tiny & ~zero & lanes::bits(lanes::less(rounded, lanes::broadcast(1.0)));
        raised |= subnormal != 0 ? mxcsr_denormal : 0U;
    }
    if (lanes::bits(e.nan) != 0) {
        const unsigned signalling = lanes::bits(lanes::both(
            e.nan, lanes::clear_bits(lanes::as_integer(x), lanes::broadcast_integer(exp_constants::quiet_bit))));
        raised |= signalling != 0 ? mxcsr_invalid : 0U;
    }
    flags |= raised;
    return value;
}

/// The double at `p`, of any alignment.
inline double item(const char* p) noexcept
{
    double value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

/// `width` items from `stride` bytes apart.
template <class lanes>
OSTREL_LANE_STEP typename lanes::real load_items(const char* at, std::ptrdiff_t stride) noexcept
{
    return stride == static_cast<std::ptrdiff_t>(sizeof(double)) ? lanes::load(at) : lanes::load_strided(at, stride);
}

template <class lanes>
OSTREL_LANE_STEP void store_items(char* at, std::ptrdiff_t stride, typename lanes::real value) noexcept
{
    if (stride == static_cast<std::ptrdiff_t>(sizeof(double))) {
        lanes::store(at, value);
        return;
    }
    double items[lane_count<lanes>];
    lanes::store(reinterpret_cast<char*>(items), value);
    for (std::ptrdiff_t lane = 0; lane < lanes::width; ++lane) {
        std::memcpy(at + lane * stride, &items[lane], sizeof(double));
    }
}

/// Stores the first `count` of the two vectors' lanes, the special ones
/// (bits of `special`) computed by the scalar loop, one call for each run of
/// adjacent special lanes: a call records MXCSR around its items, which
/// costs more than an item's exp.
template <class lanes>
inline void store_block(const char* x_at, std::ptrdiff_t x_stride, char* res_at, std::ptrdiff_t res_stride,
                        std::ptrdiff_t count, typename lanes::real low, typename lanes::real high, unsigned special,
                        double den_default, lane_call& call) noexcept
{
    constexpr auto item_bytes = static_cast<std::ptrdiff_t>(sizeof(double));
    double out[2 * lane_count<lanes>];
    lanes::store(reinterpret_cast<char*>(out), low);
    lanes::store(reinterpret_cast<char*>(out + lanes::width), high);
    for (std::ptrdiff_t lane = 0; lane < count;) {
        std::ptrdiff_t end = lane;
        while (end < count && ((special >> end) & 1U) != 0) {
            ++end;
        }
        if (end > lane) {
            secant_elements_handed(x_at + lane * x_stride, x_stride, reinterpret_cast<char*>(&out[lane]), item_bytes,
                                   end - lane, den_default, call);
            lane = end;
        } else {
            ++lane;
        }
    }
    for (std::ptrdiff_t lane = 0; lane < count; ++lane) {
        std::memcpy(res_at + lane * res_stride, &out[lane], sizeof(double));
    }
}

/// The state of one loop over blocks: what every block adds to the call.
template <class lanes>
struct block_state {
    typename lanes::real den;
    typename lanes::integer items;  // the bits of the ordinary items, or-ed
    typename lanes::integer nan_sign;  // what the scalar loop flips in a NaN
    unsigned special_flags;
    bool usual;  // every item so far usual (lanes::unusual)
    bool usual_seen;  // a block of usual items, which `items` leaves out
};

// From this magnitude on the C library's exp(|x|) is inf and exp(-|x|) 0
// (exp(-746) is below half the least subnormal by far): the secant is 0.
inline constexpr double outright = 746.0;

/// What the blended steps reduce a vector as: |x| below `outright`, else
/// (a NaN too: the minimum gives its second operand) `outright`, so that
/// with the two-step scales of the lanes from far_below_tiny on every
/// lane's scales are normal, and the lanes whose results the steps replace
/// meet no subnormal, which would raise the denormal flag.
template <class lanes>
OSTREL_LANE_STEP typename lanes::real blended_reduction(typename lanes::real x) noexcept
{
    return lanes::minimum(lanes::magnitude(x), lanes::broadcast(outright));
}

/// The flags that lanes in [far_below_tiny, outright) can raise in the
/// scalar loop; once a call has them all, such lanes add none.
inline constexpr unsigned middle_lane_flags = mxcsr_inexact | mxcsr_overflow | mxcsr_underflow | mxcsr_denormal
    | lane_range_error;

/// The secant of a vector, every lane as the scalar loop gives it, in the
/// ordinary lanes' steps, given the row offsets of its blended_reduction.
/// With `with_high` every lane scales exp(|x|) in the C library's two steps,
/// 2^1009 fma(s, tmp, s), inf from about 709.78 on; lanes from
/// far_below_tiny on scale their exp(-|x|) up by 2^1022 to stay normal (its
/// value does not matter: it is below half an ulp of exp(|x|), which is the
/// sum). The secant of a lane from
/// `outright` on is 0 (2 / inf, and 0 where den_default is inf); a NaN's is
/// its own. Adds the flags that the scalar loop raises for the lanes from
/// far_below_tiny on, exactly (by secant_special) for those below
/// `outright` while the call lacks one they can raise, and the ordinary
/// items' bits to `items`. With `with_high` false no finite lane may lie
/// from far_below_tiny on, and the results of infinities and NaNs are
/// meaningless: the caller replaces them (store_non_finite).
template <class lanes, table_read read, bool compare, bool with_high>
OSTREL_LANE_STEP typename lanes::real secant_blend(typename lanes::real x, typename lanes::real den_default,
                                                   const std::int64_t* offsets, typename lanes::integer nan_sign,
                                                   unsigned& flags, typename lanes::integer& items) noexcept
{
    using namespace exp_constants;
    using real = typename lanes::real;
    using mask = typename lanes::mask;
    const real t = lanes::magnitude(x);
    const mask near = lanes::less(t, lanes::broadcast(exp_constants::far_below_tiny));
    // The ordinary items' bits tell only whether one raises inexact, which
    // the special ones may have raised already.
    if (!with_high || (flags & mxcsr_inexact) == 0) {
        items = lanes::or_where(items, near, lanes::as_integer(x));
    }
    if constexpr (!with_high) {
        // x itself, infinities and NaNs too: their lanes' arithmetic on an
        // infinite or NaN reduced argument gives NaN, and of its flags a
        // call that has such items keeps only denormal, which a quiet NaN
        // operand does not raise (were it raised, the call would only scan
        // its items for their flags).
        return secant_lanes_at<lanes, read, compare>(x, den_default, offsets);
    } else {
        const exp_pair_parts<lanes> parts = exp_parts_at<lanes, read>(blended_reduction<lanes>(x), offsets);
        const mask high = lanes::not_less(t, lanes::broadcast(exp_constants::far_below_tiny));  // NaNs too
        // Every lane's exp(|x|) in the two steps, 2^1009 y with y first (the
        // C library's order): below far_below_tiny too, where both steps
        // are exact scalings of normal numbers (the scale is at least 1, y
        // at least 2^-1009) and give the one-step product.
        const typename lanes::integer up_sbits =
            lanes::sub(parts.sbits_positive, lanes::broadcast_integer(scale_down_bits));
        const typename lanes::integer down_sbits =
            lanes::add_where(parts.sbits_negative, high, lanes::broadcast_integer(scale_up_bits));
        const real up = lanes::mul(exp_scaled<lanes>(parts.tmp_positive, up_sbits), lanes::broadcast(up_step));
        const real denom_val = lanes::add(up, exp_scaled<lanes>(parts.tmp_negative, down_sbits));
        real value = secant_of<lanes, compare>(denom_val, den_default);
        const mask below_outright = lanes::less(t, lanes::broadcast(outright));
        // The flags by masks, each only while the call lacks one that it
        // can add: after the first few vectors of a call none is computed.
        if ((flags & middle_lane_flags) != middle_lane_flags
            && lanes::bits(lanes::but_not(below_outright, near)) != 0) {
            // Which of overflow, underflow, denormal and ERANGE the lanes in
            // [far_below_tiny, outright) raise turns on exp's rounding near
            // the edges: the special steps tell.
            typename lanes::integer discarded = lanes::zero_integer();
            (void)secant_special<lanes, read, compare>(x, den_default, flags, discarded);
        }
        // Lanes beyond overflow exp(|x|) (ERANGE) and underflow exp(-|x|).
        constexpr unsigned beyond_flags = mxcsr_inexact | mxcsr_overflow | mxcsr_underflow | lane_range_error;
        if ((flags & beyond_flags) != beyond_flags
            && lanes::bits(lanes::but_not(lanes::less(t, lanes::broadcast(__builtin_inf())), below_outright)) != 0) {
            flags |= beyond_flags;
        }
        // Lanes from `outright` on, infinities included, are reduced as
        // `outright`, whose exp(|x|) overflows to inf: their secant is 0
        // already. NaNs get their own result, without a branch: a NaN here
        // and there would mispredict it.
        const mask nan = lanes::unordered(t);
        value = lanes::select(nan, nan_result<lanes>(x, nan_sign), value);
        if ((flags & mxcsr_invalid) == 0
            && lanes::bits(
                   lanes::both(nan, lanes::clear_bits(lanes::as_integer(x), lanes::broadcast_integer(quiet_bit))))
                != 0) {
            flags |= mxcsr_invalid;
        }
        return value;
    }
}

/// The results of the infinite and NaN items among `lanes_of` (one bit per
/// item from `x_at`), as the scalar loop gives them: 0 for an infinity, and
/// for a NaN the NaN quietened, its sign flipped by `nan_sign`, invalid
/// raised where it was signalling. One by one: they are few, and selects
/// in the vectors would cost every item of the pair.
inline void store_non_finite(const char* x_at, std::ptrdiff_t x_stride, char* res_at, std::ptrdiff_t res_stride,
                             unsigned lanes_of, std::uint64_t nan_sign, unsigned& flags) noexcept
{
    using namespace exp_constants;
    for (; lanes_of != 0; lanes_of &= lanes_of - 1) {
        const auto lane = static_cast<std::ptrdiff_t>(std::countr_zero(lanes_of));
        std::uint64_t bits;
        std::memcpy(&bits, x_at + lane * x_stride, sizeof bits);
        const bool nan = (bits << 1) > (exponent_bits << 1);
        flags |= nan && (bits & quiet_bit) == 0 ? mxcsr_invalid : 0U;
        const double value = nan ? std::bit_cast<double>((bits | quiet_bit) ^ nan_sign) : 0.0;
        std::memcpy(res_at + lane * res_stride, &value, sizeof value);
    }
}

/// The values of one vector with special lanes (lanes::special), by the
/// blended steps.
template <class lanes, table_read read, bool compare>
OSTREL_LANE_STEP typename lanes::real special_vector(typename lanes::real x, block_state<lanes>& state) noexcept
{
    const vector_offsets<lanes> offsets = row_offsets_here<lanes, read>(blended_reduction<lanes>(x));
    return secant_blend<lanes, read, compare, true>(x, state.den, offsets.lane, state.nan_sign, state.special_flags,
                                                    state.items);
}

/// The values of a block's two vectors, of which those with special lanes
/// (bits of `special`) take the blended steps, the others the ordinary ones.
template <class lanes, table_read read, bool compare>
inline void special_block(typename lanes::real low, typename lanes::real high, unsigned special,
                          block_state<lanes>& state, typename lanes::real& low_value,
                          typename lanes::real& high_value) noexcept
{
    constexpr unsigned vector_lanes = (1U << lanes::width) - 1;
    const auto value_of = [&](typename lanes::real x, unsigned vector_special) {
        if (vector_special == 0) {
            state.items = lanes::bit_or(state.items, lanes::as_integer(x));
            return secant_lanes<lanes, read, compare>(x, state.den);
        }
        return special_vector<lanes, read, compare>(x, state);
    };
    low_value = value_of(low, special & vector_lanes);
    high_value = value_of(high, special >> lanes::width);
}

/// The bits of a vector's ordinary lanes, for a block whose special lanes
/// go to the scalar loop.
template <class lanes>
inline typename lanes::integer ordinary_bits(typename lanes::real x) noexcept
{
    return lanes::keep_where(lanes::less(lanes::magnitude(x), lanes::broadcast(exp_constants::far_below_tiny)),
                             lanes::as_integer(x));
}

/// The four vectors of a pair's items from `x_at`.
template <class lanes>
OSTREL_LANE_STEP void load_pair(const char* x_at, std::ptrdiff_t x_stride, typename lanes::real* v) noexcept
{
    for (std::ptrdiff_t k = 0; k < 4; ++k) {
        v[k] = load_items<lanes>(x_at + k * lanes::width * x_stride, x_stride);
    }
}

/// Whether one of a pair's items is finite and from 708 on: the ordinary
/// steps cannot take such a pair, however its holes are mended.
template <class lanes>
OSTREL_LANE_STEP bool holds_finite_special(const typename lanes::real* v) noexcept
{
    const typename lanes::real inf = lanes::broadcast(__builtin_inf());
    unsigned finite_special = 0;
    for (std::ptrdiff_t k = 0; k < 4; ++k) {
        const typename lanes::real t = lanes::magnitude(v[k]);
        finite_special |= lanes::bits(
            lanes::both(lanes::not_less(t, lanes::broadcast(exp_constants::far_below_tiny)), lanes::less(t, inf)));
    }
    return finite_special != 0;
}

/// What the front of a pair in a run learns of its items: all usual, and
/// far besides; or with holes (infinities, NaNs, tiny items among ordinary
/// ones), which the ordinary steps take, their results then mended; or
/// none of these.
enum class run_pair : unsigned char { usual, far, holed, other };

/// Mends a pair with holes that the ordinary steps took: the scalar loop's
/// results for its infinities and NaNs, and the call is not usual.
template <class lanes>
OSTREL_LANE_STEP void mend_holed_pair(const char* x_at, std::ptrdiff_t x_stride, char* res_at,
                                      std::ptrdiff_t res_stride, const typename lanes::real* v,
                                      block_state<lanes>& state, std::uint64_t nan_sign) noexcept
{
    constexpr std::ptrdiff_t width = lanes::width;
    unsigned non_finite = 0;
    for (std::ptrdiff_t k = 0; k < 4; ++k) {
        non_finite |= lanes::bits(lanes::not_less(lanes::magnitude(v[k]), lanes::broadcast(__builtin_inf())))
            << static_cast<unsigned>(k * width);
    }
    store_non_finite(x_at, x_stride, res_at, res_stride, non_finite, nan_sign, state.special_flags);
    state.usual = false;
}

/// A run of pairs of four vectors from `at`, the first of them usual:
/// usual pairs and pairs with holes by the ordinary steps (the holes
/// mended after), far pairs by the far steps, each pair's row offsets
/// computed two pairs ahead. Leaves off before any other pair, and advances
/// `at` past the pairs it took. A function of its own: grown into the loop
/// over every kind of pair, it took that loop past the compiler's inlining
/// limits, and the blended pairs' range test was called out of line.
template <class lanes, table_read read, bool compare, bool contiguous>
[[gnu::noinline]] void secant_run(const char* x_data, std::ptrdiff_t given_x_stride, char* res_data,
                                  std::ptrdiff_t given_res_stride, std::ptrdiff_t n, std::ptrdiff_t& at,
                                  block_state<lanes>& state, bool special_lanes, std::uint64_t nan_sign) noexcept
{
    constexpr auto item_bytes = static_cast<std::ptrdiff_t>(sizeof(double));
    const std::ptrdiff_t x_stride = contiguous ? item_bytes : given_x_stride;
    const std::ptrdiff_t res_stride = contiguous ? item_bytes : given_res_stride;
    using real = typename lanes::real;
    constexpr std::ptrdiff_t width = lanes::width;
    constexpr std::ptrdiff_t pair = 4 * width;
    // The divisor's default in a register while the run lasts: the stores
    // of the results may alias the state in memory.
    const real den = state.den;
    alignas(64) std::int64_t offsets[3][static_cast<std::size_t>(pair)];
    // Loads the pair at `i`, tells what it is, and stores the row offsets
    // of the steps that take it: of |x| for the far steps, else of x.
    const auto front = [&](std::ptrdiff_t i, std::int64_t* pair_offsets) __attribute__((always_inline)) {
        real v[4];
        load_pair<lanes>(x_data + i * x_stride, x_stride, v);
        const four_vector_range range = lanes::range_of_four(v);
        // (A pair with holes may lie from sum_is_larger on too.)
        const bool far = range.usual && range.far;
        if constexpr (read == table_read::rows) {
            for (std::ptrdiff_t k = 0; k < 4; ++k) {
                row_offsets_of<lanes>(far ? lanes::magnitude(v[k]) : v[k], pair_offsets + k * width);
            }
        }
        if (range.usual) [[likely]] {
            return far ? run_pair::far : run_pair::usual;
        }
        return special_lanes && !holds_finite_special<lanes>(v) ? run_pair::holed : run_pair::other;
    };
    const auto values = [&](std::ptrdiff_t i, run_pair kind,
                            const std::int64_t* pair_offsets) __attribute__((always_inline)) {
        const char* x_at = x_data + i * x_stride;
        char* res_at = res_data + i * res_stride;
        real r[4];
        if (kind == run_pair::far) {
            // exp(-|x|) is too small to change the sum: 2 / exp(|x|).
            for (std::ptrdiff_t k = 0; k < 4; ++k) {
                r[k] = secant_far_at<lanes, read, compare>(
                    lanes::magnitude(load_items<lanes>(x_at + k * width * x_stride, x_stride)), den,
                    pair_offsets + k * width);
            }
        } else {
            // Infinities and NaNs give NaN here, and raise nothing that a
            // call with them keeps (secant_blend); they are mended below.
            // (The ordinary items' inexact the run's first pair records.)
            real v[4];
            load_pair<lanes>(x_at, x_stride, v);
            for (std::ptrdiff_t k = 0; k < 4; ++k) {
                r[k] = secant_lanes_at<lanes, read, compare>(v[k], den, pair_offsets + k * width);
            }
            if (kind == run_pair::holed) [[unlikely]] {
                for (std::ptrdiff_t k = 0; k < 4; ++k) {
                    store_items<lanes>(res_at + k * width * res_stride, res_stride, r[k]);
                }
                mend_holed_pair<lanes>(x_at, x_stride, res_at, res_stride, v, state, nan_sign);
                return;
            }
        }
        for (std::ptrdiff_t k = 0; k < 4; ++k) {
            store_items<lanes>(res_at + k * width * res_stride, res_stride, r[k]);
        }
    };
    int here_slot = 0;
    int next_slot = 1;
    std::ptrdiff_t here = at;
    run_pair kind = front(here, offsets[here_slot]);
    std::ptrdiff_t i = here + pair;
    run_pair next = n - i >= pair ? front(i, offsets[next_slot]) : run_pair::other;
    // One pair: the front of the one two ahead, the values of this one;
    // false where the run ends with it.
    const auto step = [&]() __attribute__((always_inline)) {
        const int after_slot = 3 - here_slot - next_slot;
        const run_pair after = next != run_pair::other && n - (i + pair) >= pair ? front(i + pair, offsets[after_slot])
                                                                                 : run_pair::other;
        offsets_through_memory(offsets);
        values(here, kind, offsets[here_slot]);
        if (next == run_pair::other) {
            return false;
        }
        here = i;
        i += pair;
        here_slot = next_slot;
        next_slot = after_slot;
        kind = next;
        next = after;
        return true;
    };
    for (bool more = true; more;) {
        if (kind == run_pair::far) {
            // Far pairs come in stretches: a loop of their own.
            do {
                more = step();
            } while (more && kind == run_pair::far);
        } else {
            more = step();
        }
    }
    at = i;
    state.usual_seen = true;  // by the first pair
}

/// The element loop over two vectors at a time; the last items padded.
template <class lanes, table_read read, bool compare, bool contiguous>
inline void secant_loop_blocks(const char* x_data, std::ptrdiff_t given_x_stride, char* res_data,
                               std::ptrdiff_t given_res_stride, std::ptrdiff_t n, double den_default,
                               lane_call& call) noexcept
{
    constexpr auto item_bytes = static_cast<std::ptrdiff_t>(sizeof(double));
    const std::ptrdiff_t x_stride = contiguous ? item_bytes : given_x_stride;
    const std::ptrdiff_t res_stride = contiguous ? item_bytes : given_res_stride;
    using real = typename lanes::real;
    constexpr std::ptrdiff_t width = lanes::width;
    constexpr std::ptrdiff_t block = 2 * width;
    constexpr unsigned every_lane = (1U << block) - 1;
    const bool special_lanes = call.special_lanes;
    const std::uint64_t nan_sign = scalar_nan_sign();
    block_state<lanes> state{
        lanes::broadcast(den_default), lanes::zero_integer(), lanes::broadcast_integer(nan_sign), 0, true, false};
    // One block of two vectors, whatever its items; true where they took
    // the ordinary or the blended steps alone.
    const auto one_block = [&](std::ptrdiff_t i) __attribute__((always_inline)) -> bool {
        const char* x_at = x_data + i * x_stride;
        char* res_at = res_data + i * res_stride;
        const real low = load_items<lanes>(x_at, x_stride);
        const real high = load_items<lanes>(x_at + width * x_stride, x_stride);
        if ((lanes::unusual(low) | lanes::unusual(high)) == 0) {
            // Usual items are normal and nonzero: inexact.
            state.usual_seen = true;
            store_items<lanes>(res_at, res_stride, secant_lanes<lanes, read, compare>(low, state.den));
            store_items<lanes>(res_at + width * res_stride, res_stride,
                               secant_lanes<lanes, read, compare>(high, state.den));
            return true;
        }
        state.usual = false;
        const unsigned special = lanes::special(low) | lanes::special(high) << width;
        if (special == 0) {
            state.items = lanes::bit_or(state.items, lanes::bit_or(lanes::as_integer(low), lanes::as_integer(high)));
            store_items<lanes>(res_at, res_stride, secant_lanes<lanes, read, compare>(low, state.den));
            store_items<lanes>(res_at + width * res_stride, res_stride,
                               secant_lanes<lanes, read, compare>(high, state.den));
            return true;
        }
        if (special_lanes) {
            real low_value;
            real high_value;
            special_block<lanes, read, compare>(low, high, special, state, low_value, high_value);
            store_items<lanes>(res_at, res_stride, low_value);
            store_items<lanes>(res_at + width * res_stride, res_stride, high_value);
            return true;
        }
        if (special == every_lane) {
            // Nothing for the lanes: the scalar loop's items straight into
            // the result, which shares no memory with x.
            secant_elements_handed(x_at, x_stride, res_at, res_stride, block, den_default, call);
            return false;
        }
        state.items = lanes::bit_or(state.items, lanes::bit_or(ordinary_bits<lanes>(low), ordinary_bits<lanes>(high)));
        store_block<lanes>(x_at, x_stride, res_at, res_stride, block,
                           secant_lanes<lanes, read, compare>(low, state.den),
                           secant_lanes<lanes, read, compare>(high, state.den), special, den_default, call);
        return false;
    };
    // Two blocks at a time, a pair of four vectors, while their items are
    // usual (secant_run takes those) or the blended steps take them; a
    // pair's row offsets computed while the pair before it is evaluated:
    // the next pair's row reads must not wait for its own reduction.
    constexpr std::ptrdiff_t pair = 2 * block;
    alignas(64) std::int64_t offsets[2][static_cast<std::size_t>(pair)];  // of the pair at hand, and of the next
    // What the front of a pair learns of its items: whether they are all
    // usual; else whether they take the blended steps, and whether all lie
    // from `outright` on (NaNs included).
    struct pair_class {
        bool usual;
        bool blended;
        bool all_rare;
    };
    // Loads and classifies the pair at `at`, and stores the row offsets of
    // the steps it takes (of x for a usual pair: a run recomputes its
    // first pair's).
    const auto pair_front = [&](std::ptrdiff_t at, std::int64_t* pair_offsets) __attribute__((always_inline)) {
        real v[4];
        load_pair<lanes>(x_data + at * x_stride, x_stride, v);
        const four_vector_range range = lanes::range_of_four(v);
        if (range.usual) {
            if constexpr (read == table_read::rows) {
                for (std::ptrdiff_t k = 0; k < 4; ++k) {
                    row_offsets_of<lanes>(v[k], pair_offsets + k * width);
                }
            }
            return pair_class{true, false, false};
        }
        // Infinities and NaNs among ordinary items take the ordinary steps,
        // their results then replaced one by one. A pair with a finite item
        // from 708 on takes the blended steps, and so does one whose items
        // all lie from `outright` on, NaNs included: blending a pair of NaNs
        // costs less than replacing them.
        typename lanes::mask rare[4];
        for (std::ptrdiff_t k = 0; k < 4; ++k) {
            rare[k] = lanes::not_less(lanes::magnitude(v[k]), lanes::broadcast(outright));
        }
        constexpr unsigned vector_lanes = (1U << width) - 1;
        const bool all_rare = lanes::bits(lanes::both(lanes::both(rare[0], rare[1]), lanes::both(rare[2], rare[3])))
            == vector_lanes;
        const bool blended = all_rare || holds_finite_special<lanes>(v);
        if constexpr (read == table_read::rows) {
            if (blended) {
                for (std::ptrdiff_t k = 0; k < 4; ++k) {
                    row_offsets_of<lanes>(blended_reduction<lanes>(v[k]), pair_offsets + k * width);
                }
            } else {
                // The ordinary steps on x itself.
                for (std::ptrdiff_t k = 0; k < 4; ++k) {
                    row_offsets_of<lanes>(v[k], pair_offsets + k * width);
                }
            }
        }
        return pair_class{false, blended, all_rare};
    };
    // The values of the pair at `at`: true where the ordinary or the
    // blended steps took it.
    const auto pair_values = [&](std::ptrdiff_t at, pair_class kind,
                                 const std::int64_t* pair_offsets) __attribute__((always_inline)) {
        const char* x_at = x_data + at * x_stride;
        char* res_at = res_data + at * res_stride;
        // With 32 vector registers the items, loaded once, stay in them; with
        // 16 the compiler keeps such an array in memory and reads it back
        // with a store's latency, so each set of steps loads the items
        // itself.
        constexpr bool load_once = lanes::vector_registers >= 32;
        real v[4];
        if constexpr (load_once) {
            load_pair<lanes>(x_at, x_stride, v);
        }
        const auto store_four = [&](auto value_of) __attribute__((always_inline)) {
            real r[4];
            for (std::ptrdiff_t k = 0; k < 4; ++k) {
                const real x = load_once ? v[k] : load_items<lanes>(x_at + k * width * x_stride, x_stride);
                r[k] = value_of(x, pair_offsets + k * width);
            }
            for (std::ptrdiff_t k = 0; k < 4; ++k) {
                store_items<lanes>(res_at + k * width * res_stride, res_stride, r[k]);
            }
        };
        if (!special_lanes) {
            one_block(at);
            one_block(at + block);
            return false;
        }
        state.usual = false;
        if constexpr (!load_once) {
            load_pair<lanes>(x_at, x_stride, v);
        }
        if (kind.all_rare) {
            // Where no item is a NaN, every one is beyond exp's range or
            // infinite: its secant is 0, and the finite ones overflow exp(|x|)
            // (ERANGE) and underflow exp(-|x|). The peak model's far tails.
            const real inf = lanes::broadcast(__builtin_inf());
            unsigned nan = 0;
            unsigned finite = 0;
            for (std::ptrdiff_t k = 0; k < 4; ++k) {
                const real t = lanes::magnitude(v[k]);
                nan |= lanes::bits(lanes::unordered(t));
                finite |= lanes::bits(lanes::less(t, inf));
            }
            if (nan == 0) {
                state.special_flags |= finite != 0 ? mxcsr_inexact | mxcsr_overflow | mxcsr_underflow | lane_range_error
                                                   : 0U;
                store_four([&](real, const std::int64_t*)
                               __attribute__((always_inline)) { return lanes::broadcast(0.0); });
                return true;
            }
        }
        // Mixed items: still four chains in flight.
        const auto blend = [&](auto with_high) __attribute__((always_inline)) {
            store_four([&](real x, const std::int64_t* o) __attribute__((always_inline)) {
                return secant_blend<lanes, read, compare, decltype(with_high)::value>(x, state.den, o, state.nan_sign,
                                                                                      state.special_flags, state.items);
            });
        };
        if (kind.blended) {
            blend(std::true_type{});
        } else {
            blend(std::false_type{});
            mend_holed_pair<lanes>(x_at, x_stride, res_at, res_stride, v, state, nan_sign);
        }
        return true;
    };
    std::ptrdiff_t i = 0;
    // After two pairs in a row that neither the ordinary nor the blended
    // steps take, one block at a time until four in a row do again: a call
    // full of such items does not load and test each pair twice.
    while (n - i >= block) {
        if (n - i >= pair) {
            int at_hand = 0;
            pair_class kind = pair_front(i, offsets[at_hand]);
            for (int missed = 0; missed < 2;) {
                if (kind.usual) {
                    secant_run<lanes, read, compare, contiguous>(x_data, x_stride, res_data, res_stride, n, i, state,
                                                                 special_lanes, nan_sign);
                    missed = 0;
                    if (n - i < pair) {
                        break;
                    }
                    kind = pair_front(i, offsets[at_hand]);
                    continue;
                }
                const std::ptrdiff_t here = i;
                i += pair;
                const bool more = n - i >= pair;
                pair_class next_kind{};
                if (more) {
                    next_kind = pair_front(i, offsets[at_hand ^ 1]);
                }
                offsets_through_memory(offsets);
                missed = pair_values(here, kind, offsets[at_hand]) ? 0 : missed + 1;
                if (!more) {
                    break;
                }
                kind = next_kind;
                at_hand ^= 1;
            }
        }
        for (int cheap_run = 0; n - i >= block && cheap_run < 4; i += block) {
            cheap_run = one_block(i) ? cheap_run + 1 : 0;
        }
    }
    if (i < n) {
        const std::ptrdiff_t count = n - i;
        const char* x_at = x_data + i * x_stride;
        char* res_at = res_data + i * res_stride;
        // Lanes past the end compute exp(1): usual, and raising only the
        // inexact that an item of the block raises too, or one of a call
        // whose lanes' flags are not kept. They are no item: `tail_items`
        // has the bits of the near items alone.
        const real one = lanes::broadcast(1.0);
        real low;
        real high;
        typename lanes::integer tail_items;
        [[maybe_unused]] typename lanes::mask first_low;
        [[maybe_unused]] typename lanes::mask first_high;
        if constexpr (contiguous) {
            // Masked loads, not the items put together in memory first: a
            // vector load of what scalar stores have just written is not
            // forwarded from them, and waits until they reach the cache.
            first_low = lanes::first_lanes(count < width ? count : width);
            first_high = lanes::first_lanes(count > width ? count - width : 0);
            low = lanes::load_first(x_at, first_low, one);
            high = lanes::load_first(x_at + width * x_stride, first_high, one);
            const auto near_items = [](real x, typename lanes::mask loaded) {
                return lanes::keep_where(
                    lanes::both(loaded,
                                lanes::less(lanes::magnitude(x), lanes::broadcast(exp_constants::far_below_tiny))),
                    lanes::as_integer(x));
            };
            tail_items = lanes::bit_or(near_items(low, first_low), near_items(high, first_high));
        } else {
            double in[2 * lane_count<lanes>];
            std::uint64_t near_bits = 0;
            for (std::ptrdiff_t lane = 0; lane < block; ++lane) {
                in[lane] = 1.0;
                if (lane < count) {
                    std::memcpy(&in[lane], x_at + lane * x_stride, sizeof(double));
                    std::uint64_t bits;
                    std::memcpy(&bits, &in[lane], sizeof bits);
                    const bool near = (bits & ~(std::uint64_t{1} << 63))
                        < std::bit_cast<std::uint64_t>(exp_constants::far_below_tiny);
                    near_bits |= near ? bits : 0;
                }
            }
            low = lanes::load(reinterpret_cast<const char*>(in));
            high = lanes::load(reinterpret_cast<const char*>(in + width));
            tail_items = lanes::broadcast_integer(near_bits);
        }
        const unsigned special = lanes::special(low) | lanes::special(high) << width;
        state.usual = state.usual && (lanes::unusual(low) | lanes::unusual(high) << width) == 0;
        const typename lanes::integer items = state.items;
        real low_value;
        real high_value;
        if (special_lanes || special == 0) {
            special_block<lanes, read, compare>(low, high, special, state, low_value, high_value);
            // The padding is no item.
            state.items = lanes::bit_or(items, tail_items);
            if constexpr (contiguous) {
                lanes::store_first(res_at, first_low, low_value);
                lanes::store_first(res_at + width * res_stride, first_high, high_value);
            } else {
                store_block<lanes>(x_at, x_stride, res_at, res_stride, count, low_value, high_value, 0, den_default,
                                   call);
            }
        } else if (special == (1U << count) - 1) {
            secant_elements_handed(x_at, x_stride, res_at, res_stride, count, den_default, call);
        } else {
            state.items = lanes::bit_or(items, tail_items);
            store_block<lanes>(x_at, x_stride, res_at, res_stride, count,
                               secant_lanes<lanes, read, compare>(low, state.den),
                               secant_lanes<lanes, read, compare>(high, state.den), special, den_default, call);
        }
    }
    call.usual = call.usual && state.usual;
    call.special_flags |= state.special_flags & mxcsr_flags;
    call.range_error = call.range_error || (state.special_flags & lane_range_error) != 0;
    call.ordinary_inexact = call.ordinary_inexact || state.usual_seen
        || (lanes::or_across(state.items) & exp_constants::exponent_bits) != 0;
}

/// The element loop of sech_cy_0 over raw memory, as `secant_loop`
/// describes it, `lanes::width` elements at a time, with its record.
template <class lanes, table_read read>
inline void secant_loop_lanes(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                              std::ptrdiff_t n, double den_default, lane_call& call) noexcept
{
    // No ordinary lane's denominator is below 2, so a smaller den_default
    // (or a NaN) can equal none of them. For t = |x| < 512 the lanes give
    // the C library's a = exp(t) and b = exp(-t), each within 0.511 ulp
    // (glibc's bound). If t >= ln 2, a >= 2. Else a lies in [1, 2] and b in
    // [0.5, 1], multiples of 2^-52 and 2^-53, and a + b is a multiple of
    // 2^-53 within 0.511 (2^-52 + 2^-53) < 2^-52 of exp(t) + exp(-t) > 2:
    // so a + b >= 2 - 2^-53, which rounds to 2 (the tie goes to the even 2).
    // (Below 2^-54, a = b = 1.) A special lane's denominator is inf, NaN or
    // above 2^738. The tests hold both sides of the bound.
    // Compared quietly: a NaN den_default must raise nothing here.
    constexpr auto item_bytes = static_cast<std::ptrdiff_t>(sizeof(double));
    if (std::isgreaterequal(den_default, 2.0)) {
        secant_loop_blocks<lanes, read, true, false>(x_data, x_stride, res_data, res_stride, n, den_default, call);
    } else if (x_stride == item_bytes && res_stride == item_bytes) {
        secant_loop_blocks<lanes, read, false, true>(x_data, x_stride, res_data, res_stride, n, den_default, call);
    } else {
        secant_loop_blocks<lanes, read, false, false>(x_data, x_stride, res_data, res_stride, n, den_default, call);
    }
}

/// The same without a caller's record: the bits, and errno as the scalar
/// loop leaves it; the flags those of the lanes' arithmetic.
template <class lanes, table_read read>
inline void secant_loop_bits(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                             std::ptrdiff_t n, double den_default) noexcept
{
    lane_call call;
    secant_loop_lanes<lanes, read>(x_data, x_stride, res_data, res_stride, n, den_default, call);
    if (call.range_error) {
        errno = ERANGE;
    }
}

/// exp(x[i]) into positive[i] and exp(-x[i]) into negative[i], by the lane
/// evaluation, special lanes included: what the self-test and the tests
/// compare with the C library.
template <class lanes, table_read read>
inline void exp_pair_array(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept
{
    using real = typename lanes::real;
    constexpr std::size_t width = lane_count<lanes>;
    double in[width];
    double pos[width];
    double neg[width];
    const auto total = static_cast<std::size_t>(n > 0 ? n : 0);
    const typename lanes::integer sign = lanes::broadcast_integer(std::uint64_t{1} << 63);
    for (std::size_t i = 0; i < total; i += width) {
        const std::size_t count = total - i < width ? total - i : width;
        for (std::size_t lane = 0; lane < width; ++lane) {
            in[lane] = lane < count ? x[i + lane] : 1.0;
        }
        const real v = lanes::load(reinterpret_cast<const char*>(in));
        real positive_value;
        real negative_value;
        // exp itself, not the secant: from 512 on the C library's exp(-|x|)
        // takes its special path, whose rounding the ordinary steps do not
        // share.
        if (lanes::bits(lanes::not_less(lanes::magnitude(v), lanes::broadcast(exp_constants::first_special))) == 0) {
            const exp_pair_result<lanes> e = exp_pair<lanes, read>(v);
            positive_value = e.positive;
            negative_value = e.negative;
        } else {
            const exp_special_result<lanes> e = exp_special<lanes, read>(v);
            const real up = e.up;
            const real down = exp_down<lanes>(e);
            const typename lanes::mask negative_x = lanes::less(v, lanes::broadcast(0.0));
            const real quiet = nan_result<lanes>(v, lanes::zero_integer());
            positive_value = lanes::select(e.nan, quiet, lanes::select(negative_x, down, up));
            negative_value = lanes::select(e.nan, lanes::as_real(lanes::bit_xor(lanes::as_integer(quiet), sign)),
                                           lanes::select(negative_x, up, down));
        }
        lanes::store(reinterpret_cast<char*>(pos), positive_value);
        lanes::store(reinterpret_cast<char*>(neg), negative_value);
        for (std::size_t lane = 0; lane < count; ++lane) {
            positive[i + lane] = pos[lane];
            negative[i + lane] = neg[lane];
        }
    }
}

}  // namespace
}  // namespace ostrel

/// The entry points of one instruction set's unit (exp/loops.hpp and
/// exp/lanes_gather.hpp), from its `lanes` type and the suffix of its
/// path's name.
#define OSTREL_DEFINE_EXP_LANES(lanes, suffix)                                                                         \
    void secant_loop_##suffix(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,  \
                              std::ptrdiff_t n, double den_default) noexcept                                           \
    {                                                                                                                  \
        secant_loop_bits<lanes, dispatched_read>(x_data, x_stride, res_data, res_stride, n, den_default);              \
    }                                                                                                                  \
    void secant_lanes_##suffix(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride, \
                               std::ptrdiff_t n, double den_default, lane_call& call) noexcept                         \
    {                                                                                                                  \
        secant_loop_lanes<lanes, dispatched_read>(x_data, x_stride, res_data, res_stride, n, den_default, call);       \
    }                                                                                                                  \
    void exp_pair_##suffix(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept             \
    {                                                                                                                  \
        exp_pair_array<lanes, dispatched_read>(x, positive, negative, n);                                              \
    }                                                                                                                  \
    void secant_loop_gather_##suffix(const char* x_data, std::ptrdiff_t x_stride, char* res_data,                      \
                                     std::ptrdiff_t res_stride, std::ptrdiff_t n, double den_default) noexcept         \
    {                                                                                                                  \
        secant_loop_bits<lanes, table_read::gather>(x_data, x_stride, res_data, res_stride, n, den_default);           \
    }                                                                                                                  \
    void secant_lanes_gather_##suffix(const char* x_data, std::ptrdiff_t x_stride, char* res_data,                     \
                                      std::ptrdiff_t res_stride, std::ptrdiff_t n, double den_default,                 \
                                      lane_call& call) noexcept                                                        \
    {                                                                                                                  \
        secant_loop_lanes<lanes, table_read::gather>(x_data, x_stride, res_data, res_stride, n, den_default, call);    \
    }                                                                                                                  \
    void exp_pair_gather_##suffix(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept      \
    {                                                                                                                  \
        exp_pair_array<lanes, table_read::gather>(x, positive, negative, n);                                           \
    }
