// Inputs for comparing the vectorised exp with the C library's, by kind,
// and the comparison itself: shared by the unit tests and by the long run
// of `make exp-identity`.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/exp_vector.hpp"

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

}  // namespace ostrel::exp_identity
