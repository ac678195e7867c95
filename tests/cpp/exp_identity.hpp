// Inputs for comparing the vectorised exp with the C library's, by kind,
// and the comparison itself: shared by the unit tests and by the long run
// of `make exp-identity`.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/exp/loops.hpp"
#include "kernels/exp/secant_loop.hpp"

namespace ostrel::exp_identity {

enum class input_kind {
    bit_patterns,   // any 64-bit pattern: every exponent, NaNs, infinities
    whole_range,    // uniform over (-750, 750): overflow and underflow included
    log_uniform,    // magnitudes uniform in log from 2^-60 to 2^10, either sign
    rounding_ties,  // within 64 ulps of a tie of x * 128 / ln 2, where k rounds
    boundaries,     // within 2^20 ulps of an edge of the special ranges
};

inline constexpr input_kind all_kinds[] = {input_kind::bit_patterns, input_kind::whole_range, input_kind::log_uniform,
                                           input_kind::rounding_ties, input_kind::boundaries};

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

}  // namespace ostrel::exp_identity
