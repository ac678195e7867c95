// The SSE control and status register (MXCSR) as sech_cy_0's loops read and
// write it. Pure C++.
#pragma once

#if OSTREL_HAVE_EXP_LANES
namespace ostrel {

// MXCSR: six exception flags (bits 0-5), DAZ, six trap masks, two bits of
// rounding control, FTZ.
inline constexpr unsigned mxcsr_flags = 0x3f;
inline constexpr unsigned mxcsr_denormal = 0x02;
inline constexpr unsigned mxcsr_inexact = 0x20;
inline constexpr unsigned mxcsr_denormals_are_zero = 0x40;
inline constexpr unsigned mxcsr_masks_and_rounding = 0x7f80;
inline constexpr unsigned mxcsr_nearest_all_masked = 0x1f80;

}  // namespace ostrel
#endif
