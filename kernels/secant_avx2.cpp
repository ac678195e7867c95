// sech_cy_0's element loop with the lane exp of exp_lanes.hpp, four lanes of
// AVX2. Compiled with AVX2 and FMA enabled and without contraction of
// multiplies and adds: each operation is the one written.
#include <immintrin.h>

#include "kernels/exp_lanes.hpp"
#include "kernels/exp_lanes_gather.hpp"
#include "kernels/exp_vector.hpp"

namespace ostrel {
namespace {

// Stateless operations on four doubles or four 64-bit integers, handed as a type to the shared
// lane code. The unnamed namespace gives templates instantiated with it internal linkage, so the
// linker cannot merge code built for AVX2 with another unit's copy.
struct avx2_lanes {
    using real = __m256d;
    using integer = __m256i;
    static constexpr std::ptrdiff_t width = 4;

    static real load(const char* p) noexcept { return _mm256_loadu_pd(reinterpret_cast<const double*>(p)); }
    static void store(char* p, real v) noexcept { _mm256_storeu_pd(reinterpret_cast<double*>(p), v); }
    // The stride counts bytes and may be negative. With stride 16, lanes 0 to 3 come from p, p +
    // 16, p + 32 and p + 48.
    static real load_strided(const char* p, std::ptrdiff_t stride) noexcept
    {
        return _mm256_setr_pd(item(p), item(p + stride), item(p + 2 * stride), item(p + 3 * stride));
    }
    static real broadcast(double v) noexcept { return _mm256_set1_pd(v); }
    static real fma(real a, real b, real c) noexcept { return _mm256_fmadd_pd(a, b, c); }
    // Computes c - a * b with a single rounding; a separate multiply and subtract would round
    // twice and could change the last bit.
    static real fnma(real a, real b, real c) noexcept { return _mm256_fnmadd_pd(a, b, c); }
    static real mul(real a, real b) noexcept { return _mm256_mul_pd(a, b); }
    static real add(real a, real b) noexcept { return _mm256_add_pd(a, b); }
    static real sub(real a, real b) noexcept { return _mm256_sub_pd(a, b); }
    static real div(real a, real b) noexcept { return _mm256_div_pd(a, b); }
    static integer negate(integer a) noexcept { return _mm256_sub_epi64(_mm256_setzero_si256(), a); }
    static integer add(integer a, integer b) noexcept { return _mm256_add_epi64(a, b); }
    static integer as_integer(real a) noexcept { return _mm256_castpd_si256(a); }
    static real as_real(integer a) noexcept { return _mm256_castsi256_pd(a); }
    // Bit 7 of the integer lands on bit 52, the lowest exponent bit of a double, so 128 becomes
    // 2^52: one step of the exponent.
    static integer shift_left_45(integer a) noexcept { return _mm256_slli_epi64(a, 45); }
    static integer table_index(integer ki) noexcept
    {
        // The low seven bits pick one of 128 pairs, and doubling gives the index of the pair's
        // first word: 130 gives 2, then 4, and -1 gives 127, then 254.
        return _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(127)), 1);
    }
    static real gather_real(const std::uint64_t* table, integer index) noexcept
    {
        // The scale 8 makes the index count 64-bit words, whereas read_pairs takes byte offsets.
        return _mm256_i64gather_pd(reinterpret_cast<const double*>(table), index, 8);
    }
    static integer gather_integer(const std::uint64_t* table, integer index) noexcept
    {
        return _mm256_i64gather_epi64(reinterpret_cast<const long long*>(table), index, 8);
    }
    static void store_integer(std::int64_t* p, integer v) noexcept
    {
        // This is the aligned store, so p must lie on a 32-byte boundary.
        _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
    }
    /// Lane l of `first` and `second`: the two doubles at table + offsets[l].
    static void read_pairs(const char* table, const std::int64_t* offsets, real& first, real& second) noexcept
    {
        // The aligned load needs each pair on a 16-byte boundary.
        const auto pair = [&](int lane) { return _mm_load_pd(reinterpret_cast<const double*>(table + offsets[lane])); };
        const real even = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(0)), pair(2), 1);  // f0 s0 f2 s2
        const real odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(pair(1)), pair(3), 1);   // f1 s1 f3 s3
        // Unpacking works within each 128-bit half, which is why lanes 0 and 2 were joined above,
        // and 1 and 3: the low doubles then come out as f0 f1 f2 f3.
        first = _mm256_unpacklo_pd(even, odd);
        second = _mm256_unpackhi_pd(even, odd);
    }
    /// One bit per special lane: |x| >= 512, an infinity or a NaN.
    static unsigned special(real x) noexcept
    {
        const real magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), x);
        // "Not less than, or unordered" is also true for NaN; an ordered >= would let NaN through
        // as an ordinary lane.
        const real outside = _mm256_cmp_pd(magnitude, _mm256_set1_pd(exp_constants::first_special), _CMP_NLT_UQ);
        return static_cast<unsigned>(_mm256_movemask_pd(outside));
    }
    static real zero_where_equal(real value, real a, real b) noexcept
    {
        // The ordered comparison is false for NaN, so such a lane keeps its value, just as == does
        // in the scalar loop.
        return _mm256_blendv_pd(value, _mm256_setzero_pd(), _mm256_cmp_pd(a, b, _CMP_EQ_OQ));
    }
};

}  // namespace

OSTREL_DEFINE_EXP_LANES(avx2_lanes, avx2)

}  // namespace ostrel
