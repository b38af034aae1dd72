// The one-agent claim on Linux: an exclusive lock on zelvik-agent.lock in the
// configuration folder, on real files. A path that cannot hold the lock says
// exactly why, so the WARNING record tells the packer what to remove.
#include "os/instance.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Prepares a scratch folder in one of seven states, calls claim_single_instance on it and checks
// the outcome, the error text and what is left on disk. claim_data() supplies the state, the
// expected InstanceClaim and a fragment of the error, and claim() builds the matching object at
// the lock path before the call. The file checks at the end apply only to the rows they name,
// because only there is the state of the disk part of the expectation.
class TestInstance : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void claim_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("reason");   // part of the error text
        QTest::newRow("fresh folder") << "fresh" << int(InstanceClaim::claimed) << QString();
        QTest::newRow("earlier lock file") << "earlier" << int(InstanceClaim::claimed) << QString();
        QTest::newRow("held by a running agent") << "held" << int(InstanceClaim::already_running) << QString();
        QTest::newRow("symbolic link to a file") << "symlink" << int(InstanceClaim::unavailable)
                                          << "a symbolic link, not the agent's lock file";
        QTest::newRow("dangling symbolic link") << "dangling" << int(InstanceClaim::unavailable)
                                                << "a symbolic link, not the agent's lock file";
        QTest::newRow("a directory") << "directory" << int(InstanceClaim::unavailable)
                                     << "a directory, not the agent's lock file";
        QTest::newRow("another user's file") << "foreign" << int(InstanceClaim::unavailable) << "owned by another user";
    }

    void claim()
    {
        QFETCH(QString, kind);
        QFETCH(int, expected);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString lock = dir.filePath(QStringLiteral("zelvik-agent.lock"));
        const QString target = dir.filePath(QStringLiteral("target"));
        const QByteArray lock_path = QFile::encodeName(lock);
        int holder = -1;
        // These rows start from an empty regular file. The QFile closes at the end of the block,
        // so no lock is held yet.
        if (kind == QLatin1String("earlier") || kind == QLatin1String("held") || kind == QLatin1String("foreign")) {
            QFile f(lock);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // flock ties a lock to the open file description and not to the process, so this second
        // open() conflicts with the claim although both run in one process.
        if (kind == QLatin1String("held")) {
            // Another process's claim: its own open file description.
            holder = ::open(lock_path.constData(), O_RDWR | O_CLOEXEC);
            QVERIFY(holder >= 0 && ::flock(holder, LOCK_EX | LOCK_NB) == 0);
        }
        if (kind == QLatin1String("symlink")) {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(QFile::link(target, lock));
        }
        if (kind == QLatin1String("dangling"))
            QVERIFY(QFile::link(target, lock));
        if (kind == QLatin1String("directory"))
            QVERIFY(QDir().mkdir(lock));
        if (kind == QLatin1String("foreign")) {
            // Fails instead of skipping, so a run without root cannot pass with this row
            // unchecked.
            if (::geteuid() != 0)
                QFAIL("only root can give a file to another user: run the test suite as root, as CI does");
            QVERIFY(::chown(lock_path.constData(), 65534, 65534) == 0);
        }

        std::string error;
        const InstanceClaim claim = claim_single_instance(QFile::encodeName(dir.path()).toStdString(), &error);
        // Closing drops the lock, so it must come after the claim. It also comes before the
        // comparisons, since a failed QCOMPARE returns at once and would leave the descriptor
        // open.
        if (holder >= 0)
            ::close(holder);
        QCOMPARE(int(claim), expected);
        if (!reason.isEmpty()) {
            const QString text = QString::fromStdString(error);
            QVERIFY2(text.startsWith(lock + QStringLiteral(": ")) && text.contains(reason), qPrintable(text));
        }
        // A link's target is neither created nor locked.
        if (kind == QLatin1String("dangling"))
            QVERIFY(!QFile::exists(target));
        // The non-blocking flock returns 0 only if no other description holds the target, so a
        // lock still held through the link would show up here.
        if (kind == QLatin1String("symlink")) {
            const int fd = ::open(QFile::encodeName(target).constData(), O_RDWR | O_CLOEXEC);
            QVERIFY(fd >= 0);
            QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
            ::close(fd);
        }
        // Only this row checks the mode, since elsewhere the test itself created the file. The
        // mask removes the file type bits from st_mode.
        if (kind == QLatin1String("fresh")) {
            struct stat st {};
            QVERIFY(::stat(lock_path.constData(), &st) == 0);
            QCOMPARE(st.st_mode & 0777, mode_t(0600));
        }
    }
};

QTEST_GUILESS_MAIN(TestInstance)
#include "test_instance.moc"
