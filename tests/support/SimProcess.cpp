/*
 * Runs the simulator as a child process: Start ends an earlier child, launches a new one and reads
 * its output until it reports listening, while Stop and Kill end it and wait a limited time.
 */
#include "SimProcess.h"

#include <QDeadlineTimer>

bool SimProcess::Start(const QStringList &flags, quint16 port)
{
    Stop();
    error.clear();
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, QStringList{QStringLiteral("--port"), QString::number(port)} + flags);
    if (!process.waitForStarted(5000)) {
        error = process.errorString();
        return false;
    }
    // Output may arrive in pieces, so it is gathered until the phrase is whole, under one deadline
    // for all reads.
    QByteArray out;
    QDeadlineTimer deadline(5000);
    while (!out.contains("listening on") && !deadline.hasExpired()) {
        if (!process.waitForReadyRead(int(deadline.remainingTime())))
            break;
        out += process.readAllStandardOutput();
    }
    if (!out.contains("listening on")) {
        // Gives a child that is exiting time to finish writing the error text read next.
        process.waitForFinished(1000);
        error = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        if (error.isEmpty())
            error = QStringLiteral("the simulator did not start listening");
        Stop();
        return false;
    }
    return true;
}

void SimProcess::Stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

void SimProcess::Kill()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(3000);
}
