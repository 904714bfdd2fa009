#include "OVIX27_Test.h"

#include "OVIX27_CloseWatch.h"
#include "OVIX27_Codes.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_PlanControl.h"
#include "OVIX27_PlanReader.h"
#include "OVIX27_PlanView.h"
#include "OVIX27_Display.h"
#include "OVIX27_ProcessThread.h"
#include "OVIX27_Session.h"
#include "OVIX27_Sha256.h"
#include "OVIX27_Text.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QSpinBox>
#include <QHeaderView>
#include <QStyle>
#include <QTableView>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace {

// Widths that hold the longest text each field can show in the window's
// font: a value text of 22 characters, a frequency of 16, five digits.
constexpr int kValueWidth = 150;
constexpr int kFreqWidth = 104;
constexpr int kIntervalWidth = 60;
constexpr int kDividerWidth = 56;
constexpr int kResultsWidth = 512;
constexpr int kSettingsWidth = 660;
constexpr int kFormWidth = 710;
constexpr int kFormHeight = 392;

const QColor kWarningText(0xA0, 0x00, 0x00);
const QColor kOverRangeBase(0xFF, 0xE0, 0xC0);

template <typename Control>
Control *Place(Control *control, const char *name, int left, int top, int width, int height)
{
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(left, top, width, height);
    return control;
}

// A label stands where the window's design puts it and is as large as its
// text.
QLabel *MakeLabel(QWidget *parent, const QString &name, const QString &text, int left, int top)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->move(left, top);
    label->adjustSize();
    return label;
}

QComboBox *MakeList(QWidget *parent, const QString &name, int left, int top, int width, const QStringList &items)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(name);
    box->setGeometry(left, top, width, 21);
    box->addItems(items);
    box->setCurrentIndex(items.isEmpty() ? -1 : 0);
    return box;
}

QSpinBox *MakeSpin(QWidget *parent, const char *name, int left, int top, int width, int minimum, int maximum,
                   int value)
{
    auto *spin = Place(new QSpinBox(parent), name, left, top, width, 22);
    spin->setRange(minimum, maximum);
    spin->setValue(value);
    return spin;
}

// A display-only field: disabled, so that no click or key edits it, but
// drawn in the normal text colour on a light field, and always showing its
// first character when the text is longer than the field.
QLineEdit *MakeDisplay(QWidget *parent, const QString &name, int left, int top, int width, const QString &text)
{
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(name);
    edit->setGeometry(left, top, width, 21);
    edit->setEnabled(false);
    QPalette palette = edit->palette();
    palette.setColor(QPalette::Disabled, QPalette::Text, palette.color(QPalette::Active, QPalette::Text));
    palette.setColor(QPalette::Disabled, QPalette::Base, palette.color(QPalette::Active, QPalette::Base));
    edit->setPalette(palette);
    QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] { edit->setCursorPosition(0); });
    edit->setCursorPosition(0);
    return edit;
}

QStringList ChannelItems()
{
    QStringList items;
    for (int i = 1; i <= 16; ++i)
        items << QString::number(i);
    return items;
}

template <std::size_t N>
QStringList Items(const std::array<const char *, N> &texts)
{
    QStringList items;
    for (const char *text : texts)
        items << QString::fromLatin1(text);
    return items;
}

// Crate serials pass between the list and the records byte for byte.
QString SerialText(const std::string &serial) { return QString::fromLatin1(serial.data(), int(serial.size())); }

QString Seconds(qint64 ms) { return QString::number(ms / 1000); }

// Shows the busy cursor while the window thread waits in library calls.
class BusyCursor
{
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { Done(); }
    void Done()
    {
        if (active_)
            QGuiApplication::restoreOverrideCursor();
        active_ = false;
    }

private:
    bool active_ = true;
};

}  // namespace

TOVIX27TestForm::TOVIX27TestForm(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("OVIX27TestForm"));
    setWindowTitle(QStringLiteral("OVIX27 Test"));
    // An 11-pixel sans serif: every caption fits the box its control has in
    // the window's design (the layout test holds positions and sizes).
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(11);
    setFont(font);
    // Qt learns the frame only once the window is shown, so the client area
    // takes the window's outer size.
    setFixedSize(kFormWidth, kFormHeight);
    move(237, 289);

    CreateControls();
    SetTabOrder();
    SyncModeBox->setFocus();  // the first control of the tab order
    new OVIX27_CloseWatch(this);
    FormCreate(this);
}

TOVIX27TestForm::~TOVIX27TestForm()
{
    // Destroyed without a close: end the run first, serving the worker's
    // display calls and its termination on this thread meanwhile.
    if (IsRunning()) {
        StopButtonClick(this);
        while (IsRunning())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void TOVIX27TestForm::CreateControls()
{
    FindOvixButton = Place(new QPushButton(QStringLiteral("Find Ovix"), this), "FindOvixButton", 24, 24, 75, 25);
    CratesBox = MakeList(this, QStringLiteral("CratesBox"), 128, 24, 145, {});
    ModulesBox = MakeList(this, QStringLiteral("ModulesBox"), 304, 24, 81, {});

    GroupBox1 = Place(new QGroupBox(QStringLiteral("OVIX27 Settings"), this), "GroupBox1", 24, 64, kSettingsWidth, 65);
    Label4 = MakeLabel(GroupBox1, QStringLiteral("Label4"), QStringLiteral("Sync Mode:"), 16, 16);
    SyncModeBox = MakeList(GroupBox1, QStringLiteral("SyncModeBox"), 16, 32, 145,
                           Items(ovix::kSyncModeItems));
    Label2 = MakeLabel(GroupBox1, QStringLiteral("Label2"), QStringLiteral("Autocalibration Mode:"), 184, 16);
    AutocbrModeBox = MakeList(GroupBox1, QStringLiteral("AutocbrModeBox"), 184, 32, 145,
                              Items(ovix::kCalibrationItems));
    Label6 = MakeLabel(GroupBox1, QStringLiteral("Label6"), QStringLiteral("Interval"), 344, 16);
    IntervalSpin = MakeSpin(GroupBox1, "IntervalSpin", 344, 32, kIntervalWidth, 0, 65535, 0);
    Label5 = MakeLabel(GroupBox1, QStringLiteral("Label5"), QStringLiteral("Divider:"), 464, 16);
    FreqDividerSpin = MakeSpin(GroupBox1, "FreqDividerSpin", 464, 32, kDividerWidth, 2, 8000, 2);
    Label3 = MakeLabel(GroupBox1, QStringLiteral("Label3"), QStringLiteral("Freq:"), 552, 16);
    FreqEdit = MakeDisplay(GroupBox1, QStringLiteral("FreqEdit"), 544, 32, kFreqWidth, QStringLiteral("4000"));

    StartButton = Place(new QPushButton(QStringLiteral("Start Test"), this), "StartButton", 24, 136, 75, 25);
    StopButton = Place(new QPushButton(QStringLiteral("Stop Test"), this), "StopButton", 104, 136, 75, 25);
    StopButton->setEnabled(false);
    Label7 = MakeLabel(this, QStringLiteral("Label7"), QStringLiteral("Ch Cnt"), 40, 181);
    LChCntEdit = MakeSpin(this, "LChCntEdit", 88, 176, 49, 1, 16, 1);
    ThermCheckBox = Place(new QCheckBox(QStringLiteral("Thermometer"), this), "ThermCheckBox", 224, 178, 97, 17);
    ThermEdit = MakeDisplay(this, QStringLiteral("ThermEdit"), 328, 176, kValueWidth, QStringLiteral("0"));
    ThermUnit = MakeLabel(this, QStringLiteral("ThermUnit"), QStringLiteral("\u00B0C"), 328 + kValueWidth + 4, 180);

    ResultsGroup = Place(new QGroupBox(QStringLiteral("Results"), this), "ResultsGroup", 24, 200, kResultsWidth, 129);
    for (int n = 0; n < kRowCount; ++n) {
        ResultRow &row = Rows[std::size_t(n)];
        const int top = 24 * (n + 1);
        const QString lch = QStringLiteral("LCH%1").arg(n + 1);
        row.Label = MakeLabel(ResultsGroup, QStringLiteral("Label%1").arg(n + 8), lch, 8, top + 4);
        row.ChannelBox = MakeList(ResultsGroup, lch + QStringLiteral("_ChannelBox"), 64, top, 57, ChannelItems());
        row.ModeBox = MakeList(ResultsGroup, lch + QStringLiteral("_ModeBox"), 120, top, 65, Items(ovix::kModeItems));
        row.GainBox = MakeList(ResultsGroup, lch + QStringLiteral("_GainBox"), 184, top, 121, Items(ovix::kRangeItems));
        row.Edit = MakeDisplay(ResultsGroup, QStringLiteral("LCh%1Edit").arg(n + 1), 304, top, kValueWidth, {});
        row.Unit = MakeLabel(ResultsGroup, QStringLiteral("LCh%1Unit").arg(n + 1), {}, 304 + kValueWidth + 4, top + 4);
        row.Unit->resize(12, 13);
        row.Marker = MakeLabel(ResultsGroup, QStringLiteral("LCh%1Marker").arg(n + 1), QStringLiteral("OVER"),
                               304 + kValueWidth + 18, top + 4);
        QPalette warning = row.Marker->palette();
        warning.setColor(QPalette::WindowText, kWarningText);
        row.Marker->setPalette(warning);
        QFont bold = row.Marker->font();
        bold.setBold(true);
        row.Marker->setFont(bold);
        row.Marker->adjustSize();
        row.Marker->hide();
    }

    StatusLabel = Place(new QLabel(this), "StatusLabel", 24, 344, 662, 17);
    StatusLabel->setTextFormat(Qt::PlainText);
    DetailsButton = Place(new QPushButton(QStringLiteral("Details"), this), "DetailsButton", 598, 136, 75, 25);
    DetailsButton->setCheckable(true);
    connect(DetailsButton, &QPushButton::toggled, this, [this](bool checked) { DetailsButtonToggled(checked); });

    StatusTimer = new QTimer(this);
    // Once a second: the status counts whole seconds, and a quiet window
    // thread keeps the program's share of a core small.
    StatusTimer->setInterval(1000);
    connect(StatusTimer, &QTimer::timeout, this, [this] { UpdateStatus(); });

    connect(FindOvixButton, &QPushButton::clicked, this, [this] { RunHandler([this] { FindOvixButtonClick(FindOvixButton); }); });
    // The operator's pick only; the program's own index changes raise nothing.
    connect(CratesBox, &QComboBox::activated, this, [this] { RunHandler([this] { CratesBoxChange(CratesBox); }); });
    connect(FreqDividerSpin, &QSpinBox::valueChanged, this, [this] { FreqDividerSpinChange(FreqDividerSpin); });
    connect(StartButton, &QPushButton::clicked, this, [this] { RunHandler([this] { StartButtonClick(StartButton); }); });
    connect(StopButton, &QPushButton::clicked, this, [this] { StopButtonClick(StopButton); });

    // Every setting: marked when changed during a run, followed by the
    // details table otherwise.
    const auto changed = [this] { SettingsChanged(); };
    for (QComboBox *box : {SyncModeBox, AutocbrModeBox})
        connect(box, &QComboBox::currentIndexChanged, this, changed);
    for (QSpinBox *spin : {IntervalSpin, FreqDividerSpin, LChCntEdit})
        connect(spin, &QSpinBox::valueChanged, this, changed);
    connect(ThermCheckBox, &QCheckBox::toggled, this, changed);
    for (const ResultRow &row : Rows) {
        for (QComboBox *box : {row.ChannelBox, row.ModeBox, row.GainBox})
            connect(box, &QComboBox::currentIndexChanged, this, changed);
    }
    for (QPushButton *button : {FindOvixButton, StartButton, StopButton, DetailsButton})
        button->installEventFilter(this);

    // F5 starts, Shift+F5 and Escape stop, wherever the focus is.
    auto press = [this](const QKeySequence &keys, QPushButton *button) {
        auto *shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled())
                button->click();
        });
    };
    press(QKeySequence(Qt::Key_F5), StartButton);
    press(QKeySequence(Qt::SHIFT | Qt::Key_F5), StopButton);
    press(QKeySequence(Qt::Key_Escape), StopButton);
    auto *copy = new QShortcut(QKeySequence::Copy, this);
    connect(copy, &QShortcut::activated, this, [this] { QGuiApplication::clipboard()->setText(ReadingsText()); });
}

void TOVIX27TestForm::SetTabOrder()
{
    // One chain through the window; each group box's children stand where
    // the group box stands in its parent's order.
    std::vector<QWidget *> order = {SyncModeBox, AutocbrModeBox, FreqEdit, FreqDividerSpin, IntervalSpin,
                                    StartButton, StopButton};
    for (const ResultRow &row : Rows) {
        order.push_back(row.Edit);
        order.push_back(row.GainBox);
        order.push_back(row.ModeBox);
    }
    for (const ResultRow &row : Rows)
        order.push_back(row.ChannelBox);
    for (QWidget *widget : {static_cast<QWidget *>(ThermCheckBox), static_cast<QWidget *>(ThermEdit),
                            static_cast<QWidget *>(LChCntEdit), static_cast<QWidget *>(FindOvixButton),
                            static_cast<QWidget *>(CratesBox), static_cast<QWidget *>(ModulesBox)})
        order.push_back(widget);
    for (std::size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

template <typename Handler>
void TOVIX27TestForm::RunHandler(Handler &&handler)
{
    ++HandlerDepth;
    handler();
    --HandlerDepth;
    if (HandlerDepth == 0)
        CarryOutRequestedClose();
}

void TOVIX27TestForm::FormCreate(QObject *)
{
    {
        std::lock_guard<std::mutex> lock(RunLock);
        Running = false;
    }
    RunHandler([this] { FindOvixButtonClick(this); });
}

void TOVIX27TestForm::SetRunButtons(bool Run)
{
    StartButton->setEnabled(!Run);
    StopButton->setEnabled(Run);
    // "Run plan" only while a start may be made.
    if (Run && DetailsPanel)
        DetailsPanel->PlanView()->SetRunAllowed(false);
}

bool TOVIX27TestForm::IsRunning()
{
    std::lock_guard<std::mutex> lock(RunLock);
    return Running;
}

void TOVIX27TestForm::EnableStartIfReady()
{
    const bool ready = !IsRunning() && !PlanActive() && ModulesBox->currentIndex() >= 0;
    StartButton->setEnabled(ready);
    if (DetailsPanel)
        DetailsPanel->PlanView()->SetRunAllowed(ready);
}

bool TOVIX27TestForm::PlanActive() const { return Plan && Plan->Active(); }

void TOVIX27TestForm::ShowStatus(int32_t status, const QString &caption)
{
    ShowMessage(this, QString::fromStdString(ovix::StatusText(status)), caption);
}

void TOVIX27TestForm::FindOvixButtonClick(QObject *)
{
    BusyCursor busy;
    CratesBox->clear();
    std::vector<std::string> Crates;
    const int32_t status = ovix::ReadCrates(&Crates).status;
    for (const std::string &serial : Crates)
        CratesBox->addItem(SerialText(serial));
    busy.Done();

    if (status != 0) {
        SetDiscovery(QStringLiteral("The crate search failed: %1").arg(QString::fromStdString(ovix::StatusText(status))), true);
        UpdateStatus();
        ShowStatus(status, QStringLiteral("OVIX_Crates Error"));
    } else if (CratesBox->count() == 0) {
        SetDiscovery(QStringLiteral("The crate server knows no crate."));
    }

    if (CratesBox->count() > 0) {
        CratesBox->setCurrentIndex(0);
        CratesBox->setEnabled(true);
        CratesBoxChange(this);
    } else {
        ModulesBox->setEnabled(false);
        CratesBox->setEnabled(false);
        StartButton->setEnabled(false);
        UpdateStatus();
    }
}

void TOVIX27TestForm::CratesBoxChange(QObject *)
{
    BusyCursor busy;
    ModulesBox->clear();
    const QString CrateText = CratesBox->itemText(CratesBox->currentIndex());
    const QByteArray Serial = CrateText.toLatin1();

    std::vector<int> Slots;
    const int32_t status =
        ovix::ReadOvixSlots(std::string_view(Serial.constData(), std::size_t(Serial.size())), &Slots).status;
    for (int slot : Slots)
        ModulesBox->addItem(QString::fromStdString(ovix::ModuleEntryText(slot)));
    busy.Done();

    const int crates = CratesBox->count();
    const QString found = crates == 1 ? QStringLiteral("1 crate") : QStringLiteral("%1 crates").arg(crates);
    if (status != 0) {
        SetDiscovery(QStringLiteral("The slots of crate %1 could not be read: %2")
                         .arg(CrateText, QString::fromStdString(ovix::StatusText(status))),
                     true);
        UpdateStatus();
        ShowStatus(status, QStringLiteral("OVIX_GetCrateModules Error"));
    } else if (ModulesBox->count() == 0) {
        SetDiscovery(QStringLiteral("%1 found; crate %2 holds no OVIX27.").arg(found, CrateText));
    } else {
        SetDiscovery(QStringLiteral("%1 found; crate %2 holds %3 OVIX27.").arg(found, CrateText).arg(ModulesBox->count()));
    }

    if (ModulesBox->count() > 0) {
        ModulesBox->setEnabled(true);
        ModulesBox->setCurrentIndex(0);
        EnableStartIfReady();
    } else {
        ModulesBox->setEnabled(false);
        StartButton->setEnabled(false);
    }
    UpdateStatus();
}

void TOVIX27TestForm::FreqDividerSpinChange(QObject *)
{
    FreqEdit->setText(FormatFrequency(FreqDividerSpin->value()));
}

LogicalChannel TOVIX27TestForm::BuildLogicalChannel(int Index)
{
    const ovix::ChannelSetting channel = ChannelSettingAt(Index);
    return OVIX27_CreateLChannel(channel.modeCode, channel.input, channel.rangeCode);
}

ovix::ChannelSetting TOVIX27TestForm::ChannelSettingAt(int Index) const
{
    if (Index < 0 || Index >= ovix::kMaxRunChannels)
        return {};
    if (Index >= kRowCount)
        return HeldChannels[std::size_t(Index)];
    const ResultRow &row = Rows[std::size_t(Index)];
    return {ovix::ChannelIndex(row.ChannelBox->currentIndex()), ovix::ModeCode(row.ModeBox->currentIndex()),
            ovix::RangeCode(row.GainBox->currentIndex())};
}

ovix::RunSettings TOVIX27TestForm::CurrentSettings() const
{
    ovix::RunSettings settings;
    settings.crate = CratesBox->currentIndex() >= 0 ? CratesBox->currentText().toLatin1().left(OVIX_SERIAL_SIZE - 1).toStdString()
                                                    : std::string();
    const QByteArray entry = ModulesBox->currentIndex() >= 0 ? ModulesBox->currentText().toLatin1() : QByteArray();
    settings.slot = ovix::ReadSlotNumber(std::string_view(entry.constData(), std::size_t(entry.size()))).value_or(0);
    settings.channelCount = LChCntEdit->value();
    for (int i = 0; i < ovix::kMaxRunChannels; ++i)
        settings.channels[std::size_t(i)] = ChannelSettingAt(i);
    settings.syncCode = ovix::SyncModeCode(SyncModeBox->currentText().toStdString());
    settings.calibrationMode = ovix::AutocalibrationMode(AutocbrModeBox->currentIndex());
    settings.interval = IntervalSpin->value();
    settings.divider = FreqDividerSpin->value();
    settings.thermometer = ThermCheckBox->isChecked();
    return settings;
}

void TOVIX27TestForm::ApplySettings(const ovix::RunSettings &settings)
{
    // Each control's own change signal runs as the operator's change would
    // (the frequency field, the details table, the run's marking); the held
    // channels are set first, so that those see the new settings.
    for (int i = kRowCount; i < ovix::kMaxRunChannels; ++i) {
        const ovix::ChannelSetting &c = settings.channels[std::size_t(i)];
        HeldChannels[std::size_t(i)] = {ovix::ChannelIndex(ovix::ChannelItemIndex(c.input)),
                                        ovix::ModeCode(ovix::ModeIndex(c.modeCode)),
                                        ovix::RangeCode(ovix::RangeIndex(c.rangeCode))};
    }
    for (int i = 0; i < kRowCount; ++i) {
        const ovix::ChannelSetting &c = settings.channels[std::size_t(i)];
        ResultRow &row = Rows[std::size_t(i)];
        row.ChannelBox->setCurrentIndex(ovix::ChannelItemIndex(c.input));
        row.ModeBox->setCurrentIndex(ovix::ModeIndex(c.modeCode));
        row.GainBox->setCurrentIndex(ovix::RangeIndex(c.rangeCode));
    }
    LChCntEdit->setValue(settings.channelCount);
    SyncModeBox->setCurrentIndex(ovix::SyncModeIndex(settings.syncCode));
    AutocbrModeBox->setCurrentIndex(ovix::AutocalibrationIndex(settings.calibrationMode));
    IntervalSpin->setValue(settings.interval);
    FreqDividerSpin->setValue(settings.divider);
    ThermCheckBox->setChecked(settings.thermometer);
    SettingsChanged();
}

void TOVIX27TestForm::StartButtonClick(QObject *)
{
    // Start is disabled during a run; a direct call must not re-initialise
    // the descriptor that the worker is using.
    if (IsRunning())
        return;
    SetRunButtons(true);
    ClearReadings();
    OVIX27_Init(&ModuleDescriptor);

    const int selected = ModulesBox->currentIndex();
    const QByteArray entry = ModulesBox->itemText(selected).toLatin1();
    const auto slot = selected >= 0 ? ovix::ReadSlotNumber(std::string_view(entry.constData(), std::size_t(entry.size())))
                                    : std::nullopt;
    if (!slot) {
        const QString why = selected < 0 ? QStringLiteral("No OVIX27 module is selected.")
                                         : QStringLiteral("The module entry \"%1\" names no slot from 1 to 16.")
                                               .arg(QString::fromLatin1(entry));
        NoteAction(QStringLiteral("The start failed: %1").arg(why), true);
        LastStart = {};
        LastStartText = why;
        ShowMessage(this, why, QStringLiteral("OVIX27_Error"));
        SetRunButtons(false);
        EnableStartIfReady();
        return;
    }

    // The crate that discovery listed is the one opened; at most 15
    // characters of its item reach the library.
    const QString crateText = CratesBox->currentIndex() >= 0 ? CratesBox->currentText() : QString();
    const QByteArray serial = crateText.toLatin1().left(OVIX_SERIAL_SIZE - 1);

    ovix::RunSettings settings;
    settings.crate = serial.toStdString();
    settings.slot = *slot;
    settings.channelCount = LChCntEdit->value();
    for (int i = 0; i < settings.channelCount && i < ovix::kMaxRunChannels; ++i)
        settings.channels[std::size_t(i)] = ChannelSettingAt(i);
    settings.syncCode = ovix::SyncModeCode(SyncModeBox->currentText().toStdString());
    settings.calibrationMode = ovix::AutocalibrationMode(AutocbrModeBox->currentIndex());
    settings.interval = IntervalSpin->value();
    settings.divider = FreqDividerSpin->value();
    settings.thermometer = ThermCheckBox->isChecked();

    BusyCursor busy;
    // The descriptor was initialised above; a failed read or send leaves no
    // open binding behind.
    LastStart = ovix::OpenAndConfigure(&ModuleDescriptor, settings,
                                      {/*initialise=*/false, /*closeOnFailure=*/true,
                                       [this](int32_t index) { return BuildLogicalChannel(index); }});
    const int32_t status = LastStart.status;
    settings.start = std::chrono::system_clock::now();
    busy.Done();

    if (status == 0) {
        auto *worker = new ovix27_ProcessThread(true, this);
        Worker = worker;
        Worker->ModuleRef = &ModuleDescriptor;
        Worker->CalibrationMode = ovix::AutocalibrationMode(AutocbrModeBox->currentIndex());
        for (int i = 0; i < kRowCount; ++i)
            Worker->ResultFields[std::size_t(i)] = Rows[std::size_t(i)].Edit;
        Worker->ThermField = ThermEdit;
        Worker->Settings = settings;
        Worker->BlockSink = [this](const ovix::BlockStats &stats, const ovix::BlockValues &values) {
            ShowBlock(stats, values);
        };
        // A plan step judges each block on the worker's thread.
        if (PlanActive())
            Worker->BlockCheck = Plan->BlockCheck();
        connect(Worker, &QThread::finished, this, [this, worker] { OnWorkerTerminate(worker); });

        Panel()->BeginRun(settings);
        RecordingNote.clear();
        RunNote.clear();
        SettingsDiffer = false;
        Run = RunView{};
        Run.active = true;
        Run.crate = crateText;
        Run.slot = *slot;
        Run.settings = settings;
        Run.sinceStart.start();
        Run.sinceBlock.start();
        for (int i = 0; i < kRowCount; ++i)
            Rows[std::size_t(i)].Unit->setText(i < settings.channelCount
                                                   ? QString::fromUtf8(ovix::UnitText(settings.channels[std::size_t(i)].modeCode))
                                                   : QString());
        {
            std::lock_guard<std::mutex> lock(RunLock);
            Worker->start();
            Running = true;
        }
        StopButton->setFocus();
        StatusTimer->start();
        UpdateStatus();
        return;
    }

    const QString why = QString::fromStdString(ovix::StatusText(status));
    LastStartText = why;
    NoteAction(QStringLiteral("crate %1, slot %2: the start failed: %3")
                   .arg(crateText.isEmpty() ? QStringLiteral("(none)") : crateText)
                   .arg(*slot)
                   .arg(why),
               true);
    ShowMessage(this, why, QStringLiteral("OVIX27_Error"));
    SetRunButtons(false);
    EnableStartIfReady();
    StartButton->setFocus();
}

void TOVIX27TestForm::OnWorkerTerminate(QObject *Sender)
{
    StopButton->setEnabled(false);
    {
        std::lock_guard<std::mutex> lock(RunLock);
        Running = false;
    }
    EnableStartIfReady();

    auto *worker = qobject_cast<ovix27_ProcessThread *>(Sender);
    const bool planStep = worker && Run.active && PlanActive();
    const bool workerFailed = worker && worker->GetState() == ovix27_ProcessThread::StateFailed;
    const QString workerText = worker ? worker->Outcome() : QString();
    const int32_t workerStatus = worker ? worker->FailureStatus() : 0;
    const std::string workerCall = worker ? worker->FailureCall() : std::string();
    if (worker && Run.active) {
        const QString duration = Seconds(Run.sinceStart.elapsed());
        const QString blocks = Run.blocks == 1 ? QStringLiteral("1 block") : QStringLiteral("%1 blocks").arg(Run.blocks);
        const bool failed = worker->GetState() == ovix27_ProcessThread::StateFailed;
        Run.outcome = failed ? QStringLiteral("failed after %1 s, %2: %3").arg(duration, blocks, worker->Outcome())
                             : QStringLiteral("ended by Stop after %1 s, %2.").arg(duration, blocks);
        // A run that brought nothing says so, here and in the recording.
        if (!failed && Run.blocks == 0)
            Run.outcome = QStringLiteral("ended by Stop after %1 s, %2: no data came in %1 s.").arg(duration, blocks);
        LastNote = QStringLiteral("%1: %2").arg(RunName(), Run.outcome);
        LastNoteWarning = failed || Run.blocks == 0;
    }
    if (Run.active && DetailsPanel)
        DetailsPanel->EndRun(Run.outcome);
    Run.active = false;
    Run.stopping = false;
    RunNote.clear();
    SettingsDiffer = false;
    // The table shows the next start's settings again, to be set up.
    if (DetailsPanel)
        DetailsPanel->ShowSettings(CurrentSettings());
    StatusTimer->stop();
    SetStale(false);
    UpdateStatus();
    if (StartButton->isEnabled())
        StartButton->setFocus();

    // The finished worker is released here and never touched again.
    if (Sender == Worker)
        Worker = nullptr;
    if (Sender)
        Sender->deleteLater();

    if (planStep)
        Plan->RunEnded(workerFailed, workerCall, workerStatus, workerText);
    CarryOutRequestedClose();
}

void TOVIX27TestForm::StopButtonClick(QObject *Sender)
{
    // Stop, Escape and Shift+F5 end a plan, not only its step.
    if (PlanActive() && Sender != Plan)
        Plan->Abort(QStringLiteral("stopped by the operator"));
    // A disabled button hands its focus on down the tab order, to a setting
    // that one arrow key would change; the window keeps it instead.
    if (StopButton->hasFocus())
        setFocus();
    StopButton->setEnabled(false);
    if (Worker)
        Worker->SetState(ovix27_ProcessThread::StateStopRequested);
    if (Run.active) {
        Run.stopping = true;
        UpdateStatus();
    }
}

bool TOVIX27TestForm::FormClose(QObject *)
{
    // A plan ends first, also between its steps and while its prompt waits
    // (answered as Abort); the window closes once its report is written.
    if (PlanActive()) {
        Plan->Abort(QStringLiteral("the window was closed"));
        if (IsRunning() && !CloseStopSent) {
            CloseStopSent = true;
            StopButtonClick(Plan);
        }
        return false;
    }
    if (!IsRunning())
        return true;
    // One stop request for however many closes arrive while the run ends.
    if (!CloseStopSent) {
        CloseStopSent = true;
        StopButtonClick(this);
    }
    return false;
}

void TOVIX27TestForm::RequestClose()
{
    CloseRequested = true;
    FormClose(this);
    // Carried out when the handler or the run that holds it up has ended.
    if (HandlerDepth == 0)
        CarryOutRequestedClose();
}

void TOVIX27TestForm::WindowDestroyed()
{
    // Read by ShowMessage: a box for a window that is gone is not shown.
    setProperty(kWindowGoneProperty, true);
    RequestClose();
}

void TOVIX27TestForm::CarryOutRequestedClose()
{
    if (!CloseRequested || HandlerDepth > 0)
        return;
    if (IsRunning() || PlanActive()) {
        FormClose(this);
        return;
    }
    // Not inside a box's event loop: the close waits until the box is gone.
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != this) {
        connect(modal, &QObject::destroyed, this, [this] { CarryOutRequestedClose(); }, Qt::QueuedConnection);
        return;
    }
    CloseRequested = false;
    CloseStopSent = false;
    QTimer::singleShot(0, this, [this] { close(); });
}

void TOVIX27TestForm::closeEvent(QCloseEvent *event)
{
    // The window never waits inside a close: while anything is left to end,
    // the request is remembered and the window closes itself afterwards.
    if (HandlerDepth > 0 || !FormClose(this)) {
        CloseRequested = true;
        event->ignore();
        return;
    }
    CloseRequested = false;
    CloseStopSent = false;
    event->accept();
}

void TOVIX27TestForm::keyPressEvent(QKeyEvent *event)
{
    // Return and Enter press the button that has the focus.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (auto *button = qobject_cast<QPushButton *>(focusWidget()); button && button->isEnabled()) {
            button->click();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

bool TOVIX27TestForm::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && qobject_cast<QPushButton *>(watched)) {
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
            event->accept();
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TOVIX27TestForm::ClearReadings()
{
    for (ResultRow &row : Rows) {
        row.Edit->clear();
        row.Unit->clear();
        SetOverRange(row, false);
    }
    ThermEdit->clear();
    SetStale(false);
}

void TOVIX27TestForm::ClearReadingsOfChangedChannels(const ovix::RunSettings &shown, const ovix::RunSettings &next)
{
    for (std::size_t i = 0; i < Rows.size(); ++i) {
        const ovix::ChannelSetting &a = shown.channels[i];
        const ovix::ChannelSetting &b = next.channels[i];
        const bool same = int(i) < shown.channelCount && int(i) < next.channelCount && a.input == b.input &&
                          a.modeCode == b.modeCode && a.rangeCode == b.rangeCode;
        if (same)
            continue;
        ResultRow &row = Rows[i];
        row.Edit->clear();
        row.Unit->clear();
        SetOverRange(row, false);
    }
}

void TOVIX27TestForm::SetOverRange(ResultRow &row, bool over)
{
    // Touched only on a change: a new palette costs a restyle of the field.
    if (row.Over == over && row.Marker->isVisibleTo(this) == over)
        return;
    row.Over = over;
    row.Edit->setProperty("overRange", over);
    row.Marker->setVisible(over);
    QPalette palette = row.Edit->palette();
    const QColor base = over ? kOverRangeBase : StatusLabel->palette().color(QPalette::Active, QPalette::Base);
    palette.setColor(QPalette::Disabled, QPalette::Base, base);
    row.Edit->setPalette(palette);
}

void TOVIX27TestForm::SetStale(bool stale)
{
    if (Run.stale == stale)
        return;
    Run.stale = stale;
    if (DetailsPanel)
        DetailsPanel->SetStale(stale);
    for (QLineEdit *edit : {Rows[0].Edit, Rows[1].Edit, Rows[2].Edit, Rows[3].Edit, ThermEdit}) {
        QFont font = edit->font();
        font.setStrikeOut(stale);
        font.setItalic(stale);
        edit->setFont(font);
    }
}

void TOVIX27TestForm::ShowBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values)
{
    if (DetailsPanel)
        DetailsPanel->ShowBlock(stats, values);
    if (PlanActive())
        Plan->ShowBlock(stats, values);
    // Called on this thread inside the worker's display call, after the
    // fields have their texts.
    Run.last = stats;
    Run.blocks = stats.index + 1;
    Run.lastBlockTime = stats.arrival;
    Run.sinceBlock.start();
    // The expected time between blocks: the longest block so far, so that a
    // short last block before a drop does not make the next wait look long.
    const double rate = 8000.0 / (Run.settings.divider > 0 ? Run.settings.divider : 1);
    if (stats.wordsReceived > 0)
        Run.blockSeconds = std::max(Run.blocks > 1 ? Run.blockSeconds : 0.0, stats.wordsReceived / rate);
    for (int i = 0; i < kRowCount; ++i) {
        ResultRow &row = Rows[std::size_t(i)];
        bool over = false;
        if (i < stats.channelCount && stats.channels[std::size_t(i)].count > 0)
            over = ovix::AtFullScale(stats.channels[std::size_t(i)].first, Run.settings.channels[std::size_t(i)]);
        SetOverRange(row, over);
    }
    SetStale(false);
    UpdateStatus();
}

OVIX27_DetailsPanel *TOVIX27TestForm::Panel()
{
    if (DetailsPanel)
        return DetailsPanel;
    // The panel sits in a scroll area under the window's controls: where
    // the screen is too low for the panel at its smallest, it scrolls.
    DetailsArea = new QScrollArea(this);
    DetailsArea->setObjectName(QStringLiteral("DetailsArea"));
    DetailsArea->setFrameShape(QFrame::NoFrame);
    DetailsArea->setWidgetResizable(true);
    DetailsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DetailsPanel = new OVIX27_DetailsPanel;
    DetailsArea->setWidget(DetailsPanel);
    // As wide as every column of the channel table, so that no value of
    // the table is cut; never narrower than the window.
    QTableView *table = DetailsPanel->Table();
    const int tableWidth = table->horizontalHeader()->length() + 2 * table->frameWidth() +
                           table->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table) + 8 + 2;
    DetailsWidth = std::max(kFormWidth, tableWidth);
    DetailsArea->setGeometry(0, kFormHeight, DetailsWidth, DetailsPanel->sizeHint().height());
    DetailsArea->setVisible(DetailsButton->isChecked());
    DetailsPanel->CurrentModule = [this] {
        const auto slot = ovix::ReadSlotNumber(ModulesBox->currentText().toStdString());
        return std::make_pair(CratesBox->currentText(), slot.value_or(0));
    };
    connect(DetailsPanel, &OVIX27_DetailsPanel::RecordingFailed, this, [this](const QString &text) {
        RecordingNote = text;
        UpdateStatus();
    });
    connect(DetailsPanel, &OVIX27_DetailsPanel::ChannelEdited, this, [this](int channel, const ovix::ChannelSetting &setting) {
        if (channel < kRowCount || channel >= ovix::kMaxRunChannels || IsRunning())
            return;
        HeldChannels[std::size_t(channel)] = setting;
    });
    if (!IsRunning())
        DetailsPanel->ShowSettings(CurrentSettings());

    OVIX27_PlanView *planView = DetailsPanel->PlanView();
    planView->ParsePlan = [](const std::string &text, const std::string &path, ovix::plan::Plan *plan,
                             ovix::plan::PlanError *error) {
        std::optional<ovix::plan::Plan> read = ovix::plan::ReadPlanText(text, path, error);
        if (!read)
            return false;
        *plan = std::move(*read);
        if (plan->path.empty())
            plan->path = path;
        if (plan->sha256.empty())
            plan->sha256 = ovix::Sha256Hex(text);
        return true;
    };
    Plan = new OVIX27_PlanControl(this, planView);
    planView->RunRequested = [this, planView](const OVIX27_PlanView::UnitValues &unit) {
        // The unit dialog was open meanwhile: the window may have begun a
        // run, lost its slot or been asked to close.
        if (IsRunning() || PlanActive() || CloseRequested)
            return;
        const auto slot = ovix::ReadSlotNumber(ModulesBox->currentText().toStdString());
        if (ModulesBox->currentIndex() < 0 || !slot) {
            ShowMessage(this, QStringLiteral("No OVIX27 module is selected."), QStringLiteral("OVIX27_Error"));
            return;
        }
        RunHandler([&] { Plan->Begin(planView->CurrentPlan(), unit, planView->ReportFolder(), CratesBox->currentText(), *slot); });
    };
    // A plan may run when a start may (the panel is also built inside one).
    planView->SetRunAllowed(StartButton->isEnabled());
    return DetailsPanel;
}

bool TOVIX27TestForm::StartPlanStep(ovix::SessionResult *result, QString *why)
{
    LastStart = {};
    LastStartText.clear();
    RunHandler([this] { StartButtonClick(this); });
    *result = LastStart;
    *why = LastStartText;
    return IsRunning();
}

void TOVIX27TestForm::EndPlanRun() { StopButtonClick(Plan); }

void TOVIX27TestForm::PlanBegan()
{
    // The plan's module stays the selected one; discovery waits for its end.
    FindOvixButton->setEnabled(false);
    CratesBox->setEnabled(false);
    ModulesBox->setEnabled(false);
    SetRunButtons(true);
    if (DetailsPanel) {
        DetailsPanel->PlanView()->SetRunAllowed(false);
        DetailsPanel->ShowPlanTab();
    }
    UpdateStatus();
}

void TOVIX27TestForm::PlanEnded(const QString &note, bool warning)
{
    FindOvixButton->setEnabled(true);
    CratesBox->setEnabled(CratesBox->count() > 0);
    ModulesBox->setEnabled(ModulesBox->count() > 0);
    SetRunButtons(false);
    EnableStartIfReady();
    NoteAction(note, warning);
    if (StartButton->isEnabled())
        StartButton->setFocus();
    CarryOutRequestedClose();
}

void TOVIX27TestForm::DetailsButtonToggled(bool checked)
{
    OVIX27_DetailsPanel *panel = Panel();
    if (!checked) {
        DetailsArea->hide();
        setFixedSize(kFormWidth, kFormHeight);
        // Back where it stood, unless the operator has moved it since.
        if (MovedForDetails && pos() == MovedTo)
            move(PositionBeforeDetails);
        MovedForDetails = false;
        return;
    }
    // The window with its frame fits the screen's available area: the panel
    // is as wide as the table's columns and as high as it likes where there
    // is room, else narrower (the table scrolls sideways), then lower (the
    // plot shrinks to its smallest, then the panel scrolls); the window
    // moves up or left when it would reach past the area's edge.
    int width = DetailsWidth;
    int height = panel->sizeHint().height();
    QRect available(0, 0, width, kFormHeight + height);
    if (const QScreen *screen = this->screen())
        available = screen->availableGeometry();
    // The frame the window manager puts around the window, as far as it is
    // known yet: nothing until the window is first shown.
    const QRect frame = frameGeometry();
    const QRect inner = geometry();
    const int frameWidth = frame.width() - inner.width();
    const int frameHeight = frame.height() - inner.height();
    width = std::max(kFormWidth, std::min(width, available.width() - frameWidth));
    height = std::max(0, std::min(height, available.height() - frameHeight - kFormHeight));
    DetailsArea->setGeometry(0, kFormHeight, width, height);
    setFixedSize(width, kFormHeight + height);
    DetailsArea->show();

    QPoint to = frame.topLeft();
    to.setX(std::max(available.left(), std::min(to.x(), available.right() + 1 - (width + frameWidth))));
    to.setY(std::max(available.top(), std::min(to.y(), available.bottom() + 1 - (kFormHeight + height + frameHeight))));
    if (to != frame.topLeft()) {
        PositionBeforeDetails = pos();
        move(to);
        MovedForDetails = true;
        MovedTo = pos();
    }
}

QString TOVIX27TestForm::RunName() const
{
    return QStringLiteral("crate %1, slot %2").arg(Run.crate.isEmpty() ? QStringLiteral("(none)") : Run.crate).arg(Run.slot);
}

void TOVIX27TestForm::SetStatus(const QString &shown, bool warning)
{
    // During a plan the line names its step first.
    QString text = PlanActive() && Run.active ? Plan->StatusNote() + QLatin1Char(' ') + shown : shown;
    if (!RecordingNote.isEmpty()) {
        text += QStringLiteral(" Recording stopped: %1").arg(RecordingNote);
        warning = true;
    }
    // Set only on a change: a new text is laid out and repainted.
    if (StatusShown == text && StatusWarning == warning)
        return;
    if (StatusShown != text) {
        StatusLabel->setToolTip(text);
        StatusLabel->setText(text);
        StatusShown = text;
    }
    if (StatusWarning != warning) {
        QPalette palette = StatusLabel->palette();
        palette.setColor(QPalette::WindowText, warning ? kWarningText : palette.color(QPalette::Active, QPalette::ButtonText));
        StatusLabel->setPalette(palette);
        StatusLabel->setProperty("warning", warning);
        StatusWarning = warning;
    }
}

void TOVIX27TestForm::NoteAction(const QString &text, bool warning)
{
    if (Run.active) {
        RunNote = text;
    } else {
        LastNote = text;
        LastNoteWarning = warning;
    }
    UpdateStatus();
}

void TOVIX27TestForm::SetDiscovery(const QString &text, bool failed)
{
    Discovery = text;
    NoteAction(Run.active ? text : QStringLiteral("Idle. %1").arg(text), failed);
}

void TOVIX27TestForm::SettingsChanged()
{
    if (!Run.active) {
        if (DetailsPanel)
            DetailsPanel->ShowSettings(CurrentSettings());
        return;
    }
    const ovix::RunSettings now = CurrentSettings();
    const ovix::RunSettings &run = Run.settings;
    bool differ = now.channelCount != run.channelCount || now.syncCode != run.syncCode ||
                  now.calibrationMode != run.calibrationMode || now.interval != run.interval ||
                  now.divider != run.divider || now.thermometer != run.thermometer;
    for (int i = 0; i < now.channelCount && i < ovix::kMaxRunChannels && !differ; ++i) {
        const ovix::ChannelSetting &a = now.channels[std::size_t(i)];
        const ovix::ChannelSetting &b = run.channels[std::size_t(i)];
        differ = a.input != b.input || a.modeCode != b.modeCode || a.rangeCode != b.rangeCode;
    }
    if (differ == SettingsDiffer)
        return;
    SettingsDiffer = differ;
    UpdateStatus();
}

void TOVIX27TestForm::UpdateStatus()
{
    if (!StatusLabel)
        return;
    if (!Run.active && PlanActive()) {
        SetStatus(Plan->StatusNote() + (Plan->Prompt() ? QStringLiteral(" waiting for the operator.") : QStringLiteral(" starting\u2026")));
        return;
    }
    if (!Run.active) {
        SetStatus(LastNote.isEmpty() ? QStringLiteral("Idle.") : LastNote, LastNoteWarning);
        return;
    }
    QString text;
    bool warning = false;
    if (Run.stopping) {
        text = QStringLiteral("%1: stopping\u2026").arg(RunName());
    } else {
        const qint64 quietMs = Run.sinceBlock.elapsed();
        // A plan step counts its quiet time once the module has started.
        if (PlanActive() && Worker && Worker->BlockSeconds() > 0)
            Plan->Tick(quietMs, std::max(Run.blockSeconds, Worker->BlockSeconds()));
        text = QStringLiteral("%1: running for %2 s, %3 blocks").arg(RunName(), Seconds(Run.sinceStart.elapsed())).arg(Run.blocks);
        if (quietMs >= qint64(2000 * Run.blockSeconds)) {
            SetStale(true);
            text += QStringLiteral(", no data for %1 s").arg(Seconds(quietMs));
            warning = true;
        } else if (Run.blocks > 0) {
            text += QStringLiteral(", last %1 s ago").arg(Seconds(quietMs));
        }
    }
    if (!RunNote.isEmpty())
        text += QStringLiteral(". %1").arg(RunNote);
    if (SettingsDiffer)
        text += QStringLiteral(". Changed settings apply at the next start.");
    SetStatus(text, warning);
}

QString TOVIX27TestForm::ReadingsText() const
{
    QStringList lines{QStringLiteral("channel\tinput\tmode\trange\tvalue\tunit\ttime")};
    if (Run.blocks == 0)
        return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    const QDateTime arrival = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(Run.lastBlockTime.time_since_epoch()).count());
    const QString time = arrival.toOffsetFromUtc(arrival.offsetFromUtc()).toString(Qt::ISODateWithMs);
    // Every channel of the run, each value in full: channels 1 to 4 as
    // their fields show them, the others from the block in the same format.
    const int shown = std::clamp(Run.settings.channelCount, 0, ovix::kMaxRunChannels);
    for (int i = 0; i < shown; ++i) {
        const ovix::ChannelSetting &c = Run.settings.channels[std::size_t(i)];
        const ovix::ChannelStats &values = Run.last.channels[std::size_t(i)];
        const QString value = i < kRowCount ? Rows[std::size_t(i)].Edit->text()
                              : values.count > 0 ? FormatValue(values.first)
                                                 : QString();
        lines << QStringList{QStringLiteral("LCH%1").arg(i + 1), QString::number(c.input + 1), QString::fromUtf8(ovix::ModeText(c.modeCode)),
                             QString::fromLatin1(ovix::RangeItemText(c.rangeCode)), value,
                             QString::fromUtf8(ovix::UnitText(c.modeCode)), time}
                     .join(QLatin1Char('\t'));
    }
    if (Run.settings.thermometer)
        lines << QStringList{QStringLiteral("Thermometer"), {}, {}, {}, ThermEdit->text(), QStringLiteral("\u00B0C"), time}
                     .join(QLatin1Char('\t'));
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
