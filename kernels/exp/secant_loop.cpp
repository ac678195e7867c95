// The per-call side of sech_cy_0's element loop: the scalar loop, and the
// conditions and flag bookkeeping under which a call runs the lanes instead.
#include "kernels/exp/secant_loop.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/exp/dispatch.hpp"
#include "kernels/exp/mxcsr.hpp"

#if OSTREL_HAVE_EXP_LANES
#include <xmmintrin.h>
#endif

namespace ostrel {

#if OSTREL_HAVE_EXP_LANES
namespace {
// While secant_loop runs the lanes on this thread: the flags that the scalar
// loop raises for the items that the lanes hand it, apart from those of the
// lanes' own vector arithmetic, which secant_loop throws away.
struct handed_items {
    unsigned mxcsr_cleared;  // the call's MXCSR, with no flag raised
    unsigned flags;
    unsigned seen;  // every flag MXCSR held meanwhile, the lanes' own included
};
thread_local handed_items* handed = nullptr;
}  // namespace
#endif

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
#if OSTREL_HAVE_EXP_LANES
    // MXCSR holds the flags recorded so far and those that the lanes raised
    // since; the lanes' go, unless they are all among the recorded ones.
    handed_items* const record = handed;
    if (record != nullptr) {
        const unsigned raised = _mm_getcsr() & mxcsr_flags;
        record->seen |= raised;
        if ((raised & ~record->flags) != 0) {
            _mm_setcsr(record->mxcsr_cleared | record->flags);
        }
    }
#endif
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double xi;
        std::memcpy(&xi, x_data + i * x_stride, sizeof xi);
        const double denom_val = std::exp(xi) + std::exp(-xi);
        const double value = denom_val == den_default ? 0.0 : 2.0 / denom_val;
        std::memcpy(res_data + i * res_stride, &value, sizeof value);
    }
#if OSTREL_HAVE_EXP_LANES
    if (record != nullptr) {
        record->flags = _mm_getcsr() & mxcsr_flags;
    }
#endif
}

namespace {

#if OSTREL_HAVE_EXP_LANES
/// The exponent field of an item, and whether the lanes compute it
/// themselves: every |x| < 512, zeros and subnormals included. The others
/// (|x| >= 512, infinities, NaNs) they hand to the scalar loop.
std::uint64_t exponent_of(std::uint64_t bits) noexcept
{
    return (bits >> 52) & 0x7ff;
}

bool computed_by_lanes(std::uint64_t bits) noexcept
{
    return exponent_of(bits) < 0x408;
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

/// The MXCSR flags that the scalar loop raises for the items that the lanes
/// compute themselves. In exp, 2^-54 <= |x| < 512 raises inexact alone and
/// gives a normal result, and so do the sum and the quotient; below, exp is
/// 1 + x: inexact for a nonzero x, denormal too for a subnormal one (unless
/// DAZ reads it as zero), nothing for a zero. Comparing a normal sum with
/// `den_default` raises the same for every item. `denormal_seen` says whether
/// MXCSR held denormal during the lanes: their arithmetic on a subnormal x
/// raises it, so without it no item is subnormal and the scan stops at the
/// first nonzero item.
unsigned lane_item_flags(const char* x_data, std::ptrdiff_t x_stride, std::ptrdiff_t n, double den_default,
                         bool denormal_seen) noexcept
{
    const bool denormals_are_zero = (_mm_getcsr() & mxcsr_denormals_are_zero) != 0;
    bool compare_counted = compares_quietly(den_default);
    unsigned flags = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const char* const x_at = x_data + i * x_stride;
        std::uint64_t bits;
        std::memcpy(&bits, x_at, sizeof bits);
        if (!computed_by_lanes(bits)) {
            continue;
        }
        if (!compare_counted) {
            // A signalling NaN or a subnormal den_default: one item through
            // the scalar loop gives what its comparison raises.
            const unsigned mxcsr = _mm_getcsr();
            _mm_setcsr(mxcsr & ~mxcsr_flags);
            double discarded;
            secant_elements_scalar(x_at, 0, reinterpret_cast<char*>(&discarded), 0, 1, den_default);
            flags |= _mm_getcsr() & mxcsr_flags;
            _mm_setcsr(mxcsr);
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

}  // namespace

void secant_loop(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                 std::ptrdiff_t n, double den_default) noexcept
{
#if OSTREL_HAVE_EXP_LANES
    const exp_path_entry& entry = exp_path_entry_in_use();
    if (entry.exp_pair != nullptr && n >= entry.width) {
        // The lanes are exp's bits in round-to-nearest only (exp(-x) reuses
        // x's reduction negated), and their vector arithmetic on special and
        // padding items raises flags that the scalar loop does not, which
        // would trap where unmasked.
        const unsigned mxcsr = _mm_getcsr();
        if ((mxcsr & mxcsr_masks_and_rounding) == mxcsr_nearest_all_masked
            && !memory_is_shared(x_data, x_stride, res_data, res_stride, n)) {
            // The flags are the scalar loop's: those of the items that the
            // lanes hand it, and those that it raises for the others. The
            // lanes' own are dropped.
            handed_items record{mxcsr & ~mxcsr_flags, 0, 0};
            handed = &record;
            entry.loop(x_data, x_stride, res_data, res_stride, n, den_default);
            handed = nullptr;
            // Denormal raised during the call, not before it: a caller's
            // flag (sticky since some earlier arithmetic on a subnormal)
            // stays raised whatever the items are, and must not make every
            // call scan them all.
            record.seen |= _mm_getcsr() & mxcsr_flags;
            const bool denormal_seen = (record.seen & ~mxcsr & mxcsr_denormal) != 0;
            _mm_setcsr(mxcsr | record.flags | lane_item_flags(x_data, x_stride, n, den_default, denormal_seen));
            return;
        }
    }
#endif
    secant_elements_scalar(x_data, x_stride, res_data, res_stride, n, den_default);
}

secant_loop_function secant_loop_in_use() noexcept
{
    return exp_path_entry_in_use().loop;
}

}  // namespace ostrel
