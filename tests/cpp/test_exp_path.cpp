// The vectorised element loop of sech_cy_0 and the choice of it: its exp
// against the C library's, its loop against the scalar one, and the choice
// that falls back to the scalar loop wherever the lanes are not provably
// the C library's exp.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "kernels/exp_dispatch.hpp"
#include "kernels/secant_loop.hpp"
#include "tests/cpp/exp_identity.hpp"

namespace ostrel {
namespace {

constexpr platform_facts glibc_236_avx512{true, 2, 36, true, true, true, true};

platform_facts with(platform_facts facts, bool platform_facts::* flag, bool value)
{
    facts.*flag = value;
    return facts;
}

platform_facts with_glibc(int major, int minor)
{
    platform_facts facts = glibc_236_avx512;
    facts.glibc_major = major;
    facts.glibc_minor = minor;
    return facts;
}

/// The vector paths that this CPU can run and whose exp is the C library's here.
std::vector<exp_path> runnable_vector_paths()
{
    const platform_facts facts = probe_platform();
    std::vector<exp_path> paths;
    if (eligible_exp_path(facts) == exp_path::avx512) {
        paths.push_back(exp_path::avx512);
    }
    if (eligible_exp_path(with(facts, &platform_facts::avx512f, false)) == exp_path::avx2_fma) {
        paths.push_back(exp_path::avx2_fma);
    }
    return paths;
}

// --- the choice ----------------------------------------------------------------

TEST(ExpPathChoice, GlibcWithFmaAndAvx2RunsTheLanes)
{
#if OSTREL_HAVE_EXP_LANES
    EXPECT_EQ(eligible_exp_path(glibc_236_avx512), exp_path::avx512);
    EXPECT_EQ(eligible_exp_path(with(glibc_236_avx512, &platform_facts::avx512f, false)), exp_path::avx2_fma);
#else
    EXPECT_EQ(eligible_exp_path(glibc_236_avx512), exp_path::scalar);
#endif
}

TEST(ExpPathChoice, AnythingElseRunsTheScalarLoop)
{
    const platform_facts refused[] = {
        with(glibc_236_avx512, &platform_facts::fma, false),    // glibc runs another build of exp
        with(glibc_236_avx512, &platform_facts::avx2, false),   // likewise
        with(glibc_236_avx512, &platform_facts::glibc, false),  // another C library
        with_glibc(2, 27),                                      // glibc's older exp
        with_glibc(2, 41),                                      // not known to be this algorithm
        with_glibc(3, 36),
        platform_facts{},
    };
    for (const platform_facts& facts : refused) {
        EXPECT_EQ(eligible_exp_path(facts), exp_path::scalar);
        EXPECT_EQ(select_exp_path(facts), exp_path::scalar);
    }
}

TEST(ExpPathChoice, VersionRangeIsInclusive)
{
    EXPECT_TRUE(glibc_exp_is_lane_algorithm(2, 28));
    EXPECT_TRUE(glibc_exp_is_lane_algorithm(2, 40));
    EXPECT_FALSE(glibc_exp_is_lane_algorithm(2, 27));
    EXPECT_FALSE(glibc_exp_is_lane_algorithm(2, 41));
}

TEST(ExpPathChoice, ScalarPathIsTheScalarLoop)
{
    EXPECT_EQ(secant_loop_of(exp_path::scalar), &secant_elements_scalar);
    EXPECT_EQ(exp_pair_of(exp_path::scalar), nullptr);
    EXPECT_TRUE(exp_path_passes_self_test(exp_path::scalar));
    EXPECT_STREQ(exp_path_name(exp_path::scalar), "scalar");
}

TEST(ExpPathChoice, StartUpUsesTheSelectedPath)
{
    const exp_path before = exp_path_in_use();
    const exp_path started = start_exp_path();
    EXPECT_EQ(started, select_exp_path(probe_platform()));
    EXPECT_EQ(exp_path_in_use(), started);
    EXPECT_EQ(secant_loop_in_use(), secant_loop_of(started));
    use_exp_path(exp_path::scalar);
    EXPECT_EQ(secant_loop_in_use(), &secant_elements_scalar);
    use_exp_path(before);
}

TEST(ExpPathChoice, ProbeReadsThisProcess)
{
    const platform_facts facts = probe_platform();
#if defined(__GLIBC__)
    EXPECT_TRUE(facts.glibc);
    EXPECT_EQ(facts.glibc_major, __GLIBC__);
    EXPECT_EQ(facts.glibc_minor, __GLIBC_MINOR__);
#else
    EXPECT_FALSE(facts.glibc);
#endif
    if (facts.avx512f) {
        EXPECT_TRUE(facts.avx2);
    }
}

// --- the lanes against the C library -------------------------------------------------

class VectorPath : public testing::TestWithParam<exp_path> {
protected:
    void SetUp() override
    {
        bool runnable = false;
        for (const exp_path path : runnable_vector_paths()) {
            runnable = runnable || path == GetParam();
        }
        if (!runnable) {
            GTEST_SKIP() << exp_path_name(GetParam()) << " is not the C library's exp on this machine";
        }
    }
};

TEST_P(VectorPath, PassesItsSelfTest)
{
    EXPECT_TRUE(exp_path_passes_self_test(GetParam()));
}

TEST_P(VectorPath, ExpIsTheCLibrarysOnEveryKindOfInput)
{
    // 10^8 inputs (each as x and as -x) for the path that start-up chose
    // here, 10^7 for the other; one thread per kind of input.
    const std::uint64_t per_kind = GetParam() == select_exp_path(probe_platform()) ? 20'000'000 : 2'000'000;
    constexpr std::size_t kinds = std::size(exp_identity::all_kinds);
    std::array<exp_identity::comparison, kinds> results;
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < kinds; ++k) {
        threads.emplace_back([&, k] {
            results[k] =
                exp_identity::compare_exp(exp_pair_of(GetParam()), exp_identity::all_kinds[k], k + 1, per_kind);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t k = 0; k < kinds; ++k) {
        EXPECT_EQ(results[k].compared, per_kind);
        EXPECT_EQ(results[k].mismatches, 0U) << exp_identity::kind_name(exp_identity::all_kinds[k]) << ", first at "
                                             << std::hexfloat << results[k].first_mismatch;
    }
}

/// `n` inputs mixing ordinary values with every kind of special lane.
std::vector<double> mixed_inputs(std::size_t n)
{
    static constexpr double pattern[] = {
        0.5,
        -1.25,
        0.0,
        3.0,
        1e-300,
        -20.0,
        600.0,
        0.001,
        std::numeric_limits<double>::infinity(),
        7.5,
        std::numeric_limits<double>::quiet_NaN(),
        -700.0,
        1e-17,
        2.0,
        -0.0,
        511.99,
        -745.2,
        12.0,
        709.8,
        -3.5,
    };
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = pattern[(i * 7) % std::size(pattern)] * (1.0 + static_cast<double>(i) * 0x1p-20);
    }
    return x;
}

void expect_loops_agree(exp_path path, std::size_t n, std::ptrdiff_t x_step, std::ptrdiff_t res_step,
                        std::size_t misalign, double den_default)
{
    // Items `x_step` bytes apart from a base `misalign` bytes off alignment;
    // a negative step walks down from the end.
    const std::vector<double> values = mixed_inputs(n);
    const std::size_t span = n * static_cast<std::size_t>(std::abs(x_step)) + 64;
    std::vector<unsigned char> x_memory(span + 16);
    std::vector<unsigned char> lanes_memory(n * static_cast<std::size_t>(std::abs(res_step)) + 64, 0xa5);
    std::vector<unsigned char> scalar_memory(lanes_memory);
    char* x_base = reinterpret_cast<char*>(x_memory.data()) + misalign + (x_step < 0 ? span - 16 : 0);
    const std::size_t res_offset = res_step < 0 ? lanes_memory.size() - 16 : 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(x_base + static_cast<std::ptrdiff_t>(i) * x_step, &values[i], sizeof(double));
    }
    const auto count = static_cast<std::ptrdiff_t>(n);
    secant_loop_of(path)(x_base, x_step, reinterpret_cast<char*>(lanes_memory.data() + res_offset), res_step, count,
                         den_default);
    secant_elements_scalar(x_base, x_step, reinterpret_cast<char*>(scalar_memory.data() + res_offset), res_step, count,
                       den_default);
    // Byte for byte, the untouched bytes between the items included.
    EXPECT_EQ(lanes_memory, scalar_memory) << "n=" << n << " x_step=" << x_step << " res_step=" << res_step
                                           << " misalign=" << misalign << " den_default=" << den_default;
}

TEST_P(VectorPath, LoopIsTheScalarLoopForEveryLengthAroundTheVectorWidths)
{
    for (std::size_t n = 0; n <= 40; ++n) {
        expect_loops_agree(GetParam(), n, 8, 8, 0, 0.0);
    }
}

TEST_P(VectorPath, LoopIsTheScalarLoopForStridedAndUnalignedMemory)
{
    const std::ptrdiff_t steps[] = {8, 16, 12, 24, -8, -16, 9};
    for (const std::ptrdiff_t x_step : steps) {
        for (const std::ptrdiff_t res_step : {std::ptrdiff_t{8}, std::ptrdiff_t{16}, std::ptrdiff_t{-8}}) {
            for (const std::size_t misalign : {0U, 1U, 3U}) {
                for (const std::size_t n : {5U, 17U, 100U}) {
                    expect_loops_agree(GetParam(), n, x_step, res_step, misalign, 0.0);
                }
            }
        }
    }
}

TEST_P(VectorPath, LoopZeroesWhereTheDenominatorEqualsTheDefault)
{
    const double defaults[] = {2.0, std::numeric_limits<double>::infinity(), -1.0,
                               std::numeric_limits<double>::quiet_NaN(), 2.0 * std::cosh(3.0)};
    for (const double den_default : defaults) {
        expect_loops_agree(GetParam(), 257, 8, 8, 0, den_default);
    }
}

INSTANTIATE_TEST_SUITE_P(Lanes, VectorPath, testing::Values(exp_path::avx512, exp_path::avx2_fma),
                         [](const testing::TestParamInfo<exp_path>& info) {
                             return info.param == exp_path::avx512 ? "avx512" : "avx2_fma";
                         });

}  // namespace
}  // namespace ostrel
