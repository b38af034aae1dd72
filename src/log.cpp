#include "log.h"

#include "exception_text.h"
#include "one_line.h"
#include "os/console.h"
#include "os/crash_log.h"
#include "os/files.h"
#include "os/platform.h"

#include <QDateTime>
#include <QFile>

#include <memory>
#include <mutex>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define ZELVIK_HAVE_BACKTRACE 1
#endif

namespace {

std::mutex g_mutex;
QFile* g_file = nullptr;
QString g_path;   // where g_file was opened: reopened when that path names another file

// Names printers and quotes the server's text: the user's alone.
constexpr QFileDevice::Permissions LOG_PERMISSIONS = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Unbuffered: a record reaches the file at once, and a write that fails
// leaves nothing behind in a buffer to reappear inside a later record.
QFile* open_log_file(const QString& path, QString* error)
{
    auto* file = new QFile(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, LOG_PERMISSIONS)) {
        if (error)
            *error = file->errorString();
        delete file;
        return nullptr;
    }
    return file;
}

// An administrator who deletes or moves the never-rotated log to free space
// gets a new one at the next record (and the space back), not silence until
// a restart. Called under g_mutex; one stat per record.
void reopen_if_replaced()
{
    if (path_names_open_file(g_path.toStdString(), g_file->handle()))
        return;
    if (QFile* file = open_log_file(g_path, nullptr)) {
        delete g_file;
        g_file = file;
        crash_log_set_file(g_path.toUtf8().toStdString());
    }
    // Not possible now (say the folder is gone): the next record tries again.
}

QStringList call_chain(int skip)
{
    QStringList chain;
#ifdef ZELVIK_HAVE_BACKTRACE
    void* frames[48];
    int n = backtrace(frames, 48);
    char** symbols = backtrace_symbols(frames, n);
    if (symbols) {
        // backtrace lists innermost first; the log shows the outermost call first.
        for (int i = n - 1; i >= skip; --i)
            chain << QString::fromLocal8Bit(symbols[i]);
        std::free(symbols);
    }
#else
    Q_UNUSED(skip);
#endif
    return chain;
}

QByteArray time_stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")).toLatin1();
}

void write_record(const char* level, const QString& message, const FailureDetails* details)
{
    QString text = QStringLiteral(" [") + QLatin1String(level) + QStringLiteral("] ") + message;
    if (details) {
        // The details keep their own lines; what fills them (library error
        // texts, symbol names) is escaped, so none of it starts a line.
        text += QLatin1Char('\n') + QStringLiteral("Traceback (most recent call last):");
        for (const QString& frame : details->chain)
            text += QStringLiteral("\n  ") + one_line(frame);
        text += QLatin1Char('\n') + one_line(details->kind) + QStringLiteral(": ") + one_line(details->description);
    }
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QByteArray bytes = text.toUtf8();
    if (qstrcmp(PLATFORM_NEWLINE, "\n") != 0)
        bytes.replace("\n", PLATFORM_NEWLINE);
    bytes += PLATFORM_NEWLINE;

    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_file)
        return;
    // Stamped under the lock, so the file stays in time order across threads.
    const QByteArray stamp = time_stamp();
    reopen_if_replaced();
    // The file is unbuffered: one record is one write to the end of the file.
    // A failed write is not the caller's problem: the record is simply lost,
    // and whole. A write cut short (a full disk) is cut back to where the
    // record began: a torn record, perhaps a character split in two, with
    // the next one glued to it, would be worse than none.
    const QByteArray record = stamp + bytes;
    const qint64 start = g_file->size();
    if (g_file->write(record) != record.size())
        g_file->resize(start);
}

} // namespace

QString one_line(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    const std::string escaped = one_line(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    return QString::fromUtf8(escaped.data(), static_cast<qsizetype>(escaped.size()));
}

bool log_open(const QString& path, QString* error)
{
    QFile* file = open_log_file(path, error);
    if (!file)
        return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_file;
    g_file = file;
    g_path = path;
    // Crash records go to the same file, on a descriptor of their own.
    crash_log_set_file(path.toUtf8().toStdString());
    return true;
}

bool console_file_open(const QString& path, QString* error)
{
    std::string reason;
    const int fd = open_private_append(path.toStdString(), &reason);
    if (fd < 0) {
        if (error)
            *error = QString::fromStdString(reason);
        return false;
    }
    auto file = std::make_shared<QFile>();
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        if (error)
            *error = file->errorString();
        return false;
    }
    // console_line serialises the calls and has made the line one line.
    set_console_sink([file](const std::string& line) {
        file->write(time_stamp() + ' ' + QByteArray::fromStdString(line) + PLATFORM_NEWLINE);
    });
    return true;
}

void log_close()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    crash_log_set_file({});
    delete g_file;
    g_file = nullptr;
    g_path.clear();
}

void log_info(const QString& message) { write_record("INFO", message, nullptr); }
void log_warning(const QString& message) { write_record("WARNING", message, nullptr); }
void log_error(const QString& message) { write_record("ERROR", message, nullptr); }

void log_error_details(const QString& message, const FailureDetails& details)
{
    write_record("ERROR", message, &details);
}

FailureDetails current_exception_details()
{
    FailureDetails d;
    d.chain = call_chain(2);
    ExceptionText e;
    if (!current_exception_text(&e)) {
        d.kind = QStringLiteral("unknown");
        d.description = QStringLiteral("no exception");
        return d;
    }
    d.kind = QString::fromStdString(e.kind);
    d.description = e.is_std ? QString::fromUtf8(e.what.c_str())
                             : QStringLiteral("exception of a type not derived from std::exception");
    return d;
}

FailureDetails failure_details(const QString& kind, const QString& description)
{
    FailureDetails d;
    d.chain = call_chain(2);
    d.kind = kind;
    d.description = description;
    return d;
}

void handle_exception(const FailureDetails& details)
{
    log_error_details(QStringLiteral("Необработанное исключение приложения:"), details);
}

void install_last_resort_handler()
{
    // Fatal signals, unhandled exceptions and std::terminate leave one ERROR
    // record in the log; the event-loop part is AgentApplication::notify.
    install_crash_log();
}
