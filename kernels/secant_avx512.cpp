// sech_cy_0's element loop with the lane exp of exp_lanes.hpp, eight lanes
// of AVX-512F. Compiled with AVX-512F and FMA enabled and without
// contraction of multiplies and adds: each operation is the one written.
// GCC 12's own AVX-512 headers trip its maybe-uninitialized warning (their
// undefined-vector idiom), not this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "kernels/exp_lanes.hpp"
#include "kernels/exp_vector.hpp"

namespace ostrel {
namespace {

// The eight-lane counterpart of avx2_lanes. Comparisons yield a mask with one bit per lane instead
// of a full vector, hence the extra mask type and the any and test helpers.
struct avx512_lanes {
    using real = __m512d;
    using integer = __m512i;
    using mask = __mmask8;
    static constexpr std::ptrdiff_t width = 8;

    static real load(const char* p) noexcept { return _mm512_loadu_pd(p); }
    static void store(char* p, real v) noexcept { _mm512_storeu_pd(p, v); }
    static real broadcast(double v) noexcept { return _mm512_set1_pd(v); }
    static real fma(real a, real b, real c) noexcept { return _mm512_fmadd_pd(a, b, c); }
    static real mul(real a, real b) noexcept { return _mm512_mul_pd(a, b); }
    static real add(real a, real b) noexcept { return _mm512_add_pd(a, b); }
    static real sub(real a, real b) noexcept { return _mm512_sub_pd(a, b); }
    static real div(real a, real b) noexcept { return _mm512_div_pd(a, b); }
    // Flips the sign bit, so that 0.0 becomes -0.0, which subtracting from zero would not give.
    // The xor goes through integers because the floating-point form needs AVX-512DQ, beyond the
    // AVX-512F this is built for.
    static real negate(real a) noexcept
    {
        return _mm512_castsi512_pd(
            _mm512_xor_si512(_mm512_castpd_si512(a), _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ULL))));
    }
    // Overloaded with the version above on the vector type; this one is two's complement negation,
    // not a sign flip.
    static integer negate(integer a) noexcept { return _mm512_sub_epi64(_mm512_setzero_si512(), a); }
    static integer add(integer a, integer b) noexcept { return _mm512_add_epi64(a, b); }
    static integer as_integer(real a) noexcept { return _mm512_castpd_si512(a); }
    static real as_real(integer a) noexcept { return _mm512_castsi512_pd(a); }
    static integer shift_left_45(integer a) noexcept { return _mm512_slli_epi64(a, 45); }
    static integer table_index(integer ki) noexcept
    {
        // Two table words belong to each index, so 130 gives (130 & 127) * 2 = 4.
        return _mm512_slli_epi64(_mm512_and_si512(ki, _mm512_set1_epi64(127)), 1);
    }
    static real gather_real(const std::uint64_t* table, integer index) noexcept
    {
        // The index comes before the table here, the reverse of the AVX2 intrinsic's order.
        return _mm512_i64gather_pd(index, table, 8);
    }
    static integer gather_integer(const std::uint64_t* table, integer index) noexcept
    {
        return _mm512_i64gather_epi64(index, table, 8);
    }
    static mask special(real x) noexcept
    {
        // The shift and mask leave the biased exponent without the sign: 1.0 and -1.0 both give
        // 0x3ff.
        const integer abstop =
            _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(x), 52), _mm512_set1_epi64(0x7ff));
        const integer offset = _mm512_sub_epi64(abstop, _mm512_set1_epi64(exp_constants::abstop_low));
        // The comparison is unsigned, so an exponent below abstop_low wraps round to a huge offset
        // and is flagged too. One test thus covers both ends of the range, and very small x can
        // count as special here, unlike in the AVX2 version.
        return _mm512_cmpge_epu64_mask(offset, _mm512_set1_epi64(exp_constants::abstop_span));
    }
    static real zero_where_equal(real value, real a, real b) noexcept
    {
        // A set bit selects the last operand, so lanes where a equals b become 0.0 and NaN lanes
        // keep value.
        return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ), value, _mm512_setzero_pd());
    }
    static bool any(mask m) noexcept { return m != 0; }
    // Lane 0 is the lowest bit: for the mask 0x24, lanes 2 and 5 test true.
    static bool test(mask m, std::size_t lane) noexcept { return ((static_cast<unsigned>(m) >> lane) & 1U) != 0; }
};

}  // namespace

void secant_loop_avx512(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                        std::ptrdiff_t n, double den_default) noexcept
{
    // Strides pass through in bytes, as in secant_loop_scalar. The lanes type is local to this
    // unit, so this instantiation stays local as well.
    secant_loop_lanes<avx512_lanes>(x_data, x_stride, res_data, res_stride, n, den_default);
}

// Takes no strides, so the three arrays are runs of consecutive doubles.
void exp_pair_avx512(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept
{
    exp_pair_array<avx512_lanes>(x, positive, negative, n);
}

}  // namespace ostrel

#pragma GCC diagnostic pop
