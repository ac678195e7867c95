// The long identity run of the vectorised exp (`make exp-identity`): every
// vector path that this machine can run, against the C library's exp on
// COUNT inputs (default 1.2 * 10^9, spread over the input kinds), and its
// element loop against the scalar loop on COUNT/10 elements, in every layout
// of exp_identity::loop_layouts (strided, reversed, unaligned, strided
// result), and the special range (|x| >= 512, infinities, NaNs) in whole
// calls whose bits, flags and errno it compares with the scalar loop's.
// Each path's other table read, by gathers, gets a tenth of that.
// Threads share the work; exit status 1 on any mismatch.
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

#include "kernels/exp/dispatch.hpp"
#include "kernels/exp/lanes_gather.hpp"
#include "kernels/exp/secant_loop.hpp"
#include "tests/cpp/exp_identity.hpp"

namespace {

using namespace ostrel;

// The unit of work a thread claims at a time, 4,194,304 inputs. It is a whole multiple of the
// chunk sizes in compare_exp (4096) and compare_loop (16384), so only a shortened last block can
// end in a partial chunk.
constexpr std::uint64_t block = 1 << 22;

struct lane_variant {
    exp_path path;
    const char* read;
    secant_loop_function loop;
    exp_pair_function exp_pair;
    lane_loop_function lanes;
    std::ptrdiff_t width;
    std::uint64_t share;  // of COUNT: 1 or 10
};

#if OSTREL_HAVE_EXP_LANES
std::vector<lane_variant> variants_of(exp_path path)
{
    if (path == exp_path::avx512) {
        return {
            {path, "rows", secant_loop_avx512, exp_pair_avx512, secant_lanes_avx512, 8, 1},
            {path, "gathers", secant_loop_gather_avx512, exp_pair_gather_avx512, secant_lanes_gather_avx512, 8, 10}};
    }
    return {
        {path, "rows", secant_loop_avx2_fma, exp_pair_avx2_fma, secant_lanes_avx2_fma, 4, 1},
        {path, "gathers", secant_loop_gather_avx2_fma, exp_pair_gather_avx2_fma, secant_lanes_gather_avx2_fma, 4, 10}};
}
#else
std::vector<lane_variant> variants_of(exp_path)
{
    return {};
}
#endif

/// Calls `work(task)` for every task in [0, tasks), spread over `threads`
/// threads that each take the next task as they finish one.
template <class Work>
void for_each_task(unsigned threads, std::uint64_t tasks, const Work& work)
{
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::uint64_t task; (task = next.fetch_add(1)) < tasks;) {
                work(task);
            }
        });
    }
    for (std::thread& thread : pool) {
        thread.join();
    }
}

/// Runs one variant on `count` inputs; returns whether every bit matched.
bool run_variant(const lane_variant& variant, std::uint64_t count, unsigned threads)
{
    const std::uint64_t kinds = std::size(exp_identity::all_kinds);
    const std::uint64_t layouts = std::size(exp_identity::loop_layouts);
    const std::uint64_t blocks = (count + block - 1) / block;
    std::atomic<std::uint64_t> compared{0}, mismatches{0}, loop_compared{0}, loop_mismatches{0};
    for_each_task(threads, blocks, [&](std::uint64_t b) {
        const std::uint64_t size = std::min(block, count - b * block);
        const exp_identity::input_kind kind = exp_identity::all_kinds[b % kinds];
        const exp_identity::comparison result = exp_identity::compare_exp(variant.exp_pair, kind, b + 1, size);
        compared += result.compared;
        if (result.mismatches != 0) {
            std::printf("%s by %s: %llu mismatches of exp in %s, first at %a\n", exp_path_name(variant.path),
                        variant.read, static_cast<unsigned long long>(result.mismatches), exp_identity::kind_name(kind),
                        result.first_mismatch);
            mismatches += result.mismatches;
        }
        if (b % 10 == 0) {
            const exp_identity::loop_layout& layout = exp_identity::loop_layouts[(b / 10) % layouts];
            const exp_identity::comparison loop = exp_identity::compare_loop(variant.loop, kind, b + 1, size, layout);
            loop_compared += loop.compared;
            if (loop.mismatches != 0) {
                std::printf("%s by %s: %llu mismatches of the loop, %s, %s, first at %a\n", exp_path_name(variant.path),
                            variant.read, static_cast<unsigned long long>(loop.mismatches), layout.name,
                            exp_identity::kind_name(kind), loop.first_mismatch);
                loop_mismatches += loop.mismatches;
            }
        }
    });
    std::printf(
        "%s by %s: %llu inputs, %llu mismatches of exp; element loop against the scalar loop: %llu elements, "
        "%llu mismatches\n",
        exp_path_name(variant.path), variant.read, static_cast<unsigned long long>(compared.load()),
        static_cast<unsigned long long>(mismatches.load()), static_cast<unsigned long long>(loop_compared.load()),
        static_cast<unsigned long long>(loop_mismatches.load()));
    return mismatches == 0 && loop_mismatches == 0;
}

#if OSTREL_HAVE_EXP_LANES
/// The special range through the call as sech_cy_0 makes it: COUNT/20
/// items of [512, 1100] (and a quarter of that over each of [708.39,
/// 709.79], [744, 746], [1023, 1025] and the far items of [19, 512]),
/// COUNT/10^4 consecutive doubles (at most 2^20) on each side of every edge
/// and of 19, both signs, every den_default class; bits, flags and errno of
/// every call against the scalar loop's.
bool run_special_range(const lane_variant& variant, std::uint64_t count, unsigned threads)
{
    const std::uint64_t dense = std::max<std::uint64_t>(count / 20, 1000);
    const auto ulps = static_cast<std::int64_t>(std::clamp<std::uint64_t>(count / 10000, 100, 1 << 20));
    const std::vector<double> items = exp_identity::special_range_items(dense, ulps, 5);
    std::atomic<std::uint64_t> compared{0}, calls{0}, bits{0}, flags{0}, errors{0};
    constexpr std::uint64_t slice = 1 << 16;
    const std::uint64_t slices = (items.size() + slice - 1) / slice;
    for_each_task(threads, slices, [&](std::uint64_t s) {
        const auto first = static_cast<std::ptrdiff_t>(s * slice);
        const auto last = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>((s + 1) * slice, items.size()));
        const std::vector<double> part(items.begin() + first, items.begin() + last);
        const exp_identity::call_comparison result =
            exp_identity::compare_calls(variant.lanes, variant.width, part, s + 1);
        compared += result.items;
        calls += result.calls;
        bits += result.bit_mismatches;
        flags += result.flag_mismatches;
        errors += result.errno_mismatches;
        if (result.bit_mismatches + result.flag_mismatches + result.errno_mismatches != 0) {
            std::printf("%s by %s: special range mismatch, first at %a\n", exp_path_name(variant.path), variant.read,
                        result.first_mismatch);
        }
    });
    std::printf(
        "%s by %s: special range, %llu items in %llu calls (every den_default class, %lld ulps each side of %zu "
        "edges and of 19): %llu mismatches of bits, %llu of flags, %llu of errno\n",
        exp_path_name(variant.path), variant.read, static_cast<unsigned long long>(compared.load()),
        static_cast<unsigned long long>(calls.load()), static_cast<long long>(ulps),
        std::size(exp_identity::special_edges), static_cast<unsigned long long>(bits.load()),
        static_cast<unsigned long long>(flags.load()), static_cast<unsigned long long>(errors.load()));
    return bits == 0 && flags == 0 && errors == 0;
}
#else
bool run_special_range(const lane_variant&, std::uint64_t, unsigned)
{
    return true;
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'200'000'000ULL;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                                      : std::max(1U, std::thread::hardware_concurrency());
    const platform_facts facts = probe_platform();
    std::vector<exp_path> paths;
    // Every vector path this CPU runs: AVX-512's, and AVX2's beside it.
    platform_facts without_avx512 = facts;
    without_avx512.avx512f = false;
    for (const exp_path path : {eligible_exp_path(facts), eligible_exp_path(without_avx512)}) {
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
        for (const lane_variant& variant : variants_of(path)) {
            status |= run_variant(variant, count / variant.share, threads) ? 0 : 1;
            status |= run_special_range(variant, count / variant.share, threads) ? 0 : 1;
        }
    }
    return status;
}
