#include "OVIX27_DetailsPanel.h"

#include "OVIX27_ChannelTableModel.h"
#include "OVIX27_Display.h"
#include "OVIX27_PlanView.h"
#include "OVIX27_PlotView.h"
#include "OVIX27_RecordControl.h"
#include "OVIX27_SettingDelegate.h"
#include "OVIX27_ValueDelegate.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

OVIX27_DetailsPanel::OVIX27_DetailsPanel(QWidget *parent) : QWidget(parent)
{
    model = new OVIX27_ChannelTableModel(this);
    table = new QTableView;
    table->setObjectName(QStringLiteral("ChannelTable"));
    table->setModel(model);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 4);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    // Only the settings of channels 5 to 16 can be edited, and only while no
    // run goes (the model says which cells); one click opens the list.
    table->setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::DoubleClicked |
                           QAbstractItemView::EditKeyPressed);
    auto *settingDelegate = new OVIX27_SettingDelegate(table);
    for (int column : {OVIX27_ChannelTableModel::InputColumn, OVIX27_ChannelTableModel::ModeColumn,
                       OVIX27_ChannelTableModel::RangeColumn})
        table->setItemDelegateForColumn(column, settingDelegate);
    table->setWordWrap(false);
    auto *valueDelegate = new OVIX27_ValueDelegate(table);
    for (int column = OVIX27_ChannelTableModel::FirstColumn; column <= OVIX27_ChannelTableModel::OverRangeColumn; ++column)
        table->setItemDelegateForColumn(column, valueDelegate);
    QHeaderView *header = table->horizontalHeader();
    header->setMinimumSectionSize(20);
    header->setSectionResizeMode(QHeaderView::Interactive);
    // Value columns fit the longest value as the table shows it (a sign,
    // six digits, a prefix and the unit); the others their longest text.
    // The table scrolls sideways.
    const QFontMetrics metrics = table->fontMetrics();
    const int pad = 14;
    const int valueWidth = metrics.horizontalAdvance(QStringLiteral("\u2212888.888 m\u03A9")) + pad;
    const struct {
        int column;
        int width;
    } widths[] = {
        {OVIX27_ChannelTableModel::PickColumn, metrics.horizontalAdvance(QStringLiteral("Plot")) + pad},
        {OVIX27_ChannelTableModel::ChannelColumn, metrics.horizontalAdvance(QStringLiteral("16")) + metrics.height() + 2 * pad},
        {OVIX27_ChannelTableModel::InputColumn, metrics.horizontalAdvance(QStringLiteral("Input")) + pad},
        {OVIX27_ChannelTableModel::ModeColumn, metrics.horizontalAdvance(QStringLiteral("R (I+)")) + pad},
        {OVIX27_ChannelTableModel::RangeColumn, metrics.horizontalAdvance(QStringLiteral("+/- 0.4 V (4000 Om)")) + pad},
        {OVIX27_ChannelTableModel::FirstColumn, valueWidth},
        {OVIX27_ChannelTableModel::MeanColumn, valueWidth},
        {OVIX27_ChannelTableModel::MinColumn, valueWidth},
        {OVIX27_ChannelTableModel::MaxColumn, valueWidth},
        {OVIX27_ChannelTableModel::StdDevColumn, valueWidth},
        {OVIX27_ChannelTableModel::OverRangeColumn, metrics.horizontalAdvance(QStringLiteral("Over")) + pad},
        {OVIX27_ChannelTableModel::UnitColumn, metrics.horizontalAdvance(QStringLiteral("Unit")) + pad},
    };
    for (const auto &w : widths)
        header->resizeSection(w.column, w.width);
    header->setStretchLastSection(true);

    plot = new OVIX27_PlotView;
    plot->setObjectName(QStringLiteral("PlotView"));
    record = new OVIX27_RecordControl;
    record->setObjectName(QStringLiteral("RecordControl"));
    thermLabel = new QLabel;
    thermLabel->setObjectName(QStringLiteral("ThermometerLabel"));
    // Room for a reading of fifteen digits, the text at the right end: a
    // new reading of another length moves nothing else in the row.
    thermLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    thermReadingWidth = thermLabel->fontMetrics().horizontalAdvance(tr("Thermometer: %1 °C").arg(QStringLiteral("-888.888888888888"))) +
                        2 * thermLabel->margin();

    // The smallest the table and the plot get before the panel scrolls: the
    // header and three rows; the plot's value axis title whole beside its
    // axis, with the tick labels and the time axis under it.
    table->setMinimumHeight(table->horizontalHeader()->sizeHint().height() + 3 * table->verticalHeader()->defaultSectionSize() +
                            2 * table->frameWidth());
    const QFontMetrics plotMetrics(plot->font());
    plot->setMinimumHeight(plotMetrics.horizontalAdvance(QStringLiteral("Block mean, V / Ω")) + 5 * plotMetrics.height() + 24);

    auto *splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(table);
    splitter->addWidget(plot);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({180, 210});
    splitter->setChildrenCollapsible(false);
    plan = new OVIX27_PlanView;
    plan->setObjectName(QStringLiteral("PlanView"));
    tabs = new QTabWidget;
    tabs->setObjectName(QStringLiteral("DetailsTabs"));
    tabs->setDocumentMode(true);
    tabs->addTab(splitter, tr("Channels"));
    tabs->addTab(plan, tr("Plan"));
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(record, 1);
    bottom->addWidget(thermLabel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(tabs, 1);
    layout->addLayout(bottom);

    connect(model, &OVIX27_ChannelTableModel::PickChanged, plot, &OVIX27_PlotView::SetPicked);
    connect(model, &OVIX27_ChannelTableModel::ChannelEdited, this, &OVIX27_DetailsPanel::ChannelEdited);
    connect(record, &OVIX27_RecordControl::RecordingFailed, this, &OVIX27_DetailsPanel::RecordingFailed);
    // The record control asks through the panel's hooks, so that they can be
    // set (or replaced) at any time.
    record->CurrentModule = [this] { return CurrentModule ? CurrentModule() : std::pair<QString, int>(); };
    AskFileName = record->AskFileName;
    record->AskFileName = [this](QWidget *dialogParent, const QString &proposed) {
        return AskFileName ? AskFileName(dialogParent, proposed) : QString();
    };
    resize(sizeHint());
}

void OVIX27_DetailsPanel::BeginRun(const ovix::RunSettings &settings)
{
    model->BeginRun(settings);
    plot->BeginRun(settings);
    record->BeginRun(settings);
    thermometer = settings.thermometer;
    thermLabel->setText(thermometer ? tr("Thermometer: –") : QString());
    thermLabel->setMinimumWidth(thermometer ? thermReadingWidth : 0);
}

void OVIX27_DetailsPanel::ShowSettings(const ovix::RunSettings &next)
{
    model->ShowSettings(next);
}

void OVIX27_DetailsPanel::ShowBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values)
{
    SetStale(false);
    model->ShowBlock(stats);
    plot->ShowBlock(stats, values);
    record->Append(stats, values);
    if (thermometer && stats.thermCount > 0)
        thermLabel->setText(tr("Thermometer: %1 °C").arg(FormatValue(stats.thermFirst)));
}

void OVIX27_DetailsPanel::EndRun(const QString &outcome)
{
    record->EndRun(outcome);
}

void OVIX27_DetailsPanel::SetStale(bool stale)
{
    model->SetStale(stale);
    plot->SetStale(stale);
}

void OVIX27_DetailsPanel::ShowPlanTab() { tabs->setCurrentWidget(plan); }

QString OVIX27_DetailsPanel::ThermometerText() const
{
    return thermLabel->text();
}
