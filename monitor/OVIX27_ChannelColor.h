// The colour of a logical channel in the plot and beside its row in the
// table, the same in every run; the table's swatch serves as the legend.
#pragma once

#include "OVIX27_BlockStats.h"

#include <QColor>

#include <algorithm>

inline QColor ChannelColor(int channel)
{
    static const QColor colors[ovix::kMaxRunChannels] = {
        {31, 119, 180}, {214, 39, 40},  {44, 160, 44},  {255, 127, 14}, {148, 103, 189}, {140, 86, 75},
        {227, 119, 194}, {127, 127, 127}, {188, 189, 34}, {23, 190, 207}, {0, 0, 128},     {128, 0, 0},
        {0, 100, 0},    {184, 134, 11},  {75, 0, 130},   {0, 0, 0}};
    return colors[std::clamp(channel, 0, ovix::kMaxRunChannels - 1)];
}
