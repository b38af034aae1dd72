// Crash records: small child programs open a log the agent's way, install the
// agent's last-resort hooks, log one line and die of a fault, an abort or
// std::terminate. The log must then hold exactly one more record, an ERROR in
// the log's own format and local time, and the child must still have died of
// the signal.
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString CHILD = QStringLiteral(ZELVIK_CRASH_CHILD);
// UTC+05:30: a half-hour offset that no machine's UTC clock can pass for.
const char* const CHILD_TZ = "ZLV-05:30";
constexpr int CHILD_UTC_OFFSET_S = 5 * 3600 + 30 * 60;

const QRegularExpression RECORD(QStringLiteral(
    R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) \[(INFO|WARNING|ERROR)\] (.*)$)"));

struct ChildResult {
    bool signalled = false;
    int signal = 0;
    int exit_code = -1;
};

// fork + exec rather than QProcess: the test needs the raw wait status. No
// core files are left behind by the children.
ChildResult run_child(const QString& log_path, const QString& mode)
{
    const QByteArray program = CHILD.toLocal8Bit();
    const QByteArray log = log_path.toLocal8Bit();
    const QByteArray how = mode.toLatin1();
    ChildResult result;
    const pid_t pid = fork();
    if (pid == 0) {
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        setenv("TZ", CHILD_TZ, 1);
        execl(program.constData(), program.constData(), log.constData(), how.constData(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return result;
    result.signalled = WIFSIGNALED(status);
    result.signal = result.signalled ? WTERMSIG(status) : 0;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

QStringList file_lines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class CrashLogTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fatal_event_writes_one_record_data();
    void fatal_event_writes_one_record();
};

void CrashLogTest::fatal_event_writes_one_record_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("head");        // the message line after "[ERROR] ", as a pattern
    QTest::addColumn<QString>("last_line");   // the failure's kind and description

    const QString main_thread = QStringLiteral(R"(, поток \d+ «zelvik_crash_ch» \(главный\)$)");
    QTest::newRow("segv") << "segv" << SIGSEGV
        << QStringLiteral(R"(^Аварийное завершение процесса: сигнал SIGSEGV \(11\), адрес 0x10)") + main_thread
        << "SIGSEGV: обращение к недопустимой памяти";
    QTest::newRow("stack overflow") << "stack_overflow" << SIGSEGV
        << QStringLiteral(R"(^Аварийное завершение процесса: сигнал SIGSEGV \(11\), адрес 0x[0-9a-f]+)") + main_thread
        << "SIGSEGV: обращение к недопустимой памяти";
    QTest::newRow("stack overflow on the connection thread") << "connection_stack_overflow" << SIGSEGV
        << QStringLiteral(R"(^Аварийное завершение процесса: сигнал SIGSEGV \(11\), адрес 0x[0-9a-f]+, поток \d+ «WebSocketClient»$)")
        << "SIGSEGV: обращение к недопустимой памяти";
    QTest::newRow("segv in another thread") << "thread_segv" << SIGSEGV
        << QStringLiteral(R"(^Аварийное завершение процесса: сигнал SIGSEGV \(11\), адрес 0x10, поток \d+ «[^»]+»$)")
        << "SIGSEGV: обращение к недопустимой памяти";
    QTest::newRow("abort") << "abort" << SIGABRT
        << QStringLiteral(R"(^Аварийное завершение процесса: сигнал SIGABRT \(6\))") + main_thread
        << "SIGABRT: аварийный останов (abort)";
    QTest::newRow("bus error") << "bus" << SIGBUS
        << QStringLiteral(R"(^Аварийное завершение процесса: сигнал SIGBUS \(7\), адрес 0x[0-9a-f]+)") + main_thread
        << "SIGBUS: ошибка шины";
    QTest::newRow("division by zero") << "fpe" << SIGFPE
        << QStringLiteral(R"(^Аварийное завершение процесса: сигнал SIGFPE \(8\), адрес 0x[0-9a-f]+)") + main_thread
        << "SIGFPE: арифметическая ошибка";
    QTest::newRow("illegal instruction") << "trap" << SIGILL
        << QStringLiteral(R"(^Аварийное завершение процесса: сигнал SIGILL \(4\), адрес 0x[0-9a-f]+)") + main_thread
        << "SIGILL: недопустимая инструкция";
    QTest::newRow("terminate with an exception") << "terminate_exception" << SIGABRT
        << QStringLiteral(R"(^Аварийное завершение процесса: std::terminate)") + main_thread
        << "std::runtime_error: сбой разбора этикетки";
    QTest::newRow("terminate with a non-standard exception") << "terminate_unknown" << SIGABRT
        << QStringLiteral(R"(^Аварийное завершение процесса: std::terminate)") + main_thread
        << "int: исключение типа, не производного от std::exception";
    QTest::newRow("terminate with a text that forges a record") << "terminate_forged" << SIGABRT
        << QStringLiteral(R"(^Аварийное завершение процесса: std::terminate)") + main_thread
        << QStringLiteral(R"(std::runtime_error: x\n2020-01-01 00:00:00,000 [INFO] подделка\u2028y)");
    QTest::newRow("terminate without an exception") << "terminate_plain" << SIGABRT
        << QStringLiteral(R"(^Аварийное завершение процесса: std::terminate)") + main_thread
        << "std::terminate: вызван без активного исключения";
}

void CrashLogTest::fatal_event_writes_one_record()
{
    QFETCH(QString, mode);
    QFETCH(int, signal);
    QFETCH(QString, head);
    QFETCH(QString, last_line);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log_path = dir.filePath(QStringLiteral("agent.log"));
    // A log from an earlier run: the record is appended after it.
    {
        QFile earlier(log_path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("2020-01-02 03:04:05,678 [INFO] === Zelvik Agent Запущен ===\n");
    }

    const qint64 started_ms = QDateTime::currentMSecsSinceEpoch();
    const ChildResult result = run_child(log_path, mode);
    const qint64 ended_ms = QDateTime::currentMSecsSinceEpoch();

    const QStringList lines = file_lines(log_path);
    auto dump = [&] { return qPrintable(QStringLiteral("agent.log:\n") + lines.join(QLatin1Char('\n'))); };
    QVERIFY2(result.signalled, qPrintable(QStringLiteral("the child ended with status %1").arg(result.exit_code)));
    QCOMPARE(result.signal, signal);

    // The connection thread's own lines (connecting, connected) aside.
    QList<int> records;
    for (int i = 0; i < lines.size(); ++i) {
        const auto record = RECORD.match(lines.at(i));
        if (record.hasMatch() && !record.captured(3).startsWith(QStringLiteral("[WebSocket] ")))
            records << i;
    }
    QVERIFY2(records.size() == 3, dump());   // the earlier run, "до сбоя", the crash
    QCOMPARE(lines.value(0), QStringLiteral("2020-01-02 03:04:05,678 [INFO] === Zelvik Agent Запущен ==="));
    QVERIFY2(lines.value(1).endsWith(QStringLiteral(" [INFO] до сбоя")), dump());

    const auto crash = RECORD.match(lines.value(records.last()));
    QCOMPARE(crash.captured(2), QStringLiteral("ERROR"));
    QVERIFY2(QRegularExpression(head).match(crash.captured(3)).hasMatch(), dump());

    // Local time of the child's zone: the moment lies within the child's life.
    const QDateTime wall = QDateTime::fromString(crash.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz"));
    QVERIFY(wall.isValid());
    const QDateTime stamp(wall.date(), wall.time(), Qt::OffsetFromUTC, CHILD_UTC_OFFSET_S);
    QVERIFY2(stamp.toMSecsSinceEpoch() >= started_ms - 1 && stamp.toMSecsSinceEpoch() <= ended_ms,
             qPrintable(QStringLiteral("stamp %1 is not the child's local time").arg(crash.captured(1))));

    // Failure details as the log lays them out: the chain, then kind and text.
    const QStringList details = lines.mid(records.last() + 1);
    QVERIFY2(details.size() >= 3, dump());
    QCOMPARE(details.first(), QStringLiteral("Traceback (most recent call last):"));
    for (int i = 1; i < details.size() - 1; ++i)
        QVERIFY2(details.at(i).startsWith(QStringLiteral("  ")), dump());
    QVERIFY2(details.join(QLatin1Char('\n')).contains(QStringLiteral("zelvik_crash_child")), dump());
    QCOMPARE(details.last(), last_line);
}

QTEST_GUILESS_MAIN(CrashLogTest)
#include "test_crash_log.moc"
