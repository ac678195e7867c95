// The instruction-throughput floor of each vector path's ordinary steps: a
// synthetic loop that issues, per vector of items, the operations that the
// element loop's steps need for it (exp/lanes.hpp, a pair's front and its
// values), in the same kinds and numbers, but without a dependence between
// them: every operand is a constant register or a fixed address, every
// result a register that no other operation of the same vector reads. What
// the core can retire of that mix is the most that the steps could run at,
// whatever their order; the loop's own time over it says how much of the
// time the dependences (the chain of load, reduction, row read, polynomial
// and division of each vector) cost.
//
// Not counted: the register copies that the compiler adds around FMAs
// (eliminated at rename on the cores we measure, though they take issue
// slots), the loop's own counter and branches, and the classification of
// unusual pairs, which usual items never take.
//
// Per vector, both paths:
//   loads        2 of x (the front's and the values'), one per 8 or 4 lanes
//                of row offsets as scalars (8 or 4), and the rows: 8 ymm
//                loads (AVX-512: 4 of them folded into the inserts) or 4
//   shuffles     AVX-512: 4 inserts, 4 unpacks, 4 shuffles of 128-bit parts;
//                AVX2: 4 unpacks, 4 lane permutes
//   FMA-class    16: the reduction's first step twice (front and values),
//                r twice, r^2, r^4, 4 per sign of the polynomial, 2 scalings
//   FP adds      4: k, tail + r for each sign, the denominator
//   integer      8: the front's magnitude and range test, the offsets' and
//                and shift; k << 45, its negation and the two scale adds
//   compare      1 (and its mask read), division 1, stores 2 (the
//                offsets and the result)
#include <chrono>
#include <cstdint>
#include <cstring>

#define OSTREL_BENCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using bench_clock = std::chrono::steady_clock;

// Four vectors per trip of the loop, as the element loop takes a pair.
constexpr int vectors_per_trip = 4;

#if defined(__x86_64__)

// Scratch that the loads read and the stores write: the row table's size.
struct alignas(64) scratch_memory {
    double words[128 * 4];
    std::int64_t offsets[32];
    double stored[32];
};

// A path's synthetic loop: `trips` trips over the scratch at `memory`.
using synthetic_loop = void (*)(std::int64_t trips, char* memory);

__attribute__((target("avx512f"))) void avx512_floor(std::int64_t trips, char* memory)
{
    const double one = 1.0;
    asm volatile(
        "vbroadcastsd %[one], %%zmm1\n\t"
        "vbroadcastsd %[one], %%zmm2\n\t"
        ".irp d, 0,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n\t"
        "vmovapd %%zmm1, %%zmm\\d\n\t"
        ".endr\n\t"
        "1:\n\t"
        ".rept 4\n\t"
        // loads: x twice, 8 row offsets, 4 rows (4 more in the inserts)
        "vmovupd (%[m]), %%zmm4\n\t"
        "vmovupd 64(%[m]), %%zmm5\n\t"
        ".irp r, rax,rcx,rdx,rsi,rdi,r8,r9,r10\n\t"
        "mov 4096(%[m]), %%\\r\n\t"
        ".endr\n\t"
        ".irp d, 6,7,8,9\n\t"
        "vmovapd 128(%[m]), %%ymm\\d\n\t"
        ".endr\n\t"
        // shuffles
        ".irp d, 10,11,10,11\n\t"
        "vinsertf64x4 $1, 256(%[m]), %%zmm1, %%zmm\\d\n\t"
        ".endr\n\t"
        ".irp d, 0,4\n\t"
        "vunpcklpd %%zmm1, %%zmm2, %%zmm\\d\n\t"
        "vunpckhpd %%zmm1, %%zmm2, %%zmm\\d\n\t"
        ".endr\n\t"
        ".irp d, 12,13,14,15\n\t"
        "vshuff64x2 $0x88, %%zmm1, %%zmm2, %%zmm\\d\n\t"
        ".endr\n\t"
        // FMA-class: 14 FMAs, each on a register of its own, and 2 products
        ".irp d, 16,17,18,19,20,21,22,23,24,25,26,27,28,29\n\t"
        "vfmadd231pd %%zmm1, %%zmm2, %%zmm\\d\n\t"
        ".endr\n\t"
        "vmulpd %%zmm1, %%zmm2, %%zmm30\n\t"
        "vmulpd %%zmm1, %%zmm2, %%zmm31\n\t"
        ".irp d, 5,6,7,8\n\t"
        "vaddpd %%zmm1, %%zmm2, %%zmm\\d\n\t"
        ".endr\n\t"
        ".irp d, 9,10,11,0\n\t"
        "vpandq %%zmm1, %%zmm2, %%zmm\\d\n\t"
        "vpaddq %%zmm1, %%zmm2, %%zmm\\d\n\t"
        ".endr\n\t"
        "vpcmpuq $5, %%zmm1, %%zmm2, %%k1\n\t"
        "kmovw %%k1, %%r11d\n\t"
        "vdivpd %%zmm1, %%zmm2, %%zmm4\n\t"
        "vmovdqa64 %%zmm9, 4096(%[m])\n\t"
        "vmovupd %%zmm4, 4352(%[m])\n\t"
        ".endr\n\t"
        "dec %[trips]\n\t"
        "jnz 1b"
        : [trips] "+r"(trips)
        : [m] "r"(memory), [one] "m"(one)
        : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "k1", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
          "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16",
          "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28",
          "xmm29", "xmm30", "xmm31", "memory", "cc");
}

__attribute__((target("avx2,fma"))) void avx2_floor(std::int64_t trips, char* memory)
{
    const double one = 1.0;
    asm volatile(
        "vbroadcastsd %[one], %%ymm1\n\t"
        "vbroadcastsd %[one], %%ymm2\n\t"
        ".irp d, 0,3,4,5,6,7,8,9,10,11,12,13,14,15\n\t"
        "vmovapd %%ymm1, %%ymm\\d\n\t"
        ".endr\n\t"
        "1:\n\t"
        ".rept 4\n\t"
        // loads: x twice, 4 row offsets, 4 rows
        "vmovupd (%[m]), %%ymm14\n\t"
        "vmovupd 32(%[m]), %%ymm15\n\t"
        ".irp r, rax,rcx,rdx,rsi\n\t"
        "mov 4096(%[m]), %%\\r\n\t"
        ".endr\n\t"
        ".irp d, 14,15,14,15\n\t"
        "vmovapd 128(%[m]), %%ymm\\d\n\t"
        ".endr\n\t"
        // shuffles
        ".irp d, 14,15\n\t"
        "vunpcklpd %%ymm1, %%ymm2, %%ymm\\d\n\t"
        "vunpckhpd %%ymm1, %%ymm2, %%ymm\\d\n\t"
        "vperm2f128 $0x20, %%ymm1, %%ymm2, %%ymm\\d\n\t"
        "vperm2f128 $0x31, %%ymm1, %%ymm2, %%ymm\\d\n\t"
        ".endr\n\t"
        // FMA-class: 14 FMAs over 12 registers, which they read, and 2
        // products
        ".irp d, 0,3,4,5,6,7,8,9,10,11,12,13,0,3\n\t"
        "vfmadd231pd %%ymm1, %%ymm2, %%ymm\\d\n\t"
        ".endr\n\t"
        "vmulpd %%ymm1, %%ymm2, %%ymm14\n\t"
        "vmulpd %%ymm1, %%ymm2, %%ymm15\n\t"
        ".irp d, 14,15,14,15\n\t"
        "vaddpd %%ymm1, %%ymm2, %%ymm\\d\n\t"
        "vpand %%ymm1, %%ymm2, %%ymm\\d\n\t"
        "vpaddq %%ymm1, %%ymm2, %%ymm\\d\n\t"
        ".endr\n\t"
        "vpcmpgtq %%ymm1, %%ymm2, %%ymm15\n\t"
        "vmovmskpd %%ymm15, %%r11d\n\t"
        "vdivpd %%ymm1, %%ymm2, %%ymm14\n\t"
        "vmovdqa %%ymm15, 4096(%[m])\n\t"
        "vmovupd %%ymm14, 4352(%[m])\n\t"
        ".endr\n\t"
        "dec %[trips]\n\t"
        "jnz 1b"
        : [trips] "+r"(trips)
        : [m] "r"(memory), [one] "m"(one)
        : "rax", "rcx", "rdx", "rsi", "r11", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
          "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc");
}

#endif

}  // namespace

/// Nanoseconds for `trips` trips of the synthetic loop of the path named
/// `path` ("avx512" or "avx2_fma"), each trip four vectors' operations;
/// -1 where this CPU or build has no such loop. The caller checks that the
/// CPU runs the path.
OSTREL_BENCH_EXPORT std::int64_t ostrel_bench_throughput_floor(const char* path, std::int64_t trips)
{
#if defined(__x86_64__)
    if (trips <= 0) {
        return 0;
    }
    synthetic_loop loop = nullptr;
    if (std::strcmp(path, "avx512") == 0) {
        loop = avx512_floor;
    } else if (std::strcmp(path, "avx2_fma") == 0) {
        loop = avx2_floor;
    } else {
        return -1;
    }
    static scratch_memory memory{};
    const bench_clock::time_point start = bench_clock::now();
    loop(trips, reinterpret_cast<char*>(&memory));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(bench_clock::now() - start).count();
#else
    (void)path;
    (void)trips;
#endif
    return -1;
}

/// The vectors of items that one trip of the synthetic loop stands for.
OSTREL_BENCH_EXPORT int ostrel_bench_throughput_floor_vectors()
{
    return vectors_per_trip;
}
