/*
 * Holds the channel settings, the latest block's statistics and the plot picks, and serves them to
 * views as a table with one row per channel. BeginRun replaces all three and locks the settings,
 * ShowBlock takes in a block's statistics, and ShowSettings puts in new settings and unlocks them
 * for editing. Changes are only announced; a view then asks data(), which forms a value text on
 * first use and keeps it. Code that changes a value, or the mode that decides its unit, must
 * therefore clear the matching textValid flags before it emits. User edits arrive through setData
 * and go out as ChannelEdited or PickChanged.
 */
#include "OVIX27_ChannelTableModel.h"

#include "OVIX27_Codes.h"

#include "OVIX27_ChannelColor.h"
#include "OVIX27_Display.h"
#include "OVIX27_Format.h"

#include <QBrush>
#include <QColor>
#include <QFont>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// A text of the shared format with the locale's decimal separator, as every
// number of the window has it.
QString Localized(const std::string &text, const QLocale &locale)
{
    QString shown = QString::fromStdString(text);
    const QString point = locale.decimalPoint();
    if (point != QLatin1String("."))
        shown.replace(QLatin1Char('.'), point);
    return shown;
}

// With == a NaN would differ from itself, so its cell would count as changed at every block, and
// 0.0 would equal -0.0.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether a cell shows the same in both: its value bit for bit (a NaN is
// the same NaN), and whether the channel had values at all.
bool SameValue(const ovix::ChannelStats &a, const ovix::ChannelStats &b, int column)
{
    using M = OVIX27_ChannelTableModel;
    // A channel that gains or loses its values turns a blank cell into a filled one or back,
    // whatever the numbers are.
    if ((a.count == 0) != (b.count == 0))
        return false;
    // Both cells are blank, so numbers left in the statistics do not matter.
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

// The count is clamped wherever it is used, so a row number below it stays inside the arrays of
// kMaxRunChannels entries.
int RunChannels(const ovix::RunSettings &settings)
{
    return std::clamp(settings.channelCount, 0, ovix::kMaxRunChannels);
}

}  // namespace

OVIX27_ChannelTableModel::OVIX27_ChannelTableModel(QObject *parent) : QAbstractTableModel(parent)
{
    // The table has no rows until BeginRun or ShowSettings brings a channel count.
    settings.channelCount = 0;
    // As every run begins: channels 1 to 4 picked.
    for (int i = 0; i < 4; ++i)
        picked[i] = true;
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
    // Blanks the value cells, and makes ShowBlock treat every value cell as changed when the run's
    // first block comes.
    haveBlock = false;
    stale = false;
    editable = false;
    stats = ovix::BlockStats{};
    for (int i = 0; i < ovix::kMaxRunChannels; ++i) {
        picked[i] = i < 4;
        textValid[i].fill(false);
    }
    endResetModel();
}

// Takes over settings between runs and keeps the values of the rows whose input, mode and range
// stay the same. The comparison needs the old settings, so it comes before they are replaced.
void OVIX27_ChannelTableModel::ShowSettings(const ovix::RunSettings &next)
{
    const auto same = [](const ovix::ChannelSetting &a, const ovix::ChannelSetting &b) {
        return a.input == b.input && a.modeCode == b.modeCode && a.rangeCode == b.rangeCode;
    };
    for (int i = 0; i < ovix::kMaxRunChannels; ++i) {
        // Rows beyond the old count are cleared even when their settings match: going from 4 to 6
        // channels, rows 4 and 5 start blank instead of showing values from an earlier, longer
        // table.
        if (i >= RunChannels(settings) || !same(settings.channels[i], next.channels[i]))
            stats.channels[i] = ovix::ChannelStats{};
    }
    editable = true;
    // The units may change with the modes: every value text formed anew.
    for (auto &row : textValid)
        row.fill(false);
    // A new row count needs a reset, which makes views drop their selection; with the same count a
    // plain data change is enough and the selection stays.
    if (RunChannels(next) != RunChannels(settings)) {
        beginResetModel();
        settings = next;
        endResetModel();
        return;
    }
    settings = next;
    const int rows = rowCount();
    if (rows > 0)
        emit dataChanged(index(0, 0), index(rows - 1, ColumnCount - 1));
}

void OVIX27_ChannelTableModel::ShowBlock(const ovix::BlockStats &blockStats)
{
    // A view repaints the cells a signal spans, and each signal costs more
    // than repainting a few cells: one signal for the rows and columns of
    // the cells whose value changed, none when nothing did. Texts are formed
    // when a view asks (a row scrolled out of sight costs nothing), then
    // kept until the cell's value changes.
    const ovix::BlockStats previous = std::exchange(stats, blockStats);
    // The flag has to be true before the signal below, because a view may ask for the texts at
    // once and ValueText gives blanks without a block.
    const bool hadBlock = std::exchange(haveBlock, true);
    const int rows = rowCount();
    int top = -1, bottom = -1, left = ColumnCount, right = -1;
    for (int row = 0; row < rows; ++row) {
        for (int column = FirstColumn; column <= OverRangeColumn; ++column) {
            // The first block after BeginRun skips the comparison, since the cells were blank and
            // even a value equal to the cleared statistics must appear.
            if (hadBlock && SameValue(previous.channels[row], stats.channels[row], column))
                continue;
            textValid[row][column - FirstColumn] = false;
            // Rows come in rising order, so the first hit is the top and the last one the bottom;
            // columns start again in each row and need min and max. Changes in row 1 at
            // FirstColumn and in row 5 at OverRangeColumn give one rectangle over rows 1 to 5 and
            // all value columns.
            if (top < 0)
                top = row;
            bottom = row;
            left = std::min(left, column);
            right = std::max(right, column);
        }
    }
    // The colours go along with the text because the over-range cell turns red, or back, with its
    // count.
    if (top >= 0)
        emit dataChanged(index(top, left), index(bottom, right), {Qt::DisplayRole, Qt::BackgroundRole, Qt::ForegroundRole});
}

// Greys the table and sets it in italics, or undoes that. ShowBlock leaves the flag as it is, so
// new values alone do not lift the mark.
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
    // BeginRun marks the first four channels even in a shorter run, so the row count is checked
    // too: with 2 channels, picked[3] is true but channel 3 does not count as picked.
    return channel >= 0 && channel < RunChannels(settings) && picked[channel];
}

void OVIX27_ChannelTableModel::SetPicked(int channel, bool isPicked)
{
    // Stopping when nothing changes also ends the loop if a receiver of PickChanged sets the same
    // pick again; for that the new state is stored before the signals go out.
    if (channel < 0 || channel >= RunChannels(settings) || picked[channel] == isPicked)
        return;
    picked[channel] = isPicked;
    const QModelIndex cell = index(channel, PickColumn);
    emit dataChanged(cell, cell, {Qt::CheckStateRole});
    emit PickChanged(channel, isPicked);
}

int OVIX27_ChannelTableModel::rowCount(const QModelIndex &parent) const
{
    // Under a valid parent there are no rows, as Qt expects of a table, whose cells have no
    // children.
    return parent.isValid() ? 0 : RunChannels(settings);
}

int OVIX27_ChannelTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

// The row is not checked here; data() has done so before it calls. Setting columns are formed at
// each request, and only value columns are kept.
QString OVIX27_ChannelTableModel::Text(int row, int column) const
{
    const ovix::ChannelSetting &channel = settings.channels[row];
    switch (column) {
    case ChannelColumn: return QString::number(row + 1);
    // Inputs count from 0 in the settings and from 1 on screen: input 4 shows as "5".
    case InputColumn: return QString::number(channel.input + 1);
    case ModeColumn: return QString::fromUtf8(ovix::ModeText(channel.modeCode));
    case RangeColumn: return RangeName(channel.rangeCode);
    case UnitColumn: return QString::fromUtf8(ovix::UnitText(channel.modeCode));
    default: break;
    }
    if (column >= FirstColumn && column <= OverRangeColumn) {
        const int at = column - FirstColumn;
        // A blank text is kept as well, so the flag, not an empty string, tells whether the cell
        // has been formed.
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
    const ovix::ChannelSetting &channel = settings.channels[row];
    const ovix::ChannelStats &values = stats.channels[row];
    // Without values the cell stays blank, so the zeros of cleared statistics never pass for a
    // measurement.
    if (!haveBlock || values.count == 0)
        return {};
    // As an instrument shows them: six significant digits for a value, four
    // for the spread, each in the prefix that fits.
    const char *unit = ovix::UnitText(channel.modeCode);
    switch (column) {
    case FirstColumn: return Localized(ovix::InstrumentText(values.first, unit), locale);
    case MeanColumn: return Localized(ovix::InstrumentText(values.mean, unit), locale);
    case MinColumn: return Localized(ovix::InstrumentText(values.min, unit), locale);
    case MaxColumn: return Localized(ovix::InstrumentText(values.max, unit), locale);
    case StdDevColumn: return Localized(ovix::DeviationText(values.stddev, unit), locale);
    case OverRangeColumn: return QString::number(values.overRange);
    default: return {};
    }
}

// Formed anew at each request, since only a tooltip asks for it. The over-range count has no
// longer form and gives an empty text.
QString OVIX27_ChannelTableModel::FullText(int row, int column) const
{
    const ovix::ChannelStats &values = stats.channels[row];
    if (!haveBlock || values.count == 0)
        return {};
    double value = 0;
    switch (column) {
    case FirstColumn: value = values.first; break;
    case MeanColumn: value = values.mean; break;
    case MinColumn: value = values.min; break;
    case MaxColumn: value = values.max; break;
    case StdDevColumn: value = values.stddev; break;
    default: return {};
    }
    return FormatValue(value, locale) + QLatin1Char(' ') + QString::fromUtf8(ovix::UnitText(settings.channels[row].modeCode));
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
    // These indexes are what setData takes back under the same role, so both must follow the order
    // of the code tables.
    case Qt::EditRole:
        // The list index of the setting, for the editor's list.
        switch (column) {
        case InputColumn: return ovix::ChannelItemIndex(settings.channels[row].input);
        case ModeColumn: return ovix::ModeIndex(settings.channels[row].modeCode);
        case RangeColumn: return ovix::RangeIndex(settings.channels[row].rangeCode);
        default: return {};
        }
    case Qt::ToolTipRole:
        // While a setting can be edited its cell shows the hint; during a run the same cell has no
        // tooltip.
        if (flags(index) & Qt::ItemIsEditable)
            return tr("Click to set up channel %1; the next start sends it").arg(row + 1);
        // The whole number, every digit the block's statistics hold.
        return column >= FirstColumn && column <= StdDevColumn ? QVariant(FullText(row, column)) : QVariant();
    case Qt::DecorationRole:
        return column == ChannelColumn ? QVariant(ChannelColor(row)) : QVariant();
    case Qt::CheckStateRole:
        return column == PickColumn ? QVariant(picked[row] ? Qt::Checked : Qt::Unchecked) : QVariant();
    case Qt::TextAlignmentRole:
        return column >= FirstColumn && column <= OverRangeColumn ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter))
                                                                  : QVariant();
    case Qt::ForegroundRole:
        // Stale grey wins over the dark red text, but an over-range cell keeps its red background.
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
    if (!index.isValid() || index.row() >= rowCount())
        return false;
    // Asking flags() here keeps one rule for what may be edited, so a call that does not come from
    // an editor cannot change a locked row either.
    if (role == Qt::EditRole && (flags(index) & Qt::ItemIsEditable)) {
        const int row = index.row();
        ovix::ChannelSetting &channel = settings.channels[row];
        // A value that is not a number becomes 0 and so selects the list's first item.
        const int item = value.toInt();
        switch (index.column()) {
        case InputColumn: channel.input = ovix::ChannelIndex(item); break;
        case ModeColumn: channel.modeCode = ovix::ModeCode(item); break;
        // Only the range column gets here, because flags() makes just the input, mode and range
        // columns editable.
        default: channel.rangeCode = ovix::RangeCode(item); break;
        }
        // The last values were measured with the setting before.
        stats.channels[row] = ovix::ChannelStats{};
        textValid[row].fill(false);
        // The whole row is announced: a new mode can change the unit too, and the value cells have
        // just become blank.
        emit dataChanged(this->index(row, 0), this->index(row, ColumnCount - 1));
        emit ChannelEdited(row, channel);
        return true;
    }
    if (index.column() != PickColumn || role != Qt::CheckStateRole)
        return false;
    // A partly checked state counts as not picked.
    SetPicked(index.row(), value.toInt() == Qt::Checked);
    return true;
}

QVariant OVIX27_ChannelTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Row headers and other roles are left to Qt, which numbers the rows from 1.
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
    const bool setting = index.column() == InputColumn || index.column() == ModeColumn || index.column() == RangeColumn;
    // Rows before kFirstEditableChannel stay locked even between runs, while the plot pick above
    // can be changed at any time.
    if (index.isValid() && editable && setting && index.row() >= kFirstEditableChannel && index.row() < rowCount())
        flags |= Qt::ItemIsEditable;
    return flags;
}
