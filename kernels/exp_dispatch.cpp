#include "kernels/exp_dispatch.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "kernels/exp_self_test_inputs.hpp"
#include "kernels/secant_loop.hpp"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace ostrel {

namespace {

// glibc's exp is this algorithm from 2.28, when it replaced the older one,
// through 2.40 at least. A newer glibc may change it: it runs the scalar loop
// until its exp has been checked and the range widened here.
constexpr int first_minor = 28;
constexpr int last_minor = 40;

std::atomic<exp_path> path_in_use{exp_path::scalar};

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

}  // namespace

platform_facts probe_platform() noexcept
{
    platform_facts facts;
#if defined(__GLIBC__)
    facts.glibc = parse_version(gnu_get_libc_version(), facts.glibc_major, facts.glibc_minor);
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
    if (!facts.glibc || !glibc_exp_is_lane_algorithm(facts.glibc_major, facts.glibc_minor) || !facts.fma
        || !facts.avx2) {
        return exp_path::scalar;
    }
    return facts.avx512f ? exp_path::avx512 : exp_path::avx2_fma;
#else
    (void)facts;
    return exp_path::scalar;
#endif
}

void secant_elements_scalar(const char* x_data, std::ptrdiff_t x_stride, char* res_data, std::ptrdiff_t res_stride,
                            std::ptrdiff_t n, double den_default) noexcept
{
    secant_loop_scalar(x_data, x_stride, res_data, res_stride, n, den_default);
}

secant_loop_function secant_loop_of(exp_path path) noexcept
{
    switch (path) {
#if OSTREL_HAVE_EXP_LANES
        case exp_path::avx512:
            return secant_loop_avx512;
        case exp_path::avx2_fma:
            return secant_loop_avx2;
#endif
        default:
            return secant_loop_scalar;
    }
}

exp_pair_function exp_pair_of(exp_path path) noexcept
{
    switch (path) {
#if OSTREL_HAVE_EXP_LANES
        case exp_path::avx512:
            return exp_pair_avx512;
        case exp_path::avx2_fma:
            return exp_pair_avx2;
#endif
        default:
            return nullptr;
    }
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
        secant_loop_scalar(data, item, reinterpret_cast<char*>(scalar.data()), item, n, den_default);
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
    path_in_use.store(path, std::memory_order_relaxed);
}

exp_path exp_path_in_use() noexcept
{
    return path_in_use.load(std::memory_order_relaxed);
}

secant_loop_function secant_loop_in_use() noexcept
{
    return secant_loop_of(exp_path_in_use());
}

exp_path start_exp_path() noexcept
{
    // The self-test's special inputs set errno, as exp does; start-up leaves it as it was.
    const int saved_errno = errno;
    const exp_path path = select_exp_path(probe_platform());
    use_exp_path(path);
    errno = saved_errno;
    return path;
}

const char* exp_path_name(exp_path path) noexcept
{
    switch (path) {
        case exp_path::avx512:
            return "avx512";
        case exp_path::avx2_fma:
            return "avx2-fma";
        default:
            return "scalar";
    }
}

}  // namespace ostrel
