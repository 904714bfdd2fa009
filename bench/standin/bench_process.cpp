// Cost of converting data words against copying the same bytes.
#include "process.h"
#include "wire.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace ovix;

namespace {

// A one-second block at divider 2: 16 channels and the thermometer.
struct Block {
    wire::AdcSettings layout;
    std::vector<uint32_t> words;
    Block()
    {
        layout.count = 16;
        layout.divider = 2;
        layout.sync = wire::kSyncInternal;
        layout.features = wire::kFeatureTherm;
        for (int i = 0; i < 16; ++i)
            layout.channels[size_t(i)] = wire::Channel{uint8_t(i % 2 ? wire::kModeRPlus : wire::kModeU), uint8_t(i), uint8_t(i % 3)};
        const uint32_t fl = wire::FrameLengthFor(layout);
        const uint32_t frames = 4000 / fl;
        for (uint32_t f = 0; f < frames; ++f) {
            for (uint32_t i = 0; i < 16; ++i)
                words.push_back(wire::MakeWord(wire::kTagSample, i, int32_t(i * 1000 + f)));
            words.push_back(wire::MakeWord(wire::kTagRefZero, 0, 12));
            words.push_back(wire::MakeWord(wire::kTagRefFull, 0, wire::kNominalFullCode + 34));
            words.push_back(wire::MakeWord(f % 50 ? wire::kTagThermNone : wire::kTagThermNew, 0, 23500));
        }
    }
};

void BM_Convert(benchmark::State &state)
{
    Block b;
    std::vector<double> out(b.words.size()), therm(b.words.size());
    const int32_t mode = int32_t(state.range(0));
    for (auto _ : state) {
        int32_t n = 0, tn = 0;
        mod::Convert(b.layout, mod::Calibration{}, b.words.data(), int32_t(b.words.size()), mode, 0, out.data(), &n,
                     therm.data(), &tn);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(b.words.size()));
    state.SetLabel(mode == 1 ? "Init" : "Auto");
}
BENCHMARK(BM_Convert)->Arg(1)->Arg(2);

void BM_Memcpy(benchmark::State &state)
{
    Block b;
    std::vector<uint32_t> out(b.words.size());
    for (auto _ : state) {
        std::memcpy(out.data(), b.words.data(), b.words.size() * sizeof(uint32_t));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(b.words.size()));
}
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
