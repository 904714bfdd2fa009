/*
 * Builds a window-modal question with two buttons and reads the answer by comparing the clicked
 * button with the stored Continue button.
 */
#include "OVIX27_PromptBox.h"

#include <QPushButton>

OVIX27_PromptBox::OVIX27_PromptBox(QWidget *parent, const QString &stepName, const QString &text)
    : QMessageBox(QMessageBox::NoIcon, tr("Plan step: %1").arg(stepName), text, QMessageBox::NoButton, parent)
{
    setObjectName(QStringLiteral("PlanPrompt"));
    // Markup characters in a step's text appear as typed.
    setTextFormat(Qt::PlainText);
    continueButton = addButton(tr("Continue"), QMessageBox::AcceptRole);
    abortButton = addButton(tr("Abort"), QMessageBox::RejectRole);
    setDefaultButton(continueButton);
    setEscapeButton(abortButton);
    setWindowModality(Qt::WindowModal);
}

bool OVIX27_PromptBox::Continued() const { return clickedButton() == continueButton; }

void OVIX27_PromptBox::Abort()
{
    // Once the box is hidden, an answer already given stands.
    if (isVisible())
        abortButton->click();
}
