// sech_cy_0's element loop with the lane exp of exp_lanes.hpp, four lanes of
// AVX2. Compiled with AVX2 and FMA enabled and without contraction of
// multiplies and adds: each operation is the one written.
#include <immintrin.h>

#include "kernels/exp_lanes.hpp"
#include "kernels/exp_vector.hpp"

namespace ostrel {
namespace {

struct avx2_lanes {
    using real = __m256d;
    using integer = __m256i;
    using mask = int;  // one bit per lane
    static constexpr std::ptrdiff_t width = 4;

    static real load(const char* p) noexcept { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
    static void store(char* p, real v) noexcept { _mm256_storeu_pd(reinterpret_cast<double*>(p), v); }
    static real broadcast(double v) noexcept { return _mm256_set1_pd(v); }
    static real fma(real a, real b, real c) noexcept { return _mm256_fmadd_pd(a, b, c); }
    static real mul(real a, real b) noexcept { return _mm256_mul_pd(a, b); }
    static real add(real a, real b) noexcept { return _mm256_add_pd(a, b); }
    static real sub(real a, real b) noexcept { return _mm256_sub_pd(a, b); }
    static real div(real a, real b) noexcept { return _mm256_div_pd(a, b); }
    static real negate(real a) noexcept { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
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
    static mask special(real x) noexcept
    {
        // AVX2 compares signed only: outside [0, span) is below 0 or above span - 1.
        const integer abstop =
            _mm256_and_si256(_mm256_srli_epi64(_mm256_castpd_si256(x), 52), _mm256_set1_epi64x(0x7ff));
        const integer offset = _mm256_sub_epi64(abstop, _mm256_set1_epi64x(exp_constants::abstop_low));
        const integer outside =
            _mm256_or_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), offset),
                            _mm256_cmpgt_epi64(offset, _mm256_set1_epi64x(exp_constants::abstop_span - 1)));
        return _mm256_movemask_pd(_mm256_castsi256_pd(outside));
    }
    static real zero_where_equal(real value, real a, real b) noexcept
    {
        return _mm256_blendv_pd(value, _mm256_setzero_pd(), _mm256_cmp_pd(a, b, _CMP_EQ_OQ));
    }
    static bool any(mask m) noexcept { return m != 0; }
    static bool test(mask m, std::size_t lane) noexcept { return ((static_cast<unsigned>(m) >> lane) & 1U) != 0; }
};

}  // namespace

void secant_loop_avx2(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                      std::ptrdiff_t n, double den_default) noexcept
{
    secant_loop_lanes<avx2_lanes>(x_data, x_stride, res_data, res_stride, n, den_default);
}

void exp_pair_avx2(const double* x, double* positive, double* negative, std::ptrdiff_t n) noexcept
{
    exp_pair_array<avx2_lanes>(x, positive, negative, n);
}

}  // namespace ostrel
