#include "OVIX27_Test.h"

#include "OVIX27_Codes.h"
#include "OVIX27_Display.h"
#include "OVIX27_ProcessThread.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleFactory>
#include <QThread>

#include <string_view>

namespace {

template <typename Control>
Control *Place(Control *control, const char *name, int left, int top, int width, int height)
{
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(left, top, width, height);
    return control;
}

// Labels take their place from the table and their size from their text.
QLabel *MakeLabel(QWidget *parent, const char *name, const char *text, int left, int top)
{
    auto *label = new QLabel(QString::fromLatin1(text), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(left, top);
    label->adjustSize();
    return label;
}

QComboBox *MakeList(QWidget *parent, const char *name, int left, int top, int width,
                    const QStringList &items)
{
    auto *box = Place(new QComboBox(parent), name, left, top, width, 21);
    box->addItems(items);
    box->setCurrentIndex(items.isEmpty() ? -1 : 0);
    return box;
}

QSpinBox *MakeSpin(QWidget *parent, const char *name, int left, int top, int minimum, int maximum,
                   int value)
{
    auto *spin = Place(new QSpinBox(parent), name, left, top, 49, 22);
    spin->setRange(minimum, maximum);
    spin->setValue(value);
    return spin;
}

QLineEdit *MakeDisplay(QWidget *parent, const char *name, int left, int top, int width,
                       const char *text)
{
    auto *edit = Place(new QLineEdit(QString::fromLatin1(text), parent), name, left, top, width, 21);
    edit->setEnabled(false);
    return edit;
}

QStringList ChannelItems()
{
    QStringList items;
    for (int i = 1; i <= 16; ++i)
        items << QString::number(i);
    return items;
}

// Crate serials pass between the list and the records byte for byte.
QString SerialText(const std::string &serial) { return QString::fromLatin1(serial.data(), int(serial.size())); }

}  // namespace

TOVIX27TestForm::TOVIX27TestForm(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("OVIX27TestForm"));
    setWindowTitle(QStringLiteral("OVIX27 Test"));
    // "MS Sans Serif" 8 pt is not at hand; Liberation Sans at the same pixel
    // height keeps the captions within the table's boxes.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(11);
    setFont(font);
    // Qt learns the frame only once the window is shown, so the client area
    // takes the window's outer size.
    setFixedSize(710, 392);
    move(237, 289);

    CreateControls();
    SetTabOrder();
    UseClassicStyle();
    SyncModeBox->setFocus();  // the first control of the tab order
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
    CratesBox = MakeList(this, "CratesBox", 128, 24, 145, {});
    ModulesBox = MakeList(this, "ModulesBox", 304, 24, 81, {});

    GroupBox1 = Place(new QGroupBox(QStringLiteral("OVIX27 Settings"), this), "GroupBox1", 24, 64, 649, 65);
    Label4 = MakeLabel(GroupBox1, "Label4", "Sync Mode:", 16, 16);
    SyncModeBox = MakeList(GroupBox1, "SyncModeBox", 16, 32, 145,
                           {QStringLiteral("Internal"), QStringLiteral("Master"), QStringLiteral("External (Slave)")});
    Label2 = MakeLabel(GroupBox1, "Label2", "Autocalibration Mode:", 184, 16);
    AutocbrModeBox = MakeList(GroupBox1, "AutocbrModeBox", 184, 32, 145, {QStringLiteral("Init"), QStringLiteral("Auto")});
    Label6 = MakeLabel(GroupBox1, "Label6", "Interval", 344, 16);
    IntervalSpin = MakeSpin(GroupBox1, "IntervalSpin", 344, 32, 0, 65535, 0);
    Label5 = MakeLabel(GroupBox1, "Label5", "Divider:", 464, 16);
    FreqDividerSpin = MakeSpin(GroupBox1, "FreqDividerSpin", 464, 32, 2, 8000, 2);
    Label3 = MakeLabel(GroupBox1, "Label3", "Freq:", 552, 16);
    FreqEdit = MakeDisplay(GroupBox1, "FreqEdit", 544, 32, 81, "4000");

    StartButton = Place(new QPushButton(QStringLiteral("Start Test"), this), "StartButton", 24, 136, 75, 25);
    StopButton = Place(new QPushButton(QStringLiteral("Stop Test"), this), "StopButton", 104, 136, 75, 25);
    StopButton->setEnabled(false);
    Label7 = MakeLabel(this, "Label7", "Ch Cnt", 40, 181);
    LChCntEdit = MakeSpin(this, "LChCntEdit", 88, 176, 1, 16, 1);
    ThermCheckBox = Place(new QCheckBox(QStringLiteral("Thermometer"), this), "ThermCheckBox", 224, 178, 97, 17);
    ThermEdit = MakeDisplay(this, "ThermEdit", 328, 176, 121, "0");

    ResultsGroup = Place(new QGroupBox(QStringLiteral("Results"), this), "ResultsGroup", 24, 200, 433, 129);
    const QStringList modes{QStringLiteral("U"), QStringLiteral("R (I+)"), QStringLiteral("R (I-)")};
    const QStringList gains{QStringLiteral("+/- 10 V (400 Om)"), QStringLiteral("+/- 2 V (1200 Om)"),
                            QStringLiteral("+/- 0.4 V (4000 Om)")};
    Label8 = MakeLabel(ResultsGroup, "Label8", "LCH1", 8, 28);
    Label9 = MakeLabel(ResultsGroup, "Label9", "LCH2", 8, 52);
    Label10 = MakeLabel(ResultsGroup, "Label10", "LCH3", 8, 76);
    Label11 = MakeLabel(ResultsGroup, "Label11", "LCH4", 8, 100);
    LCH1_ChannelBox = MakeList(ResultsGroup, "LCH1_ChannelBox", 64, 24, 57, ChannelItems());
    LCH2_ChannelBox = MakeList(ResultsGroup, "LCH2_ChannelBox", 64, 48, 57, ChannelItems());
    LCH3_ChannelBox = MakeList(ResultsGroup, "LCH3_ChannelBox", 64, 72, 57, ChannelItems());
    LCH4_ChannelBox = MakeList(ResultsGroup, "LCH4_ChannelBox", 64, 96, 57, ChannelItems());
    LCH1_ModeBox = MakeList(ResultsGroup, "LCH1_ModeBox", 120, 24, 65, modes);
    LCH2_ModeBox = MakeList(ResultsGroup, "LCH2_ModeBox", 120, 48, 65, modes);
    LCH3_ModeBox = MakeList(ResultsGroup, "LCH3_ModeBox", 120, 72, 65, modes);
    LCH4_ModeBox = MakeList(ResultsGroup, "LCH4_ModeBox", 120, 96, 65, modes);
    LCH1_GainBox = MakeList(ResultsGroup, "LCH1_GainBox", 184, 24, 121, gains);
    LCH2_GainBox = MakeList(ResultsGroup, "LCH2_GainBox", 184, 48, 121, gains);
    LCH3_GainBox = MakeList(ResultsGroup, "LCH3_GainBox", 184, 72, 121, gains);
    LCH4_GainBox = MakeList(ResultsGroup, "LCH4_GainBox", 184, 96, 121, gains);
    LCh1Edit = MakeDisplay(ResultsGroup, "LCh1Edit", 304, 24, 121, "");
    LCh2Edit = MakeDisplay(ResultsGroup, "LCh2Edit", 304, 48, 121, "");
    LCh3Edit = MakeDisplay(ResultsGroup, "LCh3Edit", 304, 72, 121, "");
    LCh4Edit = MakeDisplay(ResultsGroup, "LCh4Edit", 304, 96, 121, "");

    connect(FindOvixButton, &QPushButton::clicked, this, [this] { FindOvixButtonClick(FindOvixButton); });
    // The operator's pick only; the program's own index changes raise nothing.
    connect(CratesBox, &QComboBox::activated, this, [this] { CratesBoxChange(CratesBox); });
    connect(FreqDividerSpin, &QSpinBox::valueChanged, this, [this] { FreqDividerSpinChange(FreqDividerSpin); });
    connect(StartButton, &QPushButton::clicked, this, [this] { StartButtonClick(StartButton); });
    connect(StopButton, &QPushButton::clicked, this, [this] { StopButtonClick(StopButton); });
}

void TOVIX27TestForm::UseClassicStyle()
{
    // The classic style fits the table's sizes: a group box title sits on its
    // frame line above the labels, and a list's drop-down button is narrow
    // enough for "+/- 0.4 V (4000 Om)". A widget's style reaches no child by itself.
    QStyle *style = QStyleFactory::create(QStringLiteral("Windows"));
    if (!style)
        return;
    style->setParent(this);
    setStyle(style);
    for (QWidget *child : findChildren<QWidget *>())
        child->setStyle(style);
}

void TOVIX27TestForm::SetTabOrder()
{
    // One chain through the window; each group box's children stand where
    // the group box stands in its parent's order.
    const QWidget *const order[] = {
        SyncModeBox, AutocbrModeBox, FreqEdit, FreqDividerSpin, IntervalSpin,
        StartButton, StopButton,
        LCh1Edit, LCH1_GainBox, LCH1_ModeBox, LCh2Edit, LCH2_GainBox, LCH2_ModeBox,
        LCh3Edit, LCH3_GainBox, LCH3_ModeBox, LCh4Edit, LCH4_GainBox, LCH4_ModeBox,
        LCH1_ChannelBox, LCH2_ChannelBox, LCH3_ChannelBox, LCH4_ChannelBox,
        ThermCheckBox, ThermEdit, LChCntEdit, FindOvixButton, CratesBox, ModulesBox,
    };
    for (std::size_t i = 1; i < std::size(order); ++i)
        QWidget::setTabOrder(const_cast<QWidget *>(order[i - 1]), const_cast<QWidget *>(order[i]));
}

void TOVIX27TestForm::FormCreate(QObject *)
{
    {
        std::lock_guard<std::mutex> lock(RunLock);
        Running = false;
    }
    FindOvixButtonClick(this);
}

void TOVIX27TestForm::SetRunButtons(bool Run)
{
    StartButton->setEnabled(!Run);
    StopButton->setEnabled(Run);
}

bool TOVIX27TestForm::IsRunning()
{
    std::lock_guard<std::mutex> lock(RunLock);
    return Running;
}

void TOVIX27TestForm::EnableStartIfReady()
{
    StartButton->setEnabled(!IsRunning() && ModulesBox->currentIndex() >= 0);
}

void TOVIX27TestForm::ShowStatus(int32_t status, const QString &caption)
{
    ShowMessage(this, QString::fromUtf8(OVIX27_GetErrorString(status)), caption);
}

void TOVIX27TestForm::FindOvixButtonClick(QObject *)
{
    CrateConnection Connection{};
    OVIX_Init(&Connection);
    Connection.Options = 0;
    CratesBox->clear();

    ovix::CrateList Crates{};
    int32_t status = OVIX_Open(&Connection);
    if (status == 0)
        status = OVIX_GetCrates(&Connection, Crates.data());
    if (status == 0) {
        for (int i = 0; i < OVIX_CRATE_COUNT; ++i) {
            if (const auto serial = ovix::ReadCrateEntry(Crates, i))
                CratesBox->addItem(SerialText(*serial));
        }
    }
    OVIX_Close(&Connection);

    if (status != 0)
        ShowStatus(status, QStringLiteral("OVIX_Crates Error"));

    if (CratesBox->count() > 0) {
        CratesBox->setCurrentIndex(0);
        CratesBox->setEnabled(true);
        CratesBoxChange(this);
    } else {
        ModulesBox->setEnabled(false);
        CratesBox->setEnabled(false);
        StartButton->setEnabled(false);
    }
}

void TOVIX27TestForm::CratesBoxChange(QObject *)
{
    ModulesBox->clear();
    const QByteArray Serial = CratesBox->itemText(CratesBox->currentIndex()).toLatin1();

    CrateConnection Connection{};
    OVIX_Init(&Connection);
    Connection.Options = 0;
    ovix::WriteCrateSerial(Connection, std::string_view(Serial.constData(), std::size_t(Serial.size())));

    ovix::ModuleTypeTable Types{};
    int32_t status = OVIX_Open(&Connection);
    if (status == 0)
        status = OVIX_GetCrateModules(&Connection, Types.data());
    if (status == 0) {
        for (int i = 0; i < OVIX_SLOT_COUNT; ++i) {
            if (Types[std::size_t(i)] == ovix::kOvix27ModuleCode)
                ModulesBox->addItem(QString::fromStdString(ovix::ModuleEntryText(i + 1)));
        }
    }
    OVIX_Close(&Connection);

    if (status != 0)
        ShowStatus(status, QStringLiteral("OVIX_GetCrateModules Error"));

    if (ModulesBox->count() > 0) {
        ModulesBox->setEnabled(true);
        ModulesBox->setCurrentIndex(0);
        EnableStartIfReady();
    } else {
        ModulesBox->setEnabled(false);
        StartButton->setEnabled(false);
    }
}

void TOVIX27TestForm::FreqDividerSpinChange(QObject *)
{
    FreqEdit->setText(FormatFrequency(FreqDividerSpin->value()));
}

LogicalChannel TOVIX27TestForm::BuildLogicalChannel(int Index)
{
    QComboBox *const Modes[] = {LCH1_ModeBox, LCH2_ModeBox, LCH3_ModeBox, LCH4_ModeBox};
    QComboBox *const Channels[] = {LCH1_ChannelBox, LCH2_ChannelBox, LCH3_ChannelBox, LCH4_ChannelBox};
    QComboBox *const Gains[] = {LCH1_GainBox, LCH2_GainBox, LCH3_GainBox, LCH4_GainBox};
    if (Index < 0 || Index >= 4)
        return OVIX27_CreateLChannel(0, 0, 0);
    const int32_t mode = ovix::ModeCode(Modes[Index]->currentIndex());
    const int32_t channel = ovix::ChannelIndex(Channels[Index]->currentIndex());
    const int32_t range = ovix::RangeCode(Gains[Index]->currentIndex());
    return OVIX27_CreateLChannel(mode, channel, range);
}

void TOVIX27TestForm::StartButtonClick(QObject *)
{
    // Start is disabled during a run; a direct call must not re-initialise
    // the descriptor that the worker is using.
    if (IsRunning())
        return;
    SetRunButtons(true);
    OVIX27_Init(&ModuleDescriptor);

    const int selected = ModulesBox->currentIndex();
    const QByteArray entry = ModulesBox->itemText(selected).toLatin1();
    const auto slot = selected >= 0 ? ovix::ReadSlotNumber(std::string_view(entry.constData(), std::size_t(entry.size())))
                                    : std::nullopt;
    if (!slot) {
        ShowMessage(this,
                    selected < 0 ? QStringLiteral("No OVIX27 module is selected.")
                                 : QStringLiteral("The module entry \"%1\" names no slot from 1 to 16.")
                                       .arg(QString::fromLatin1(entry)),
                    QStringLiteral("OVIX27_Error"));
        SetRunButtons(false);
        EnableStartIfReady();
        return;
    }

    int32_t status = OVIX27_Open(&ModuleDescriptor, ovix::kServerAddress, ovix::kServerPort, "", *slot);
    const bool opened = status == 0;
    if (status == 0)
        status = OVIX27_GetConfig(&ModuleDescriptor);
    if (status == 0) {
        const int32_t count = LChCntEdit->value();
        ModuleDescriptor.LChCount = count;
        for (int32_t i = 0; i < count && i < OVIX27_MAX_LCHANNELS; ++i)
            ModuleDescriptor.LChannels[i] = BuildLogicalChannel(i);
        ModuleDescriptor.Interval = static_cast<uint16_t>(IntervalSpin->value());
        ModuleDescriptor.Features = ovix::ThermFeatures(ThermCheckBox->isChecked());
        ModuleDescriptor.AdcOptions = 0;
        ModuleDescriptor.FreqDivider = FreqDividerSpin->value();
        ModuleDescriptor.SyncMode = ovix::SyncModeCode(SyncModeBox->currentText().toStdString());
        status = OVIX27_SetADC(&ModuleDescriptor);
    }

    if (status == 0) {
        auto *worker = new ovix27_ProcessThread(true, this);
        Worker = worker;
        Worker->ModuleRef = &ModuleDescriptor;
        Worker->CalibrationMode = ovix::AutocalibrationMode(AutocbrModeBox->currentIndex());
        Worker->ResultFields[0] = LCh1Edit;
        Worker->ResultFields[1] = LCh2Edit;
        Worker->ResultFields[2] = LCh3Edit;
        Worker->ResultFields[3] = LCh4Edit;
        Worker->ThermField = ThermEdit;
        connect(Worker, &QThread::finished, this, [this, worker] { OnWorkerTerminate(worker); });
        std::lock_guard<std::mutex> lock(RunLock);
        Worker->start();
        Running = true;
        return;
    }

    // A failed read or send leaves no open binding behind.
    if (opened)
        OVIX27_Close(&ModuleDescriptor);
    ShowStatus(status, QStringLiteral("OVIX27_Error"));
    SetRunButtons(false);
    EnableStartIfReady();
}

void TOVIX27TestForm::OnWorkerTerminate(QObject *Sender)
{
    StopButton->setEnabled(false);
    {
        std::lock_guard<std::mutex> lock(RunLock);
        Running = false;
    }
    EnableStartIfReady();

    // The finished worker is released here and never touched again.
    if (Sender == Worker)
        Worker = nullptr;
    if (Sender)
        Sender->deleteLater();

    if (CloseDeferred) {
        CloseDeferred = false;
        close();
    }
}

void TOVIX27TestForm::StopButtonClick(QObject *)
{
    StopButton->setEnabled(false);
    if (Worker)
        Worker->SetState(ovix27_ProcessThread::StateStopRequested);
}

void TOVIX27TestForm::FormClose(QObject *)
{
    if (IsRunning())
        StopButtonClick(this);
    while (IsRunning()) {
        QCoreApplication::processEvents();
        QThread::msleep(200);
    }
    // RunLock lives on with the window, so nothing is left to destroy.
}

void TOVIX27TestForm::closeEvent(QCloseEvent *event)
{
    // The outer close is already waiting and closes the window itself.
    if (Closing > 0) {
        event->ignore();
        return;
    }
    // Inside a modal box's event loop (the worker's error box, whose worker
    // waits for it to close) waiting for the run could never end.
    if (IsRunning() && QApplication::activeModalWidget()) {
        CloseDeferred = true;
        StopButtonClick(this);
        event->ignore();
        return;
    }
    ++Closing;
    FormClose(this);
    --Closing;
    event->accept();
}
