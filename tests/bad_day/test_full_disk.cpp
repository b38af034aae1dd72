// A full disk under the configuration folder, the log's folder and the
// preview's: a small tmpfs of its own (tests/tools/in-mountns.sh), filled to
// the last byte. Every file the agent writes there is whole or untouched.
#include "config.h"
#include "log.h"
#include "memory_secret_store.h"
#include "os/desktop.h"
#include "os/platform.h"
#include "printer_service.h"
#include "scratch_desktop.h"
#include "test_support.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTest>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString small_fs()
{
    return QString::fromLocal8Bit(qgetenv("ZELVIK_SMALL_FS"));
}

// Takes every byte left: a file grown until the system says there is no space.
void fill_up(const QString& dir)
{
    const QByteArray path = QFile::encodeName(dir + QStringLiteral("/filler"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    QVERIFY(fd >= 0);
    const QByteArray chunk(4096, 'f');
    for (;;) {
        const ssize_t n = ::write(fd, chunk.constData(), static_cast<size_t>(chunk.size()));
        if (n < 0) {
            QCOMPARE(errno, ENOSPC);
            break;
        }
    }
    // The last bytes a page could still take.
    while (::write(fd, "f", 1) == 1) {
    }
    ::close(fd);
}

QStringList names_in(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

QByteArray png_of(const QColor& colour)
{
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

class TestFullDisk : public QObject {
    Q_OBJECT
    QString _dir;

private Q_SLOTS:
    void init()
    {
        QVERIFY2(!small_fs().isEmpty(), "ZELVIK_SMALL_FS is not set: run this test through ctest (tests/tools/in-mountns.sh)");
        _dir = small_fs() + QStringLiteral("/") + QString::fromLatin1(QTest::currentTestFunction());
        QVERIFY(QDir().mkpath(_dir));
    }

    void cleanup()
    {
        log_close();
        QDir(_dir).removeRecursively();
    }

    // A save with nothing left on the disk: refused and said so, the earlier
    // config.json whole, no temporary file left beside it.
    void save_keeps_the_earlier_config()
    {
        const QString path = _dir + QStringLiteral("/config.json");
        const QByteArray before = "{\n    \"printer_name\": \"Старый\",\n    \"autostart\": false\n}";
        write_file(path, before);
        MemorySecretStore store;
        AgentConfig held = default_config();
        fill_up(_dir);

        const Json change = {{"token", "t-1"}, {"printer_name", "Новый"}, {"autostart", true}};
        QCOMPARE(save_config(held, change, path, store), TokenSaved::nowhere);
        QCOMPARE(read_file(path), before);
        QCOMPARE(names_in(_dir), (QStringList{"config.json", "filler"}));
    }

    // The start's move of a token out of config.json on a full disk: the
    // store has it, and the file keeps its copy whole for the next start.
    void token_move_keeps_the_file()
    {
        const QString path = _dir + QStringLiteral("/config.json");
        const QByteArray before = "{\n    \"token\": \"file-token\",\n    \"printer_name\": \"P\"\n}";
        write_file(path, before);
        MemorySecretStore store;
        const AgentConfig held = load_config(path, store);
        fill_up(_dir);

        QCOMPARE(move_file_token(held, path, store), TokenMove::kept);
        QCOMPARE(store.stored, QStringLiteral("file-token"));
        QCOMPARE(read_file(path), before);
        QCOMPARE(names_in(_dir), (QStringList{"config.json", "filler"}));
    }

    // A preview that cannot be written leaves the earlier label as it was.
    void preview_keeps_the_earlier_label()
    {
        ScopedOsName os("Linux");
        const QString path = _dir + QStringLiteral("/last_sticker.png");
        const QByteArray earlier = png_of(Qt::black);
        write_file(path, earlier);
        ScratchDesktop desktop(path.toStdString());
        ScopedDesktop scoped(&desktop);
        ConsoleCapture console;
        fill_up(_dir);

        // Large enough that no page left over could hold it.
        QImage big(600, 400, QImage::Format_RGB32);
        for (int y = 0; y < big.height(); ++y)
            for (int x = 0; x < big.width(); ++x)
                big.setPixel(x, y, qRgb((x * 7 + y) & 255, (y * 13) & 255, (x ^ y) & 255));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        big.save(&buffer, "PNG");
        QVERIFY(!(PrinterService::print({Json(bytes.toBase64().toStdString()), Json(), Json(1)}).sent));
        QCOMPARE(read_file(path), earlier);
        QCOMPARE(names_in(_dir), (QStringList{"filler", "last_sticker.png"}));
        QCOMPARE(console.lines().size(), 1);
        QVERIFY2(console.lines().first().contains(QStringLiteral("No space left on device")), qPrintable(console.lines().first()));
    }

    // Records that meet a full disk are lost whole: no record cut in the
    // middle (perhaps inside a character), none glued to the next.
    void log_records_stay_whole()
    {
        const QString path = _dir + QStringLiteral("/agent.log");
        QString error;
        QVERIFY2(log_open(path, &error), qPrintable(error));
        log_info(QStringLiteral("до заполнения"));
        fill_up(_dir);
        for (int i = 0; i < 300; ++i)
            log_warning(QStringLiteral("запись %1 на полном диске: ёжик в тумане").arg(i));
        log_close();

        QByteArray text = read_file(path);
        QVERIFY(text.endsWith('\n'));
        text.chop(1);
        const QList<QByteArray> lines = text.split('\n');
        QVERIFY(!lines.isEmpty());
        QVERIFY(lines.first().endsWith("[INFO] до заполнения"));
        for (int i = 1; i < lines.size(); ++i) {
            const QString line = QString::fromUtf8(lines.at(i));
            QVERIFY2(line.contains(QRegularExpression(QStringLiteral(
                         "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} \\[WARNING\\] запись \\d+ на полном диске: ёжик в тумане$"))),
                     qPrintable(line));
        }
        // A page left over took a few records; the rest were lost whole.
        QVERIFY(lines.size() < 301);
    }
};

QTEST_GUILESS_MAIN(TestFullDisk)
#include "test_full_disk.moc"
