// The small dialog before a plan's first step: what the plan asks about the
// unit (its serial number and the operator first, then the plan's own
// fields). OK is offered once every required field holds text.
#pragma once

#include "OVIX27_Plan.h"

#include <QDialog>

#include <string>
#include <utility>
#include <vector>

class QLineEdit;
class QPushButton;

class OVIX27_UnitDialog : public QDialog
{
    Q_OBJECT

public:
    using UnitValues = std::vector<std::pair<std::string, std::string>>;

    // previous: the values of the plan's last run in this window, proposed
    // again (the same operator tests the next unit).
    OVIX27_UnitDialog(QWidget *parent, const ovix::plan::Plan &plan, const UnitValues &previous);

    // Every field's key and its text (trimmed, UTF-8), in the order asked.
    UnitValues Values() const;
    QLineEdit *Field(const std::string &key) const;
    QPushButton *OkButton() const { return ok; }

    void accept() override;

    // The fields a plan asks: "serial" and "operator" first, whether the
    // plan names them or not, then the plan's others in its order.
    static std::vector<ovix::plan::UnitField> FieldsOf(const ovix::plan::Plan &plan);
    // The values given, or nothing when the operator cancels.
    static bool Ask(QWidget *parent, const ovix::plan::Plan &plan, const UnitValues &previous, UnitValues *values);

private:
    void UpdateOk();

    std::vector<ovix::plan::UnitField> fields;
    std::vector<QLineEdit *> edits;
    QPushButton *ok = nullptr;
};
