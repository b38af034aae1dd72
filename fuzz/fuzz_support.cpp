/*
 * Prepares one process-wide environment for fuzz targets and checks what the agent wrote to its
 * log. fuzz_init has to run first, because it creates the application object, the console sink and
 * the scratch folder that the other functions rely on. Console lines gather in g_lines under
 * g_mutex until they are taken, while log lines go through a file in the scratch folder that is
 * read and emptied on each take. A broken expectation ends in fuzz_fail, which aborts the process.
 */
#include "fuzz_support.h"

#include "log.h"
#include "os/console.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

std::mutex g_mutex;
QStringList g_lines;
QCoreApplication* g_app = nullptr;
QTemporaryDir* g_scratch = nullptr;

void remove_scratch()
{
    delete g_scratch;
    g_scratch = nullptr;
}

} // namespace

void fuzz_init(int* argc, char*** argv)
{
    // A repeated call changes nothing, so the sink and the folder are set up once.
    if (g_app)
        return;
    // Image plugins and QStandardPaths want an application object; the
    // fuzzer never runs its event loop.
    g_app = new QCoreApplication(*argc, *argv);
    // Decoders complain about every broken input through Qt's warnings; the
    // fuzzer's own output is what matters.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // Every record is still formatted and written, just not kept.
    log_open(QStringLiteral("/dev/null"));
    set_console_sink([](const std::string& line) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    });
    g_scratch = new QTemporaryDir(QDir::temp().filePath(QStringLiteral("zelvik-fuzz.XXXXXX")));
    if (!g_scratch->isValid())
        fuzz_fail("scratch folder", g_scratch->errorString());
    // std::abort runs no atexit handlers, so after fuzz_fail the folder and its log stay on disk.
    std::atexit(remove_scratch);
}

QStringList fuzz_take_log_lines()
{
    // Static, so the log moves from /dev/null to the file once; records written before the first
    // call are not returned.
    static QString path;
    if (path.isEmpty()) {
        path = QDir(fuzz_scratch_dir()).filePath(QStringLiteral("agent.log"));
        if (!log_open(path))
            fuzz_fail("opening the scratch log", path);
    }
    // Opened for writing too, because resize(0) below needs it.
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        fuzz_fail("reading the scratch log", file.errorString());
    const QByteArray bytes = file.readAll();
    // The log appends, so emptying the file under it is safe.
    file.resize(0);
    // "a\nb\n" splits into "a", "b" and an empty tail, which is dropped; an empty file gives an
    // empty list.
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void fuzz_check_log_lines(const QStringList& lines, const QStringList& messages, const QStringList& secrets,
                          const QString& input)
{
    static const QRegularExpression record(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} \\[(INFO|WARNING|ERROR)\\] (.*)$"));
    // Tracks the failure details: the Traceback line leads to header, an indented line to frames,
    // and a "kind: text" line or a new record back to none.
    enum { none, header, frames } details = none;
    for (const QString& line : lines) {
        for (const QString& secret : secrets)
            if (line.contains(secret))
                fuzz_fail("a secret in the log", line + QStringLiteral("\n--- input:\n") + input);
        if (line.contains(QLatin1Char('\r')))
            fuzz_fail("a carriage return in the log", line + QStringLiteral("\n--- input:\n") + input);
        const auto m = record.match(line);
        if (m.hasMatch()) {
            bool known = false;
            // A prefix match, so variable text may follow; with no messages given, a stamped
            // record fails.
            for (const QString& message : messages)
                known = known || m.captured(2).startsWith(message);
            if (!known)
                fuzz_fail("a record the agent did not write", line + QStringLiteral("\n--- input:\n") + input);
            details = none;
        } else if (line == QLatin1String("Traceback (most recent call last):") && details == none) {
            details = header;
        } else if (details != none && line.startsWith(QLatin1String("  "))) {
            details = frames;
        } else if (details != none && line.contains(QLatin1String(": "))) {
            details = none;   // the kind and description end the details
        } else {
            fuzz_fail("a log line that is no record and no failure detail", line + QStringLiteral("\n--- input:\n") + input);
        }
    }
}

QString fuzz_scratch_dir()
{
    return g_scratch->path();
}

QStringList fuzz_take_console_lines()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    QStringList lines;
    lines.swap(g_lines);
    return lines;
}

void fuzz_fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n%s\n", what, detail.toUtf8().constData());
    std::fflush(stderr);
    std::abort();
}
