#include "OVIX27_ChannelTableModel.h"

#include "OVIX27_Codes.h"

#include "OVIX27_ChannelColor.h"
#include "OVIX27_Display.h"

#include <QBrush>
#include <QColor>
#include <QFont>

#include <algorithm>

namespace {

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
        for (QString &text : valueTexts[i])
            text.clear();
        overTinted[i] = false;
    }
    endResetModel();
}

void OVIX27_ChannelTableModel::ShowBlock(const ovix::BlockStats &blockStats)
{
    stats = blockStats;
    haveBlock = true;
    // A signal for a range of cells repaints the whole table; one a cell
    // repaints that cell. With steady inputs most texts stay as they were.
    const int rows = rowCount();
    for (int row = 0; row < rows; ++row) {
        const bool over = stats.channels[row].overRange > 0;
        for (int column = FirstColumn; column <= OverRangeColumn; ++column) {
            QString text = ValueText(row, column);
            QString &shown = valueTexts[row][column - FirstColumn];
            const bool tintChanged = column == OverRangeColumn && over != overTinted[row];
            if (text == shown && !tintChanged)
                continue;
            shown = std::move(text);
            const QModelIndex cell = index(row, column);
            emit dataChanged(cell, cell, {Qt::DisplayRole, Qt::BackgroundRole, Qt::ForegroundRole});
        }
        overTinted[row] = over;
    }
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
    if (column >= FirstColumn && column <= OverRangeColumn)
        return valueTexts[row][column - FirstColumn];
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
