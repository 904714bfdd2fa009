// The details panel's table: one row per logical channel of the run, with
// its settings and the statistics of the latest block, and a check box that
// picks the channel for the plot.
#pragma once

#include "OVIX27_BlockStats.h"

#include <QAbstractTableModel>
#include <QLocale>

#include <array>

class OVIX27_ChannelTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column {
        PickColumn,
        ChannelColumn,
        InputColumn,
        ModeColumn,
        RangeColumn,
        FirstColumn,
        MeanColumn,
        MinColumn,
        MaxColumn,
        StdDevColumn,
        OverRangeColumn,
        UnitColumn,
        ColumnCount
    };

    explicit OVIX27_ChannelTableModel(QObject *parent = nullptr);

    // One row per channel of the run; the values stay empty until the first
    // block. Channels 1 to 4 are picked.
    void BeginRun(const ovix::RunSettings &settings);
    // No run goes: rows for the channels a start would send, with those
    // settings; a row whose setting is unchanged keeps the last block's
    // values. The Input, Mode and Range cells of channels 5 to 16 can be
    // edited until the next BeginRun.
    void ShowSettings(const ovix::RunSettings &next);
    bool IsEditable() const { return editable; }
    // The first logical channel whose settings the table edits (0-based):
    // channels 1 to 4 are the window's LCH rows.
    static constexpr int kFirstEditableChannel = 4;
    // Takes the block's statistics. One dataChanged spans the rows and
    // columns of the cells whose value changed, none is sent when nothing
    // did: a view repaints that span and leaves the rest. A cell's text is
    // formed when a view first asks for it and kept until its value changes.
    void ShowBlock(const ovix::BlockStats &stats);
    void SetStale(bool stale);
    bool IsStale() const { return stale; }

    bool IsPicked(int channel) const;
    void SetPicked(int channel, bool picked);
    const ovix::RunSettings &Settings() const { return settings; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The range as the window's range box names it, e.g. "+/- 2 V (1200 Om)".
    static QString RangeName(int32_t rangeCode);

signals:
    void PickChanged(int channel, bool picked);
    // The operator changed a setting of channel (0-based) in the table.
    void ChannelEdited(int channel, const ovix::ChannelSetting &setting);

private:
    QString Text(int row, int column) const;
    QString ValueText(int row, int column) const;
    // A value with every digit, in the value text format, and its unit.
    QString FullText(int row, int column) const;

    static constexpr int kValueColumns = OverRangeColumn - FirstColumn + 1;

    ovix::RunSettings settings;
    ovix::BlockStats stats;
    bool haveBlock = false;
    bool stale = false;
    bool editable = false;
    std::array<bool, ovix::kMaxRunChannels> picked{};
    // The value texts of the latest block, each formed once when first asked for.
    mutable std::array<std::array<QString, kValueColumns>, ovix::kMaxRunChannels> valueTexts;
    mutable std::array<std::array<bool, kValueColumns>, ovix::kMaxRunChannels> textValid{};
    QLocale locale;
};
