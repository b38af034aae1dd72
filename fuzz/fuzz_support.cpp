#include "fuzz_support.h"

#include "log.h"
#include "os/console.h"

#include <QCoreApplication>
#include <QDir>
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
    std::atexit(remove_scratch);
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
