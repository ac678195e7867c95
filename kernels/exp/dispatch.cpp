#include "kernels/exp/dispatch.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernels/exp/secant_loop.hpp"
#include "kernels/exp/self_test_inputs.hpp"

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <gnu/libc-version.h>
#endif
#if OSTREL_HAVE_EXP_LANES
#include <xmmintrin.h>
#endif

namespace ostrel {

namespace {

// glibc's exp is this algorithm from 2.28, when it replaced the older one,
// through 2.40 at least. A newer glibc may change it: it runs the scalar loop
// until its exp has been checked and the range widened here.
constexpr int first_minor = 28;
constexpr int last_minor = 40;

#if OSTREL_HAVE_EXP_LANES
// MXCSR: six exception flags (bits 0-5), DAZ, six trap masks, two bits of
// rounding control, FTZ.
constexpr unsigned mxcsr_flags = 0x3f;
constexpr unsigned mxcsr_denormal = 0x02;
constexpr unsigned mxcsr_inexact = 0x20;
constexpr unsigned mxcsr_denormals_are_zero = 0x40;
constexpr unsigned mxcsr_masks_and_rounding = 0x7f80;
constexpr unsigned mxcsr_nearest_all_masked = 0x1f80;
#endif

bool same_bits(double a, double b) noexcept
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

/// Parses "2.36" (or "2.36.1"): false when the text is not of that form.
bool parse_version(const char* text, int& major, int& minor) noexcept
{
    char* end = nullptr;
    const long parsed_major = std::strtol(text, &end, 10);
    if (end == text || *end != '.') {
        return false;
    }
    const char* minor_text = end + 1;
    const long parsed_minor = std::strtol(minor_text, &end, 10);
    if (end == minor_text || parsed_major < 0 || parsed_major > 1000 || parsed_minor < 0 || parsed_minor > 1000) {
        return false;
    }
    major = static_cast<int>(parsed_major);
    minor = static_cast<int>(parsed_minor);
    return true;
}

#if defined(__GLIBC__)
/// Whether the exp that calls from this code reach is libm's exp@GLIBC_2.29,
/// the function whose bits the lanes reproduce.
bool exp_is_libm() noexcept
{
    // Taken here, exp's address comes from the global offset table of the
    // object that holds this code, as the dynamic linker bound it: the exp
    // that its calls reach, an interposed one (LD_PRELOAD, or a library
    // earlier in the search order) included.
    double (*const reached)(double) = &::exp;
    void* const libm = dlopen("libm.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (libm == nullptr) {
        return false;
    }
    void* const own = dlvsym(libm, "exp", "GLIBC_2.29");
    Dl_info info{};
    const bool same = own != nullptr && std::bit_cast<std::uintptr_t>(reached) == std::bit_cast<std::uintptr_t>(own)
        && dladdr(own, &info) != 0 && info.dli_fname != nullptr;
    // Named while the handle is held: dli_fname belongs to the loaded object.
    const char* const base = same ? std::strrchr(info.dli_fname, '/') : nullptr;
    const bool named_libm = same && std::strcmp(base != nullptr ? base + 1 : info.dli_fname, "libm.so.6") == 0;
    dlclose(libm);
    return named_libm;
}
#endif

}  // namespace

platform_facts probe_platform() noexcept
{
    platform_facts facts;
#if defined(__GLIBC__)
    facts.glibc = parse_version(gnu_get_libc_version(), facts.glibc_major, facts.glibc_minor);
    facts.exp_is_libm = exp_is_libm();
#endif
#if OSTREL_HAVE_EXP_LANES
    __builtin_cpu_init();
    facts.fma = __builtin_cpu_supports("fma") != 0;
    facts.avx2 = __builtin_cpu_supports("avx2") != 0;
    facts.avx512f = __builtin_cpu_supports("avx512f") != 0;
#endif
    return facts;
}

bool glibc_exp_is_lane_algorithm(int major, int minor) noexcept
{
    return major == 2 && minor >= first_minor && minor <= last_minor;
}

exp_path eligible_exp_path(const platform_facts& facts) noexcept
{
#if OSTREL_HAVE_EXP_LANES
    // glibc runs its FMA build of exp where the CPU has both FMA and AVX2;
    // elsewhere its exp is another evaluation, and only the scalar loop is it.
    // So is it wherever the process's exp is another function than libm's.
    if (!facts.glibc || !glibc_exp_is_lane_algorithm(facts.glibc_major, facts.glibc_minor) || !facts.fma || !facts.avx2
        || !facts.exp_is_libm) {
        return exp_path::scalar;
    }
    return facts.avx512f ? exp_path::avx512 : exp_path::avx2_fma;
#else
    (void)facts;
    return exp_path::scalar;
#endif
}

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

struct exp_path_entry {
    exp_path path;
    const char* name;
    secant_loop_function loop;
    exp_pair_function exp_pair;  // null for the scalar path
    std::ptrdiff_t width;        // items per vector: shorter calls run the scalar loop
};

constexpr exp_path_entry exp_paths[] = {
    {exp_path::scalar, "scalar", secant_elements_scalar, nullptr, 1},
#if OSTREL_HAVE_EXP_LANES
    {exp_path::avx2_fma, "avx2_fma", secant_loop_avx2_fma, exp_pair_avx2_fma, 4},
    {exp_path::avx512, "avx512", secant_loop_avx512, exp_pair_avx512, 8},
#endif
};

const exp_path_entry& entry_of(exp_path path) noexcept
{
    for (const exp_path_entry& entry : exp_paths) {
        if (entry.path == path) {
            return entry;
        }
    }
    return exp_paths[0];
}

std::atomic<const exp_path_entry*> entry_in_use{&exp_paths[0]};

}  // namespace

secant_loop_function secant_loop_of(exp_path path) noexcept
{
    return entry_of(path).loop;
}

exp_pair_function exp_pair_of(exp_path path) noexcept
{
    return entry_of(path).exp_pair;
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
    const exp_path_entry& entry = *entry_in_use.load(std::memory_order_relaxed);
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

bool exp_path_passes_self_test(exp_path path) noexcept
{
    const exp_pair_function exp_pair = exp_pair_of(path);
    if (exp_pair == nullptr) {
        return path == exp_path::scalar;
    }
    // Every input and its negation, so that both halves of the shared
    // reduction see every input.
    constexpr std::size_t count = std::size(exp_self_test_inputs);
    std::array<double, 2 * count> x;
    for (std::size_t i = 0; i < count; ++i) {
        x[2 * i] = std::bit_cast<double>(exp_self_test_inputs[i]);
        x[2 * i + 1] = -x[2 * i];
    }
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    std::array<double, 2 * count> positive;
    std::array<double, 2 * count> negative;
    exp_pair(x.data(), positive.data(), negative.data(), n);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_bits(positive[i], std::exp(x[i])) || !same_bits(negative[i], std::exp(-x[i]))) {
            return false;
        }
    }
    std::array<double, 2 * count> lanes;
    std::array<double, 2 * count> scalar;
    constexpr auto item = static_cast<std::ptrdiff_t>(sizeof(double));
    for (const double den_default : {0.0, 2.0}) {
        const char* data = reinterpret_cast<const char*>(x.data());
        secant_loop_of(path)(data, item, reinterpret_cast<char*>(lanes.data()), item, n, den_default);
        secant_elements_scalar(data, item, reinterpret_cast<char*>(scalar.data()), item, n, den_default);
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same_bits(lanes[i], scalar[i])) {
                return false;
            }
        }
    }
    return true;
}

exp_path select_exp_path(const platform_facts& facts) noexcept
{
    const exp_path path = eligible_exp_path(facts);
    return exp_path_passes_self_test(path) ? path : exp_path::scalar;
}

void use_exp_path(exp_path path) noexcept
{
    entry_in_use.store(&entry_of(path), std::memory_order_relaxed);
}

exp_path exp_path_in_use() noexcept
{
    return entry_in_use.load(std::memory_order_relaxed)->path;
}

secant_loop_function secant_loop_in_use() noexcept
{
    return entry_in_use.load(std::memory_order_relaxed)->loop;
}

exp_path start_exp_path() noexcept
{
    // The self-test computes exp of infinities, huge and tiny inputs, which
    // raise flags, would trap where the caller unmasked them, and set errno.
    // It runs held: round to nearest, every trap masked, no FTZ or DAZ; then
    // the caller's environment comes back whole, modes and flags, x87's and
    // SSE's, and so does errno.
    const int saved_errno = errno;
    std::fenv_t saved;
    exp_path path = exp_path::scalar;
    if (std::feholdexcept(&saved) == 0) {
        if (std::fesetround(FE_TONEAREST) == 0) {
#if OSTREL_HAVE_EXP_LANES
            _mm_setcsr(mxcsr_nearest_all_masked);
#endif
            path = select_exp_path(probe_platform());
        }
        std::fesetenv(&saved);
    }
    use_exp_path(path);
    errno = saved_errno;
    return path;
}

const char* exp_path_name(exp_path path) noexcept
{
    return entry_of(path).name;
}

}  // namespace ostrel
