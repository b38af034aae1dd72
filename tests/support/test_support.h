#pragma once
// Small fixtures shared by the tests: captured console lines, a scratch log
// file. The scoped stand-ins for the system (ScopedOsName and the like) are
// in the seam headers of src/os.
#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <sys/resource.h>

// Collects every console_line while alive.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    QStringList lines() const;
    void clear();

private:
    struct Shared;
    Shared* _shared;
};

// A scratch folder with the log opened at <dir>/agent.log while alive.
class ScratchLog {
public:
    ScratchLog();
    ~ScratchLog();
    QString dir() const { return _dir.path(); }
    QString path() const;
    QStringList lines() const;      // raw lines of the file
    QStringList messages() const;   // "[LEVEL] message" of each record line (time stripped)

private:
    QTemporaryDir _dir;
};

// The connection's records ("[WebSocket] ..." anywhere in the message) of a
// scratch log, and how many of some lines begin with a prefix.
QStringList ws_lines(const ScratchLog& log);
int count_prefix(const QStringList& lines, const QString& prefix);

// The file's bytes; empty when it cannot be read.
QByteArray read_file(const QString& path);
// Writes the bytes whole; a failure fails the calling test.
void write_file(const QString& path, const QByteArray& bytes);

// Paths of the generated test TLS material.
QString test_cert(const QString& name);   // e.g. "ca.pem", "server.pem", "server.key"

// Writes past `bytes` from the start of a file fail while alive (a write that
// breaks off part-way), without the signal that would end the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();

private:
    rlimit _saved{};
    void (*_old_handler)(int) = nullptr;
};

// One balloon notice as the controller's notice observer saw it.
struct RecordedNotice {
    QString title;
    QString text;
    QSystemTrayIcon::MessageIcon icon;
    int msecs;
};
