// The choice of the kernel set from the processor's features and the two
// processor switches.
#include <gtest/gtest.h>

#include "base/runtime_state.h"
#include "base/state_dump.h"
#include "model.h"
#include "sets.h"
#include "shell/hooks.h"
#include "shell/wiring.h"

using qz::KernelSet;
using qz::KernelSwitches;
using qz::ProcessorFeatures;

namespace {

// Builds a made-up processor, so the cases do not depend on the machine running the test. MMX
// stays on in all of them.
ProcessorFeatures features(bool sse, bool sse2, bool avx2) {
    ProcessorFeatures f;
    f.mmx = true;
    f.sse = sse;
    f.sse2 = sse2;
    f.avx2 = avx2;
    return f;
}

}  // namespace

TEST(KernelSelection, FeaturesAndSwitches) {
    const bool have_avx2 = qz::kernel_set_available(KernelSet::avx2);
    const bool have_sse2 = qz::kernel_set_available(KernelSet::sse2);
    // The expected sets are lowered to what this machine can run. Without an available AVX2 set, a
    // case whose features claim AVX2 must still yield SSE2, so the choice has to respect
    // availability as well as the feature flags.
    const KernelSet simd = have_sse2 ? KernelSet::sse2 : KernelSet::scalar;
    const KernelSet wide = have_avx2 ? KernelSet::avx2 : simd;
    struct Case {
        ProcessorFeatures f;
        KernelSwitches sw;
        KernelSet want;
    };
    const Case cases[] = {
        // Both switches on (the default without a configuration file).
        {features(true, true, true), {true, true}, wide},
        {features(true, true, false), {true, true}, simd},
        // Either switch lets SIMD in when the processor has SSE2.
        {features(true, true, true), {false, true}, wide},
        {features(true, true, true), {true, false}, wide},
        // Both off: the portable set even on a processor with everything.
        {features(true, true, true), {false, false}, KernelSet::scalar},
        // A processor with SSE but without SSE2: nothing this build can
        // accelerate, and with the SSE switch off certainly the base set.
        {features(true, false, false), {false, true}, KernelSet::scalar},
        {features(true, false, false), {true, true}, KernelSet::scalar},
        {features(false, false, false), {true, true}, KernelSet::scalar},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qz::pick_kernel_set(c.f, c.sw), c.want)
            << c.f.sse << c.f.sse2 << c.f.avx2 << " switches " << c.sw.sse << c.sw.sse2;
    }
}

TEST(KernelSelection, ChooseInstallsAndRecords) {
    const ProcessorFeatures real = qz::detect_processor_features();
    // With both switches off the scalar set must be installed whatever the processor offers. The
    // recorded features must still be the detected ones, not features masked by the switches.
    EXPECT_EQ(qz::choose_kernels(real, {false, false}), KernelSet::scalar);
    EXPECT_EQ(qz::kernels().set, KernelSet::scalar);
    EXPECT_EQ(qz::recorded_processor_features().sse2, real.sse2);
    const KernelSet chosen = qz::choose_kernels(real, {});
    EXPECT_EQ(qz::kernels().set, chosen);
#if defined(__x86_64__)
    // SSE2 belongs to the x86-64 baseline, so detection must report it and the default switches
    // must lead to a SIMD set.
    EXPECT_TRUE(real.sse2);
    EXPECT_NE(chosen, KernelSet::scalar);
    EXPECT_EQ(chosen == KernelSet::avx2, real.avx2);
#endif
    // The free functions call through the installed set.
    uint8_t out[8], a[8] = {0, 10, 20, 30, 40, 50, 60, 70}, b[8] = {100, 100, 100, 100, 100, 100, 100, 100};
    // A weight of 128 out of 256 lands halfway between the rows: 0 and 100 give 50, 70 and 100
    // give 85.
    qz::crossfade_rows(out, a, b, 128, 8);
    EXPECT_EQ(out[0], 50);
    EXPECT_EQ(out[7], 85);
}

TEST(KernelSelection, ForcingEachSet) {
    for (KernelSet s : {KernelSet::scalar, KernelSet::sse2, KernelSet::avx2}) {
        if (!qz::kernel_set_available(s)) {
            // Installing a set that is not available must be refused through the return value.
            EXPECT_FALSE(qz::install_kernel_set(s));
            continue;
        }
        ASSERT_TRUE(qz::install_kernel_set(s));
        EXPECT_EQ(qz::kernels().set, s);
        // EveryEntryMatchesTheModel calls entries by index without a null check, so even a mode
        // slot without a blend must hold a function.
        for (int e = 0; e < qz::kKernelTableSize; ++e) {
            EXPECT_NE(qz::kernels().opaque_source[e], nullptr);
            EXPECT_NE(qz::kernels().alpha_source[e], nullptr);
            EXPECT_NE(qz::kernels().opaque_source_rule[e], nullptr);
            EXPECT_NE(qz::kernels().alpha_source_rule[e], nullptr);
        }
    }
    // Placed last so that the checks above run on every machine; the skip only marks that AVX2 was
    // not covered.
    if (!qz::detect_processor_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
}

TEST(KernelSelection, StartUpHookReadsTheProcessorSwitches) {
    // The hooks must be installed before shell_hooks().choose_kernels is called below.
    qz::install_runtime_hooks();
    qz::RuntimeState& s = qz::runtime_state();
    // The switches reach the hook only through the runtime state. Calling it again after changing
    // them shows that it reads them on each call instead of keeping the first choice.
    s.sse_switch = false;
    s.sse2_switch = false;
    ASSERT_EQ(qz::shell_hooks().choose_kernels(), 0);
    EXPECT_EQ(qz::kernels().set, KernelSet::scalar);
    // The search depends on the exact spacing and quotes of the dump, so a change of its format
    // breaks this test too.
    EXPECT_NE(qz::state_dump_text().find("\"set\": \"scalar\""), std::string::npos);
    s.sse_switch = true;
    s.sse2_switch = true;
    ASSERT_EQ(qz::shell_hooks().choose_kernels(), 0);
    // Both switches on must give the same choice as default-made switches.
    EXPECT_EQ(qz::kernels().set, qz::pick_kernel_set(qz::detect_processor_features(), {}));
    const std::string dump = qz::state_dump_text();
    EXPECT_NE(dump.find(std::string("\"set\": \"") + qz::kernel_set_name(qz::kernels().set) + "\""), std::string::npos)
        << dump;
    // Undoes the hook installation; the kernel set chosen last stays installed.
    qz::reset_shell_hooks();
}
