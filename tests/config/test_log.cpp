// The log writer on real files: the exact line format, appending, failure
// details, failed writes, and whole records from several threads at once.
#include "log.h"
#include "os/console.h"
#include "os/platform.h"
#include "test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Expected file contents are built as bytes with this line break, so the comparisons check the
// exact terminator as well as the text.
const QByteArray NL = PLATFORM_NEWLINE;

const QString STAMP_FORMAT = QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz");
// Anchored at the start only, so whatever follows the stamp is left to the caller. Capture 1 is
// the stamp without its trailing space. The pattern is also reused as a prefix in
// two_threads_never_interleave, so a further group here would shift the capture numbers there.
const QRegularExpression STAMP_RE(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3}) "));


// The file's lines, split at the platform's line breaks; the last one must be complete.
QList<QByteArray> file_lines(const QString& path)
{
    QByteArray bytes = read_file(path);
    // The helper cannot fail a test itself, so a cut-off last line comes back as one marker
    // element that the callers' size or content checks then reject. An empty file ends the same
    // way.
    if (!bytes.endsWith(NL))
        return {"<last line not terminated>"};
    // Without this the split would add an empty last element: "a\nb\n" would count as three lines
    // instead of two.
    bytes.chop(NL.size());
    return bytes.split('\n');
}


} // namespace

// Qt Test runs each private slot as a test, once per row where a slot of the same name ending in
// _data supplies rows. The logging calls take no handle, so the open log is shared by the whole
// process: a test either holds a ScratchLog for its duration or pairs log_open with log_close.
// Most tests write through the public calls, then read the file back and compare bytes, lines or
// the list of messages.
class TestLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void record_is_one_stamped_line_data()
    {
        // The level only selects which function the test calls; the name is the text expected
        // between the brackets.
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("info") << 0 << "INFO" << QStringLiteral("=== Zelvik Agent Запущен ===");
        QTest::newRow("warning") << 1 << "WARNING" << QStringLiteral("[WebSocket] Соединение потеряно");
        QTest::newRow("error") << 2 << "ERROR" << QStringLiteral("Ошибка печати: «58×40» ✓");
    }

    void record_is_one_stamped_line()
    {
        QFETCH(int, level);
        QFETCH(QString, name);
        QFETCH(QString, message);
        ScratchLog log;
        // The two clock readings bracket the call, so the stamp can be checked without knowing it
        // in advance.
        const QDateTime before = QDateTime::currentDateTime();
        if (level == 0)
            log_info(message);
        else if (level == 1)
            log_warning(message);
        else
            log_error(message);
        const QDateTime after = QDateTime::currentDateTime();

        const QByteArray bytes = read_file(log.path());
        const auto m = STAMP_RE.match(QString::fromUtf8(bytes));
        QVERIFY2(m.hasMatch(), bytes.constData());
        // Local time, to the millisecond.
        const QDateTime stamp = QDateTime::fromString(m.captured(1), STAMP_FORMAT);
        QVERIFY(stamp.isValid());
        // The lower bound allows one millisecond of slack, the upper bound none.
        QVERIFY2(stamp >= before.addMSecs(-1) && stamp <= after, qPrintable(m.captured(1)));
        // Compares the whole file, not just a prefix, so a second record, stray bytes or a missing
        // line break fails too. The stamp is taken from the file because it was already checked
        // above.
        QCOMPARE(bytes, m.captured(1).toLatin1() + " [" + name.toLatin1() + "] " + message.toUtf8() + NL);
    }

    void line_breaks_in_a_message_continue_unstamped()
    {
        ScratchLog log;
        // Both kinds of line break are in one message: a carriage return left over from the second
        // would show up at the end of lines[1].
        log_info(QStringLiteral("первая\nвторая\r\nтретья"));
        const QList<QByteArray> lines = file_lines(log.path());
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].endsWith(" [INFO] первая"));
        QCOMPARE(lines[1], QByteArray("вторая"));
        QCOMPARE(lines[2], QByteArray("третья"));
    }

    void failure_details_follow_the_message()
    {
        ScratchLog log;
        try {
            throw std::runtime_error("сбой в реакции");
        } catch (...) {
            // Takes no argument, so the details have to be collected here, while the exception is
            // still being handled.
            handle_exception(current_exception_details());
        }
        log_error_details(QStringLiteral("[WebSocket] Ошибка соединения:"),
                          failure_details(QStringLiteral("QAbstractSocket::SslHandshakeFailedError"),
                                          QStringLiteral("certificate has expired")));

        const QList<QByteArray> lines = file_lines(log.path());
        // Only the first line of a record carries a stamp, so the stamped lines show where each
        // record begins, however many detail lines lie between.
        QList<int> record_starts;
        for (int i = 0; i < lines.size(); ++i) {
            if (STAMP_RE.match(QString::fromUtf8(lines[i])).hasMatch())
                record_starts << i;
        }
        QCOMPARE(record_starts.size(), 2);
        const int second = record_starts[1];
        QVERIFY(lines[0].endsWith(" [ERROR] Необработанное исключение приложения:"));
        // The first record starts at 0, so second == 3 is the smallest case: message at 0, one
        // call chain line at 1, the exception's type and text at 2.
        QVERIFY2(second >= 3, "the call chain lines are missing");
        QCOMPARE(lines[second - 1], QByteArray("std::runtime_error: сбой в реакции"));
        QVERIFY(lines[second].endsWith(" [ERROR] [WebSocket] Ошибка соединения:"));
        QCOMPARE(lines.last(), QByteArray("QAbstractSocket::SslHandshakeFailedError: certificate has expired"));
    }

    void outside_text_is_one_line_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("LF") << QStringLiteral("a\nb") << QStringLiteral("a\\nb");
        QTest::newRow("CR LF") << QStringLiteral("a\r\nb") << QStringLiteral("a\\r\\nb");
        QTest::newRow("tab and escape") << QStringLiteral("a\tb\u001b[31m") << QStringLiteral("a\\tb\\u001b[31m");
        // The explicit length of 4 is needed: read as a C string, the text would end at the NUL
        // and the row would test only "a".
        QTest::newRow("NUL and DEL") << QString::fromUtf8("a\0b\x7f", 4) << QStringLiteral("a\\u0000b\\u007f");
        QTest::newRow("NEL and separators") << QStringLiteral("a\u0085b\u2028c\u2029d") << QStringLiteral("a\\u0085b\\u2028c\\u2029d");
        // Backslashes are not doubled, and the no-break space is not treated as a control
        // character: ordinary printer names and paths stay readable.
        QTest::newRow("kept as it is") << QStringLiteral("\\\\srv\\Термопринтер «58×40» \u00a0✓")
                                       << QStringLiteral("\\\\srv\\Термопринтер «58×40» \u00a0✓");
    }

    // Text from outside stays on its record's line; the details of a failure
    // keep their own lines, each one line whatever the failure's text holds.
    void outside_text_is_one_line()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(one_line(text), shown);

        ScratchLog log;
        log_info(QStringLiteral("Принтер: ") + one_line(text));
        // The kind holds a line break followed by what looks like a complete record, so the kind
        // has to be escaped as well as the text; otherwise the file would show a record nobody
        // logged.
        log_error_details(QStringLiteral("Сбой:"), failure_details(QStringLiteral("Kind\n2020-01-01 00:00:00,000 [INFO] x"), text));
        const QList<QByteArray> lines = file_lines(log.path());
        QVERIFY(lines[0].endsWith(" [INFO] Принтер: " + shown.toUtf8()));
        QCOMPARE(lines.last(), "Kind\\n2020-01-01 00:00:00,000 [INFO] x: " + shown.toUtf8());
        QCOMPARE(lines.at(2), QByteArray("Traceback (most recent call last):"));
        for (int i = 3; i + 1 < lines.size(); ++i)
            QVERIFY2(lines.at(i).startsWith("  "), lines.at(i).constData());
    }

    void open_appends_or_creates()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent.log"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("earlier run" + NL);
        }
        QString error;
        QVERIFY2(log_open(path, &error), qPrintable(error));
        log_info(QStringLiteral("this run"));
        log_close();
        const QList<QByteArray> lines = file_lines(path);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QByteArray("earlier run"));
        QVERIFY(lines[1].endsWith(" [INFO] this run"));

        const QString fresh = dir.filePath(QStringLiteral("fresh.log"));
        // With this mask a file created with the usual 0666 would end up as 0644, so the 0600
        // checked below has to come from log_open. The mask belongs to the process and is restored
        // before the next check, because a failing check returns at once.
        const mode_t old_mask = ::umask(022);
        const bool opened = log_open(fresh, &error);
        ::umask(old_mask);
        QVERIFY2(opened, qPrintable(error));
        log_close();
        // It names printers and quotes the server: made for its user alone.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(fresh).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));

        // agent.log is a regular file here, so nothing can be created beneath it, whatever rights
        // the user running the test has.
        QVERIFY(!log_open(dir.filePath(QStringLiteral("agent.log/inside")), &error));
        QVERIFY(!error.isEmpty());
    }

    // agent-console.log names printers and quotes the system's error texts:
    // readable by its user only, like the preview, and never written through
    // a name that leads elsewhere.
    void console_file_is_private_data()
    {
        QTest::addColumn<QString>("kind");
        // Whether console_file_open must accept what already stands at the path.
        QTest::addColumn<bool>("opens");
        QTest::newRow("new file") << "new" << true;
        QTest::newRow("earlier file readable by all") << "readable" << true;
        QTest::newRow("symbolic link") << "symlink" << false;
        QTest::newRow("second name of another file") << "hardlink" << false;
        QTest::newRow("another user's file") << "foreign" << false;
        QTest::newRow("a directory") << "directory" << false;
    }

    void console_file_is_private()
    {
        QFETCH(QString, kind);
        QFETCH(bool, opens);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("agent-console.log"));
        const QString other = dir.filePath(QStringLiteral("other-file"));
        const QByteArray earlier = "earlier line" + NL;
        // The mode is set explicitly to 0644, whatever the umask, so that finding 0600 later
        // proves the open tightened an existing file.
        const auto make = [&](const QString& at) {
            QFile f(at);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(earlier);
            f.close();
            QVERIFY(::chmod(QFile::encodeName(at).constData(), 0644) == 0);
        };
        if (kind == QLatin1String("readable"))
            make(path);
        if (kind == QLatin1String("symlink")) {
            make(other);
            QVERIFY(QFile::link(other, path));
        }
        if (kind == QLatin1String("hardlink")) {
            make(other);
            // Both names now lead to the same file, so a write through path would change other as
            // well.
            QVERIFY(::link(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
        }
        if (kind == QLatin1String("foreign")) {
            // Fails rather than skips, so a run without root cannot look as if this case had been
            // covered.
            if (::geteuid() != 0)
                QFAIL("only root can give a file to another user: run the test suite as root, as CI does");
            make(path);
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        }
        if (kind == QLatin1String("directory"))
            QVERIFY(QDir().mkdir(path));

        QString error;
        const bool opened = console_file_open(path, &error);
        if (opened) {
            console_line("[PrinterService] line after the open");
            // Detached before the first check: a failing check leaves the function, and the sink
            // would otherwise outlive this test and its directory.
            set_console_sink({});
        }
        QCOMPARE(opened, opens);
        if (!opens) {
            QVERIFY(!error.isEmpty());
            // A refused open must also leave the contents alone. For the links the file at risk is
            // the one they lead to, for the foreign file it is the path itself, and a directory
            // has no bytes to compare.
            if (kind != QLatin1String("directory"))
                QCOMPARE(read_file(kind == QLatin1String("foreign") ? path : other), earlier);
            return;
        }
        struct stat st {};
        // lstat does not follow links, so the mode is that of the entry at the path itself.
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        const QList<QByteArray> lines = file_lines(path);
        QVERIFY(lines.last().endsWith(" [PrinterService] line after the open"));
        // The earlier line must still come first: the open appends and does not truncate.
        if (kind == QLatin1String("readable"))
            QCOMPARE(lines.first(), QByteArray("earlier line"));
    }

    void failed_write_loses_only_that_record_data()
    {
        QTest::addColumn<int>("room");   // bytes the file may still grow by
        QTest::newRow("no room at all") << 0;
        // The write stops inside the record, in the middle of a Cyrillic
        // letter: nothing of it may stay for the next record to glue onto.
        QTest::newRow("room for part of it") << 40;
    }

    void failed_write_loses_only_that_record()
    {
        QFETCH(int, room);
        ScratchLog log;
        log_info(QStringLiteral("before"));
        {
            // The file is full: the record cannot be written, and the caller
            // does not notice.
            FileSizeLimit full(static_cast<rlim_t>(QFileInfo(log.path()).size() + room));
            // The limit is the size after "before" plus the room, and it lasts only for this
            // block, so the next record is written without it.
            log_error(QStringLiteral("потерянная запись lost record"));
        }
        log_info(QStringLiteral("after"));
        const QStringList messages = log.messages();
        QCOMPARE(messages, (QStringList{"[INFO] before", "[INFO] after"}));
        // Also requires a terminated last line, so leftover bytes of the lost record cannot go
        // unnoticed.
        QCOMPARE(file_lines(log.path()).size(), 2);
    }

    // Deleted to free space, or moved away (and perhaps another file put in
    // its place) while the agent runs: the next record goes to the path.
    void replaced_log_is_reopened_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("deleted") << "deleted";
        QTest::newRow("moved away") << "moved";
        QTest::newRow("moved away, another file in its place") << "replaced";
    }

    void replaced_log_is_reopened()
    {
        QFETCH(QString, how);
        ScratchLog log;
        log_info(QStringLiteral("first"));
        // Same directory, so the rename keeps the same file under a new name: a writer that merely
        // held its old handle would go on writing there.
        const QString moved = log.dir() + QStringLiteral("/agent.log.1");
        if (how == QLatin1String("deleted"))
            QVERIFY(QFile::remove(log.path()));
        else
            QVERIFY(QFile::rename(log.path(), moved));
        if (how == QLatin1String("replaced"))
            write_file(log.path(), "put there" + NL);

        log_info(QStringLiteral("second"));
        // A second record shows that the writer stays with the reopened file.
        log_info(QStringLiteral("third"));
        QStringList expected{"[INFO] second", "[INFO] third"};
        // The line put there has no stamp and is not among the expected messages, so it is checked
        // separately: the log must append to a file it finds. In the other two cases the log made
        // the file itself, and the mask, which covers the group and other bits of Qt's hexadecimal
        // flags, must come out empty.
        if (how == QLatin1String("replaced"))
            QCOMPARE(file_lines(log.path()).first(), QByteArray("put there"));
        else
            QCOMPARE(QFileInfo(log.path()).permissions() & 0x0077, QFileDevice::Permissions());
        QStringList got = log.messages();
        QCOMPARE(got, expected);
        if (how != QLatin1String("deleted"))
            QCOMPARE(file_lines(moved).size(), 1);   // the old file got nothing more
    }

    void two_threads_never_interleave()
    {
        ScratchLog log;
        const int count = 3000;
        // Long records make it likelier that a write split into pieces would be caught with the
        // other thread's bytes in between.
        const QString filler(300, QLatin1Char('x'));
        auto writer = [&](const QString& name) {
            for (int i = 0; i < count; ++i)
                log_info(QStringLiteral("%1 %2 %3").arg(name).arg(i).arg(filler));
        };
        std::thread first(writer, QStringLiteral("T1"));
        std::thread second(writer, QStringLiteral("T2"));
        first.join();
        second.join();

        // Capture 1 is the stamp, 2 the thread and 3 its counter. The full filler followed by the
        // end of the line leaves no room for a fragment of another record.
        const QRegularExpression line_re(STAMP_RE.pattern()
                                         + QStringLiteral("\\[INFO\\] (T[12]) (\\d+) ") + filler + QStringLiteral("$"));
        const QList<QByteArray> lines = file_lines(log.path());
        QCOMPARE(lines.size(), 2 * count);
        // The next number expected from each thread. The threads may alternate in any order, but
        // each one's own records must run 0, 1, 2 and so on, with none lost, repeated or swapped.
        int next[2] = {0, 0};
        QString previous_stamp;
        for (const QByteArray& line : lines) {
            const auto m = line_re.match(QString::fromUtf8(line));
            QVERIFY2(m.hasMatch(), line.left(120).constData());
            const int t = m.captured(2) == QLatin1String("T1") ? 0 : 1;
            QCOMPARE(m.captured(3).toInt(), next[t]++);
            // Stamped when written, so the file is in time order.
            QVERIFY(m.captured(1) >= previous_stamp);
            // Comparing stamps as text works because the fields have fixed width and run from year
            // to millisecond: ",009" sorts before ",010". Equal stamps are allowed, since many
            // records fit into one millisecond.
            previous_stamp = m.captured(1);
        }
        QCOMPARE(next[0], count);
        QCOMPARE(next[1], count);
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "test_log.moc"
