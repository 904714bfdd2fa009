// Reads every message box that opens while it watches (caption, text, icon,
// buttons) and answers it with OK, so a test can drive code that shows
// modal boxes and then check what the operator would have seen.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

// Runs the event loop until done() holds or timeoutMs passes; the window
// thread keeps serving the worker's display calls meanwhile.
bool WaitUntil(const std::function<bool()> &done, int timeoutMs = 5000);

struct SeenBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

class BoxWatcher : public QObject
{
    Q_OBJECT

public:
    explicit BoxWatcher(QObject *parent = nullptr);

    const std::vector<SeenBox> &Boxes() const { return boxes; }
    void Clear() { boxes.clear(); }
    // Called with each box while it is open, before it is answered; when it
    // returns false the box is left open and offered again on the next tick.
    void SetOnOpen(std::function<bool(QMessageBox *)> handler) { onOpen = std::move(handler); }
    // Runs the event loop until n boxes have been seen or timeoutMs passes.
    bool WaitForBoxes(std::size_t n, int timeoutMs = 5000);

private:
    void Poll();

    QTimer timer;
    std::vector<SeenBox> boxes;
    std::function<bool(QMessageBox *)> onOpen;
};
