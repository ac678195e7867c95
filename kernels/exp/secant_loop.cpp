// The per-call side of sech_cy_0's element loop: the scalar loop, and the
// conditions and flag bookkeeping under which a call runs the lanes instead.
#include "kernels/exp/secant_loop.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/exp/dispatch.hpp"
#include "kernels/exp/mxcsr.hpp"

namespace ostrel {

// Never inlined, nor (with GCC) otherwise seen through by its callers:
// secant_loop counts what the loop raises by calling it on an item whose
// result it throws away, where an inlined or cloned compare and quotient
// would go as dead code, and their flags with them.
#if defined(__clang__)
[[gnu::noinline]]
#else
[[gnu::noipa]]
#endif
void secant_elements_scalar(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                            std::ptrdiff_t n, double den_default) noexcept
{
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double xi;
        std::memcpy(&xi, x_data + i * x_stride, sizeof xi);
        const double denom_val = std::exp(xi) + std::exp(-xi);
        const double value = denom_val == den_default ? 0.0 : 2.0 / denom_val;
        std::memcpy(res_data + i * res_stride, &value, sizeof value);
    }
}

void secant_elements_handed(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                            std::ptrdiff_t n, double den_default, lane_call& call) noexcept
{
#if OSTREL_HAVE_EXP_LANES
    // MXCSR holds the flags recorded so far and those that the lanes raised
    // since; the lanes' go, unless they are all among the recorded ones.
    if (call.recording) {
        const unsigned raised = _mm_getcsr() & mxcsr_flags;
        call.seen |= raised;
        if ((raised & ~call.handed_flags) != 0) {
            set_mxcsr_flags(call.handed_flags);
        }
    }
#endif
    secant_elements_scalar(x_data, x_stride, res_data, res_stride, n, den_default);
#if OSTREL_HAVE_EXP_LANES
    if (call.recording) {
        call.handed_flags = _mm_getcsr() & mxcsr_flags;
    }
#endif
}

std::uint64_t scalar_nan_sign() noexcept
{
    // A quiet NaN raises nothing and leaves errno alone in exp.
    static const std::uint64_t sign = [] {
        const double x = std::bit_cast<double>(std::uint64_t{0x7ff8000000000001});
        double result;
        secant_elements_scalar(reinterpret_cast<const char*>(&x), 0, reinterpret_cast<char*>(&result), 0, 1, 0.0);
        return (std::bit_cast<std::uint64_t>(result) ^ std::bit_cast<std::uint64_t>(x)) & (std::uint64_t{1} << 63);
    }();
    return sign;
}

namespace {

#if OSTREL_HAVE_EXP_LANES
/// The exponent field of an item, and whether it is ordinary: |x| < 708,
/// zeros and subnormals included, for which the scalar loop raises what the
/// ordinary steps do (from 512 on exp takes the C library's special path,
/// but there raises inexact alone). The lanes record the flags of the
/// others (infinities, NaNs, where exp overflows or underflows) by masks,
/// or hand them to the scalar loop.
std::uint64_t exponent_of(std::uint64_t bits) noexcept
{
    return (bits >> 52) & 0x7ff;
}

bool is_ordinary(std::uint64_t bits) noexcept
{
    return (bits & ~(std::uint64_t{1} << 63)) < std::bit_cast<std::uint64_t>(708.0);
}

/// Whether comparing a normal double with `den_default` raises nothing: it
/// is neither a signalling NaN (invalid) nor subnormal (denormal operand).
bool compares_quietly(double den_default) noexcept
{
    const auto bits = std::bit_cast<std::uint64_t>(den_default);
    const std::uint64_t exponent = (bits >> 52) & 0x7ff;
    const std::uint64_t fraction = bits & 0xfffffffffffffULL;
    const bool signalling = exponent == 0x7ff && fraction != 0 && (fraction >> 51) == 0;
    const bool subnormal = exponent == 0 && fraction != 0;
    return !signalling && !subnormal;
}

/// The MXCSR flags that the scalar loop raises for the ordinary items, by
/// a scan of them: for a call whose lanes met a subnormal item, or whose
/// `den_default` raises in the comparison. In exp, 2^-54 <= |x| < 708
/// raises inexact alone and gives a normal result, and so do the sum and
/// the quotient; below, exp is 1 + x: inexact for a nonzero x, denormal too
/// for a subnormal one (unless DAZ reads it as zero), nothing for a zero.
/// Comparing a normal sum with `den_default` raises the same for every
/// item. `denormal_seen` says whether MXCSR held denormal during the lanes:
/// their arithmetic on a subnormal x raises it, so without it no item is
/// subnormal and the scan stops at the first nonzero item.
unsigned ordinary_item_flags(const char* x_data, std::ptrdiff_t x_stride, std::ptrdiff_t n, double den_default,
                             bool denormal_seen) noexcept
{
    const bool denormals_are_zero = (_mm_getcsr() & mxcsr_denormals_are_zero) != 0;
    bool compare_counted = compares_quietly(den_default);
    unsigned flags = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const char* const x_at = x_data + i * x_stride;
        std::uint64_t bits;
        std::memcpy(&bits, x_at, sizeof bits);
        if (!is_ordinary(bits)) {
            continue;
        }
        if (!compare_counted) {
            // A signalling NaN or a subnormal den_default: one item through
            // the scalar loop gives what its comparison raises; the flags of
            // the scope are its own.
            const mxcsr_scope probe;
            set_mxcsr_flags(0);
            double discarded;
            secant_elements_scalar(x_at, 0, reinterpret_cast<char*>(&discarded), 0, 1, den_default);
            flags |= _mm_getcsr() & mxcsr_flags;
            compare_counted = true;
        }
        if ((bits << 1) != 0) {
            if (exponent_of(bits) != 0) {
                flags |= mxcsr_inexact;
            } else if (!denormals_are_zero) {
                flags |= mxcsr_inexact | mxcsr_denormal;
            }
        }
        if ((flags & mxcsr_inexact) != 0 && compare_counted && (!denormal_seen || (flags & mxcsr_denormal) != 0)) {
            break;
        }
    }
    return flags;
}

/// Whether the bytes of n items of 8 bytes, `x_stride` apart from `x_data`,
/// and those of the result's items share one: then the order in which the
/// loop reads and writes shows, and only the scalar loop's order is right.
/// So does a result whose items overlap each other.
bool memory_is_shared(const char* x_data, std::ptrdiff_t x_stride, const char* res_data, std::ptrdiff_t res_stride,
                      std::ptrdiff_t n) noexcept
{
    constexpr auto item = static_cast<std::ptrdiff_t>(sizeof(double));
    if (res_stride > -item && res_stride < item) {
        return true;
    }
    // Unsigned: the reach of a negative stride wraps to below the start.
    auto span = [n](const char* data, std::ptrdiff_t stride) {
        const auto start = reinterpret_cast<std::uintptr_t>(data);
        const std::uintptr_t reach = static_cast<std::uintptr_t>(n - 1) * static_cast<std::uintptr_t>(stride);
        const std::uintptr_t low = stride < 0 ? start + reach : start;
        const std::uintptr_t high = (stride < 0 ? start : start + reach) + sizeof(double);
        return std::array<std::uintptr_t, 2>{low, high};
    };
    const auto x_span = span(x_data, x_stride);
    const auto res_span = span(res_data, res_stride);
    return x_span[0] < res_span[1] && res_span[0] < x_span[1];
}
#endif

lane_loop_function lane_loop_of(exp_path path) noexcept
{
    switch (path) {
#if OSTREL_HAVE_EXP_LANES
        case exp_path::avx512:
            return secant_lanes_avx512;
        case exp_path::avx2_fma:
            return secant_lanes_avx2_fma;
#endif
        default:
            return nullptr;
    }
}

}  // namespace

void secant_loop_through(lane_loop_function lanes, std::ptrdiff_t width, const char* x_data, std::ptrdiff_t x_stride,
                         char* res_data, std::ptrdiff_t res_stride, std::ptrdiff_t n, double den_default) noexcept
{
#if OSTREL_HAVE_EXP_LANES
    if (lanes != nullptr && n >= width) {
        // The lanes are exp's bits in round-to-nearest only (exp(-x) reuses
        // x's reduction negated), and their vector arithmetic on special and
        // padding items raises flags that the scalar loop does not, which
        // would trap where unmasked.
        const unsigned mxcsr = _mm_getcsr();
        if ((mxcsr & mxcsr_masks_and_rounding) == mxcsr_nearest_all_masked
            && !memory_is_shared(x_data, x_stride, res_data, res_stride, n)) {
            const bool quiet = compares_quietly(den_default);
            lane_call call;
            // Under DAZ or FTZ the C library's special paths meet flushed
            // operands and results, and a den_default that raises in a
            // comparison raises in theirs: the scalar loop takes those items.
            call.special_lanes = quiet && (mxcsr & (mxcsr_denormals_are_zero | mxcsr_flush_to_zero)) == 0;
            call.recording = true;
            lanes(x_data, x_stride, res_data, res_stride, n, den_default, call);
            if (call.usual && quiet) {
                // MXCSR holds what the scalar loop leaves: the caller's flags
                // and inexact, raised by the lanes as by it. Nothing to write.
                return;
            }
            // Else the flags are the scalar loop's: those of the items that
            // the lanes hand it, and those that it raises for the others.
            // The lanes' own are dropped.
            mxcsr_scope scope(mxcsr);
            // Denormal raised during the call, not before it: a caller's
            // flag (sticky since some earlier arithmetic on a subnormal)
            // stays raised whatever the items are, and must not make every
            // call scan them all.
            call.seen |= _mm_getcsr() & mxcsr_flags;
            const bool denormal_seen = (call.seen & ~mxcsr & mxcsr_denormal) != 0;
            scope.raise(call.handed_flags | call.special_flags | (call.ordinary_inexact ? mxcsr_inexact : 0U));
            if (denormal_seen || !quiet) {
                scope.raise(ordinary_item_flags(x_data, x_stride, n, den_default, denormal_seen));
            }
            if (call.range_error) {
                errno = ERANGE;
            }
            return;
        }
    }
#else
    (void)lanes;
    (void)width;
#endif
    secant_elements_scalar(x_data, x_stride, res_data, res_stride, n, den_default);
}

void secant_loop(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                 std::ptrdiff_t n, double den_default) noexcept
{
    const exp_path_entry& entry = exp_path_entry_in_use();
    secant_loop_through(lane_loop_of(entry.path), entry.width, x_data, x_stride, res_data, res_stride, n, den_default);
}

secant_loop_function secant_loop_in_use() noexcept
{
    return exp_path_entry_in_use().loop;
}

}  // namespace ostrel
