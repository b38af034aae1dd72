/*
 * Holds process-wide state for the length of a scope (console sink, open log, file size limit) and
 * offers helpers that read back what was recorded. Constructors install the state and destructors
 * put it back or close it, so two objects of one kind should not overlap. The log readers build on
 * each other: ws_lines filters messages(), which in turn strips the time from lines().
 */
#include "test_support.h"

#include "log.h"
#include "os/console.h"

#include <QFile>
#include <QTest>
#include <QRegularExpression>

#include <csignal>

#include <memory>
#include <mutex>

struct ConsoleCapture::Shared {
    std::mutex mutex;
    QStringList lines;
};

ConsoleCapture::ConsoleCapture()
    : _shared(new Shared)
{
    // The sink holds a raw pointer to the heap state and may run on another thread, hence the
    // mutex around each access.
    Shared* shared = _shared;
    set_console_sink([shared](const std::string& line) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->lines << QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    });
}

ConsoleCapture::~ConsoleCapture()
{
    // Unhook first: the sink still points at the state deleted next.
    set_console_sink({});
    delete _shared;
}

QStringList ConsoleCapture::lines() const
{
    std::lock_guard<std::mutex> lock(_shared->mutex);
    return _shared->lines;
}

void ConsoleCapture::clear()
{
    std::lock_guard<std::mutex> lock(_shared->mutex);
    _shared->lines.clear();
}

ScratchLog::ScratchLog()
{
    log_open(path());
}

ScratchLog::~ScratchLog()
{
    log_close();
}

QString ScratchLog::path() const
{
    return _dir.filePath(QStringLiteral("agent.log"));
}

QStringList ScratchLog::lines() const
{
    QFile f(path());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(f.readAll());
    // Without the chop, "a\nb\n" would split into three entries, the last one empty; an empty log
    // gives no entries rather than one blank one.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QStringList ScratchLog::messages() const
{
    // A line without a leading time, such as the continuation of a multi-line record, does not
    // match and is left out.
    static const QRegularExpression re(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} (\\[[A-Z]+\\] .*)$"));
    QStringList out;
    for (const QString& line : lines()) {
        auto m = re.match(line);
        if (m.hasMatch())
            out << m.captured(1);
    }
    return out;
}

QString test_cert(const QString& name)
{
    return QStringLiteral(ZELVIK_TEST_CERTS) + QLatin1Char('/') + name;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    getrlimit(RLIMIT_FSIZE, &_saved);
    // With the signal ignored, a write over the limit returns an error instead of ending the
    // process.
    _old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = _saved;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard one again
    // in the destructor.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    // The limit goes back before the handler, so no write in between can raise the signal under
    // its old action.
    setrlimit(RLIMIT_FSIZE, &_saved);
    std::signal(SIGXFSZ, _old_handler);
}

QStringList ws_lines(const ScratchLog& log)
{
    QStringList out;
    for (const QString& m : log.messages())
        if (m.contains(QStringLiteral("[WebSocket] ")))
            out << m;
    return out;
}

int count_prefix(const QStringList& lines, const QString& prefix)
{
    int n = 0;
    for (const QString& l : lines)
        n += l.startsWith(prefix) ? 1 : 0;
    return n;
}

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(f.errorString()));
    QCOMPARE(f.write(bytes), bytes.size());
}
