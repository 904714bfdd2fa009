// The crate server simulator as a separate process, for tests and
// benchmarks that drive the real window and libraries.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

class SimProcess
{
public:
    explicit SimProcess(QString program) : program(std::move(program)) {}
    ~SimProcess() { Stop(); }

    // Starts it with these flags on port 11111 and waits until it listens.
    // False, with Error() telling why, when it exits first (port in use).
    bool Start(const QStringList &flags = {}, quint16 port = 11111);
    void Stop();   // SIGTERM, then waits; SIGKILL if it will not go
    void Kill();   // SIGKILL: a crate server that dies
    bool Running() const { return process.state() != QProcess::NotRunning; }
    QString Error() const { return error; }

private:
    QString program;
    QProcess process;
    QString error;
};
