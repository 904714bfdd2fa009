// A plan step's prompt: a modal box with the step's text and "Continue" and
// "Abort". Escape, the box's own close button and Abort() (the window closed
// while it waits) all answer Abort.
#pragma once

#include <QMessageBox>

class QPushButton;

class OVIX27_PromptBox : public QMessageBox
{
    Q_OBJECT

public:
    OVIX27_PromptBox(QWidget *parent, const QString &stepName, const QString &text);

    QPushButton *ContinueButton() const { return continueButton; }
    QPushButton *AbortButton() const { return abortButton; }
    // Answered with Continue (false also while no answer has come).
    bool Continued() const;
    void Abort();

private:
    QPushButton *continueButton = nullptr;
    QPushButton *abortButton = nullptr;
};
