// Saves a picture of the details panel after two minutes of a sample
// 8-channel run (a sine, DC levels, a resistance, one channel at its full
// scale), fed as blocks of one second at divider 8.
// Usage: monitor_panel_screenshot OUT.png [trend|block]
#include "OVIX27_ChannelTableModel.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_PlotView.h"

#include <QApplication>
#include <QPixmap>

#include <cmath>
#include <cstdio>
#include <vector>

// Feeds a details panel 120 synthetic blocks in a tight loop, with no timer and no wait between
// them, then grabs the widget into an image file. One set of run settings goes both to BeginRun
// and to the statistics of each block, so the panel and the numbers agree on channels and modes.
// The exit code is 2 without an output name, 1 if the image can't be saved, else 0.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Checked after QApplication is built, since that takes the Qt options it knows out of argc
    // and argv.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png [trend|block]\n", argv[0]);
        return 2;
    }
    const bool block = argc > 2 && QByteArray(argv[2]) == "block";
    ovix::RunSettings settings;
    settings.crate = "OVX-0001";
    settings.slot = 3;
    settings.channelCount = 8;
    settings.divider = 8;
    settings.thermometer = true;
    for (int i = 0; i < 8; ++i)
        settings.channels[i] = {int32_t(i), 0, 0};
    settings.channels[2] = {5, 32, 1};   // R (I+), 1200 ohm
    settings.channels[3] = {15, 0, 1};   // U, 2 V
    settings.channels[6] = {9, 40, 2};   // R (I-), 4000 ohm
    OVIX27_DetailsPanel panel;
    panel.show();
    panel.BeginRun(settings);
    if (block)
        panel.PlotView()->SetView(OVIX27_PlotView::BlockView);
    const int channels = settings.channelCount;
    // With 8 channels: 1000 / 9 = 111 frames, 999 words a block.
    const int frames = 1000 / (channels + 1);  // about one second at 1000 words a second
    std::vector<double> values(std::size_t(frames) * channels);
    std::vector<double> therm(static_cast<std::size_t>(frames));
    uint32_t noise = 7;
    auto jitter = [&noise] {
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits scaled to [0, 1) and shifted: -0.5 up to just under 0.5. The fixed seed
        // repeats the same noise on each run.
        return double(noise >> 8) / double(1 << 24) - 0.5;
    };
    for (int b = 0; b < 120; ++b) {
        const double t0 = b;
        const double frameSeconds = (channels + 1) / 1000.0;
        for (int f = 0; f < frames; ++f) {
            // Time runs on across blocks, so the sines keep their phase from one to the next.
            const double t = t0 + f * frameSeconds;
            double *v = &values[std::size_t(f) * channels];
            v[0] = 1.5 * std::sin(2 * M_PI * 5 * t) + 0.002 * jitter();
            v[1] = 0.25 + 0.0005 * jitter() + 0.001 * t0 / 120;
            v[2] = 998.7 + 0.05 * jitter() + 0.2 * std::sin(t0 / 20);
            v[3] = 2.0;
            v[4] = -3.2 + 0.001 * jitter();
            v[5] = 0.001 * jitter();
            v[6] = 3300 + 0.3 * jitter() + 2 * std::cos(t0 / 30);
            // A period of 100 s: the 120 blocks show 1.2 turns.
            v[7] = 7.5 * std::sin(2 * M_PI * 0.01 * t) + 0.01 * jitter();
            therm[f] = 24.1 + 0.02 * jitter();
        }
        ovix::BlockValues view{values.data(), int32_t(values.size()), channels, therm.data(), frames};
        ovix::BlockStats stats;
        ovix::ComputeBlockStats(view, settings, &stats);
        stats.index = b;
        stats.secondsSinceStart = b + 1;
        stats.wordsReceived = frames * (channels + 1);
        panel.ShowBlock(stats, view);
    }
    panel.TableModel()->SetPicked(2, false);
    panel.TableModel()->SetPicked(6, false);
    panel.TableModel()->SetPicked(7, true);
    // Handling the first events can post more, such as a queued repaint; the second pass takes
    // those before the grab.
    QApplication::processEvents();
    QApplication::processEvents();
    if (!panel.grab().save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
