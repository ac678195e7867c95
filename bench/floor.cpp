// Native floors of the benchmark, loaded by bench/run.py through ctypes.
//
// Each function runs its loop `repeats` times over memory that the caller
// owns (NumPy arrays, so the data are the very ones the module is given) and
// returns the elapsed nanoseconds, measured here: no Python code, no call
// overhead and no allocation lies inside the timed region.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/exp/dispatch.hpp"
#include "kernels/exp/lanes_gather.hpp"
#include "kernels/exp/secant_loop.hpp"

#define OSTREL_BENCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using bench_clock = std::chrono::steady_clock;

std::int64_t elapsed_since(bench_clock::time_point start) noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(bench_clock::now() - start).count();
}

/// Keeps the compiler from merging or dropping repetitions of a loop whose
/// results it could otherwise prove unchanged.
inline void clobber_memory() noexcept
{
    asm volatile("" : : : "memory");
}

/// The vector paths, dispatched or not, that this CPU runs with the C
/// library's exp: each passes its self-test here.
const std::vector<ostrel::exp_path>& runnable_paths()
{
    static const std::vector<ostrel::exp_path> paths = [] {
        std::vector<ostrel::exp_path> found;
        ostrel::platform_facts facts = ostrel::probe_platform();
        for (const bool avx512f : {facts.avx512f, false}) {
            facts.avx512f = avx512f;
            const ostrel::exp_path path = ostrel::eligible_exp_path(facts);
            if (path != ostrel::exp_path::scalar && (found.empty() || found.back() != path)
                && ostrel::exp_path_passes_self_test(path)) {
                found.push_back(path);
            }
        }
        return found;
    }();
    return paths;
}

/// The loop of a path with its table read by gathers, the road it does not take.
ostrel::secant_loop_function gather_loop_of(ostrel::exp_path path) noexcept
{
#if OSTREL_HAVE_EXP_LANES
    switch (path) {
        case ostrel::exp_path::avx512:
            return ostrel::secant_loop_gather_avx512;
        case ostrel::exp_path::avx2_fma:
            return ostrel::secant_loop_gather_avx2_fma;
        default:
            break;
    }
#endif
    return ostrel::secant_loop_of(path);
}

}  // namespace

/// Chooses sech_cy_0's element loop as the module's start-up does and names
/// it: "avx512", "avx2_fma" or "scalar".
OSTREL_BENCH_EXPORT const char* ostrel_bench_exp_path()
{
    static const ostrel::exp_path path = ostrel::start_exp_path();
    return ostrel::exp_path_name(path);
}

/// sech_cy_0's element loop, the same code as the kernel's: the loop that
/// ostrel_bench_exp_path chose (the scalar one before it is called).
OSTREL_BENCH_EXPORT std::int64_t ostrel_bench_secant_loop(const char* x_data, std::ptrdiff_t x_stride, char* res_data,
                                                          std::ptrdiff_t res_stride, std::ptrdiff_t n,
                                                          double den_default, std::int64_t repeats)
{
    const bench_clock::time_point start = bench_clock::now();
    for (std::int64_t r = 0; r < repeats; ++r) {
        ostrel::secant_loop(x_data, x_stride, res_data, res_stride, n, den_default);
        clobber_memory();
    }
    return elapsed_since(start);
}

/// The scalar element loop, two calls of the C library's exp per element,
/// whichever loop is chosen: the floor of the fallback path.
OSTREL_BENCH_EXPORT std::int64_t ostrel_bench_secant_loop_scalar(const char* x_data, std::ptrdiff_t x_stride,
                                                                 char* res_data, std::ptrdiff_t res_stride,
                                                                 std::ptrdiff_t n, double den_default,
                                                                 std::int64_t repeats)
{
    const bench_clock::time_point start = bench_clock::now();
    for (std::int64_t r = 0; r < repeats; ++r) {
        ostrel::secant_elements_scalar(x_data, x_stride, res_data, res_stride, n, den_default);
        clobber_memory();
    }
    return elapsed_since(start);
}

/// The vector paths that this CPU runs, by name, separated by commas
/// (empty when only the scalar loop runs).
OSTREL_BENCH_EXPORT const char* ostrel_bench_vector_paths()
{
    static const std::string names = [] {
        std::string joined;
        for (const ostrel::exp_path path : runnable_paths()) {
            if (!joined.empty()) {
                joined += ',';
            }
            joined += ostrel::exp_path_name(path);
        }
        return joined;
    }();
    return names.c_str();
}

/// The element loop of the vector path named `path` (one of
/// ostrel_bench_vector_paths), with its table read by gathers if `gather`;
/// -1 for a path that this CPU does not run.
OSTREL_BENCH_EXPORT std::int64_t ostrel_bench_secant_loop_path(const char* path, int gather, const char* x_data,
                                                               std::ptrdiff_t x_stride, char* res_data,
                                                               std::ptrdiff_t res_stride, std::ptrdiff_t n,
                                                               double den_default, std::int64_t repeats)
{
    ostrel::secant_loop_function loop = nullptr;
    for (const ostrel::exp_path candidate : runnable_paths()) {
        if (std::strcmp(path, ostrel::exp_path_name(candidate)) == 0) {
            loop = gather != 0 ? gather_loop_of(candidate) : ostrel::secant_loop_of(candidate);
        }
    }
    if (loop == nullptr) {
        return -1;
    }
    const bench_clock::time_point start = bench_clock::now();
    for (std::int64_t r = 0; r < repeats; ++r) {
        loop(x_data, x_stride, res_data, res_stride, n, den_default);
        clobber_memory();
    }
    return elapsed_since(start);
}

/// The core clock in hertz, from a chain of dependent integer adds (one
/// cycle each on every x86-64 core) timed for about 20 ms, the best of
/// five; 0 where it cannot be estimated.
OSTREL_BENCH_EXPORT double ostrel_bench_clock_hz()
{
#if defined(__x86_64__)
    constexpr std::int64_t iterations = 1 << 22;
    constexpr int adds_per_iteration = 8;
    double best = 0.0;
    for (int round = 0; round < 5; ++round) {
        std::int64_t chain = 0;
        std::int64_t count = iterations;
        const bench_clock::time_point start = bench_clock::now();
        asm volatile(
            "1:\n\t"
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
            "dec %1\n\tjnz 1b"
            : "+r"(chain), "+r"(count)
            :
            : "cc");
        const auto ns = static_cast<double>(elapsed_since(start));
        const double hz = static_cast<double>(iterations * adds_per_iteration) / ns * 1e9;
        best = hz > best ? hz : best;
    }
    return best;
#else
    return 0.0;
#endif
}

/// A plain copy of the items: the memory traffic of one read and one write
/// per item, the least that any function producing a new array can cost.
OSTREL_BENCH_EXPORT std::int64_t ostrel_bench_copy(const char* x_data, std::ptrdiff_t x_stride, char* res_data,
                                                   std::ptrdiff_t res_stride, std::ptrdiff_t n, std::int64_t repeats)
{
    constexpr auto item = static_cast<std::ptrdiff_t>(sizeof(double));
    const bench_clock::time_point start = bench_clock::now();
    for (std::int64_t r = 0; r < repeats; ++r) {
        if (x_stride == item && res_stride == item) {
            std::memcpy(res_data, x_data, static_cast<std::size_t>(n * item));
        } else {
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                std::memcpy(res_data + i * res_stride, x_data + i * x_stride, sizeof(double));
            }
        }
        clobber_memory();
    }
    return elapsed_since(start);
}
