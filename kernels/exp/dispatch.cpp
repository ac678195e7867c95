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

#include "kernels/exp/mxcsr.hpp"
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

namespace {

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

const exp_path_entry& exp_path_entry_in_use() noexcept
{
    return *entry_in_use.load(std::memory_order_relaxed);
}

secant_loop_function secant_loop_of(exp_path path) noexcept
{
    return entry_of(path).loop;
}

exp_pair_function exp_pair_of(exp_path path) noexcept
{
    return entry_of(path).exp_pair;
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
    return exp_path_entry_in_use().path;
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
