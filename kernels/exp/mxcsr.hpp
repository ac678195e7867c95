// The SSE control and status register (MXCSR) as sech_cy_0's loops read and
// write it. Pure C++.
#pragma once

#if OSTREL_HAVE_EXP_LANES
#include <xmmintrin.h>

namespace ostrel {

// MXCSR: six exception flags (bits 0-5), DAZ, six trap masks, two bits of
// rounding control, FTZ.
inline constexpr unsigned mxcsr_flags = 0x3f;
inline constexpr unsigned mxcsr_invalid = 0x01;
inline constexpr unsigned mxcsr_denormal = 0x02;
inline constexpr unsigned mxcsr_overflow = 0x08;
inline constexpr unsigned mxcsr_underflow = 0x10;
inline constexpr unsigned mxcsr_inexact = 0x20;
inline constexpr unsigned mxcsr_denormals_are_zero = 0x40;
inline constexpr unsigned mxcsr_flush_to_zero = 0x8000;
inline constexpr unsigned mxcsr_masks_and_rounding = 0x7f80;
inline constexpr unsigned mxcsr_nearest_all_masked = 0x1f80;

/// Sets MXCSR's exception flags to `flags`, keeping the control bits that
/// the thread holds now.
inline void set_mxcsr_flags(unsigned flags) noexcept
{
    _mm_setcsr((_mm_getcsr() & ~mxcsr_flags) | (flags & mxcsr_flags));
}

/// A span of code whose floating-point flags are its own: at its end MXCSR
/// holds again the flags it held at the start, with those given to raise()
/// and no other, and whatever control bits (rounding, masks, DAZ, FTZ) the
/// thread holds at that moment, which a signal handler may have changed.
/// Nothing but the flags is ever written back.
class mxcsr_scope {
public:
    mxcsr_scope() noexcept : entered_(_mm_getcsr()) {}
    /// With MXCSR as the caller has just read it.
    explicit mxcsr_scope(unsigned entered) noexcept : entered_(entered) {}
    mxcsr_scope(const mxcsr_scope&) = delete;
    mxcsr_scope& operator=(const mxcsr_scope&) = delete;
    ~mxcsr_scope() { set_mxcsr_flags(entered_ | raised_); }

    /// MXCSR as the scope found it.
    unsigned entered() const noexcept { return entered_; }
    void raise(unsigned flags) noexcept { raised_ |= flags & mxcsr_flags; }

private:
    unsigned entered_;
    unsigned raised_ = 0;
};

}  // namespace ostrel
#endif
