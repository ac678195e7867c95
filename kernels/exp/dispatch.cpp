#include "kernels/exp/dispatch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kernels/exp/mxcsr.hpp"
#include "kernels/exp/self_test_inputs.hpp"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#include <link.h>
#endif
#if OSTREL_HAVE_EXP_LANES
#include <xmmintrin.h>
#endif

namespace ostrel {

namespace {

// glibc's exp is this algorithm from 2.28, when it replaced the older one,
// through 2.40 at least. A newer glibc may change it: it runs the scalar loop
// until its exp has been checked and the range widened here.
constexpr int first_minor = 28;
constexpr int last_minor = 40;

bool same_bits(double a, double b) noexcept
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

/// Parses "2.36" (or "2.36.1"): false when the text is not of that form.
bool parse_version(const char* text, int& major, int& minor) noexcept
{
    char* end = nullptr;
    const long parsed_major = std::strtol(text, &end, 10);
    if (end == text || *end != '.') {
        return false;
    }
    const char* minor_text = end + 1;
    const long parsed_minor = std::strtol(minor_text, &end, 10);
    if (end == minor_text || parsed_major < 0 || parsed_major > 1000 || parsed_minor < 0 || parsed_minor > 1000) {
        return false;
    }
    major = static_cast<int>(parsed_major);
    minor = static_cast<int>(parsed_minor);
    return true;
}

#if defined(__GLIBC__)
/// What the walk over the loaded objects looks for: the objects that hold
/// exp and libc, and then whether the first is the libm beside the second.
struct object_search {
    std::uintptr_t exp_address;
    std::uintptr_t libc_address;
    const char* exp_object = nullptr;
    const char* libc_object = nullptr;
    bool libm_beside_libc = false;
};

bool object_holds(const dl_phdr_info& info, std::uintptr_t address) noexcept
{
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr) & segment = info.dlpi_phdr[i];
        const std::uintptr_t start = info.dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz) {
            return true;
        }
    }
    return false;
}

int find_objects(dl_phdr_info* info, std::size_t, void* data) noexcept
{
    auto& search = *static_cast<object_search*>(data);
    const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    if (search.exp_object == nullptr && object_holds(*info, search.exp_address)) {
        search.exp_object = name;
    }
    if (search.libc_object == nullptr && object_holds(*info, search.libc_address)) {
        search.libc_object = name;
    }
    if (search.exp_object == nullptr || search.libc_object == nullptr) {
        return 0;
    }
    // Compared during the walk, which holds the loader's lock: the names are
    // the loader's and stay valid only while nothing unloads their objects.
    search.libm_beside_libc = is_libm_beside_libc(search.exp_object, search.libc_object);
    return 1;
}

/// Whether the exp that calls from this code reach is the libm of the glibc
/// whose libc the process runs, the function whose bits the lanes reproduce.
bool exp_is_libm() noexcept
{
    // Taken here, exp's address comes from the global offset table of the
    // object that holds this code, as the dynamic linker bound it: the exp
    // that its calls reach, an interposed one (LD_PRELOAD, or a library
    // earlier in the search order) included. gnu_get_libc_version is libc's
    // own, the libc whose version probe_platform reads.
    object_search search{std::bit_cast<std::uintptr_t>(&::exp), std::bit_cast<std::uintptr_t>(&::gnu_get_libc_version)};
    dl_iterate_phdr(find_objects, &search);
    return search.libm_beside_libc;
}
#endif

}  // namespace

bool is_libm_beside_libc(std::string_view exp_object, std::string_view libc_object) noexcept
{
    const std::size_t exp_slash = exp_object.rfind('/');
    const std::size_t libc_slash = libc_object.rfind('/');
    if (exp_slash == std::string_view::npos || libc_slash == std::string_view::npos) {
        return false;  // the main program, or a name without a directory: not where glibc's libm is
    }
    return exp_object.substr(exp_slash + 1) == "libm.so.6"
        && exp_object.substr(0, exp_slash) == libc_object.substr(0, libc_slash);
}

platform_facts probe_platform() noexcept
{
    platform_facts facts;
#if defined(__GLIBC__)
    facts.glibc = parse_version(gnu_get_libc_version(), facts.glibc_major, facts.glibc_minor);
    facts.exp_is_libm = exp_is_libm();
#endif
#if OSTREL_HAVE_EXP_LANES
    __builtin_cpu_init();
    facts.fma = __builtin_cpu_supports("fma") != 0;
    facts.avx2 = __builtin_cpu_supports("avx2") != 0;
    facts.avx512f = __builtin_cpu_supports("avx512f") != 0;
#endif
    return facts;
}

bool glibc_exp_is_lane_algorithm(int major, int minor) noexcept
{
    return major == 2 && minor >= first_minor && minor <= last_minor;
}

exp_path eligible_exp_path(const platform_facts& facts) noexcept
{
#if OSTREL_HAVE_EXP_LANES
    // glibc runs its FMA build of exp where the CPU has both FMA and AVX2;
    // elsewhere its exp is another evaluation, and only the scalar loop is it.
    // So is it wherever the process's exp is another function than libm's.
    if (!facts.glibc || !glibc_exp_is_lane_algorithm(facts.glibc_major, facts.glibc_minor) || !facts.fma || !facts.avx2
        || !facts.exp_is_libm) {
        return exp_path::scalar;
    }
    return facts.avx512f ? exp_path::avx512 : exp_path::avx2_fma;
#else
    (void)facts;
    return exp_path::scalar;
#endif
}

namespace {

constexpr exp_path_entry exp_paths[] = {
    {exp_path::scalar, "scalar", secant_elements_scalar, nullptr, 1},
#if OSTREL_HAVE_EXP_LANES
    {exp_path::avx2_fma, "avx2_fma", secant_loop_avx2_fma, exp_pair_avx2_fma, 4},
    {exp_path::avx512, "avx512", secant_loop_avx512, exp_pair_avx512, 8},
#endif
};

const exp_path_entry& entry_of(exp_path path) noexcept
{
    for (const exp_path_entry& entry : exp_paths) {
        if (entry.path == path) {
            return entry;
        }
    }
    return exp_paths[0];
}

std::atomic<const exp_path_entry*> entry_in_use{&exp_paths[0]};

}  // namespace

const exp_path_entry& exp_path_entry_in_use() noexcept
{
    return *entry_in_use.load(std::memory_order_relaxed);
}

secant_loop_function secant_loop_of(exp_path path) noexcept
{
    return entry_of(path).loop;
}

exp_pair_function exp_pair_of(exp_path path) noexcept
{
    return entry_of(path).exp_pair;
}

bool exp_path_passes_self_test(exp_path path) noexcept
{
    const exp_pair_function exp_pair = exp_pair_of(path);
    if (exp_pair == nullptr) {
        return path == exp_path::scalar;
    }
    // Every input and its negation, so that both halves of the shared
    // reduction see every input.
    constexpr std::size_t count = std::size(exp_self_test_inputs);
    std::array<double, 2 * count> x;
    for (std::size_t i = 0; i < count; ++i) {
        x[2 * i] = std::bit_cast<double>(exp_self_test_inputs[i]);
        x[2 * i + 1] = -x[2 * i];
    }
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    std::array<double, 2 * count> positive;
    std::array<double, 2 * count> negative;
    exp_pair(x.data(), positive.data(), negative.data(), n);
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_bits(positive[i], std::exp(x[i])) || !same_bits(negative[i], std::exp(-x[i]))) {
            return false;
        }
    }
    std::array<double, 2 * count> lanes;
    std::array<double, 2 * count> scalar;
    constexpr auto item = static_cast<std::ptrdiff_t>(sizeof(double));
    for (const double den_default : {0.0, 2.0}) {
        const char* data = reinterpret_cast<const char*>(x.data());
        secant_loop_of(path)(data, item, reinterpret_cast<char*>(lanes.data()), item, n, den_default);
        secant_elements_scalar(data, item, reinterpret_cast<char*>(scalar.data()), item, n, den_default);
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!same_bits(lanes[i], scalar[i])) {
                return false;
            }
        }
    }
    return true;
}

exp_path select_exp_path(const platform_facts& facts) noexcept
{
    const exp_path path = eligible_exp_path(facts);
    return exp_path_passes_self_test(path) ? path : exp_path::scalar;
}

exp_path_exclusions parse_exp_path_exclusions(const char* text) noexcept
{
    exp_path_exclusions excluded;
    if (text == nullptr) {
        return excluded;
    }
    const std::string_view list = text;
    constexpr std::string_view separators = ", \t\n";
    std::size_t start = list.find_first_not_of(separators);
    while (start != std::string_view::npos) {
        const std::size_t end = std::min(list.find_first_of(separators, start), list.size());
        const std::string_view name = list.substr(start, end - start);
        if (name == "avx512") {
            excluded.avx512 = true;
        } else if (name == "avx2_fma") {
            excluded.avx2_fma = true;
        } else {
            excluded.unknown_name = true;
        }
        start = list.find_first_not_of(separators, end);
    }
    return excluded;
}

namespace {

/// Why `facts` allow no vector path at all (none when they allow one).
scalar_reason platform_reason(const platform_facts& facts) noexcept
{
    if (eligible_exp_path(facts) != exp_path::scalar) {
        return scalar_reason::none;
    }
    if (!facts.glibc) {
        return scalar_reason::other_c_library;
    }
    if (!glibc_exp_is_lane_algorithm(facts.glibc_major, facts.glibc_minor)) {
        return scalar_reason::glibc_version;
    }
    if (facts.fma && facts.avx2 && !facts.exp_is_libm) {
        return scalar_reason::interposed_exp;
    }
    return scalar_reason::cpu;  // or a build without the lanes, which no CPU changes
}

}  // namespace

exp_path_choice choose_exp_path(const platform_facts& facts, const exp_path_exclusions& excluded) noexcept
{
    const scalar_reason refused = platform_reason(facts);
    if (refused != scalar_reason::none) {
        return {exp_path::scalar, refused};
    }
    // Fastest first; the avx2_fma path runs wherever avx512 does.
    exp_path path = eligible_exp_path(facts);
    if (path == exp_path::avx512 && excluded.avx512) {
        path = exp_path::avx2_fma;
    }
    if (path == exp_path::avx2_fma && excluded.avx2_fma) {
        return {exp_path::scalar, scalar_reason::disabled};
    }
    if (!exp_path_passes_self_test(path)) {
        return {exp_path::scalar, scalar_reason::self_test};
    }
    return {path, scalar_reason::none};
}

const char* describe_exp_path_choice(const exp_path_choice& choice, const platform_facts& facts, char* buffer,
                                     std::size_t size) noexcept
{
    if (size == 0) {
        return buffer;
    }
    const char* const name = exp_path_name(choice.path);
    int written = 0;
    switch (choice.reason) {
        case scalar_reason::none:
            written = std::snprintf(buffer, size, "sech_cy_0 exp path: %s", name);
            break;
        case scalar_reason::other_c_library:
            written = std::snprintf(buffer, size, "sech_cy_0 exp path: %s (the C library is not glibc)", name);
            break;
        case scalar_reason::glibc_version:
            written = std::snprintf(buffer, size,
                                    "sech_cy_0 exp path: %s (glibc %d.%d, whose exp the lanes do not compute)", name,
                                    facts.glibc_major, facts.glibc_minor);
            break;
        case scalar_reason::cpu:
            written = std::snprintf(buffer, size, "sech_cy_0 exp path: %s (a CPU without FMA and AVX2)", name);
            break;
        case scalar_reason::interposed_exp:
            written = std::snprintf(
                buffer, size,
                "sech_cy_0 exp path: %s (an interposed exp: the process's exp is not the libm of its glibc)", name);
            break;
        case scalar_reason::self_test:
            written =
                std::snprintf(buffer, size, "sech_cy_0 exp path: %s (the vector path failed its self-test)", name);
            break;
        case scalar_reason::disabled:
            written =
                std::snprintf(buffer, size, "sech_cy_0 exp path: %s (disabled by OSTREL_DISABLE_EXP_PATHS)", name);
            break;
    }
    if (written < 0) {
        buffer[0] = '\0';
    }
    return buffer;
}

void use_exp_path(exp_path path) noexcept
{
    entry_in_use.store(&entry_of(path), std::memory_order_relaxed);
}

exp_path exp_path_in_use() noexcept
{
    return exp_path_entry_in_use().path;
}

exp_path start_exp_path() noexcept
{
    platform_facts facts;
    return start_exp_path(exp_path_exclusions{}, facts).path;
}

exp_path_choice start_exp_path(const exp_path_exclusions& excluded, platform_facts& facts) noexcept
{
    // The self-test computes exp of infinities, huge and tiny inputs, which
    // raise flags, would trap where the caller unmasked them, and set errno.
    // It runs held: round to nearest, every trap masked, no FTZ or DAZ; then
    // the caller's environment comes back whole, modes and flags, x87's and
    // SSE's, and so does errno.
    const int saved_errno = errno;
    std::fenv_t saved;
    // Without a held environment nothing is tested: the scalar loop, reported
    // as a failed self-test.
    exp_path_choice choice{exp_path::scalar, scalar_reason::self_test};
    facts = probe_platform();
    if (std::feholdexcept(&saved) == 0) {
        if (std::fesetround(FE_TONEAREST) == 0) {
#if OSTREL_HAVE_EXP_LANES
            _mm_setcsr(mxcsr_nearest_all_masked);
#endif
            choice = choose_exp_path(facts, excluded);
        }
        std::fesetenv(&saved);
    }
    use_exp_path(choice.path);
    errno = saved_errno;
    return choice;
}

const char* exp_path_name(exp_path path) noexcept
{
    return entry_of(path).name;
}

}  // namespace ostrel
