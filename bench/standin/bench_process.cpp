// Cost of converting one block of data words as the program asks for it
// (clamp flag set, "Init" or "Auto"), beside a plain loop that scales the
// same words to doubles.
#include "process.h"
#include "wire.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace ovix;

namespace {

// About one second of words: 16 channels with the thermometer at divider 2
// (19-word frames), or one channel without it at divider 8 (3-word frames).
struct Block {
    wire::AdcSettings layout;
    std::vector<uint32_t> words;
    explicit Block(uint32_t channels)
    {
        const bool therm = channels == 16;
        layout.count = channels;
        layout.divider = therm ? 2 : 8;
        layout.sync = wire::kSyncInternal;
        layout.features = therm ? wire::kFeatureTherm : 0;
        for (uint32_t i = 0; i < channels; ++i)
            layout.channels[i] = wire::Channel{uint8_t(i % 2 ? wire::kModeRPlus : wire::kModeU), uint8_t(i), uint8_t(i % 3)};
        const uint32_t fl = wire::FrameLengthFor(layout);
        const uint32_t frames = 8000 / layout.divider / fl;
        for (uint32_t f = 0; f < frames; ++f) {
            for (uint32_t i = 0; i < channels; ++i)
                words.push_back(wire::MakeWord(wire::kTagSample, i, int32_t(i * 1000 + f)));
            words.push_back(wire::MakeWord(wire::kTagRefZero, 0, 12 + int32_t(f % 7)));
            words.push_back(wire::MakeWord(wire::kTagRefFull, 0, wire::kNominalFullCode + 34 - int32_t(f % 5)));
            if (therm)
                words.push_back(wire::MakeWord(f % 50 ? wire::kTagThermNone : wire::kTagThermNew, 0, 23500));
        }
    }
};

// Args: channels (16 or 1), calibration mode (1 Init, 2 Auto).
void BM_Convert(benchmark::State &state)
{
    const Block b(uint32_t(state.range(0)));
    const int32_t mode = int32_t(state.range(1));
    const bool therm = b.layout.features & wire::kFeatureTherm;
    std::vector<double> out(b.words.size()), degrees(b.words.size());
    for (auto _ : state) {
        int32_t n = 0, tn = 0;
        const int32_t status = mod::Convert(b.layout, mod::Calibration{}, b.words.data(), int32_t(b.words.size()), mode,
                                            mod::kFlagClamp, out.data(), &n, therm ? degrees.data() : nullptr,
                                            therm ? &tn : nullptr);
        if (status != 0) {
            state.SkipWithError("conversion refused the block");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(b.words.size()));
    state.SetLabel(std::to_string(b.words.size()) + " words, " + (mode == 1 ? "Init" : "Auto"));
}
BENCHMARK(BM_Convert)->ArgNames({"ch", "mode"})->Args({16, 1})->Args({16, 2})->Args({1, 1})->Args({1, 2});

// The reference: every word's value to a double times one factor.
void BM_PlainScale(benchmark::State &state)
{
    const Block b(uint32_t(state.range(0)));
    std::vector<double> out(b.words.size());
    const double per_code = 10.0 / wire::kNominalFullCode;
    for (auto _ : state) {
        const uint32_t *w = b.words.data();
        double *o = out.data();
        for (size_t i = 0, n = b.words.size(); i < n; ++i)
            o[i] = wire::WordValueOf(w[i]) * per_code;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(b.words.size()));
    state.SetLabel(std::to_string(b.words.size()) + " words");
}
BENCHMARK(BM_PlainScale)->ArgName("ch")->Arg(16)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
