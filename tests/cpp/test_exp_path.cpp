// The vectorised element loop of sech_cy_0 and the choice of it: its exp
// against the C library's, its loop against the scalar one, and the choice
// that falls back to the scalar loop wherever the lanes are not provably
// the C library's exp.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "kernels/exp/dispatch.hpp"
#include "kernels/exp/secant_loop.hpp"
#include "tests/cpp/exp_identity.hpp"

#if OSTREL_HAVE_EXP_LANES
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <xmmintrin.h>
#endif

namespace ostrel {
namespace {

// Facts under which the widest lanes are eligible. The choice tests derive others by changing a
// single fact, so a changed answer comes from that fact.
constexpr platform_facts glibc_236_avx512{true, 2, 36, true, true, true, true};

// Takes the facts by value, so setting the flag that the member pointer names leaves the caller's
// facts alone.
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
    // Asked a second time with AVX-512 hidden, since eligible_exp_path names one path per call: an
    // AVX-512 machine can yield both paths. With none eligible the vector stays empty and the
    // VectorPath tests skip.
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
    // Version 3.36 has a minor number inside the accepted range, so it is refused only if the
    // major number counts too.
    const platform_facts refused[] = {
        with(glibc_236_avx512, &platform_facts::fma, false),    // glibc runs another build of exp
        with(glibc_236_avx512, &platform_facts::avx2, false),   // likewise
        with(glibc_236_avx512, &platform_facts::glibc, false),  // another C library
        with(glibc_236_avx512, &platform_facts::exp_is_libm, false),  // an interposed exp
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
    // The path in use outlives the test, so it is noted here and put back at the end. A failed
    // EXPECT, unlike an ASSERT, does not return early and skip that step.
    const exp_path before = exp_path_in_use();
    const exp_path started = start_exp_path();
    EXPECT_EQ(started, select_exp_path(probe_platform()));
    EXPECT_EQ(exp_path_in_use(), started);
    EXPECT_EQ(secant_loop_in_use(), secant_loop_of(started));
    use_exp_path(exp_path::scalar);
    EXPECT_EQ(secant_loop_in_use(), &secant_elements_scalar);
    use_exp_path(before);
}

#if OSTREL_HAVE_EXP_LANES
/// The parts of the floating-point environment that start-up must give back.
struct fp_environment {
    unsigned mxcsr;
    unsigned short x87_control;
    unsigned short x87_flags;
    bool operator==(const fp_environment&) const = default;
};

fp_environment current_environment()
{
    std::fenv_t env;
    std::fegetenv(&env);
    // The x87 status word also holds condition codes and the stack top, which ordinary x87
    // instructions change, so only its exception flags are kept.
    return {_mm_getcsr(), env.__control_word, static_cast<unsigned short>(env.__status_word & FE_ALL_EXCEPT)};
}

TEST(ExpPathChoice, StartUpLeavesTheEnvironmentItFound)
{
    const exp_path expected = select_exp_path(probe_platform());
    const exp_path before = exp_path_in_use();
    std::fenv_t saved;
    std::fegetenv(&saved);
    // Upward, two flags raised (x87's and SSE's), FTZ and DAZ, the invalid trap unmasked.
    std::fesetround(FE_UPWARD);
    std::feraiseexcept(FE_INEXACT | FE_UNDERFLOW);
    _mm_setcsr(_mm_getcsr() | 0x8040U);
    feenableexcept(FE_INVALID);
    const fp_environment found = current_environment();
    // A marker that start-up must preserve; exp reports range errors as ERANGE, which would
    // replace it.
    errno = EDOM;
    const exp_path started = start_exp_path();
    const fp_environment left = current_environment();
    // Copied at once and judged last: the calls below may change errno, and the EXPECT macros
    // should not run with the invalid trap unmasked.
    const int left_errno = errno;
    std::fesetenv(&saved);
    use_exp_path(before);
    EXPECT_EQ(started, expected);  // the self-test ran in the default environment
    EXPECT_EQ(left.mxcsr, found.mxcsr);
    EXPECT_EQ(left.x87_control, found.x87_control);
    EXPECT_EQ(left.x87_flags, found.x87_flags);
    EXPECT_EQ(left_errno, EDOM);
}
#endif

TEST(ExpPathChoice, ProbeReadsThisProcess)
{
    const platform_facts facts = probe_platform();
#if defined(__GLIBC__)
    EXPECT_TRUE(facts.glibc);
    EXPECT_TRUE(facts.exp_is_libm);  // nothing interposes exp in this test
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
        // GTEST_SKIP returns from this function alone. GoogleTest then leaves out the test body
        // but still calls TearDown, so GatedLoop::SetUp, which calls this one, runs on to its end
        // and its TearDown undoes what it set.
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
    // One slot per kind: each thread writes its own and the main thread reads them after the
    // joins, so no lock is needed.
    std::array<exp_identity::comparison, kinds> results;
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < kinds; ++k) {
        // k is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, k] {
            results[k] =
                exp_identity::compare_exp(exp_pair_of(GetParam()), exp_identity::all_kinds[k], k + 1, per_kind);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::size_t k = 0; k < kinds; ++k) {
        // Comparing nothing would also give zero mismatches, so the number compared is checked
        // too.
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
        // Step 7 shares no factor with the 20 pattern entries, so 20 items in a row visit each
        // entry once: items 0, 1 and 2 take entries 0, 7 and 14. The growing factor makes finite
        // non-zero repeats differ: item 5 is about 511.9924, below 512, and item 25, from the same
        // entry, about 512.0022.
        x[i] = pattern[(i * 7) % std::size(pattern)] * (1.0 + static_cast<double>(i) * 0x1p-20);
    }
    return x;
}

void expect_loops_agree_on(exp_path path, const std::vector<double>& values, std::ptrdiff_t x_step,
                           std::ptrdiff_t res_step, std::size_t misalign, double den_default)
{
    // Items `x_step` bytes apart from a base `misalign` bytes off alignment;
    // a negative step walks down from the end.
    const std::size_t n = values.size();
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

void expect_loops_agree(exp_path path, std::size_t n, std::ptrdiff_t x_step, std::ptrdiff_t res_step,
                        std::size_t misalign, double den_default)
{
    expect_loops_agree_on(path, mixed_inputs(n), x_step, res_step, misalign, den_default);
}

/// `n` items from 19 on, where exp(-|x|) no longer changes the sum, of
/// alternating sign: the far steps' own range, its ends included.
std::vector<double> far_items(std::size_t n)
{
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = i == 0 ? 19.0
            : i == 1            ? std::nextafter(708.0, 0.0)
                                : 19.0 + 688.0 * std::fmod(0.618034 * static_cast<double>(i), 1.0);
        x[i] = (i & 1U) != 0 ? -t : t;
    }
    return x;
}

TEST_P(VectorPath, LoopIsTheScalarLoopForEveryLengthAroundTheVectorWidths)
{
    // Length 0 must leave both buffers untouched; 40 is five blocks of 8 doubles or ten of 4.
    for (std::size_t n = 0; n <= 40; ++n) {
        expect_loops_agree(GetParam(), n, 8, 8, 0, 0.0);
    }
}

TEST_P(VectorPath, LoopIsTheScalarLoopForStridedAndUnalignedMemory)
{
    // Steps 12 and 9 move items off 8-byte boundaries, 16 and 24 leave gaps, and negative ones
    // walk backwards. Length 17 is two blocks of 8 and one item over.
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

TEST_P(VectorPath, LoopTouchesNoByteBeyondTheItems)
{
    // The last items end where an inaccessible page begins, for x and for
    // the result: a lane read or written past the end faults.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto guarded = [page] {
        void* memory = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(memory, MAP_FAILED);
        EXPECT_EQ(mprotect(static_cast<char*>(memory) + page, page, PROT_NONE), 0);
        return static_cast<char*>(memory);
    };
    char* const x_memory = guarded();
    char* const res_memory = guarded();
    std::vector<double> ordinary(100);
    for (std::size_t i = 0; i < ordinary.size(); ++i) {
        ordinary[i] = -20.0 + 0.37 * static_cast<double>(i);
    }
    for (const std::vector<double>& values : {ordinary, mixed_inputs(100)}) {
        for (std::size_t n = 1; n <= values.size(); ++n) {
            char* const x_at = x_memory + page - n * sizeof(double);
            char* const res_at = res_memory + page - n * sizeof(double);
            std::memcpy(x_at, values.data(), n * sizeof(double));
            std::vector<double> expected(n);
            secant_elements_scalar(x_at, 8, reinterpret_cast<char*>(expected.data()), 8, static_cast<std::ptrdiff_t>(n),
                                   0.0);
            secant_loop_of(GetParam())(x_at, 8, res_at, 8, static_cast<std::ptrdiff_t>(n), 0.0);
            EXPECT_EQ(std::memcmp(res_at, expected.data(), n * sizeof(double)), 0) << "n=" << n;
        }
    }
    munmap(x_memory, 2 * page);
    munmap(res_memory, 2 * page);
}

TEST_P(VectorPath, LoopIsTheScalarLoopOnRunsOfFarItems)
{
    // Runs of far items broken, at a pair's edges and inside one, by an item
    // of every other kind: ordinary, just below 19, at 708 (exp's two-step
    // scaling), an infinity, a NaN, a tiny one and a zero.
    const double breakers[] = {1.5,
                               std::nextafter(19.0, 0.0),
                               -708.0,
                               std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(),
                               1e-300,
                               0.0};
    const std::size_t positions[] = {0, 1, 15, 16, 31, 32, 33, 63, 64, 96, 127, 128, 129};
    std::vector<std::vector<double>> inputs;
    for (const std::size_t n : {16U, 31U, 32U, 33U, 64U, 65U, 97U, 130U, 1000U}) {
        inputs.push_back(far_items(n));
    }
    for (const double breaker : breakers) {
        for (const std::size_t at : positions) {
            std::vector<double> x = far_items(130);
            x[at] = breaker;
            inputs.push_back(std::move(x));
        }
    }
    // Runs that begin after other items, where the loop before the run
    // computed the first pair's row offsets (of x, not of |x|).
    for (const std::size_t lead : {1U, 8U, 20U, 32U, 40U}) {
        std::vector<double> x(lead, 0.75);
        const std::vector<double> far = far_items(200);
        x.insert(x.end(), far.begin(), far.end());
        inputs.push_back(std::move(x));
    }
    for (const std::vector<double>& x : inputs) {
        // den_default equal to a far item's denominator zeroes it.
        const double far_denominator = std::exp(std::abs(x[5])) + std::exp(-std::abs(x[5]));
        for (const double den_default : {0.0, 2.0, far_denominator}) {
            expect_loops_agree_on(GetParam(), x, 8, 8, 0, den_default);
        }
        expect_loops_agree_on(GetParam(), x, 16, -8, 3, 0.0);
    }
}

TEST_P(VectorPath, LoopZeroesWhereTheDenominatorEqualsTheDefault)
{
    // 2.0 is e^0 + e^-0, so it matches the zero inputs, and infinity matches those whose exp
    // overflows. A sum of exps cannot be -1.0 and NaN equals nothing, so these two match no item.
    const double defaults[] = {2.0, std::numeric_limits<double>::infinity(), -1.0,
                               std::numeric_limits<double>::quiet_NaN(), 2.0 * std::cosh(3.0)};
    for (const double den_default : defaults) {
        expect_loops_agree(GetParam(), 257, 8, 8, 0, den_default);
    }
}

#if OSTREL_HAVE_EXP_LANES
// --- secant_loop: the lanes only where they are the scalar loop ----------------

/// secant_loop with `GetParam()` in use.
class GatedLoop : public VectorPath {
protected:
    void SetUp() override
    {
        VectorPath::SetUp();
        before_ = exp_path_in_use();
        std::fegetenv(&environment_);
        use_exp_path(GetParam());
    }
    // Undoes a test's changes to rounding mode, flags and traps, also when an ASSERT has ended the
    // body early. The environment comes first, so that use_exp_path runs in the normal one.
    void TearDown() override
    {
        std::fesetenv(&environment_);
        use_exp_path(before_);
    }

private:
    exp_path before_ = exp_path::scalar;
    std::fenv_t environment_{};
};

// The six sticky exception flags of MXCSR, from invalid in bit 0 to inexact, 0x20, in bit 5.
constexpr unsigned mxcsr_flags = 0x3f;

/// The result of both loops and the MXCSR flags each leaves, from `raised`.
struct loop_outcome {
    std::vector<double> result;
    unsigned flags;
};

// Runs the loop over adjacent doubles with `raised` as the starting flags. The flags stay set
// until written, so they are set right before the loop and read right after it, with the result
// allocated beforehand. Rounding mode and traps are left as they were.
loop_outcome run(secant_loop_function loop, const std::vector<double>& x, double den_default, unsigned raised)
{
    loop_outcome outcome{std::vector<double>(x.size()), 0};
    _mm_setcsr((_mm_getcsr() & ~mxcsr_flags) | raised);
    loop(reinterpret_cast<const char*>(x.data()), 8, reinterpret_cast<char*>(outcome.result.data()), 8,
         static_cast<std::ptrdiff_t>(x.size()), den_default);
    outcome.flags = _mm_getcsr() & mxcsr_flags;
    _mm_setcsr(_mm_getcsr() & ~mxcsr_flags);
    return outcome;
}

void expect_same_outcome(const std::vector<double>& x, double den_default, unsigned raised)
{
    const loop_outcome gated = run(secant_loop, x, den_default, raised);
    const loop_outcome scalar = run(secant_elements_scalar, x, den_default, raised);
    EXPECT_EQ(gated.flags, scalar.flags) << "n=" << x.size() << " x[0]=" << x[0] << " den_default=" << den_default;
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_TRUE(exp_identity::same_bits(gated.result[i], scalar.result[i]) || std::isnan(scalar.result[i]))
            << "x=" << std::hexfloat << x[i];
    }
}

constexpr double inf = std::numeric_limits<double>::infinity();

/// Special items in runs that start and end inside a block, span whole
/// blocks of both widths, and fill the last, padded block.
std::vector<double> special_runs()
{
    std::vector<double> x(70, 1.5);
    const double specials[] = {600.0, -inf, inf, std::numeric_limits<double>::quiet_NaN(), -745.2, 1e300};
    // Each pair is [first, last). Items 7 and 8 straddle a block boundary of both widths, 13 to 46
    // contain the whole blocks from 16 to 39, and 63 to 69 reach into the six items left after
    // eight blocks of 8.
    for (const auto [first, last] : {std::pair{3, 6}, std::pair{7, 9}, std::pair{13, 47}, std::pair{63, 70}}) {
        for (int i = first; i < last; ++i) {
            x[static_cast<std::size_t>(i)] = specials[static_cast<std::size_t>(i) % std::size(specials)];
        }
    }
    return x;
}

/// 96 items of `fill` with `specials` in turn at every seventh: four
/// vectors at a time mixing them, none where exp overflows or underflows by
/// degrees, so that the loop keeps the items in its blended steps.
std::vector<double> blended(double fill, std::initializer_list<double> specials)
{
    std::vector<double> x(96, fill);
    for (std::size_t i = 2, next = 0; i < x.size(); i += 7, ++next) {
        x[i] = std::data(specials)[next % specials.size()];
    }
    return x;
}

/// `n` items from `first` to `last`, evenly spaced, of alternating sign:
/// whole pairs of vectors of one kind.
std::vector<double> spread(double first, double last, std::size_t n)
{
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = first + (last - first) * static_cast<double>(i) / static_cast<double>(n - 1);
        x[i] = (i & 1U) != 0 ? -t : t;
    }
    return x;
}

/// `x` with `value` at `at`.
std::vector<double> with(std::vector<double> x, std::size_t at, double value)
{
    x.at(at) = value;
    return x;
}

/// 64 ordinary items, the first `count` of every 32 infinite or NaN (a
/// signalling NaN among them).
std::vector<double> non_finite_among_ordinary(std::size_t count)
{
    std::vector<double> x = spread(0.5, 20.0, 64);
    const double non_finite[] = {inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::signaling_NaN()};
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (i % 32 < count) {
            x[i] = non_finite[i % std::size(non_finite)];
        }
    }
    return x;
}

const std::vector<std::vector<double>> flag_inputs = {
    {0.0},
    std::vector<double>(9, 0.0),
    {-inf, 0.5, 2.0, 3.0},
    {1e300, 1e300, 1e300, 1e300},
    {709.4326716335817, 1.0, 1.0, 1.0, 1.0},
    {1e-300, 1.0, 2.0, 3.0, 4.0},
    {5e-324, -5e-324, 1e-310, 0.0, 0.0, 0.0},
    {0.0, 0.0, 0.0, 0.0, 0.0, 1.5, 0.0, 0.0, 0.0},
    {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 5e-324, 0.0},
    {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 2.5e-310},
    std::vector<double>(8, 1e-20),
    // Where the lanes' r^4 would underflow (below 2^-255.5), their flags are
    // not the scalar loop's; from 2^-255 on they are kept as they are.
    std::vector<double>(17, 0x1p-255),
    std::vector<double>(17, -0x1.fffffffffffffp-256),
    {0x1p-255, 1e-160, 0x1p-255, 0x1p-255, 0x1p-255, 0x1p-255, 0x1p-255, 0x1p-255, 0x1p-255},
    {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 511.99, -511.99},
    {-0.0, 0.0, -0.0, 0.0, -0.0, 0.0, -0.0, 0.0},
    std::vector<double>(8, 600.0),
    std::vector<double>(5, std::numeric_limits<double>::quiet_NaN()),
    {1.0, std::numeric_limits<double>::signaling_NaN(), 2.0, 3.0, 4.0},
    mixed_inputs(1000),
    std::vector<double>(37, 600.0),
    special_runs(),
    // Infinities and zeros raise nothing; 746 on, overflow and underflow;
    // [512, 708) inexact alone; a signalling NaN invalid; a subnormal item
    // denormal.
    blended(0.0, {-inf, inf}),
    blended(0.0, {-inf, 746.0, inf, -1e308}),
    blended(0.0, {512.0, -707.9, 600.0}),
    blended(1.5, {std::numeric_limits<double>::signaling_NaN(), -std::numeric_limits<double>::quiet_NaN(), 650.0}),
    blended(-3.0, {5e-324, 1e300, -600.0, inf, -0.0}),
    blended(2.0, {std::bit_cast<double>(std::uint64_t{0xfff0000000000abc}), -512.0, 0x1p-300}),
    // Whole pairs of one kind: [512, 708), usual in the lanes; from 746 on
    // and infinities, zeros; [708, 746), where exp overflows or underflows
    // by degrees; and each with an item that takes the pair off its path.
    spread(512.0, 707.99, 128),
    with(spread(512.0, 707.99, 128), 77, 1e-300),
    spread(746.0, 1e300, 128),
    with(with(spread(746.0, 1e10, 128), 5, inf), 70, -inf),
    with(spread(746.0, 1e10, 128), 40, std::numeric_limits<double>::quiet_NaN()),
    spread(708.0, 745.99, 128),
    spread(708.39, 709.79, 128),
    spread(745.0, 745.2, 128),
    with(spread(708.0, 800.0, 128), 100, 3.0),
    // Infinities and NaNs among ordinary items, no finite item from 708 on:
    // at a pair's first and last lane and next to each other; signalling,
    // negative and with a payload; beside a subnormal; pairs of nothing else.
    with(with(with(spread(0.5, 20.0, 128), 0, inf), 31, std::numeric_limits<double>::quiet_NaN()), 32, -inf),
    with(with(spread(0.5, 20.0, 128), 64, std::numeric_limits<double>::signaling_NaN()), 127,
         std::bit_cast<double>(std::uint64_t{0xfff0000000000abc})),
    with(with(spread(1e-3, 700.0, 128), 17, -std::numeric_limits<double>::quiet_NaN()), 18, 5e-324),
    with(std::vector<double>(64, inf), 40, std::numeric_limits<double>::quiet_NaN()),
    std::vector<double>(64, -inf),
    // Many of them in a pair, beside one ordinary item or more.
    non_finite_among_ordinary(9),
    non_finite_among_ordinary(31),
    // Runs of far items (exp(-|x|) too small to change the sum), alone,
    // broken by an ordinary item, a NaN and an item at 708, and ending in
    // the padded last block.
    far_items(256),
    with(far_items(256), 100, 2.5),
    with(far_items(256), 150, std::numeric_limits<double>::signaling_NaN()),
    with(far_items(256), 200, 708.0),
    far_items(101),
};

TEST(ScalarLoopFlags, AnItemInExpsMainPathRaisesInexactAlone)
{
    // What secant_loop adds for the items that the lanes compute themselves:
    // 2^-54 <= |x| < 512, every exponent, both signs, the range's ends.
    std::vector<double> x = {0x1p-54, -0x1p-54, std::nextafter(512.0, 0.0), -std::nextafter(512.0, 0.0)};
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    // Biased exponents: 0x3c9 is 969 - 1023 = -54, and the last, 0x407, is 1031 - 1023 = 8, for
    // values from 256 to just under 512.
    for (std::uint64_t exponent = 0x3c9; exponent < 0x408; ++exponent) {
        for (int i = 0; i < 200; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const std::uint64_t sign = (state >> 63) << 63;
            x.push_back(std::bit_cast<double>(sign | exponent << 52 | (state >> 12)));
        }
    }
    for (const double xi : x) {
        for (const double den_default : {0.0, 2.0, inf}) {
            const loop_outcome outcome = run(secant_elements_scalar, {xi}, den_default, 0);
            // 0x20 is the inexact flag alone; a second flag from any item here would make adding
            // just inexact insufficient.
            EXPECT_EQ(outcome.flags, 0x20U) << std::hexfloat << xi << " den_default=" << den_default;
        }
    }
}

TEST_P(GatedLoop, LeavesTheScalarLoopsFlags)
{
    const double defaults[] = {0.0, 2.0, inf, std::numeric_limits<double>::signaling_NaN(), 5e-324};
    constexpr unsigned flush_to_zero = 0x8000;
    constexpr unsigned denormals_are_zero = 0x40;
    const unsigned control = _mm_getcsr() & ~mxcsr_flags;
    // Under FTZ and DAZ too, where the scalar loop takes the special items,
    // and a caller's raised flags must survive a call whose items are all
    // usual.
    for (const unsigned modes : {0U, flush_to_zero | denormals_are_zero}) {
        _mm_setcsr(control | modes);
        for (const std::vector<double>& x : flag_inputs) {
            for (const double den_default : defaults) {
                for (const unsigned raised : {0U, 0x20U, mxcsr_flags}) {
                    expect_same_outcome(x, den_default, raised);
                }
            }
        }
    }
    _mm_setcsr(control);
}

TEST_P(GatedLoop, GivesTheScalarLoopsBitsInEveryRoundingMode)
{
    std::vector<double> x = mixed_inputs(4000);
    x[3] = std::bit_cast<double>(std::uint64_t{0xc011fa99f7166000});
    for (const int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
        // run changes only the flag bits, so this mode holds for both loops; TearDown puts the old
        // one back.
        ASSERT_EQ(std::fesetround(mode), 0);
        expect_same_outcome(x, 0.0, 0);
    }
}

TEST_P(GatedLoop, SurvivesTrapsWhereTheScalarLoopDoes)
{
    // Each of these would trap in the lanes' arithmetic (special and padding lanes).
    const std::vector<double> inputs[] = {{inf}, {-inf, 0.5, 2.0, 3.0}, {inf, inf, inf, inf, inf}};
    for (const std::vector<double>& x : inputs) {
        // An unmasked exception would raise SIGFPE, so reaching the comparison is part of the
        // check. The traps are masked again before the scalar run.
        feenableexcept(FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW | FE_DIVBYZERO);
        const loop_outcome gated = run(secant_loop, x, 0.0, 0);
        fedisableexcept(FE_ALL_EXCEPT);
        const loop_outcome scalar = run(secant_elements_scalar, x, 0.0, 0);
        EXPECT_EQ(gated.result, scalar.result);
    }
    // e^0 = 1, 1 + 1 = 2 and 2 / 2 = 1 are exact, so zeros must pass even with the inexact trap
    // unmasked, the short last block included.
    feenableexcept(FE_INEXACT);
    const loop_outcome zeros = run(secant_loop, std::vector<double>(9, 0.0), 0.0, 0);
    fedisableexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(zeros.result, std::vector<double>(9, 1.0));
}

TEST_P(GatedLoop, ResultSharingTheMemoryOfXIsTheScalarLoops)
{
    constexpr std::ptrdiff_t n = 64;
    // Keeps shifts of up to 9 inside the 212 values. Forward, x is items 74 to 137 and the result
    // stays within 65 to 146; reversed, x runs from 137 down to 74 and the result ends at 209 at
    // most.
    constexpr std::ptrdiff_t margin = 10;
    const std::vector<double> values = mixed_inputs(3 * n + 2 * margin);
    for (const bool reversed : {false, true}) {
        for (std::ptrdiff_t shift = -9; shift <= 9; ++shift) {
            std::vector<double> gated = values;
            std::vector<double> scalar = values;
            const std::ptrdiff_t first = reversed ? margin + 2 * n - 1 : margin + n;
            const std::ptrdiff_t x_stride = reversed ? -8 : 8;
            auto at = [](std::vector<double>& memory, std::ptrdiff_t index) {
                return reinterpret_cast<char*>(memory.data() + index);
            };
            // With shift 1 going forward, result i lands on x item i + 1 before the scalar loop
            // reads it, so each result feeds the next; a block that loaded several x first would
            // give other values. A shift of 9 is one more than the widest block.
            secant_loop(at(gated, first), x_stride, at(gated, first + shift), 8, n, 0.0);
            secant_elements_scalar(at(scalar, first), x_stride, at(scalar, first + shift), 8, n, 0.0);
            for (std::size_t i = 0; i < values.size(); ++i) {
                EXPECT_TRUE(exp_identity::same_bits(gated[i], scalar[i]) || std::isnan(scalar[i]))
                    << "shift=" << shift << " reversed=" << reversed << " item " << i;
            }
        }
    }
}

// A fault in the middle of a call, on the first read of x's second page:
// its handler makes the page readable and sets FTZ in the interrupted
// context, as a signal handler may change the thread's control bits.
struct control_change {
    char* page = nullptr;
    bool handled = false;
};
control_change pending_change;

void change_control_bits(int, siginfo_t*, void* context)
{
    mprotect(pending_change.page, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE);
    static_cast<ucontext_t*>(context)->uc_mcontext.fpregs->mxcsr |= 0x8000U;
    pending_change.handled = true;
}

TEST_P(GatedLoop, KeepsControlBitsThatChangedDuringTheCall)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* const memory = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* const x = static_cast<double*>(memory);
    const std::size_t n = 2 * page / sizeof(double);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 1.5 + static_cast<double>(i % 7);
    }
    pending_change = {static_cast<char*>(memory) + page, false};
    ASSERT_EQ(mprotect(pending_change.page, page, PROT_NONE), 0);
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_sigaction = change_control_bits;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, &previous), 0);
    std::vector<double> result(n);
    _mm_setcsr(_mm_getcsr() & ~(mxcsr_flags | 0x8000U));
    secant_loop(reinterpret_cast<const char*>(x), 8, reinterpret_cast<char*>(result.data()), 8,
                static_cast<std::ptrdiff_t>(n), 0.0);
    const unsigned after = _mm_getcsr();
    sigaction(SIGSEGV, &previous, nullptr);
    std::vector<double> expected(n);
    secant_elements_scalar(reinterpret_cast<const char*>(x), 8, reinterpret_cast<char*>(expected.data()), 8,
                           static_cast<std::ptrdiff_t>(n), 0.0);
    munmap(memory, 2 * page);
    EXPECT_TRUE(pending_change.handled);
    EXPECT_NE(after & 0x8000U, 0U) << std::hex << "MXCSR " << after;
    EXPECT_EQ(after & mxcsr_flags, 0x20U) << std::hex << "MXCSR " << after;
    EXPECT_EQ(result, expected);
}

INSTANTIATE_TEST_SUITE_P(Lanes, GatedLoop, testing::Values(exp_path::avx512, exp_path::avx2_fma),
                         [](const testing::TestParamInfo<exp_path>& info) {
                             return info.param == exp_path::avx512 ? "avx512" : "avx2_fma";
                         });
#endif

// TEST_P cases belong to the fixture that they name, so instantiating GatedLoop does not run the
// VectorPath cases.
INSTANTIATE_TEST_SUITE_P(Lanes, VectorPath, testing::Values(exp_path::avx512, exp_path::avx2_fma),
                         [](const testing::TestParamInfo<exp_path>& info) {
                             return info.param == exp_path::avx512 ? "avx512" : "avx2_fma";
                         });

}  // namespace
}  // namespace ostrel
