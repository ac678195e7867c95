// Which element loop sech_cy_0 runs: chosen once, at start-up, from the C
// library, the CPU and a self-test. Pure C++: no Python header, so that the
// choice and its fallback can be tested alone.
//
// The vectorised loop computes the C library's exp by glibc's own algorithm,
// as glibc's FMA build evaluates it. It is chosen only where that build is
// what the scalar loop calls: glibc of a version whose exp is this algorithm,
// on a CPU with FMA and AVX2 (glibc's condition for its FMA build), with the
// process's exp being the one in the libm beside the process's libc (no
// interposed one, whatever its file's name), and only when a stored set of
// inputs gives exactly the C library's bits. Anywhere else, and whenever one
// of these fails, sech_cy_0 runs the scalar loop. A user may also leave
// vector paths out; all of them give the same bits. Even where it
// is chosen, a call runs it only in round-to-nearest with every trap masked
// and on memory that the result does not share with x (exp/secant_loop.hpp).
#pragma once

#include <cstddef>
#include <string_view>

#include "kernels/exp/loops.hpp"

namespace ostrel {

enum class exp_path : unsigned char {
    scalar,    // the C library's exp, element by element
    avx2_fma,  // four lanes of AVX2 with FMA
    avx512,    // eight lanes of AVX-512F with FMA
};

/// What the choice depends on; probe_platform() reads them from the process.
struct platform_facts {
    bool glibc = false;  // the C library is glibc
    int glibc_major = 0;
    int glibc_minor = 0;
    bool fma = false;  // the CPU's and operating system's support, as the CPU reports it
    bool avx2 = false;
    bool avx512f = false;
    bool exp_is_libm = false;  // the exp that this code's calls reach is glibc libm's, not an interposed one
};

platform_facts probe_platform() noexcept;

/// Whether the exp that calls reach lives in the libm of the process's glibc:
/// a file named libm.so.6 in the directory of the object that holds libc
/// (both as the dynamic linker loaded them). A library of that name elsewhere
/// earlier in the search order, or preloaded, is another exp.
bool is_libm_beside_libc(std::string_view exp_object, std::string_view libc_object) noexcept;

/// Whether glibc `major.minor` computes exp by the algorithm of exp/lanes.hpp.
bool glibc_exp_is_lane_algorithm(int major, int minor) noexcept;

/// The fastest path that `facts` allow, before any self-test.
exp_path eligible_exp_path(const platform_facts& facts) noexcept;

/// Runs the stored self-test inputs through `path` and compares every
/// result with the C library's exp, and the path's element loop with the
/// scalar one, in the calling thread's floating-point environment. The
/// scalar path passes trivially. Call it only for a path that the CPU can run.
bool exp_path_passes_self_test(exp_path path) noexcept;

/// The eligible path if it passes its self-test, else the scalar path.
exp_path select_exp_path(const platform_facts& facts) noexcept;

/// The vector paths that a user refused, as OSTREL_DISABLE_EXP_PATHS lists
/// them: names separated by commas or blanks.
struct exp_path_exclusions {
    bool avx512 = false;
    bool avx2_fma = false;
    bool unknown_name = false;  // some name is neither; the known ones still count
};

/// The names that exp_path_exclusions accepts, as a warning lists them.
inline constexpr char excludable_exp_path_names[] = "avx512, avx2_fma";

/// Reads the list; null or empty excludes nothing.
exp_path_exclusions parse_exp_path_exclusions(const char* text) noexcept;

/// Why sech_cy_0 runs the scalar loop.
enum class scalar_reason : unsigned char {
    none,            // it does not: a vector path was chosen
    other_c_library, // the C library is not glibc
    glibc_version,   // glibc whose exp is another algorithm
    cpu,             // a CPU (or build) without FMA and AVX2
    interposed_exp,  // the exp that calls reach is not the libm of the process's glibc
    self_test,       // the eligible path failed its self-test
    disabled,        // every vector path the CPU runs is excluded
};

struct exp_path_choice {
    exp_path path = exp_path::scalar;
    scalar_reason reason = scalar_reason::none;
};

/// The fastest path that `facts` allow and `excluded` leaves, if it passes
/// its self-test; else the scalar path, with the reason.
exp_path_choice choose_exp_path(const platform_facts& facts, const exp_path_exclusions& excluded) noexcept;

/// The line that OSTREL_VERBOSE=1 prints, without its newline: the path and,
/// for the scalar one, its reason. Written into `buffer` (truncated to fit,
/// always terminated); returns `buffer`.
const char* describe_exp_path_choice(const exp_path_choice& choice, const platform_facts& facts, char* buffer,
                                     std::size_t size) noexcept;

/// A path as secant_loop runs it.
struct exp_path_entry {
    exp_path path;
    const char* name;
    secant_loop_function loop;
    exp_pair_function exp_pair;  // null for the scalar path
    std::ptrdiff_t width;        // items per vector: shorter calls run the scalar loop
};

/// The path that start-up chose (the scalar one until then).
const exp_path_entry& exp_path_entry_in_use() noexcept;

/// The loop and the exp of a path; the scalar path has no exp_pair (null).
secant_loop_function secant_loop_of(exp_path path) noexcept;
exp_pair_function exp_pair_of(exp_path path) noexcept;

/// Makes `path` the loop that secant_loop runs; process-wide.
void use_exp_path(exp_path path) noexcept;
exp_path exp_path_in_use() noexcept;

/// Probes, selects and uses a path: the start-up step. The self-test runs in
/// round-to-nearest with every trap masked; the floating-point environment
/// (modes and flags) and errno are left as they were. Returns the path.
exp_path start_exp_path() noexcept;

/// The same, leaving out the paths in `excluded`; also gives the facts read.
exp_path_choice start_exp_path(const exp_path_exclusions& excluded, platform_facts& facts) noexcept;

/// "scalar", "avx2_fma" or "avx512".
const char* exp_path_name(exp_path path) noexcept;

}  // namespace ostrel
