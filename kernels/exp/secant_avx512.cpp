// sech_cy_0's element loop with the lane exp of exp/lanes.hpp, eight lanes
// of AVX-512F. Compiled with AVX-512F and FMA enabled and without
// contraction of multiplies and adds: each operation is the one written.
// GCC 12's own AVX-512 headers trip its uninitialized warnings (their
// undefined-vector idiom), not this code.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "kernels/exp/lanes.hpp"
#include "kernels/exp/lanes_gather.hpp"
#include "kernels/exp/loops.hpp"

namespace ostrel {
namespace {

struct avx512_lanes {
    using real = __m512d;
    using integer = __m512i;
    static constexpr std::ptrdiff_t width = 8;
    static constexpr int vector_registers = 32;

    static real load(const char* p) noexcept { return _mm512_loadu_pd(p); }
    static void store(char* p, real v) noexcept { _mm512_storeu_pd(p, v); }
    static real load_strided(const char* p, std::ptrdiff_t stride) noexcept
    {
        return _mm512_setr_pd(item(p), item(p + stride), item(p + 2 * stride), item(p + 3 * stride),
                              item(p + 4 * stride), item(p + 5 * stride), item(p + 6 * stride), item(p + 7 * stride));
    }
    static real broadcast(double v) noexcept { return _mm512_set1_pd(v); }
    static real fma(real a, real b, real c) noexcept { return _mm512_fmadd_pd(a, b, c); }
    static real fnma(real a, real b, real c) noexcept { return _mm512_fnmadd_pd(a, b, c); }
    static real mul(real a, real b) noexcept { return _mm512_mul_pd(a, b); }
    static real add(real a, real b) noexcept { return _mm512_add_pd(a, b); }
    static real sub(real a, real b) noexcept { return _mm512_sub_pd(a, b); }
    static real div(real a, real b) noexcept { return _mm512_div_pd(a, b); }
    static integer negate(integer a) noexcept { return _mm512_sub_epi64(_mm512_setzero_si512(), a); }
    static integer add(integer a, integer b) noexcept { return _mm512_add_epi64(a, b); }
    static integer as_integer(real a) noexcept { return _mm512_castpd_si512(a); }
    static real as_real(integer a) noexcept { return _mm512_castsi512_pd(a); }
    static integer shift_left_45(integer a) noexcept { return _mm512_slli_epi64(a, 45); }
    static integer table_index(integer ki) noexcept
    {
        return _mm512_slli_epi64(_mm512_and_si512(ki, _mm512_set1_epi64(127)), 1);
    }
    static real gather_real(const std::uint64_t* table, integer index) noexcept
    {
        return _mm512_i64gather_pd(index, table, 8);
    }
    static integer gather_integer(const std::uint64_t* table, integer index) noexcept
    {
        return _mm512_i64gather_epi64(index, table, 8);
    }
    static integer row_offsets(integer ki) noexcept
    {
        return _mm512_slli_epi64(_mm512_and_si512(ki, _mm512_set1_epi64(127)), exp_row_shift);
    }
    static void store_integer(std::int64_t* p, integer v) noexcept { _mm512_store_si512(p, v); }
    /// Lane l of the four vectors: the four words of the row at
    /// table + offsets[l]. Rows 0 and 2 share a vector, and 1 and 3, 4 and
    /// 6, 5 and 7; the unpacks pair the words of lanes l and l + 1 in each
    /// 128-bit part, and a shuffle of 128-bit parts of two vectors orders
    /// the pairs. Every step writes a register of its own: a two-vector
    /// permutation would overwrite one of its sources, which the next one
    /// still reads.
    static void read_rows(const char* table, const std::int64_t* offsets, real& first, real& second, real& third,
                          real& fourth) noexcept
    {
        const auto rows = [&](int lane) {
            const auto at = [&](int l) { return _mm256_load_pd(reinterpret_cast<const double*>(table + offsets[l])); };
            return _mm512_insertf64x4(_mm512_castpd256_pd512(at(lane)), at(lane + 2), 1);
        };
        const real rows02 = rows(0);
        const real rows13 = rows(1);
        const real rows46 = rows(4);
        const real rows57 = rows(5);
        const real low01 = _mm512_unpacklo_pd(rows02, rows13);   // first 0 1, third 0 1, first 2 3, third 2 3
        const real high01 = _mm512_unpackhi_pd(rows02, rows13);  // the same of second and fourth
        const real low45 = _mm512_unpacklo_pd(rows46, rows57);   // first 4 5, third 4 5, first 6 7, third 6 7
        const real high45 = _mm512_unpackhi_pd(rows46, rows57);
        constexpr int even_parts = 0b10'00'10'00;  // parts 0 and 2 of each
        constexpr int odd_parts = 0b11'01'11'01;
        first = _mm512_shuffle_f64x2(low01, low45, even_parts);
        second = _mm512_shuffle_f64x2(high01, high45, even_parts);
        third = _mm512_shuffle_f64x2(low01, low45, odd_parts);
        fourth = _mm512_shuffle_f64x2(high01, high45, odd_parts);
    }
    /// The first two words of each lane's row, by 128-bit loads: lanes 0, 2,
    /// 4, 6 in one vector, 1, 3, 5, 7 in the other, and one unpack each.
    /// (AVX-512F moves 128-bit parts as four floats; the bits are the same.)
    static void read_row_heads(const char* table, const std::int64_t* offsets, real& first, real& second) noexcept
    {
        const auto head = [&](int lane) { return _mm_load_ps(reinterpret_cast<const float*>(table + offsets[lane])); };
        const auto heads = [&](int lane) {
            __m512 v = _mm512_castps128_ps512(head(lane));
            v = _mm512_insertf32x4(v, head(lane + 2), 1);
            v = _mm512_insertf32x4(v, head(lane + 4), 2);
            return _mm512_castps_pd(_mm512_insertf32x4(v, head(lane + 6), 3));
        };
        const real even = heads(0);
        const real odd = heads(1);
        first = _mm512_unpacklo_pd(even, odd);
        second = _mm512_unpackhi_pd(even, odd);
    }
    /// One bit per special lane: |x| >= 708, an infinity or a NaN.
    static unsigned special(real x) noexcept
    {
        return _mm512_cmp_pd_mask(_mm512_abs_pd(x), _mm512_set1_pd(exp_constants::far_below_tiny), _CMP_NLT_UQ);
    }
    /// One bit per lane outside [2^-255, 708) (zeros, subnormals, the tiny,
    /// the special), by one unsigned compare of the magnitude's bits.
    static unsigned unusual(real x) noexcept
    {
        const integer magnitude = _mm512_and_si512(_mm512_castpd_si512(x), _mm512_set1_epi64(0x7fffffffffffffff));
        const integer offset =
            _mm512_sub_epi64(magnitude, _mm512_set1_epi64(static_cast<long long>(exp_constants::usual_low_bits)));
        return _mm512_cmpge_epu64_mask(offset, _mm512_set1_epi64(static_cast<long long>(exp_constants::usual_span)));
    }
    /// unusual and the far test of four vectors at once, from the least and
    /// the greatest of their magnitudes' bits: all are usual where both lie
    /// in the usual range.
    OSTREL_LANE_STEP static four_vector_range range_of_four(const real* x) noexcept
    {
        const integer sign_cleared = _mm512_set1_epi64(0x7fffffffffffffff);
        integer magnitude[4];
        for (int k = 0; k < 4; ++k) {
            magnitude[k] = _mm512_and_si512(_mm512_castpd_si512(x[k]), sign_cleared);
        }
        const integer least = _mm512_min_epu64(_mm512_min_epu64(magnitude[0], magnitude[1]),
                                               _mm512_min_epu64(magnitude[2], magnitude[3]));
        const integer greatest = _mm512_max_epu64(_mm512_max_epu64(magnitude[0], magnitude[1]),
                                                  _mm512_max_epu64(magnitude[2], magnitude[3]));
        const integer low = _mm512_set1_epi64(static_cast<long long>(exp_constants::usual_low_bits));
        const integer offset = _mm512_max_epu64(_mm512_sub_epi64(least, low), _mm512_sub_epi64(greatest, low));
        const __mmask8 outside =
            _mm512_cmpge_epu64_mask(offset, _mm512_set1_epi64(static_cast<long long>(exp_constants::usual_span)));
        const __mmask8 near = _mm512_cmplt_epu64_mask(
            least, _mm512_set1_epi64(static_cast<long long>(std::bit_cast<std::uint64_t>(sum_is_larger))));
        return {outside == 0, near == 0};
    }
    static real zero_where_equal(real value, real a, real b) noexcept
    {
        return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ), value, _mm512_setzero_pd());
    }

    // What the special lanes take: masks of lanes, one bit each.
    using mask = __mmask8;
    static real magnitude(real x) noexcept { return _mm512_abs_pd(x); }
    static real minimum(real a, real b) noexcept { return _mm512_min_pd(a, b); }
    static mask less(real a, real b) noexcept { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static mask not_less(real a, real b) noexcept { return _mm512_cmp_pd_mask(a, b, _CMP_NLT_UQ); }
    static mask equal(real a, real b) noexcept { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static mask unordered(real a) noexcept { return _mm512_cmp_pd_mask(a, a, _CMP_UNORD_Q); }
    static mask clear_bits(integer a, integer bits) noexcept { return _mm512_testn_epi64_mask(a, bits); }
    static mask both(mask a, mask b) noexcept { return static_cast<mask>(a & b); }
    static mask but_not(mask a, mask b) noexcept { return static_cast<mask>(a & ~b); }
    static unsigned bits(mask m) noexcept { return m; }
    static real select(mask m, real if_set, real if_clear) noexcept
    {
        return _mm512_mask_blend_pd(m, if_clear, if_set);
    }
    static integer broadcast_integer(std::uint64_t v) noexcept { return _mm512_set1_epi64(static_cast<long long>(v)); }
    static integer sub(integer a, integer b) noexcept { return _mm512_sub_epi64(a, b); }
    static integer bit_or(integer a, integer b) noexcept { return _mm512_or_si512(a, b); }
    static integer bit_xor(integer a, integer b) noexcept { return _mm512_xor_si512(a, b); }
    static integer zero_integer() noexcept { return _mm512_setzero_si512(); }
    static integer keep_where(mask m, integer a) noexcept { return _mm512_maskz_mov_epi64(m, a); }
    // One masked instruction each, where the blended lanes would take two.
    static integer or_where(integer acc, mask m, integer a) noexcept { return _mm512_mask_or_epi64(acc, m, acc, a); }
    static integer add_where(integer a, mask m, integer b) noexcept { return _mm512_mask_add_epi64(a, m, a, b); }
    static std::uint64_t or_across(integer a) noexcept { return static_cast<std::uint64_t>(_mm512_reduce_or_epi64(a)); }
    // The first `count` lanes (0 to width) of a call's last items: the
    // others are neither read nor written, and never fault.
    static mask first_lanes(std::ptrdiff_t count) noexcept { return static_cast<mask>((1U << count) - 1); }
    static real load_first(const char* p, mask m, real fill) noexcept { return _mm512_mask_loadu_pd(fill, m, p); }
    static void store_first(char* p, mask m, real v) noexcept { _mm512_mask_storeu_pd(p, m, v); }
};

}  // namespace

OSTREL_DEFINE_EXP_LANES(avx512_lanes, avx512)

}  // namespace ostrel

#pragma GCC diagnostic pop
