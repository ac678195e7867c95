// sech_cy_0's element loop with the lane exp of exp/lanes.hpp, four lanes of
// AVX2. Compiled with AVX2 and FMA enabled and without contraction of
// multiplies and adds: each operation is the one written.
#include <immintrin.h>

#include "kernels/exp/lanes.hpp"
#include "kernels/exp/lanes_gather.hpp"
#include "kernels/exp/loops.hpp"

namespace ostrel {
namespace {

struct avx2_fma_lanes {
    using real = __m256d;
    using integer = __m256i;
    static constexpr std::ptrdiff_t width = 4;
    static constexpr int vector_registers = 16;

    static real load(const char* p) noexcept { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
    static void store(char* p, real v) noexcept { _mm256_storeu_pd(reinterpret_cast<double*>(p), v); }
    static real load_strided(const char* p, std::ptrdiff_t stride) noexcept
    {
        return _mm256_setr_pd(item(p), item(p + stride), item(p + 2 * stride), item(p + 3 * stride));
    }
    static real broadcast(double v) noexcept { return _mm256_set1_pd(v); }
    static real fma(real a, real b, real c) noexcept { return _mm256_fmadd_pd(a, b, c); }
    static real fnma(real a, real b, real c) noexcept { return _mm256_fnmadd_pd(a, b, c); }
    static real mul(real a, real b) noexcept { return _mm256_mul_pd(a, b); }
    static real add(real a, real b) noexcept { return _mm256_add_pd(a, b); }
    static real sub(real a, real b) noexcept { return _mm256_sub_pd(a, b); }
    static real div(real a, real b) noexcept { return _mm256_div_pd(a, b); }
    static integer negate(integer a) noexcept { return _mm256_sub_epi64(_mm256_setzero_si256(), a); }
    static integer add(integer a, integer b) noexcept { return _mm256_add_epi64(a, b); }
    static integer as_integer(real a) noexcept { return _mm256_castpd_si256(a); }
    static real as_real(integer a) noexcept { return _mm256_castsi256_pd(a); }
    static integer shift_left_45(integer a) noexcept { return _mm256_slli_epi64(a, 45); }
    static integer table_index(integer ki) noexcept
    {
        return _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1);
    }
    static real gather_real(const std::uint64_t* table, integer index) noexcept
    {
        return _mm256_i64gather_pd(reinterpret_cast<const double*>(table), index, 8);
    }
    static integer gather_integer(const std::uint64_t* table, integer index) noexcept
    {
        return _mm256_i64gather_epi64(reinterpret_cast<const long long*>(table), index, 8);
    }
    static integer row_offsets(integer ki) noexcept
    {
        return _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), exp_row_shift);
    }
    static void store_integer(std::int64_t* p, integer v) noexcept
    {
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
    }
    /// Lane l of the four vectors: the four words of the row at
    /// table + offsets[l], by a 4 x 4 transpose.
    static void read_rows(const char* table, const std::int64_t* offsets, real& first, real& second, real& third,
                          real& fourth) noexcept
    {
        const auto row = [&](int lane) {
            return _mm256_load_pd(reinterpret_cast<const double*>(table + offsets[lane]));
        };
        const real row0 = row(0);
        const real row1 = row(1);
        const real row2 = row(2);
        const real row3 = row(3);
        const real low01 = _mm256_unpacklo_pd(row0, row1);   // first 0 1, third 0 1
        const real high01 = _mm256_unpackhi_pd(row0, row1);  // second 0 1, fourth 0 1
        const real low23 = _mm256_unpacklo_pd(row2, row3);
        const real high23 = _mm256_unpackhi_pd(row2, row3);
        first = _mm256_permute2f128_pd(low01, low23, 0x20);
        second = _mm256_permute2f128_pd(high01, high23, 0x20);
        third = _mm256_permute2f128_pd(low01, low23, 0x31);
        fourth = _mm256_permute2f128_pd(high01, high23, 0x31);
    }
    /// The first two words of each lane's row, by 128-bit loads: lanes 0 and
    /// 2 in one vector, 1 and 3 in the other, and one unpack each.
    static void read_row_heads(const char* table, const std::int64_t* offsets, real& first, real& second) noexcept
    {
        const auto head = [&](int lane) { return _mm_load_pd(reinterpret_cast<const double*>(table + offsets[lane])); };
        const real even = _mm256_insertf128_pd(_mm256_castpd128_pd256(head(0)), head(2), 1);
        const real odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(head(1)), head(3), 1);
        first = _mm256_unpacklo_pd(even, odd);
        second = _mm256_unpackhi_pd(even, odd);
    }
    /// One bit per special lane: |x| >= 708, an infinity or a NaN.
    static unsigned special(real x) noexcept
    {
        const real magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
        const real outside = _mm256_cmp_pd(magnitude, _mm256_set1_pd(exp_constants::far_below_tiny), _CMP_NLT_UQ);
        return static_cast<unsigned>(_mm256_movemask_pd(outside));
    }
    /// One bit per lane outside [2^-255, 708) (zeros, subnormals, the tiny,
    /// the special): the magnitude's bits, offset, in an unsigned range,
    /// which AVX2's signed compare takes with the offset moved by 2^63.
    static unsigned unusual(real x) noexcept
    {
        constexpr std::uint64_t bias = std::uint64_t{1} << 63;
        const integer magnitude = _mm256_castpd_si256(_mm256_andnot_pd(_mm256_set1_pd(-0.0), x));
        const integer biased = _mm256_add_epi64(
            magnitude, _mm256_set1_epi64x(static_cast<long long>(bias - exp_constants::usual_low_bits)));
        const integer inside =
            _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(exp_constants::usual_span - bias)), biased);
        return ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(inside))) & 0xfU;
    }
    /// unusual and the far test of four vectors at once. The least
    /// magnitude by minima of doubles: it matters only where no lane is a
    /// NaN.
    OSTREL_LANE_STEP static four_vector_range range_of_four(const real* x) noexcept
    {
        const real sign = _mm256_set1_pd(-0.0);
        unsigned outside = 0;
        for (int k = 0; k < 4; ++k) {
            outside |= unusual(x[k]);
        }
        const real least = _mm256_min_pd(_mm256_min_pd(_mm256_andnot_pd(sign, x[0]), _mm256_andnot_pd(sign, x[1])),
                                         _mm256_min_pd(_mm256_andnot_pd(sign, x[2]), _mm256_andnot_pd(sign, x[3])));
        const int near = _mm256_movemask_pd(_mm256_cmp_pd(least, _mm256_set1_pd(sum_is_larger), _CMP_LT_OQ));
        return {outside == 0, near == 0};
    }
    static real zero_where_equal(real value, real a, real b) noexcept
    {
        return _mm256_blendv_pd(value, _mm256_setzero_pd(), _mm256_cmp_pd(a, b, _CMP_EQ_OQ));
    }

    // What the special lanes take: masks of lanes, all ones or all zeros each.
    using mask = __m256d;
    static real magnitude(real x) noexcept { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), x); }
    static real minimum(real a, real b) noexcept { return _mm256_min_pd(a, b); }
    static mask less(real a, real b) noexcept { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static mask not_less(real a, real b) noexcept { return _mm256_cmp_pd(a, b, _CMP_NLT_UQ); }
    static mask equal(real a, real b) noexcept { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static mask unordered(real a) noexcept { return _mm256_cmp_pd(a, a, _CMP_UNORD_Q); }
    static mask clear_bits(integer a, integer bits) noexcept
    {
        return _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(a, bits), _mm256_setzero_si256()));
    }
    static mask both(mask a, mask b) noexcept { return _mm256_and_pd(a, b); }
    static mask but_not(mask a, mask b) noexcept { return _mm256_andnot_pd(b, a); }
    static unsigned bits(mask m) noexcept { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    static real select(mask m, real if_set, real if_clear) noexcept { return _mm256_blendv_pd(if_clear, if_set, m); }
    static integer broadcast_integer(std::uint64_t v) noexcept { return _mm256_set1_epi64x(static_cast<long long>(v)); }
    static integer sub(integer a, integer b) noexcept { return _mm256_sub_epi64(a, b); }
    static integer bit_or(integer a, integer b) noexcept { return _mm256_or_si256(a, b); }
    static integer bit_xor(integer a, integer b) noexcept { return _mm256_xor_si256(a, b); }
    static integer zero_integer() noexcept { return _mm256_setzero_si256(); }
    static integer keep_where(mask m, integer a) noexcept { return _mm256_and_si256(_mm256_castpd_si256(m), a); }
    static integer or_where(integer acc, mask m, integer a) noexcept { return bit_or(acc, keep_where(m, a)); }
    static integer add_where(integer a, mask m, integer b) noexcept { return add(a, keep_where(m, b)); }
    static std::uint64_t or_across(integer a) noexcept
    {
        const __m128i halves = _mm_or_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_or_si128(halves, _mm_unpackhi_epi64(halves, halves))));
    }
    // The first `count` lanes (0 to width) of a call's last items: the
    // others are neither read nor written, and never fault.
    static mask first_lanes(std::ptrdiff_t count) noexcept
    {
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(count), _mm256_setr_epi64x(0, 1, 2, 3)));
    }
    static real load_first(const char* p, mask m, real fill) noexcept
    {
        return _mm256_blendv_pd(fill, _mm256_maskload_pd(reinterpret_cast<const double*>(p), _mm256_castpd_si256(m)),
                                m);
    }
    static void store_first(char* p, mask m, real v) noexcept
    {
        _mm256_maskstore_pd(reinterpret_cast<double*>(p), _mm256_castpd_si256(m), v);
    }
};

}  // namespace

// Expanded outside the unnamed namespace, so that the four functions have the external linkage
// their headers declare.
OSTREL_DEFINE_EXP_LANES(avx2_fma_lanes, avx2_fma)

}  // namespace ostrel
