/*
 * Collects printer names as Qt strings. The Windows functions only convert what the spooler
 * functions return. The Linux one runs lpstat and blocks until it ends or times out; when that
 * yields no name, the fallback entry stands in.
 */
#include "printer_list.h"

#include "os/console.h"
#include "os/desktop.h"
#include "print_windows.h"

#include <QProcess>
#include <QStringDecoder>

#include <exception>

namespace {

const QString LINUX_FALLBACK_PRINTER = QStringLiteral("Linux_Virtual_Preview");

void linux_error(const QString& text)
{
    printer_service_line(QStringLiteral("Ошибка получения принтеров Linux: ").append(text).toStdString());
}

} // namespace

QStringList windows_printer_list()
{
    QStringList names;
    for (const std::string& name : spooler_printer_names())
        names << QString::fromStdString(name);
    return names;
}

QString windows_default_printer_name()
{
    return QString::fromStdString(spooler_default_printer());
}

QStringList linux_printer_list()
{
    QStringList names;
    try {
        const int timeout_ms = current_desktop().lpstat_timeout_ms();
        QProcess lpstat;
        lpstat.setStandardInputFile(QProcess::nullDevice());
        lpstat.start(QStringLiteral("lpstat"), {QStringLiteral("-a")});
        // The limit covers starting and finishing separately: at 3000 ms the call can block for
        // about 6 seconds.
        if (!lpstat.waitForStarted(timeout_ms)) {
            linux_error(lpstat.errorString());
        } else if (!lpstat.waitForFinished(timeout_ms)) {
            // The killed process is reaped here, so the QProcess is not destroyed while it still
            // runs.
            lpstat.kill();
            lpstat.waitForFinished(-1);
            linux_error(QStringLiteral("lpstat did not finish within %1 ms").arg(timeout_ms));
        } else if (lpstat.exitStatus() == QProcess::NormalExit && lpstat.exitCode() == 0) {
            lpstat.readAllStandardError();   // captured and thrown away
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            const QString output = utf8.decode(lpstat.readAllStandardOutput());
            // Meaningful only after the assignment above, which is what runs the conversion; one
            // bad byte drops the whole list.
            if (utf8.hasError()) {
                linux_error(QStringLiteral("lpstat output is not valid UTF-8"));
            } else {
                for (const QString& row : output.split(QLatin1Char('\n'))) {
                    // A row "label1 accepting requests" gives "label1"; the empty piece after a
                    // final newline gives no words.
                    const QStringList words = row.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
                    if (!words.isEmpty())
                        names << words.first();
                }
            }
        }
    } catch (const std::exception& e) {
        linux_error(QString::fromUtf8(e.what()));
    }
    if (names.isEmpty())
        names << LINUX_FALLBACK_PRINTER;
    return names;
}
