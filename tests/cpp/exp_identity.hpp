// Inputs for comparing the vectorised exp with the C library's, by kind,
// and the comparison itself: shared by the unit tests and by the long run
// of `make exp-identity`.
#pragma once

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/exp/loops.hpp"
#include "kernels/exp/secant_loop.hpp"

#if OSTREL_HAVE_EXP_LANES
#include <xmmintrin.h>
#endif

namespace ostrel::exp_identity {

enum class input_kind {
    bit_patterns,   // any 64-bit pattern: every exponent, NaNs, infinities
    whole_range,    // uniform over (-750, 750): overflow and underflow included
    log_uniform,    // magnitudes uniform in log from 2^-60 to 2^10, either sign
    rounding_ties,  // within 64 ulps of a tie of x * 128 / ln 2, where k rounds
    boundaries,     // within 2^20 ulps of an edge of the special ranges
    special_range,  // uniform over 512 <= |x| < 1100; one in 16 an infinity or a NaN of any payload
    far_tails,      // uniform over 19 <= |x| < 708, where exp(-|x|) leaves the sum unchanged; one in 64
                    // within 2^20 ulps of 19 or of 708
};

inline constexpr input_kind all_kinds[] = {
    input_kind::bit_patterns, input_kind::whole_range,   input_kind::log_uniform, input_kind::rounding_ties,
    input_kind::boundaries,   input_kind::special_range, input_kind::far_tails};

inline const char* kind_name(input_kind kind)
{
    switch (kind) {
        case input_kind::bit_patterns:
            return "bit patterns";
        case input_kind::whole_range:
            return "whole range";
        case input_kind::log_uniform:
            return "log-uniform magnitudes";
        case input_kind::rounding_ties:
            return "rounding ties";
        case input_kind::special_range:
            return "special range";
        case input_kind::far_tails:
            return "far tails";
        default:
            return "boundaries";
    }
}

/// x moved by `ulps` units in the last place (towards +inf when positive).
inline double step_ulps(double x, std::int64_t ulps)
{
    // Doubles of one sign are ordered like their bit patterns.
    const auto bits = std::bit_cast<std::int64_t>(x);
    const std::int64_t moved = bits >= 0 ? bits + ulps : bits - ulps;
    return std::bit_cast<double>(moved);
}

class input_source {
public:
    input_source(input_kind kind, std::uint64_t seed) : kind_(kind), random_(seed) {}

    void fill(std::vector<double>& x)
    {
        for (double& value : x) {
            value = next();
        }
    }

private:
    double unit() { return std::ldexp(static_cast<double>(random_() >> 11), -53); }

    double next()
    {
        switch (kind_) {
            case input_kind::bit_patterns:
                return std::bit_cast<double>(random_());
            case input_kind::whole_range:
                return (2.0 * unit() - 1.0) * 750.0;
            case input_kind::log_uniform: {
                const double magnitude = std::exp2(-60.0 + 70.0 * unit());
                return (random_() & 1U) != 0 ? -magnitude : magnitude;
            }
            case input_kind::rounding_ties: {
                const auto k = static_cast<double>(static_cast<std::int64_t>(random_() % 189099) - 94549);
                const double tie = (k + 0.5) / 0x1.71547652b82fep+7;
                return step_ulps(tie, static_cast<std::int64_t>(random_() % 129) - 64);
            }
            case input_kind::special_range: {
                const std::uint64_t draw = random_();
                if ((draw & 15U) == 0) {
                    // An infinity, or a NaN (quiet or signalling), either sign.
                    const std::uint64_t fraction = (draw >> 4) & 0xfffffffffffffULL;
                    return std::bit_cast<double>((draw & (std::uint64_t{1} << 63)) | 0x7ff0000000000000ULL
                                                 | ((draw & 16U) != 0 ? fraction : 0));
                }
                const double magnitude = 512.0 + 588.0 * unit();
                return (draw & 32U) != 0 ? -magnitude : magnitude;
            }
            case input_kind::far_tails: {
                // Long runs of far items, as on a line shape's tails, broken
                // now and then by one on either side of an edge of the range.
                const std::uint64_t draw = random_();
                const double magnitude = (draw & 63U) != 0
                    ? 19.0 + 689.0 * unit()
                    : step_ulps((draw & 64U) != 0 ? 19.0 : 708.0,
                                static_cast<std::int64_t>((draw >> 8) % (2 * (1 << 20) + 1)) - (1 << 20));
                return (draw & 128U) != 0 ? -magnitude : magnitude;
            }
            default: {
                static constexpr double edges[] = {
                    0x1p-54, 512.0, 1024.0, 709.782712893384, 708.3964185322641, 745.1332191019411, 0x1p-1022};
                const double edge = edges[random_() % std::size(edges)];
                const double signed_edge = (random_() & 1U) != 0 ? -edge : edge;
                return step_ulps(signed_edge, static_cast<std::int64_t>(random_() % (2 * (1 << 20) + 1)) - (1 << 20));
            }
        }
    }

    input_kind kind_;
    std::mt19937_64 random_;
};

struct comparison {
    std::uint64_t compared = 0;
    std::uint64_t mismatches = 0;
    double first_mismatch = 0.0;
};

inline bool same_bits(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

/// Compares exp_pair's exp(x) and exp(-x) with the C library's on `count`
/// inputs of `kind`.
inline comparison compare_exp(exp_pair_function exp_pair, input_kind kind, std::uint64_t seed, std::uint64_t count)
{
    constexpr std::size_t chunk = 4096;
    input_source source(kind, seed);
    std::vector<double> x(chunk), positive(chunk), negative(chunk);
    comparison result;
    while (result.compared < count) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, count - result.compared));
        x.resize(n);
        source.fill(x);
        exp_pair(x.data(), positive.data(), negative.data(), static_cast<std::ptrdiff_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            if (!same_bits(positive[i], std::exp(x[i])) || !same_bits(negative[i], std::exp(-x[i]))) {
                if (result.mismatches++ == 0) {
                    result.first_mismatch = x[i];
                }
            }
        }
        result.compared += n;
    }
    return result;
}

/// Where a loop reads its items and writes its results: steps in bytes
/// (negative ones walk down from the end), both bases `misalign` bytes off
/// the alignment of a double.
struct loop_layout {
    const char* name;
    std::ptrdiff_t x_step;
    std::ptrdiff_t res_step;
    std::size_t misalign;
};

inline constexpr loop_layout loop_layouts[] = {
    {"contiguous", 8, 8, 0}, {"stride 2", 16, 8, 0},       {"reversed", -8, 8, 0},
    {"unaligned", 8, 8, 3},  {"strided result", 8, 24, 0}, {"strided unaligned both", 24, -16, 5},
};

/// A buffer for `n` items `step` bytes apart, and the address of item 0.
struct strided_memory {
    std::vector<unsigned char> bytes;
    std::size_t first = 0;

    strided_memory(std::size_t n, std::ptrdiff_t step, std::size_t misalign, unsigned char fill)
        : bytes(n * static_cast<std::size_t>(step < 0 ? -step : step) + 32 + misalign, fill),
          first(misalign + (step < 0 ? bytes.size() - 16 - misalign : 0))
    {
    }
    char* at(std::size_t i, std::ptrdiff_t step)
    {
        return reinterpret_cast<char*>(bytes.data() + first) + static_cast<std::ptrdiff_t>(i) * step;
    }
};

/// Compares `loop` with sech_cy_0's scalar loop, byte for byte of the
/// result memory (the bytes between the items included), on `count`
/// inputs of `kind` laid out as `layout`; den_default cycles through 0.0
/// (below every ordinary denominator), 2.0 and 2 cosh 3 from chunk to chunk.
inline comparison compare_loop(secant_loop_function loop, input_kind kind, std::uint64_t seed, std::uint64_t count,
                               const loop_layout& layout)
{
    constexpr std::size_t chunk = 1 << 14;
    static const double defaults[] = {0.0, 2.0, 2.0 * std::cosh(3.0)};
    input_source source(kind, seed);
    std::vector<double> x(chunk);
    comparison result;
    for (std::uint64_t round = 0; result.compared < count; ++round) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, count - result.compared));
        x.resize(n);
        source.fill(x);
        strided_memory in(n, layout.x_step, layout.misalign, 0);
        strided_memory lanes(n, layout.res_step, layout.misalign, 0xa5);
        strided_memory scalar(n, layout.res_step, layout.misalign, 0xa5);
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(in.at(i, layout.x_step), &x[i], sizeof(double));
        }
        const double den_default = defaults[round % std::size(defaults)];
        const auto length = static_cast<std::ptrdiff_t>(n);
        loop(in.at(0, layout.x_step), layout.x_step, lanes.at(0, layout.res_step), layout.res_step, length,
             den_default);
        secant_elements_scalar(in.at(0, layout.x_step), layout.x_step, scalar.at(0, layout.res_step), layout.res_step,
                               length, den_default);
        if (lanes.bytes != scalar.bytes) {
            std::uint64_t found = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (std::memcmp(lanes.at(i, layout.res_step), scalar.at(i, layout.res_step), sizeof(double)) != 0) {
                    if (found++ == 0 && result.mismatches == 0) {
                        result.first_mismatch = x[i];
                    }
                }
            }
            if (found == 0) {
                // Only bytes between the items differ: one mismatch, at no input.
                found = 1;
                if (result.mismatches == 0) {
                    result.first_mismatch = std::numeric_limits<double>::quiet_NaN();
                }
            }
            result.mismatches += found;
        }
        result.compared += n;
    }
    return result;
}

#if OSTREL_HAVE_EXP_LANES
// --- the special range: bits, flags and errno of whole calls ----------------

/// Where exp's special paths change what they give: exp(-x) subnormal from
/// here on, exp(x) inf, exp(-x) rounding to the smallest subnormal or to 0,
/// the start of the special range and of outright overflow.
inline constexpr double special_edges[] = {
    708.3964185322641, 709.782712893384, 744.4400719213812, 745.1332191019411, 512.0, 1024.0};

/// Items of the special range: |x| over [512, 1100] densely (stepped with a
/// random offset), then `ulps` consecutive doubles on each side of every edge
/// and of 19, and dense random draws over [708.39, 709.79], [744, 746],
/// [1023, 1025] and [19, 512]; both signs throughout.
inline std::vector<double> special_range_items(std::uint64_t dense, std::int64_t ulps, std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    const auto unit = [&] { return std::ldexp(static_cast<double>(random() >> 11), -53); };
    std::vector<double> x;
    for (std::uint64_t i = 0; i < dense; ++i) {
        const double t = 512.0 + 588.0 * (static_cast<double>(i) + unit()) / static_cast<double>(dense);
        x.push_back((i & 1U) != 0 ? -t : t);
    }
    for (const double edge : special_edges) {
        for (std::int64_t u = -ulps; u <= ulps; ++u) {
            x.push_back(step_ulps(edge, u));
            x.push_back(-step_ulps(edge, u));
        }
    }
    // Where the loop's far steps begin (exp(-|x|) too small to change the
    // sum), and the far items below the special range.
    for (std::int64_t u = -ulps; u <= ulps; ++u) {
        x.push_back(step_ulps(19.0, u));
        x.push_back(-step_ulps(19.0, u));
    }
    static constexpr double intervals[][2] = {{708.39, 709.79}, {744.0, 746.0}, {1023.0, 1025.0}, {19.0, 512.0}};
    for (const auto& interval : intervals) {
        for (std::uint64_t i = 0; i < dense / 4; ++i) {
            const double t = interval[0] + (interval[1] - interval[0]) * unit();
            x.push_back((i & 1U) != 0 ? -t : t);
        }
    }
    return x;
}

/// The den_default of a call by class: 0, 2, the denominator of one of its
/// items and the doubles on either side of it, inf, a quiet and a
/// signalling NaN, a subnormal.
inline constexpr int den_default_classes = 9;

inline double den_default_of_class(int which, double item)
{
    const double denominator = std::exp(item) + std::exp(-item);
    switch (which) {
        case 0:
            return 0.0;
        case 1:
            return 2.0;
        case 2:
            return denominator;
        case 3:
            return std::nextafter(denominator, 0.0);
        case 4:
            return std::nextafter(denominator, std::numeric_limits<double>::infinity());
        case 5:
            return std::numeric_limits<double>::infinity();
        case 6:
            return std::numeric_limits<double>::quiet_NaN();
        case 7:
            return std::numeric_limits<double>::signaling_NaN();
        default:
            return 5e-324;
    }
}

/// What a call leaves: the result's bytes, MXCSR's flags and errno, from
/// no flag raised and errno 0.
struct call_outcome {
    std::vector<double> result;
    unsigned flags = 0;
    int error = 0;
};

template <class loop>
call_outcome run_call(const loop& run, const std::vector<double>& x, double den_default)
{
    call_outcome outcome{std::vector<double>(x.size()), 0, 0};
    _mm_setcsr(_mm_getcsr() & ~0x3fU);
    errno = 0;
    run(reinterpret_cast<const char*>(x.data()), reinterpret_cast<char*>(outcome.result.data()),
        static_cast<std::ptrdiff_t>(x.size()), den_default);
    outcome.error = errno;
    outcome.flags = _mm_getcsr() & 0x3fU;
    _mm_setcsr(_mm_getcsr() & ~0x3fU);
    return outcome;
}

struct call_comparison {
    std::uint64_t items = 0;
    std::uint64_t calls = 0;
    std::uint64_t bit_mismatches = 0;
    std::uint64_t flag_mismatches = 0;
    std::uint64_t errno_mismatches = 0;
    double first_mismatch = 0.0;
};

/// Runs `items` through secant_loop_through with `lanes` in calls of
/// `width` to 4 `width` + 3 items (so that every call runs the lanes, and
/// the padded last block too), each call's den_default of the next class,
/// and compares each call's bits, flags and errno with the scalar loop's.
/// Each call mixes in, at random places, an ordinary item, an infinity or a
/// NaN of random sign and payload, quiet or signalling, now and then.
inline call_comparison compare_calls(lane_loop_function lanes, std::ptrdiff_t width, const std::vector<double>& items,
                                     std::uint64_t seed)
{
    std::mt19937_64 random(seed);
    call_comparison result;
    const auto gated = [&](const char* x, char* res, std::ptrdiff_t n, double den_default) {
        secant_loop_through(lanes, width, x, 8, res, 8, n, den_default);
    };
    const auto scalar = [](const char* x, char* res, std::ptrdiff_t n, double den_default) {
        secant_elements_scalar(x, 8, res, 8, n, den_default);
    };
    const auto w = static_cast<std::size_t>(width);
    std::vector<double> x;
    for (std::size_t next = 0; next < items.size();) {
        const std::size_t n = std::min<std::size_t>(w + random() % (3 * w + 4), items.size() - next);
        x.assign(items.begin() + static_cast<std::ptrdiff_t>(next),
                 items.begin() + static_cast<std::ptrdiff_t>(next + n));
        next += n;
        const std::uint64_t mix = random();
        if ((mix & 3U) == 0) {
            x[(mix >> 8) % x.size()] = std::ldexp(static_cast<double>((mix >> 20) & 0xffff), -10) - 32.0;
        }
        if (((mix >> 2) & 3U) == 0) {
            const std::uint64_t payload = (random() & 0xfffffffffffffULL) | ((mix >> 40) & 1U);
            const std::uint64_t sign = ((mix >> 41) & 1U) << 63;
            const std::uint64_t bits = ((mix >> 42) & 3U) == 0 ? 0x7ff0000000000000ULL
                                                               : 0x7ff0000000000000ULL | payload;
            x[(mix >> 16) % x.size()] = std::bit_cast<double>(sign | bits);
        }
        if (x.size() < w) {
            x.resize(w, 600.0);
        }
        const double den_default =
            den_default_of_class(static_cast<int>(result.calls % den_default_classes), x[(mix >> 24) % x.size()]);
        const call_outcome lane_outcome = run_call(gated, x, den_default);
        const call_outcome scalar_outcome = run_call(scalar, x, den_default);
        bool first = result.bit_mismatches + result.flag_mismatches + result.errno_mismatches == 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same_bits(lane_outcome.result[i], scalar_outcome.result[i])) {
                if (result.bit_mismatches++ == 0 && first) {
                    result.first_mismatch = x[i];
                }
            }
        }
        first = result.bit_mismatches + result.flag_mismatches + result.errno_mismatches == 0;
        if (lane_outcome.flags != scalar_outcome.flags) {
            if (result.flag_mismatches++ == 0 && first) {
                result.first_mismatch = x[0];
            }
        }
        if (lane_outcome.error != scalar_outcome.error) {
            if (result.errno_mismatches++ == 0 && first) {
                result.first_mismatch = x[0];
            }
        }
        result.items += n;  // the padding is no item of `items`
        ++result.calls;
    }
    return result;
}
#endif

}  // namespace ostrel::exp_identity
