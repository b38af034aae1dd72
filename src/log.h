#pragma once
// The agent's log "agent.log": appended, UTF-8, one record per line
// "{time} [{level}] {message}", written whole and flushed at once, from any thread.
#include <QString>
#include <QStringList>

// What a record "with failure details" carries after its message line.
struct FailureDetails {
    QStringList chain;      // the calls that led to the failure, outermost first
    QString kind;           // e.g. "std::runtime_error", "QAbstractSocket::SslHandshakeFailedError"
    QString description;
};

// Text from outside inside a record: control characters escaped, so the
// record stays one line (see one_line.h). The agent's own texts may still
// hold line breaks; a record's failure details are escaped by the writer.
QString one_line(const QString& text);

// Opens (creates, appends to) the log file. Answers false with the reason.
// Calling it again switches to another file (tests).
bool log_open(const QString& path, QString* error = nullptr);
void log_close();

// Sends the console lines ("[PrinterService] …", "[Autostart] …") to `path`
// instead of standard output, each stamped like a log record: for a program
// whose standard output leads nowhere. Answers false with the reason.
bool console_file_open(const QString& path, QString* error = nullptr);

void log_info(const QString& message);
void log_warning(const QString& message);
void log_error(const QString& message);
void log_error_details(const QString& message, const FailureDetails& details);

// Details of the exception being handled; call only inside a catch block.
FailureDetails current_exception_details();
// Details of a failure that is not an exception (socket errors and the like),
// with the current call chain.
FailureDetails failure_details(const QString& kind, const QString& description);

// The handler of last resort: logs a failure that nothing else caught at ERROR
// with details, under "Необработанное исключение приложения:". Returns; the
// caller decides whether the process goes on.
void handle_exception(const FailureDetails& details);
// Installs the last-resort hooks that do not need the application object
// (std::terminate). The event-loop part lives in AgentApplication::notify.
void install_last_resort_handler();
