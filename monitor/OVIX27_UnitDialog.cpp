/*
 * Collects the texts that identify a unit before a plan runs. FieldsOf() settles which fields are
 * asked, the constructor makes one line edit for each, and Values() reads them back as key and
 * text. The vectors fields and edits run in parallel, so index i means the same field in both.
 * UpdateOk() runs on every edit and again in accept(), and it alone decides whether the dialog may
 * close with Accepted.
 */
#include "OVIX27_UnitDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Long enough for any serial or name; a report line stays readable.
constexpr int kMaxFieldLength = 200;

}  // namespace

std::vector<ovix::plan::UnitField> OVIX27_UnitDialog::FieldsOf(const ovix::plan::Plan &plan)
{
    std::vector<ovix::plan::UnitField> result;
    for (const auto &[key, label] : {std::pair<const char *, const char *>{"serial", "Serial number"},
                                     std::pair<const char *, const char *>{"operator", "Operator"}}) {
        ovix::plan::UnitField field{key, label, true};
        for (const ovix::plan::UnitField &given : plan.unitFields)
            if (given.key == key)
                field = given;
        // The plan's entry may replace the label, but these two fields stay mandatory even if it
        // says required = false.
        field.required = true;
        result.push_back(field);
    }
    for (const ovix::plan::UnitField &given : plan.unitFields)
        if (given.key != "serial" && given.key != "operator")
            result.push_back(given);
    return result;
}

OVIX27_UnitDialog::OVIX27_UnitDialog(QWidget *parent, const ovix::plan::Plan &plan, const UnitValues &previous)
    : QDialog(parent), fields(FieldsOf(plan))
{
    setWindowTitle(tr("Unit under test"));
    auto *intro = new QLabel(tr("Plan \"%1\": the unit and who tests it.").arg(QString::fromStdString(plan.name)));
    // A plan name that holds markup is shown as written.
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    auto *form = new QFormLayout;
    for (const ovix::plan::UnitField &field : fields) {
        auto *edit = new QLineEdit;
        edit->setObjectName(QStringLiteral("Unit_%1").arg(QString::fromStdString(field.key)));
        edit->setMaxLength(kMaxFieldLength);
        edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 32);
        // The serial changes from unit to unit; the others are offered again.
        if (field.key != "serial")
            for (const auto &[key, value] : previous)
                if (key == field.key)
                    edit->setText(QString::fromStdString(value));
        QString label = QString::fromStdString(field.label.empty() ? field.key : field.label);
        if (!field.required)
            label += tr(" (optional)");
        form->addRow(label + QLatin1Char(':'), edit);
        // Connected after setText() above: UpdateOk() reads an edit for every field and uses ok,
        // and neither is complete until the loop has ended and the button box exists.
        connect(edit, &QLineEdit::textChanged, this, &OVIX27_UnitDialog::UpdateOk);
        edits.push_back(edit);
    }
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ok = buttons->button(QDialogButtonBox::Ok);
    ok->setText(tr("Begin"));
    connect(buttons, &QDialogButtonBox::accepted, this, &OVIX27_UnitDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &OVIX27_UnitDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addWidget(buttons);
    if (!edits.empty())
        edits.front()->setFocus();
    UpdateOk();
}

void OVIX27_UnitDialog::UpdateOk()
{
    bool ready = true;
    // Text of spaces only counts as empty, just as Values() would trim it to nothing.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && edits[i]->text().trimmed().isEmpty())
            ready = false;
    ok->setEnabled(ready);
}

void OVIX27_UnitDialog::accept()
{
    // accept() is public and can be called without the button, so the state is worked out afresh.
    UpdateOk();
    if (ok->isEnabled())
        QDialog::accept();
}

OVIX27_UnitDialog::UnitValues OVIX27_UnitDialog::Values() const
{
    UnitValues values;
    // Optional fields left blank are included with an empty value, so the result has one pair for
    // each field.
    for (std::size_t i = 0; i < fields.size(); ++i)
        values.emplace_back(fields[i].key, edits[i]->text().trimmed().toStdString());
    return values;
}

QLineEdit *OVIX27_UnitDialog::Field(const std::string &key) const
{
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == key)
            return edits[i];
    return nullptr;
}

// On cancel *values keeps what it held before the call.
bool OVIX27_UnitDialog::Ask(QWidget *parent, const ovix::plan::Plan &plan, const UnitValues &previous,
                            UnitValues *values)
{
    OVIX27_UnitDialog dialog(parent, plan, previous);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    *values = dialog.Values();
    return true;
}
