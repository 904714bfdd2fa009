// The test window's details: every logical channel of the run with the
// statistics of the latest block, a plot of the trend and of the latest
// block (the "Channels" tab), the plan view (the "Plan" tab), and the
// recording controls. Keeps up while hidden, repaints only
// while shown.
#pragma once

#include "OVIX27_BlockStats.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <utility>

class QLabel;
class QTableView;
class OVIX27_ChannelTableModel;
class OVIX27_PlanView;
class OVIX27_PlotView;
class QTabWidget;
class OVIX27_RecordControl;

class OVIX27_DetailsPanel : public QWidget
{
    Q_OBJECT

public:
    explicit OVIX27_DetailsPanel(QWidget *parent = nullptr);

    // Rows for the run's channels, the plot emptied, the recording's section
    // begun (the file opened for the first run after Record was checked).
    void BeginRun(const ovix::RunSettings &settings);
    // No run goes: the table shows the channels and settings the next start
    // sends, and channels 5 to 16 can be set up in it (ChannelEdited).
    void ShowSettings(const ovix::RunSettings &next);
    // Window thread, inside the worker's blocking display call: updates the
    // table and the plot data and queues the recording's row. Never waits
    // for the disk, never opens a box; a recording error is shown from the
    // event loop afterwards. Clears the stale marking.
    void ShowBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values);
    // "ended by Stop", "failed: <text>".
    void EndRun(const QString &outcome);
    // No block for a while: rows greyed and italic, the plot's background grey.
    void SetStale(bool stale);

    QSize sizeHint() const override { return {710, 430}; }

    OVIX27_ChannelTableModel *TableModel() const { return model; }
    QTableView *Table() const { return table; }
    OVIX27_PlotView *PlotView() const { return plot; }
    OVIX27_RecordControl *RecordControl() const { return record; }
    OVIX27_PlanView *PlanView() const { return plan; }
    QTabWidget *Tabs() const { return tabs; }
    // Brings the plan view to the front (a plan run begins).
    void ShowPlanTab();
    QString ThermometerText() const;

    // The crate serial and slot of the selected module, for the file name
    // that Record… proposes.
    std::function<std::pair<QString, int>()> CurrentModule;
    // Asks for the recording file (OVIX27_SaveDialog::Ask unless replaced);
    // an empty answer cancels.
    std::function<QString(QWidget *parent, const QString &proposed)> AskFileName;

signals:
    void RecordingFailed(const QString &text);
    // The operator set up channel (0-based, 4 to 15) in the table.
    void ChannelEdited(int channel, const ovix::ChannelSetting &setting);

private:
    OVIX27_ChannelTableModel *model = nullptr;
    QTableView *table = nullptr;
    OVIX27_PlotView *plot = nullptr;
    OVIX27_RecordControl *record = nullptr;
    OVIX27_PlanView *plan = nullptr;
    QTabWidget *tabs = nullptr;
    QLabel *thermLabel = nullptr;
    bool thermometer = false;
    int thermReadingWidth = 0;  // the thermometer's text at its usual widest
};
