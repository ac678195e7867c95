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

#include "kernels/exp_dispatch.hpp"
#include "kernels/secant_loop.hpp"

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

}  // namespace

/// Chooses sech_cy_0's element loop as the module's start-up does and names
/// it: "avx512", "avx2-fma" or "scalar".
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
