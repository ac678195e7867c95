// The vectorised element loops of sech_cy_0, each table read of each vector
// path, against the scalar loop in every memory layout, and the bound on
// ordinary denominators below which the loops skip the den_default compare.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kernels/exp/dispatch.hpp"
#include "kernels/exp/lanes_gather.hpp"
#include "kernels/exp/secant_loop.hpp"
#include "tests/cpp/exp_identity.hpp"

namespace ostrel {
namespace {

struct lane_loop {
    exp_path path;
    bool dispatched;  // the loop that the path runs, else its other table read, by gathers
    secant_loop_function loop;
    exp_pair_function exp_pair;
    lane_loop_function lanes;
    std::ptrdiff_t width;
};

/// The path's name, "_gather" after it for the other table read, as an identifier.
std::string name_of(const lane_loop& loop)
{
    std::string name = std::string(exp_path_name(loop.path)) + (loop.dispatched ? "" : "_gather");
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

void PrintTo(const lane_loop& loop, std::ostream* out)
{
    *out << name_of(loop);
}

#if OSTREL_HAVE_EXP_LANES
const lane_loop lane_loops[] = {
    {exp_path::avx2_fma, true, secant_loop_avx2_fma, exp_pair_avx2_fma, secant_lanes_avx2_fma, 4},
    {exp_path::avx2_fma, false, secant_loop_gather_avx2_fma, exp_pair_gather_avx2_fma, secant_lanes_gather_avx2_fma, 4},
    {exp_path::avx512, true, secant_loop_avx512, exp_pair_avx512, secant_lanes_avx512, 8},
    {exp_path::avx512, false, secant_loop_gather_avx512, exp_pair_gather_avx512, secant_lanes_gather_avx512, 8},
};
#else
const lane_loop lane_loops[] = {{exp_path::scalar, true, nullptr, nullptr, nullptr, 1}};
#endif

/// Whether this CPU runs `path` and its exp there is the C library's.
bool runnable(exp_path path)
{
    platform_facts facts = probe_platform();
    if (path == exp_path::avx2_fma) {
        facts.avx512f = false;
    }
    return path != exp_path::scalar && eligible_exp_path(facts) == path;
}

class LaneLoop : public testing::TestWithParam<lane_loop> {
protected:
    void SetUp() override
    {
        if (!runnable(GetParam().path)) {
            GTEST_SKIP() << name_of(GetParam()) << " does not run the C library's exp on this machine";
        }
    }
};

TEST_P(LaneLoop, IsTheScalarLoopInEveryLayout)
{
    // 10^8 elements for a path's own loop, 10^7 for its other table read,
    // spread over the layouts (one thread each) and the kinds of input.
    const std::uint64_t total = GetParam().dispatched ? 100'000'000 : 10'000'000;
    constexpr std::size_t layouts = std::size(exp_identity::loop_layouts);
    constexpr std::size_t kinds = std::size(exp_identity::all_kinds);
    const std::uint64_t per_run = total / (layouts * kinds);
    std::array<std::array<exp_identity::comparison, kinds>, layouts> results;
    std::vector<std::thread> threads;
    for (std::size_t l = 0; l < layouts; ++l) {
        threads.emplace_back([&, l] {
            for (std::size_t k = 0; k < kinds; ++k) {
                results[l][k] = exp_identity::compare_loop(GetParam().loop, exp_identity::all_kinds[k], 100 * l + k,
                                                           per_run, exp_identity::loop_layouts[l]);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t l = 0; l < layouts; ++l) {
        for (std::size_t k = 0; k < kinds; ++k) {
            EXPECT_EQ(results[l][k].compared, per_run);
            EXPECT_EQ(results[l][k].mismatches, 0U)
                << exp_identity::loop_layouts[l].name << ", " << exp_identity::kind_name(exp_identity::all_kinds[k])
                << ", first at " << std::hexfloat << results[l][k].first_mismatch;
        }
    }
}

TEST_P(LaneLoop, ExpIsTheCLibrarys)
{
    constexpr std::uint64_t per_kind = 2'000'000;
    for (const exp_identity::input_kind kind : exp_identity::all_kinds) {
        const exp_identity::comparison result = exp_identity::compare_exp(GetParam().exp_pair, kind, 7, per_kind);
        EXPECT_EQ(result.mismatches, 0U) << exp_identity::kind_name(kind) << ", first at " << std::hexfloat
                                         << result.first_mismatch;
    }
}

#if OSTREL_HAVE_EXP_LANES
TEST_P(LaneLoop, SpecialItemsLeaveTheScalarLoopsBitsFlagsAndErrno)
{
    // |x| in [512, 1100], both signs, the edges ulp by ulp, with infinities,
    // NaNs and ordinary items mixed in, in short calls, every class of
    // den_default: `make exp-identity` runs the same on far more items.
    const std::vector<double> items = exp_identity::special_range_items(200'000, 2'000, 11);
    const exp_identity::call_comparison result =
        exp_identity::compare_calls(GetParam().lanes, GetParam().width, items, 12);
    EXPECT_EQ(result.items, items.size());
    EXPECT_EQ(result.bit_mismatches, 0U) << "first at " << std::hexfloat << result.first_mismatch;
    EXPECT_EQ(result.flag_mismatches, 0U) << "first at " << std::hexfloat << result.first_mismatch;
    EXPECT_EQ(result.errno_mismatches, 0U) << "first at " << std::hexfloat << result.first_mismatch;
}
#endif

/// Runs of consecutive doubles from 0, from 2^-1022 and at the start, middle
/// and end of every binade from 2^-60 to 2^-20: where exp(x) and exp(-x)
/// are nearest 1 and their sum nearest 2.
std::vector<double> smallest_magnitudes(std::size_t run)
{
    std::vector<double> x;
    const auto add_run = [&](double start, bool down) {
        const auto bits = std::bit_cast<std::uint64_t>(start);
        for (std::size_t i = 0; i < run; ++i) {
            x.push_back(std::bit_cast<double>(down ? bits - 1 - i : bits + i));
        }
    };
    add_run(0.0, false);
    add_run(std::numeric_limits<double>::min(), false);
    for (int e = -60; e < -20; ++e) {
        add_run(std::ldexp(1.0, e), false);
        add_run(std::ldexp(1.5, e), false);
        add_run(std::ldexp(1.0, e + 1), true);
    }
    return x;
}

TEST_P(LaneLoop, OrdinaryDenominatorsAreAtLeastTwo)
{
    const std::vector<double> x = smallest_magnitudes(1 << 15);
    std::vector<double> positive(x.size()), negative(x.size());
    GetParam().exp_pair(x.data(), positive.data(), negative.data(), static_cast<std::ptrdiff_t>(x.size()));
    double least = std::numeric_limits<double>::infinity();
    double at = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (positive[i] + negative[i] < least) {
            least = positive[i] + negative[i];
            at = x[i];
        }
    }
    EXPECT_EQ(least, 2.0) << "at x = " << std::hexfloat << at;
}

TEST_P(LaneLoop, ComparesTheDenominatorOnBothSidesOfTheBound)
{
    // Just below 2 no denominator can match and the loops skip the compare;
    // from 2 on they compare, and tiny inputs give 2 and the next double.
    const std::vector<double> x = smallest_magnitudes(1 << 10);
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    const char* data = reinterpret_cast<const char*>(x.data());
    struct side {
        double den_default;
        bool zeroes;
    };
    const side sides[] = {{std::nextafter(2.0, 0.0), false}, {2.0, true}, {std::nextafter(2.0, 3.0), true}};
    for (const side s : sides) {
        std::vector<double> lanes(x.size()), scalar(x.size());
        GetParam().loop(data, 8, reinterpret_cast<char*>(lanes.data()), 8, n, s.den_default);
        secant_elements_scalar(data, 8, reinterpret_cast<char*>(scalar.data()), 8, n, s.den_default);
        std::size_t zeroes = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(lanes[i]), std::bit_cast<std::uint64_t>(scalar[i]))
                << "x = " << std::hexfloat << x[i] << ", den_default = " << s.den_default;
            zeroes += lanes[i] == 0.0 ? 1U : 0U;
        }
        EXPECT_EQ(zeroes != 0, s.zeroes) << std::hexfloat << "den_default = " << s.den_default;
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, LaneLoop, testing::ValuesIn(lane_loops),
                         [](const testing::TestParamInfo<lane_loop>& info) { return name_of(info.param); });

}  // namespace
}  // namespace ostrel
