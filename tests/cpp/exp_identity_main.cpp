// The long identity run of the vectorised exp (`make exp-identity`): every
// vector path that this machine can run, against the C library's exp on
// COUNT inputs (default 1.2 * 10^9, spread over the input kinds), and its
// element loop against the scalar loop, contiguous and strided, on COUNT/10
// elements. Threads share the work; exit status 1 on any mismatch.
//
//   ostrel_exp_identity [COUNT [THREADS]]
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kernels/exp_dispatch.hpp"
#include "kernels/secant_loop.hpp"
#include "tests/cpp/exp_identity.hpp"

namespace {

using namespace ostrel;

constexpr std::uint64_t block = 1 << 22;

/// Elements of sech_cy_0's loop on `path` and on the scalar loop, from the
/// whole-range inputs, read every `step` items; returns the mismatches.
std::uint64_t compare_loops(exp_path path, std::uint64_t seed, std::uint64_t count, std::ptrdiff_t step)
{
    exp_identity::input_source source(exp_identity::input_kind::whole_range, seed);
    const auto n = static_cast<std::size_t>(count);
    std::vector<double> x(n * static_cast<std::size_t>(step));
    source.fill(x);
    std::vector<double> lanes(n), scalar(n);
    const auto stride = static_cast<std::ptrdiff_t>(sizeof(double)) * step;
    const char* data = reinterpret_cast<const char*>(x.data());
    secant_loop_of(path)(data, stride, reinterpret_cast<char*>(lanes.data()), 8, static_cast<std::ptrdiff_t>(n), 0.0);
    secant_elements_scalar(data, stride, reinterpret_cast<char*>(scalar.data()), 8, static_cast<std::ptrdiff_t>(n),
                           0.0);
    std::uint64_t mismatches = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mismatches += exp_identity::same_bits(lanes[i], scalar[i]) ? 0U : 1U;
    }
    return mismatches;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'200'000'000ULL;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                                      : std::max(1U, std::thread::hardware_concurrency());
    const platform_facts facts = probe_platform();
    std::vector<exp_path> paths;
    for (const exp_path path : {eligible_exp_path(facts),
                                eligible_exp_path(platform_facts{facts.glibc, facts.glibc_major, facts.glibc_minor,
                                                                 facts.fma, facts.avx2, false})}) {
        if (path != exp_path::scalar && std::find(paths.begin(), paths.end(), path) == paths.end()) {
            paths.push_back(path);
        }
    }
    if (paths.empty()) {
        std::printf("no vector path on this machine: sech_cy_0 runs the scalar loop (%s)\n",
                    exp_path_name(start_exp_path()));
        return 0;
    }
    int status = 0;
    for (const exp_path path : paths) {
        const std::uint64_t kinds = std::size(exp_identity::all_kinds);
        const std::uint64_t blocks = (count + block - 1) / block;
        std::atomic<std::uint64_t> next{0}, compared{0}, mismatches{0}, loop_mismatches{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                for (std::uint64_t b; (b = next.fetch_add(1)) < blocks;) {
                    const std::uint64_t size = std::min(block, count - b * block);
                    const exp_identity::comparison result =
                        exp_identity::compare_exp(exp_pair_of(path), exp_identity::all_kinds[b % kinds], b + 1, size);
                    compared += result.compared;
                    if (result.mismatches != 0) {
                        std::printf("%s: %llu mismatches in %s, first at %a\n", exp_path_name(path),
                                    static_cast<unsigned long long>(result.mismatches),
                                    exp_identity::kind_name(exp_identity::all_kinds[b % kinds]), result.first_mismatch);
                        mismatches += result.mismatches;
                    }
                    if (b % 10 == 0) {
                        loop_mismatches += compare_loops(path, b + 1, size, b % 20 == 0 ? 1 : 3);
                    }
                }
            });
        }
        for (std::thread& thread : pool) {
            thread.join();
        }
        std::printf("%s: %llu inputs, %llu mismatches of exp; element loop against the scalar loop: %llu mismatches\n",
                    exp_path_name(path), static_cast<unsigned long long>(compared.load()),
                    static_cast<unsigned long long>(mismatches.load()),
                    static_cast<unsigned long long>(loop_mismatches.load()));
        status |= mismatches != 0 || loop_mismatches != 0 ? 1 : 0;
    }
    return status;
}
