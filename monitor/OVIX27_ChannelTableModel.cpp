#include "OVIX27_ChannelTableModel.h"

#include "OVIX27_Codes.h"

#include "OVIX27_ChannelColor.h"
#include "OVIX27_Display.h"

#include <QBrush>
#include <QColor>
#include <QFont>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether a cell shows the same in both: its value bit for bit (a NaN is
// the same NaN), and whether the channel had values at all.
bool SameValue(const ovix::ChannelStats &a, const ovix::ChannelStats &b, int column)
{
    using M = OVIX27_ChannelTableModel;
    if ((a.count == 0) != (b.count == 0))
        return false;
    if (a.count == 0)
        return true;
    switch (column) {
    case M::FirstColumn: return SameBits(a.first, b.first);
    case M::MeanColumn: return SameBits(a.mean, b.mean);
    case M::MinColumn: return SameBits(a.min, b.min);
    case M::MaxColumn: return SameBits(a.max, b.max);
    case M::StdDevColumn: return SameBits(a.stddev, b.stddev);
    case M::OverRangeColumn: return a.overRange == b.overRange;
    default: return true;
    }
}

int RunChannels(const ovix::RunSettings &settings)
{
    return std::clamp(settings.channelCount, 0, ovix::kMaxRunChannels);
}

}  // namespace

OVIX27_ChannelTableModel::OVIX27_ChannelTableModel(QObject *parent) : QAbstractTableModel(parent)
{
    settings.channelCount = 0;
}

QString OVIX27_ChannelTableModel::RangeName(int32_t rangeCode)
{
    return QString::fromLatin1(ovix::RangeItemText(rangeCode));
}

void OVIX27_ChannelTableModel::BeginRun(const ovix::RunSettings &runSettings)
{
    // Once per run the rows change: a reset is right here, never per block.
    beginResetModel();
    settings = runSettings;
    haveBlock = false;
    stale = false;
    stats = ovix::BlockStats{};
    for (int i = 0; i < ovix::kMaxRunChannels; ++i) {
        picked[i] = i < 4;
        textValid[i].fill(false);
    }
    endResetModel();
}

void OVIX27_ChannelTableModel::ShowBlock(const ovix::BlockStats &blockStats)
{
    // A view repaints the cells a signal spans, and each signal costs more
    // than repainting a few cells: one signal for the rows and columns of
    // the cells whose value changed, none when nothing did. Texts are formed
    // when a view asks (a row scrolled out of sight costs nothing), then
    // kept until the cell's value changes.
    const ovix::BlockStats previous = std::exchange(stats, blockStats);
    const bool hadBlock = std::exchange(haveBlock, true);
    const int rows = rowCount();
    int top = -1, bottom = -1, left = ColumnCount, right = -1;
    for (int row = 0; row < rows; ++row) {
        for (int column = FirstColumn; column <= OverRangeColumn; ++column) {
            if (hadBlock && SameValue(previous.channels[row], stats.channels[row], column))
                continue;
            textValid[row][column - FirstColumn] = false;
            if (top < 0)
                top = row;
            bottom = row;
            left = std::min(left, column);
            right = std::max(right, column);
        }
    }
    if (top >= 0)
        emit dataChanged(index(top, left), index(bottom, right), {Qt::DisplayRole, Qt::BackgroundRole, Qt::ForegroundRole});
}

void OVIX27_ChannelTableModel::SetStale(bool isStale)
{
    if (stale == isStale)
        return;
    stale = isStale;
    const int rows = rowCount();
    if (rows > 0)
        emit dataChanged(index(0, 0), index(rows - 1, ColumnCount - 1), {Qt::ForegroundRole, Qt::FontRole});
}

bool OVIX27_ChannelTableModel::IsPicked(int channel) const
{
    return channel >= 0 && channel < RunChannels(settings) && picked[channel];
}

void OVIX27_ChannelTableModel::SetPicked(int channel, bool isPicked)
{
    if (channel < 0 || channel >= RunChannels(settings) || picked[channel] == isPicked)
        return;
    picked[channel] = isPicked;
    const QModelIndex cell = index(channel, PickColumn);
    emit dataChanged(cell, cell, {Qt::CheckStateRole});
    emit PickChanged(channel, isPicked);
}

int OVIX27_ChannelTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : RunChannels(settings);
}

int OVIX27_ChannelTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QString OVIX27_ChannelTableModel::Text(int row, int column) const
{
    const ovix::ChannelSetting &channel = settings.channels[row];
    switch (column) {
    case ChannelColumn: return QString::number(row + 1);
    case InputColumn: return QString::number(channel.input + 1);
    case ModeColumn: return QString::fromUtf8(ovix::ModeText(channel.modeCode));
    case RangeColumn: return RangeName(channel.rangeCode);
    case UnitColumn: return QString::fromUtf8(ovix::UnitText(channel.modeCode));
    default: break;
    }
    if (column >= FirstColumn && column <= OverRangeColumn) {
        const int at = column - FirstColumn;
        if (!textValid[row][at]) {
            valueTexts[row][at] = ValueText(row, column);
            textValid[row][at] = true;
        }
        return valueTexts[row][at];
    }
    return {};
}

QString OVIX27_ChannelTableModel::ValueText(int row, int column) const
{
    const ovix::ChannelStats &values = stats.channels[row];
    if (!haveBlock || values.count == 0)
        return {};
    switch (column) {
    case FirstColumn: return FormatValue(values.first, locale);
    case MeanColumn: return FormatValue(values.mean, locale);
    case MinColumn: return FormatValue(values.min, locale);
    case MaxColumn: return FormatValue(values.max, locale);
    case StdDevColumn: return FormatValue(values.stddev, locale);
    case OverRangeColumn: return QString::number(values.overRange);
    default: return {};
    }
}

QVariant OVIX27_ChannelTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= ColumnCount)
        return {};
    const int row = index.row();
    const int column = index.column();
    const bool overRange = haveBlock && column == OverRangeColumn && stats.channels[row].overRange > 0;
    switch (role) {
    case Qt::DisplayRole:
        return column == PickColumn ? QVariant() : QVariant(Text(row, column));
    case Qt::ToolTipRole:
        // The whole number, when a narrow column shows it cut short.
        return column >= FirstColumn && column <= StdDevColumn ? QVariant(Text(row, column)) : QVariant();
    case Qt::DecorationRole:
        return column == ChannelColumn ? QVariant(ChannelColor(row)) : QVariant();
    case Qt::CheckStateRole:
        return column == PickColumn ? QVariant(picked[row] ? Qt::Checked : Qt::Unchecked) : QVariant();
    case Qt::TextAlignmentRole:
        return column >= FirstColumn && column <= OverRangeColumn ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter))
                                                                  : QVariant();
    case Qt::ForegroundRole:
        if (stale)
            return QBrush(QColor(Qt::gray));
        return overRange ? QVariant(QBrush(QColor(160, 0, 0))) : QVariant();
    case Qt::BackgroundRole:
        return overRange ? QVariant(QBrush(QColor(255, 210, 210))) : QVariant();
    case Qt::FontRole:
        if (stale) {
            QFont font;
            font.setItalic(true);
            return font;
        }
        return {};
    default:
        return {};
    }
}

bool OVIX27_ChannelTableModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.column() != PickColumn || role != Qt::CheckStateRole || index.row() >= rowCount())
        return false;
    SetPicked(index.row(), value.toInt() == Qt::Checked);
    return true;
}

QVariant OVIX27_ChannelTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case PickColumn: return tr("Plot");
    case ChannelColumn: return tr("Ch");
    case InputColumn: return tr("Input");
    case ModeColumn: return tr("Mode");
    case RangeColumn: return tr("Range");
    case FirstColumn: return tr("First");
    case MeanColumn: return tr("Mean");
    case MinColumn: return tr("Min");
    case MaxColumn: return tr("Max");
    case StdDevColumn: return tr("Std dev");
    case OverRangeColumn: return tr("Over");
    case UnitColumn: return tr("Unit");
    default: return {};
    }
}

Qt::ItemFlags OVIX27_ChannelTableModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() == PickColumn)
        flags |= Qt::ItemIsUserCheckable;
    return flags;
}
