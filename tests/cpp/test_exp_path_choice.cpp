// The user's side of the path choice: the list of excluded paths, the path
// that remains, the reason given for the scalar one, and where the exp that
// the lanes may stand for has to live.
#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "kernels/exp/dispatch.hpp"

namespace ostrel {
namespace {

// One input text with the three flags the parser must return for it. The flags are independent of
// each other: "avx3 avx512" sets both avx512 and unknown_name.
struct exclusion_case {
    const char* text;
    bool avx512;
    bool avx2_fma;
    // Set by a word that is neither path name. "scalar" counts as such a word, so the scalar path
    // cannot be excluded by naming it.
    bool unknown_name;
};

class ExclusionList : public testing::TestWithParam<exclusion_case> {};

TEST_P(ExclusionList, NamesEachExcludedPath)
{
    const exclusion_case& expected = GetParam();
    const exp_path_exclusions excluded = parse_exp_path_exclusions(expected.text);
    EXPECT_EQ(excluded.avx512, expected.avx512);
    EXPECT_EQ(excluded.avx2_fma, expected.avx2_fma);
    EXPECT_EQ(excluded.unknown_name, expected.unknown_name);
}

// Commas and spaces separate names, in runs and at either end too, so " ,, " holds no name and
// reads like null or empty text. A semicolon does not separate: "avx512;avx2_fma" is one unknown
// word and excludes neither path.
INSTANTIATE_TEST_SUITE_P(
    Texts, ExclusionList,
    testing::Values(
        exclusion_case{nullptr, false, false, false}, exclusion_case{"", false, false, false},
        exclusion_case{" ,, ", false, false, false}, exclusion_case{"avx512", true, false, false},
        exclusion_case{"avx2_fma", false, true, false}, exclusion_case{"avx512,avx2_fma", true, true, false},
        exclusion_case{" avx2_fma  avx512 ", true, true, false}, exclusion_case{"avx512, avx2_fma,", true, true, false},
        // Names are whole words, in lower case, as the warning lists them.
        exclusion_case{"AVX512", false, false, true}, exclusion_case{"avx5120", false, false, true},
        exclusion_case{"avx", false, false, true}, exclusion_case{"scalar", false, false, true},
        exclusion_case{"avx512;avx2_fma", false, false, true},
        // An unknown name leaves the known ones honoured.
        exclusion_case{"avx3 avx512", true, false, true}, exclusion_case{"avx2_fma,sse2", false, true, true}));

// Fixed facts rather than probed ones, so the tests built on them do not depend on the CPU they
// run on. The values are positional and four bools stand side by side at the end: reordering
// fields of platform_facts would still compile and silently change what each case means.
constexpr platform_facts avx512_machine{true, 2, 36, true, true, true, true};

// Works on its own copy, so the constant passed in stays as it is and calls can be nested to
// change two flags at once. The member pointer selects bool fields only.
platform_facts with(platform_facts facts, bool platform_facts::* flag, bool value)
{
    facts.*flag = value;
    return facts;
}

TEST(ExpPathChoiceReason, EachFactRefusingTheLanesIsItsReason)
{
    platform_facts old_glibc = avx512_machine;
    // Assigned directly because the minor version is a number, which the bool member pointer of
    // with() cannot select.
    old_glibc.glibc_minor = 27;
    // Keep the array size equal to the number of rows. A smaller size does not compile, while a
    // larger one adds value-initialised rows that the loop would check as well.
    const std::array<std::pair<platform_facts, scalar_reason>, 6> refused{{
        {with(avx512_machine, &platform_facts::glibc, false), scalar_reason::other_c_library},
        {old_glibc, scalar_reason::glibc_version},
        {with(avx512_machine, &platform_facts::fma, false), scalar_reason::cpu},
        {with(avx512_machine, &platform_facts::avx2, false), scalar_reason::cpu},
        {with(avx512_machine, &platform_facts::exp_is_libm, false), scalar_reason::interposed_exp},
        // The CPU's reason comes first: an exp elsewhere changes nothing there.
        {with(with(avx512_machine, &platform_facts::fma, false), &platform_facts::exp_is_libm, false),
         scalar_reason::cpu},
    }};
    for (const auto& [facts, reason] : refused) {
        // Each row runs twice, without exclusions and with both vector paths excluded. The second
        // run fixes the precedence: a machine that refuses the lanes must report its own reason,
        // not scalar_reason::disabled.
        for (const exp_path_exclusions excluded : {exp_path_exclusions{}, exp_path_exclusions{true, true, false}}) {
            const exp_path_choice choice = choose_exp_path(facts, excluded);
            EXPECT_EQ(choice.path, exp_path::scalar);
            EXPECT_EQ(choice.reason, reason);
        }
    }
}

#if OSTREL_HAVE_EXP_LANES
// Only where the lanes are built: elsewhere every fact gives the scalar path.
TEST(ExpPathChoiceReason, ExclusionsLeaveTheFastestRemainingPath)
{
    const platform_facts machine = probe_platform();
    // The rows below expect avx512 whenever it is not excluded, which a machine without that path
    // could not give.
    if (eligible_exp_path(machine) != exp_path::avx512) {
        GTEST_SKIP() << "the avx512 path is not eligible on this machine";
    }
    struct row {
        exp_path_exclusions excluded;
        exp_path path;
        // Stays none while a vector path remains, even if the other one was excluded; disabled
        // appears only once the exclusions have taken both.
        scalar_reason reason;
    };
    // Excluding avx512 falls back to avx2_fma, whereas excluding avx2_fma changes nothing because
    // avx512 is still preferred. In the last row unknown_name alone is set, and it must not remove
    // a path.
    const std::array<row, 5> rows{{
        {{}, exp_path::avx512, scalar_reason::none},
        {{true, false, false}, exp_path::avx2_fma, scalar_reason::none},
        {{false, true, false}, exp_path::avx512, scalar_reason::none},
        {{true, true, false}, exp_path::scalar, scalar_reason::disabled},
        {{false, false, true}, exp_path::avx512, scalar_reason::none},
    }};
    for (const row& r : rows) {
        const exp_path_choice choice = choose_exp_path(machine, r.excluded);
        EXPECT_EQ(choice.path, r.path);
        EXPECT_EQ(choice.reason, r.reason);
    }
    // A CPU without AVX-512F has avx2_fma alone to leave out.
    const platform_facts avx2_only = with(machine, &platform_facts::avx512f, false);
    // Excluding a path this CPU lacks has no effect on the choice.
    EXPECT_EQ(choose_exp_path(avx2_only, {true, false, false}).path, exp_path::avx2_fma);
    // One exclusion is enough to reach scalar here. The reason is disabled and not cpu, since the
    // CPU could still run avx2_fma.
    const exp_path_choice none_left = choose_exp_path(avx2_only, {false, true, false});
    EXPECT_EQ(none_left.path, exp_path::scalar);
    EXPECT_EQ(none_left.reason, scalar_reason::disabled);
}
#endif

struct description_case {
    exp_path_choice choice;
    const char* line;
};

class ChoiceDescription : public testing::TestWithParam<description_case> {};

TEST_P(ChoiceDescription, NamesThePathAndWhyScalar)
{
    // The facts are the same for each case and do not match most of the reasons: the line about a
    // CPU without FMA is expected although fma is true here. The description must therefore follow
    // the choice it is given and not work the reason out again.
    platform_facts facts = avx512_machine;
    // Differs from the 36 of avx512_machine and shows up as "glibc 2.41", so the printed version
    // has to come from the facts passed in.
    facts.glibc_minor = 41;
    // Ample room: the longest expected line, the one for an interposed exp, has 94 characters, so
    // none is cut here.
    std::array<char, 256> buffer{};
    EXPECT_STREQ(describe_exp_path_choice(GetParam().choice, facts, buffer.data(), buffer.size()), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ChoiceDescription,
    testing::Values(description_case{{exp_path::avx512, scalar_reason::none}, "sech_cy_0 exp path: avx512"},
                    description_case{{exp_path::avx2_fma, scalar_reason::none}, "sech_cy_0 exp path: avx2_fma"},
                    description_case{{exp_path::scalar, scalar_reason::other_c_library},
                                     "sech_cy_0 exp path: scalar (the C library is not glibc)"},
                    description_case{{exp_path::scalar, scalar_reason::glibc_version},
                                     "sech_cy_0 exp path: scalar (glibc 2.41, whose exp the lanes do not compute)"},
                    description_case{{exp_path::scalar, scalar_reason::cpu},
                                     "sech_cy_0 exp path: scalar (a CPU without FMA and AVX2)"},
                    description_case{
                        {exp_path::scalar, scalar_reason::interposed_exp},
                        "sech_cy_0 exp path: scalar (an interposed exp: the process's exp is not the libm of its "
                        "glibc)"},
                    description_case{{exp_path::scalar, scalar_reason::self_test},
                                     "sech_cy_0 exp path: scalar (the vector path failed its self-test)"},
                    description_case{{exp_path::scalar, scalar_reason::disabled},
                                     "sech_cy_0 exp path: scalar (disabled by OSTREL_DISABLE_EXP_PATHS)"}));

// Twelve bytes hold eleven characters and the terminator, which leaves "sech_cy_0 e" of the full
// line.
TEST(ChoiceDescription, TruncatesToTheBuffer)
{
    std::array<char, 12> small{};
    // Overwrites the zeros from the initialisation; otherwise a leftover zero in the last byte
    // could hide a missing terminator.
    small.fill('#');
    describe_exp_path_choice({exp_path::scalar, scalar_reason::disabled}, avx512_machine, small.data(), small.size());
    EXPECT_STREQ(small.data(), "sech_cy_0 e");
}

struct object_case {
    const char* exp_object;
    const char* libc_object;
    bool accepted;
};

class LibmLocation : public testing::TestWithParam<object_case> {};

// Acceptance needs both the same directory and the exact file name. "libm.so.6.bak" fails although
// it starts with the right name, and the bare "libm.so.6" with "libc.so.6" fails although neither
// has a directory to differ in.
TEST_P(LibmLocation, OnlyTheLibmBesideLibc)
{
    EXPECT_EQ(is_libm_beside_libc(GetParam().exp_object, GetParam().libc_object), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LibmLocation,
    testing::Values(object_case{"/lib/x86_64-linux-gnu/libm.so.6", "/lib/x86_64-linux-gnu/libc.so.6", true},
                    object_case{"/usr/lib64/libm.so.6", "/usr/lib64/libc.so.6", true},
                    // A file of that name elsewhere: LD_LIBRARY_PATH or LD_PRELOAD.
                    object_case{"/tmp/fake/libm.so.6", "/lib/x86_64-linux-gnu/libc.so.6", false},
                    // Directories compare as the loader wrote them: another spelling of
                    // libc's gives the scalar loop, never a wrong one.
                    object_case{"/usr/lib/x86_64-linux-gnu/libm.so.6", "/lib/x86_64-linux-gnu/libc.so.6", false},
                    // Another library beside libc, or libc itself.
                    object_case{"/lib/x86_64-linux-gnu/libinterpose.so", "/lib/x86_64-linux-gnu/libc.so.6", false},
                    object_case{"/lib/x86_64-linux-gnu/libm.so.6.bak", "/lib/x86_64-linux-gnu/libc.so.6", false},
                    object_case{"/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6", false},
                    // The main program (an empty name) or a name without a directory.
                    object_case{"", "/lib/x86_64-linux-gnu/libc.so.6", false},
                    object_case{"libm.so.6", "libc.so.6", false}));

}  // namespace
}  // namespace ostrel
