// Finds the self-test inputs of the vectorised exp and writes them to
// kernels/exp/self_test_inputs.hpp. Run once, on a machine whose libm runs
// glibc's FMA build of exp (`make exp-self-test-search`); the header is kept.
//
// The lane exp (kernels/exp/lanes.hpp) fuses eight multiply-adds, as glibc's
// FMA build does. A build of exp that splits one or more of them into a
// multiply and an add differs from it only rarely (well under one input in a
// million for some), so random probes at start-up could not tell the two
// apart. This search finds, for every such variant, an input on which it
// differs from the fused evaluation, greedily: an input found for one variant
// is tried on all the others first. The inputs found, and the boundaries of
// the special ranges, are the stored self-test; every one is also checked
// here against the C library's exp.
//
// Some variants differ so rarely that no search of bounded length finds them:
// splitting p45 = r*C5 + C4 or tmp = r4*p45 + low moves tmp by one unit in
// its last place only once in about 10^9 inputs, and that moves the result
// once in about 500 of those. The search stops after its budget of
// candidates and lists those variants in the header as not told apart; for
// them the choice of glibc version and CPU is the guard, not the self-test.
//
// One split cannot change any result: kd times the high part of ln2/128 is
// exact (its 36 significant bits times a |k| below 2^17), so fusing it or not
// is the same; the search proves that exactness for every k in range and
// leaves that operation out of the variants.
//
// Build: c++ -std=c++20 -O2 -mfma -ffp-contract=off -pthread -I. kernels/exp/self_test_search.cpp
// Run:   a.out OUTPUT.hpp [CANDIDATES]  (all CPUs; the header records what was tried)
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernels/exp/table.hpp"

namespace {

constexpr double inv_ln2_n = 0x1.71547652b82fep+7;
constexpr double neg_ln2_hi_n = -0x1.62e42fefa0000p-8;
constexpr double neg_ln2_lo_n = -0x1.cf79abc9e3b3ap-47;
constexpr double shift = 0x1.8p52;
constexpr double c2 = 0x1.ffffffffffdbdp-2;
constexpr double c3 = 0x1.555555555543cp-3;
constexpr double c4 = 0x1.55555cf172b91p-5;
constexpr double c5 = 0x1.1111167a4d017p-7;

constexpr int operation_count = 8;
const char* const operation_names[operation_count] = {
    "kd = x*128/ln2 + shift", "r = kd*ln2hi + x",      "r = kd*ln2lo + r",   "p23 = r*C3 + C2",
    "p45 = r*C5 + C4",        "low = p23*r2 + tail+r", "tmp = r4*p45 + low", "y = scale*tmp + scale",
};
constexpr unsigned exact_operation = 1U << 1;  // the kd*ln2hi product is exact

/// a*b + c, fused unless bit `op` of `split` is set; `changed` gets bit `op`
/// when splitting it would change this result.
double step(double a, double b, double c, unsigned split, int op, unsigned& changed)
{
    const double fused = std::fma(a, b, c);
    const double product = a * b;
    const double separate = product + c;
    if (std::bit_cast<std::uint64_t>(fused) != std::bit_cast<std::uint64_t>(separate)) {
        changed |= 1U << op;
    }
    return ((split >> op) & 1U) != 0 ? separate : fused;
}

/// exp(x) for |x| in [2^-54, 512), the operations of `split` split.
double evaluate(double x, unsigned split, unsigned& changed)
{
    changed = 0;
    const double shifted = step(x, inv_ln2_n, shift, split, 0, changed);
    const std::uint64_t ki = std::bit_cast<std::uint64_t>(shifted);
    const double kd = shifted - shift;
    double r = step(kd, neg_ln2_hi_n, x, split, 1, changed);
    r = step(kd, neg_ln2_lo_n, r, split, 2, changed);
    const std::uint64_t index = 2 * (ki % 128);
    const double tail = std::bit_cast<double>(ostrel::exp_table[index]);
    const std::uint64_t sbits = ostrel::exp_table[index + 1] + (ki << 45);
    const double r2 = r * r;
    const double p23 = step(r, c3, c2, split, 3, changed);
    const double tail_r = r + tail;
    const double p45 = step(r, c5, c4, split, 4, changed);
    const double low = step(p23, r2, tail_r, split, 5, changed);
    const double r4 = r2 * r2;
    const double tmp = step(r4, p45, low, split, 6, changed);
    const double scale = std::bit_cast<double>(sbits);
    return step(scale, tmp, scale, split, 7, changed);
}

bool in_lane_range(double x)
{
    const std::uint64_t abstop = (std::bit_cast<std::uint64_t>(x) >> 52) & 0x7ff;
    return abstop - 0x3c9 < 0x408 - 0x3c9;
}

bool product_is_always_exact()
{
    // |x| < 512 gives |k| <= 512 * 128 / ln2 + 1.
    for (int k = -94550; k <= 94550; ++k) {
        const double kd = k;
        const double product = kd * neg_ln2_hi_n;
        if (std::fma(kd, neg_ln2_hi_n, -product) != 0.0) {
            std::fprintf(stderr, "kd*ln2hi is inexact at k = %d\n", k);
            return false;
        }
    }
    return true;
}

struct candidates {
    std::mt19937_64 random{20261218};
    std::uint64_t drawn = 0;  // selects the kind of the next candidate

    double uniform() { return std::ldexp(static_cast<double>(random() >> 11), -53); }

    double next()
    {
        for (;;) {
            ++drawn;
            double x = 0.0;
            switch (drawn % 4) {
                case 0:  // the whole range, uniformly: mostly large |x|, large k
                    x = (2.0 * uniform() - 1.0) * 512.0;
                    break;
                case 1:  // log-uniform magnitudes
                    x = std::ldexp(1.0 + uniform(), -54 + static_cast<int>(random() % 63));
                    x = (random() & 1U) != 0 ? -x : x;
                    break;
                case 2: {  // near a rounding tie of x*128/ln2: where fusing kd matters
                    const auto k = static_cast<double>(static_cast<std::int64_t>(random() % 189099) - 94549);
                    x = (k + 0.5) / inv_ln2_n;
                    const int ulps = static_cast<int>(random() % 65) - 32;
                    for (int j = 0; j < std::abs(ulps); ++j) {
                        x = std::nextafter(x, ulps < 0 ? -1e300 : 1e300);
                    }
                    break;
                }
                default:  // any bit pattern
                    x = std::bit_cast<double>(random());
                    break;
            }
            if (in_lane_range(x)) {
                return x;
            }
        }
    }
};

struct found_input {
    double x;
    unsigned first_variant;
};

std::string describe(unsigned variant)
{
    std::string text;
    for (int op = 0; op < operation_count; ++op) {
        if (((variant >> op) & 1U) != 0) {
            text += text.empty() ? "" : ", ";
            text += std::to_string(op);
        }
    }
    return text;
}

std::vector<double> boundaries()
{
    std::vector<double> x;
    const double edges[] = {
        0x1p-54,
        512.0,
        1024.0,
        709.782712893384,
        -708.3964185322641,
        -745.1332191019411,
        -0x1.74910d52d3052p9,
        0x1.62e42fefa39efp9,
        0x1p-1022,
        0x1p-1074,
        1.0,
        0.5,
    };
    for (const double edge : edges) {
        for (const double sign : {1.0, -1.0}) {
            const double e = sign * edge;
            x.push_back(std::nextafter(e, -1e300));
            x.push_back(e);
            x.push_back(std::nextafter(e, 1e300));
        }
    }
    x.push_back(0.0);
    x.push_back(-0.0);
    x.push_back(HUGE_VAL);
    x.push_back(-HUGE_VAL);
    x.push_back(std::nan(""));
    x.push_back(std::bit_cast<double>(0x7ff0000000000001ULL));  // a signalling NaN
    x.push_back(std::bit_cast<double>(0xfff8000000000000ULL));  // a negative NaN
    x.push_back(0x1.fffffffffffffp1023);
    return x;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.hpp [CANDIDATES]\n", argv[0]);
        return 2;
    }
    const std::uint64_t budget = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 20'000'000'000ULL;
    if (!product_is_always_exact()) {
        return 1;
    }
    std::vector<unsigned> pending;
    for (unsigned variant = 1; variant < (1U << operation_count); ++variant) {
        if ((variant & exact_operation) == 0) {
            pending.push_back(variant);
        }
    }
    const std::size_t variant_count = pending.size();
    // Threads draw from streams of their own; a find is checked against
    // every variant still pending, under the lock, before it is kept.
    std::vector<found_input> found;
    std::mutex lock;
    std::atomic<std::uint64_t> drawn{0};
    std::atomic<unsigned> generation{0};
    std::atomic<bool> failed{false};
    auto search = [&](std::uint64_t seed) {
        candidates source;
        source.random.seed(seed);
        std::vector<unsigned> mine;
        unsigned seen = ~0U;
        constexpr std::uint64_t batch = 1 << 20;
        while (!failed && drawn.fetch_add(batch) < budget) {
            for (std::uint64_t b = 0; b < batch; ++b) {
                if (generation != seen) {
                    const std::lock_guard guard(lock);
                    mine = pending;
                    seen = generation;
                }
                if (mine.empty()) {
                    return;
                }
                const double x = source.next();
                unsigned changed = 0;
                const double exact = evaluate(x, 0, changed);
                unsigned ignored = 0;
                bool tells = false;
                for (const unsigned variant : mine) {
                    if ((variant & changed) != 0 && evaluate(x, variant, ignored) != exact) {
                        tells = true;
                        break;
                    }
                }
                if (!tells) {
                    continue;
                }
                const std::lock_guard guard(lock);
                if (std::bit_cast<std::uint64_t>(exact) != std::bit_cast<std::uint64_t>(std::exp(x))) {
                    std::fprintf(stderr, "the fused evaluation differs from this libm's exp at %a\n", x);
                    failed = true;
                    return;
                }
                std::vector<unsigned> still;
                unsigned first = 0;
                for (const unsigned variant : pending) {
                    if (std::bit_cast<std::uint64_t>(evaluate(x, variant, ignored))
                        == std::bit_cast<std::uint64_t>(exact)) {
                        still.push_back(variant);
                    } else if (first == 0) {
                        first = variant;
                    }
                }
                if (first != 0) {
                    found.push_back({x, first});
                    std::fprintf(stderr, "%a splits {%s}: %zu variants left after about %llu candidates\n", x,
                                 describe(first).c_str(), still.size(), static_cast<unsigned long long>(drawn.load()));
                    pending = std::move(still);
                    ++generation;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned thread_count = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < thread_count; ++t) {
        threads.emplace_back(search, 20261218 + t);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failed) {
        return 1;
    }
    const std::uint64_t tried = std::min(drawn.load(), budget);
    for (const unsigned variant : pending) {
        std::fprintf(stderr, "not told apart in %llu candidates: {%s}\n", static_cast<unsigned long long>(tried),
                     describe(variant).c_str());
    }
    const std::vector<double> edges = boundaries();

    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Generated by kernels/exp/self_test_search.cpp; do not edit.\n// clang-format off\n");
    std::fprintf(out, "// The start-up self-test of the vectorised exp: inputs on which every\n");
    std::fprintf(out, "// evaluation with one or more of its fused multiply-adds split (the %zu\n", variant_count);
    std::fprintf(out, "// variants of operations");
    for (int op = 0; op < operation_count; ++op) {
        if (((exact_operation >> op) & 1U) == 0) {
            std::fprintf(out, " %d", op);
        }
    }
    std::fprintf(out, ")\n// differs from the C library's exp, then the special-range boundaries.\n");
    std::fprintf(out, "// Operations: ");
    for (int op = 0; op < operation_count; ++op) {
        std::fprintf(out, "%s%d %s", op == 0 ? "" : "; ", op, operation_names[op]);
    }
    std::fprintf(out, "\n// Candidates tried: about %llu.", static_cast<unsigned long long>(tried));
    for (const unsigned variant : pending) {
        std::fprintf(out, "\n// Not told apart within them (too rare to find): {%s}.", describe(variant).c_str());
    }
    std::fprintf(out, "\n#pragma once\n\n#include <cstdint>\n\nnamespace ostrel {\n\n");
    std::fprintf(out, "inline constexpr std::uint64_t exp_self_test_inputs[] = {\n");
    for (const found_input& input : found) {
        std::fprintf(out, "    0x%016llxULL,  // %a first tells apart {%s}\n",
                     static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(input.x)), input.x,
                     describe(input.first_variant).c_str());
    }
    for (const double x : edges) {
        std::fprintf(out, "    0x%016llxULL,  // %a\n",
                     static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)), x);
    }
    std::fprintf(out, "};\n// clang-format on\n\n}  // namespace ostrel\n");
    std::fclose(out);
    std::fprintf(stderr, "%zu inputs tell apart %zu of %zu variants; %zu boundaries; wrote %s\n", found.size(),
                 variant_count - pending.size(), variant_count, edges.size(), argv[1]);
    return 0;
}
