#pragma once
// The C++ side of scripts/lib/test-desktop, the one launcher of the virtual
// test desktop (Xvfb + trayer): runs "test-desktop serve" and reads the
// display it answers. The launcher keeps the desktop while it runs and ends
// it when its standard input closes, so the desktop ends with the caller even
// when the caller is killed. Used by tests/e2e/desktop.cpp and bench/driver.cpp.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <csignal>
#include <sys/prctl.h>

// Starts the launcher in `launcher` with `logs` as its log folder (xvfb.log,
// trayer.log, test-desktop.log: its own notes, such as a display number
// taken by another run). True with the display (":N") once the tray host's
// panel is up; false with the reason.
inline bool launch_test_desktop(QProcess& launcher, const QString& script, const QString& logs,
                                const QProcessEnvironment& env, QString* display, QString* error)
{
    const QString notes = logs + QStringLiteral("/test-desktop.log");
    launcher.setProcessEnvironment(env);
    launcher.setStandardErrorFile(notes, QIODevice::Append);
    // SIGTERM, not SIGKILL: the launcher ends Xvfb and trayer on it.
    launcher.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    launcher.start(QStringLiteral("bash"), {script, QStringLiteral("serve"), QStringLiteral("--logs"), logs});
    if (!launcher.waitForStarted(10000)) {
        *error = QStringLiteral("%1 does not start: %2").arg(script, launcher.errorString());
        return false;
    }
    // Its own waits are bounded (20 s for each of Xvfb and trayer, a few
    // display numbers): this bound is only for a launcher that hangs.
    constexpr int ANSWER_MS = 180000;
    QByteArray answer;
    for (;;) {
        answer += launcher.readAllStandardOutput();
        const int at = answer.indexOf("DISPLAY=");
        if (at >= 0 && answer.indexOf('\n', at) > at) {
            *display = QString::fromLatin1(answer.mid(at + 8, answer.indexOf('\n', at) - at - 8));
            return true;
        }
        if (launcher.state() == QProcess::NotRunning || !launcher.waitForReadyRead(ANSWER_MS)) {
            if (launcher.state() != QProcess::NotRunning) {
                launcher.terminate();   // it ends what it started
                if (!launcher.waitForFinished(10000)) {
                    launcher.kill();
                    launcher.waitForFinished(5000);
                }
            }
            QFile f(notes);
            f.open(QIODevice::ReadOnly);
            *error = QStringLiteral("no test desktop (%1): %2")
                         .arg(notes, QString::fromLocal8Bit(f.readAll()).trimmed());
            return false;
        }
    }
}

// Ends the desktop: the launcher's standard input closed, it ends Xvfb and
// trayer and itself.
inline void stop_test_desktop(QProcess& launcher)
{
    if (launcher.state() == QProcess::NotRunning)
        return;
    launcher.closeWriteChannel();
    if (!launcher.waitForFinished(15000)) {
        launcher.terminate();
        if (!launcher.waitForFinished(10000)) {
            launcher.kill();
            launcher.waitForFinished(5000);
        }
    }
}
