// What the details panel's tests share: their registry, the settings of a
// run and blocks of converted values made from them.
#pragma once

#include "TestGroups.h"

#include "OVIX27_BlockStats.h"

#include <QObject>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>


#define MONITOR_TEST(Class, name) \
    static const bool Class##Registered = RegisterTestGroup(name, [] { return std::make_unique<Class>(); });

// A run of `channels` logical channels on inputs 1, 2, ..., all "U" ±10 V
// unless changed, at divider 2.
inline ovix::RunSettings RunOf(int channels, bool thermometer = false)
{
    ovix::RunSettings settings;
    settings.crate = "OVX-0001";
    settings.slot = 3;
    settings.channelCount = channels;
    for (int i = 0; i < ovix::kMaxRunChannels; ++i)
        settings.channels[i] = {int32_t(i), 0, 0};
    settings.divider = 2;
    settings.thermometer = thermometer;
    settings.start = std::chrono::system_clock::now();
    return settings;
}

// One block of `frames` frames: channel i of frame f is i + 0.001 * f + 0.5 * index.
struct TestBlock {
    std::vector<double> values;
    std::vector<double> therm;
    int32_t channelCount = 0;
    ovix::BlockStats stats;

    TestBlock(const ovix::RunSettings &settings, int frames, int64_t index)
    {
        const int channels = settings.channelCount;
        channelCount = channels;
        values.resize(std::size_t(frames) * channels);
        for (int f = 0; f < frames; ++f)
            for (int i = 0; i < channels; ++i)
                values[std::size_t(f) * channels + i] = i + 0.001 * f + 0.5 * double(index);
        if (settings.thermometer)
            therm.assign(std::size_t(frames), 23.5);
        stats.index = index;
        stats.arrival = std::chrono::system_clock::now();
        stats.secondsSinceStart = 1.0 * double(index + 1);
        stats.wordsReceived = frames * (channels + (settings.thermometer ? 1 : 0));
        ovix::ComputeBlockStats(Values(), settings, &stats);
    }

    ovix::BlockValues Values() const
    {
        ovix::BlockValues v;
        v.values = values.data();
        v.count = int32_t(values.size());
        v.channelCount = channelCount;
        v.therm = therm.empty() ? nullptr : therm.data();
        v.thermCount = int32_t(therm.size());
        return v;
    }
};
