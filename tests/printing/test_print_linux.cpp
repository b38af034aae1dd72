// The Linux preview (the PNG file and its opener) and the Linux printer list,
// with stub xdg-open / lpstat commands first on PATH.
#include "os/desktop.h"
#include "os/platform.h"
#include "printer_service.h"
#include "scratch_desktop.h"
#include "test_print_support.h"
#include "test_support.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <csignal>
#include <optional>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

using namespace print_test;

namespace {

const QString SAVED = QStringLiteral("[PrinterService] Тестовый файл сохранен: %1");
const QString LINUX_FAILURE = QStringLiteral("[PrinterService] Ошибка вызова xdg-open в Linux: ");
const QString LIST_FAILURE = QStringLiteral("[PrinterService] Ошибка получения принтеров Linux: ");

// Children of this process, with their state letter (Z: a zombie nobody collected).
// A kernel with pidfd_open but without waitid(P_PIDFD) (Linux 5.3): while
// set, this program's own waitid (it takes the C library's place for the
// agent's code and Qt alike) refuses P_PIDFD as such a kernel does.
std::atomic<bool> g_no_waitid_on_pidfds{false};

QStringList own_children();

} // namespace

extern "C" int waitid(idtype_t type, id_t id, siginfo_t* info, int options)
{
    if (g_no_waitid_on_pidfds && type == P_PIDFD) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_waitid, type, id, info, options, nullptr));
}

namespace {

QStringList own_children()
{
    QStringList out;
    const QString me = QString::number(getpid());
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        QFile stat(dir + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromLatin1(stat.readAll());
        const int close = text.lastIndexOf(QLatin1Char(')'));
        const QStringList fields = text.mid(close + 2).split(QLatin1Char(' '));
        if (fields.size() > 1 && fields.at(1) == me)
            out << QFileInfo(dir).fileName() + QLatin1Char(':') + fields.at(0);
    }
    return out;
}

bool same_pixels(const QImage& a, const QImage& b)
{
    return a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}


// The bit depth in a PNG's header, and whether its image data begin with a
// stored (uncompressed) deflate block.
int png_bit_depth(const QByteArray& png)
{
    return png.size() > 24 ? int(quint8(png.at(24))) : -1;
}

bool png_data_stored(const QByteArray& png)
{
    const qsizetype data = png.indexOf("IDAT") + 4 + 2;   // after the zlib header
    return data > 6 && data < png.size() && ((quint8(png.at(data)) >> 1) & 3) == 0;
}

// A PNG's chunks: type and data, in file order.
QList<QPair<QByteArray, QByteArray>> png_chunks(const QByteArray& png)
{
    QList<QPair<QByteArray, QByteArray>> out;
    for (qsizetype pos = 8; pos + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.constData() + pos);
        const qsizetype length = qsizetype(quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]));
        out.append({png.mid(pos + 4, 4), png.mid(pos + 8, length)});
        pos += 12 + length;
    }
    return out;
}

// The PNG with its pHYs chunk dropped (Qt's writer always adds one), or with
// that chunk's unit set to 0: an aspect ratio, no resolution.
QByteArray png_resolution_edited(const QByteArray& png, bool drop)
{
    QByteArray out = png.left(8);
    for (const auto& [type, data] : png_chunks(png)) {
        if (type == "pHYs" && drop)
            continue;
        QByteArray body = type + data;
        if (type == "pHYs")
            body[4 + 8] = 0;
        append_be32(&out, std::uint32_t(data.size()));
        out.append(body);
        append_be32(&out, crc32(body));
    }
    return out;
}

// The image with this resolution (dots per metre on both axes).
QImage at_resolution(QImage image, int dots_per_metre)
{
    image.setDotsPerMeterX(dots_per_metre);
    image.setDotsPerMeterY(dots_per_metre);
    return image;
}

} // namespace

class TestPrintLinux : public QObject {
    Q_OBJECT

    QTemporaryDir* _dir = nullptr;
    ConsoleCapture* _console = nullptr;
    ScratchDesktop* _desktop = nullptr;
    std::optional<ScopedDesktop> _scratch;
    std::optional<ScopedOsName> _os;

    QString preview() const { return _dir->filePath(QStringLiteral("preview.png")); }

private Q_SLOTS:
    void init()
    {
        _dir = new QTemporaryDir;
        _console = new ConsoleCapture;
        _desktop = new ScratchDesktop(preview().toStdString());
        _scratch.emplace(_desktop);
        _os.emplace("Linux");
    }

    void cleanup()
    {
        // An opener a row started is collected on the event loop, perhaps
        // only after the row ended (a loaded machine): collected here, so no
        // later row finds another's child among its own.
        QTRY_VERIFY2_WITH_TIMEOUT(uncollected_processes() == 0, qPrintable(own_children().join(' ')), 20000);
        _os.reset();
        _scratch.reset();
        delete _desktop;
        qunsetenv("ZELVIK_LPSTAT_OUTPUT");
        qunsetenv("ZELVIK_LPSTAT_EXIT");
        qunsetenv("ZELVIK_LPSTAT_HANG");
        delete _console;
        delete _dir;
    }

    // Every format arrives as a PNG file holding exactly the decoded pixels.
    void preview_holds_the_decoded_image_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QImage rgba = quadrants(40, 30);
        rgba.setPixel(3, 3, qRgba(10, 200, 30, 90));
        rgba.setPixel(4, 3, qRgba(0, 0, 0, 0));
        QTest::newRow("PNG with alpha") << encode(rgba, "PNG");
        QTest::newRow("JPEG") << encode(quadrants(40, 30), "JPEG", 80);
        QTest::newRow("BMP") << encode(quadrants(40, 30), "BMP");
        QTest::newRow("GIF") << gif(quadrants(40, 30));
        QTest::newRow("grey") << encode(quadrants(40, 30).convertToFormat(QImage::Format_Grayscale8), "PNG");
        QTest::newRow("1-bit") << encode(quadrants(40, 30).convertToFormat(QImage::Format_Mono), "PNG");
    }

    void preview_holds_the_decoded_image()
    {
        QFETCH(QByteArray, bytes);
        StubPath stubs;
        QVERIFY((PrinterService::print({b64(bytes), "ignored", 7}).sent));
        QCOMPARE(_console->lines(), QStringList{SAVED.arg(preview())});
        const QByteArray written = read_file(preview());
        QVERIFY(written.startsWith("\x89PNG"));
        QVERIFY(same_pixels(QImage::fromData(written), QImage::fromData(bytes)));
        // The opener got the path as its one argument, and was collected.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stubs.opener_log()), 20000);
        QCOMPARE(stubs.opener_call(), (QStringList{"1", preview()}));
        QTRY_VERIFY2_WITH_TIMEOUT(uncollected_processes() == 0, qPrintable(own_children().join(' ')), 20000);
        QVERIFY2(own_children().isEmpty(), qPrintable(own_children().join(' ')));
    }

    // What writing the preview may cost: 8 bits per channel whatever came in,
    // and beyond a 600 dpi label's size no compression (compressing a noisy
    // 6-megapixel label takes about a second). The pixels stay the same.
    void preview_encoding_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("stored");
        QTest::newRow("16-bit RGBA") << encode(quadrants(40, 30).convertToFormat(QImage::Format_RGBA64), "PNG") << 8 << false;
        QTest::newRow("16-bit grey") << encode(quadrants(40, 30).convertToFormat(QImage::Format_Grayscale16), "PNG") << 8
                                     << false;
        QTest::newRow("600 dpi label") << encode(quadrants(1370, 945), "PNG") << 8 << false;
        QTest::newRow("1200 dpi label") << encode(quadrants(2740, 1890), "PNG") << 8 << true;
    }

    void preview_encoding()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, depth);
        QFETCH(bool, stored);
        StubPath stubs;
        QVERIFY((PrinterService::print({b64(bytes), Json(), 1}).sent));
        const QByteArray written = read_file(preview());
        QCOMPARE(png_bit_depth(written), depth);
        QCOMPARE(png_data_stored(written), stored);
        QVERIFY(same_pixels(QImage::fromData(written), QImage::fromData(bytes)));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stubs.opener_log()), 20000);
    }

    // The preview states a resolution only when the label's own file did
    // (Qt's writer would otherwise give it the screen's 96 dpi, and a viewer
    // printing at "actual size" the wrong size).
    void preview_keeps_the_stated_resolution_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("dots_per_metre");   // the preview's pHYs; 0: none
        const QImage label = quadrants(40, 30);
        const QByteArray png = encode(at_resolution(label, 7992), "PNG");
        QTest::newRow("PNG without pHYs") << png_resolution_edited(png, true) << 0;
        QTest::newRow("PNG with an aspect ratio only") << png_resolution_edited(png, false) << 0;
        QTest::newRow("PNG at 203 dpi") << png << 7992;
        QByteArray jpeg = encode(at_resolution(label, 11811), "JPEG", 90);
        QTest::newRow("JPEG at 300 dpi") << jpeg << 11811;
        QCOMPARE(jpeg.mid(6, 5), QByteArray("JFIF\0", 5));
        jpeg[13] = 0;   // JFIF's density unit
        QTest::newRow("JPEG with an aspect ratio only") << jpeg << 0;
        QByteArray bmp = encode(at_resolution(label, 7992), "BMP");
        QTest::newRow("BMP at 203 dpi") << bmp << 7992;
        bmp.replace(38, 8, QByteArray(8, '\0'));   // biXPelsPerMeter, biYPelsPerMeter
        QTest::newRow("BMP without resolution") << bmp << 0;
        QTest::newRow("GIF") << gif(label) << 0;
    }

    void preview_keeps_the_stated_resolution()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, dots_per_metre);
        StubPath stubs;
        QVERIFY((PrinterService::print({b64(bytes), Json(), 1}).sent));
        const QByteArray written = read_file(preview());
        QByteArrayList types;
        QByteArray phys;
        for (const auto& [type, data] : png_chunks(written)) {
            types << type;
            if (type == "pHYs")
                phys = data;
        }
        QCOMPARE(types.first(), QByteArray("IHDR"));
        QCOMPARE(types.last(), QByteArray("IEND"));
        if (dots_per_metre == 0) {
            QVERIFY2(!types.contains("pHYs"), types.join(' ').constData());
        } else {
            QByteArray want;
            append_be32(&want, std::uint32_t(dots_per_metre));
            append_be32(&want, std::uint32_t(dots_per_metre));
            want.append(char(1));   // per metre
            QCOMPARE(phys, want);
        }
        QVERIFY(same_pixels(QImage::fromData(written), QImage::fromData(bytes)));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stubs.opener_log()), 20000);
    }

    // A longer file at the path is replaced whole, not overwritten at its start.
    void replaces_existing_content()
    {
        StubPath stubs;
        write_file(preview(), QByteArray(200000, 'x'));
        QVERIFY((PrinterService::print({b64(encode(quadrants(8, 8), "PNG")), Json(), 1}).sent));
        const QByteArray written = read_file(preview());
        QVERIFY(same_pixels(QImage::fromData(written), quadrants(8, 8)));
        QVERIFY(written.endsWith(QByteArray("IEND\xae\x42\x60\x82", 8)));   // nothing of the old content after it
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stubs.opener_log()), 20000);
        QVERIFY(QFileInfo(preview()).size() < 200000);
    }

    void copies_are_ignored_data()
    {
        QTest::addColumn<QString>("copies");
        for (const char* c : {"1", "3", "0", "-1", "2.0", "2.5", "null", "\"2\"", "true"})
            QTest::newRow(c) << QString::fromLatin1(c);
    }

    void copies_are_ignored()
    {
        QFETCH(QString, copies);
        StubPath stubs;
        QVERIFY((PrinterService::print({b64(encode(quadrants(8, 8), "PNG")), "Label", Json::parse(copies.toStdString())}).sent));
        QCOMPARE(_console->lines(), QStringList{SAVED.arg(preview())});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stubs.opener_log()), 20000);   // before its folder goes
    }

    // Whatever stands at the path is replaced by a new file, never written
    // through: a link's target and another name's file keep their content.
    // Where nothing can replace it, the earlier state stays.
    void replaces_what_stands_at_the_path_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("printed");
        QTest::newRow("symbolic link") << "symlink" << true;
        QTest::newRow("dangling symbolic link") << "dangling" << true;
        QTest::newRow("FIFO (would block)") << "fifo" << true;
        // Where fs.protected_hardlinks is 0 anyone may link a file of the
        // agent's user into /tmp: writing into it would change that file.
        QTest::newRow("hard link to another file") << "hardlink" << true;
        QTest::newRow("directory") << "dir" << false;
        QTest::newRow("missing folder") << "nofolder" << false;
    }

    void replaces_what_stands_at_the_path()
    {
        QFETCH(QString, kind);
        QFETCH(bool, printed);
        StubPath stubs;
        const QString target = _dir->filePath(QStringLiteral("target.txt"));
        write_file(target, "keep me");
        if (kind == QLatin1String("symlink"))
            QVERIFY(QFile::link(target, preview()));
        else if (kind == QLatin1String("dangling"))
            QVERIFY(QFile::link(_dir->filePath(QStringLiteral("nowhere.png")), preview()));
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(mkfifo(QFile::encodeName(preview()).constData(), 0600), 0);
        else if (kind == QLatin1String("dir"))
            QVERIFY(QDir().mkdir(preview()));
        else if (kind == QLatin1String("hardlink"))
            QCOMPARE(::link(QFile::encodeName(target).constData(), QFile::encodeName(preview()).constData()), 0);
        else
            _desktop->preview = _dir->filePath(QStringLiteral("no/such/folder.png")).toStdString();

        QCOMPARE((PrinterService::print({b64(encode(quadrants(8, 8), "PNG")), Json(), 1}).sent), printed);
        const QStringList lines = _console->lines();
        QCOMPARE(lines.size(), 1);
        if (printed) {
            QCOMPARE(lines.at(0), SAVED.arg(preview()));
            const QFileInfo info(preview());
            QVERIFY(info.isFile() && !info.isSymLink());
            QVERIFY(same_pixels(QImage(preview()), quadrants(8, 8)));
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stubs.opener_log()), 20000);
        } else {
            QVERIFY2(lines.at(0).startsWith(LINUX_FAILURE + QString::fromStdString(_desktop->preview) + ": "),
                     qPrintable(lines.at(0)));
        }
        QCOMPARE(read_file(target), QByteArray("keep me"));
        QVERIFY(!QFile::exists(_dir->filePath(QStringLiteral("nowhere.png"))));
        // No new file is left beside it.
        const QStringList left = QDir(_dir->path()).entryList(QStringList{QStringLiteral(".*.png.*")}, QDir::Files | QDir::Hidden);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    }

    // A PC shared by two packers: the other one's preview (private, theirs)
    // stands at the fixed path in a sticky folder like /tmp, where no one
    // but its owner may replace it. The agent (not root: root may replace
    // anyone's file) writes to its own path instead, says where, opens that,
    // and the other user's file stays as it was.
    void another_users_preview_goes_to_an_own_path()
    {
        if (::geteuid() != 0)
            QFAIL("only root can give a file to another user and print as that user: run the test suite as root, as CI does");
        const uid_t other = 65533, me = 65534;
        QCOMPARE(::chmod(QFile::encodeName(_dir->path()).constData(), 01777), 0);
        write_file(preview(), "their label");
        QCOMPARE(::chown(QFile::encodeName(preview()).constData(), other, other), 0);
        QCOMPARE(::chmod(QFile::encodeName(preview()).constData(), 0600), 0);
        const QString own_dir = _dir->filePath(QStringLiteral("mine"));
        QVERIFY(QDir().mkdir(own_dir));
        QCOMPARE(::chown(QFile::encodeName(own_dir).constData(), me, me), 0);
        const QString own = own_dir + QStringLiteral("/last_sticker.png");

        // Opening a viewer is not for a test: the opener's start is recorded.
        struct RecordingDesktop : ScratchDesktop {
            using ScratchDesktop::ScratchDesktop;
            bool start_detached(const std::string&, const std::vector<std::string>& args, std::string*) override
            {
                opened = args;
                return true;
            }
            std::vector<std::string> opened;
        } desktop(preview().toStdString());
        desktop.own_preview = own.toStdString();
        const QString expected_line = SAVED.arg(own + QStringLiteral(" (%1 занят другим пользователем)").arg(preview()));

        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The packer's agent: an ordinary user. Nothing here may return
            // into the test framework; the status tells the parent.
            if (::setgid(me) != 0 || ::setuid(me) != 0)
                ::_exit(2);
            ScopedDesktop scoped(&desktop);
            const bool printed = PrinterService::print({b64(encode(quadrants(8, 8), "PNG")), Json(), 1}).sent;
            const QStringList lines = _console->lines();
            const bool ok = printed && lines == QStringList{expected_line} && desktop.opened == std::vector<std::string>{own.toStdString()};
            if (!ok)
                std::fprintf(stderr, "printed %d, lines: %s\n", int(printed), qPrintable(lines.join(QStringLiteral(" | "))));
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the print as an ordinary user did not go to its own path (see above)");
        QCOMPARE(read_file(preview()), QByteArray("their label"));
        QVERIFY(same_pixels(QImage(own), quadrants(8, 8)));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(own).constData(), &st), 0);
        QCOMPARE(st.st_uid, me);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
    }

    // Labels carry customers' names and addresses: the preview is readable
    // by the agent's user only, also one an earlier version left readable.
    void preview_is_private_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("new file") << false;
        QTest::newRow("earlier world-readable file") << true;
    }

    void preview_is_private()
    {
        QFETCH(bool, existing);
        StubPath stubs;
        if (existing) {
            write_file(preview(), "old label");
            QVERIFY(QFile::setPermissions(preview(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        }
        const mode_t old_umask = ::umask(022);
        const bool printed = PrinterService::print({b64(encode(quadrants(8, 8), "PNG")), Json(), 1}).sent;
        ::umask(old_umask);
        QVERIFY(printed);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(preview()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stubs.opener_log()), 20000);
    }

    // The opener is known not to start before the print answers, also when
    // only its exec fails (the start itself happens in the new process).
    void opener_cannot_start_data()
    {
        QTest::addColumn<QByteArray>("opener");   // content of xdg-open on PATH; empty: none there
        QTest::addColumn<bool>("executable");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << QByteArray() << false << "No such file or directory";
        QTest::newRow("not executable") << QByteArray("#!/bin/sh\nexit 0\n") << false << "Permission denied";
        QTest::newRow("not a program") << QByteArray("\x7f" "ELF garbage") << true << "Exec format error";
        QTest::newRow("interpreter missing") << QByteArray("#!/no/such/shell\n") << true << "No such file or directory";
    }

    void opener_cannot_start()
    {
        QFETCH(QByteArray, opener);
        QFETCH(bool, executable);
        QFETCH(QString, reason);
        StubPath path(false);
        if (!opener.isEmpty()) {
            const QString stand_in = path.dir() + QStringLiteral("/bin/xdg-open");
            write_file(stand_in, opener);
            QFile::setPermissions(stand_in, executable ? QFile::ReadOwner | QFile::ExeOwner : QFile::ReadOwner);
        }
        QVERIFY(!(PrinterService::print({b64(encode(quadrants(8, 8), "PNG")), Json(), 1}).sent));
        const QStringList lines = _console->lines();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), SAVED.arg(preview()));
        QCOMPARE(lines.at(1), LINUX_FAILURE + QStringLiteral("xdg-open: ") + reason);
        QVERIFY(same_pixels(QImage(preview()), quadrants(8, 8)));   // the file stays
        QCOMPARE(uncollected_processes(), 0);
        QVERIFY2(own_children().isEmpty(), qPrintable(own_children().join(' ')));
    }

    // Without waitid on pidfds the ended opener is still collected (by its
    // pid): no zombie per label.
    void opener_collected_without_waitid_on_pidfds()
    {
        StubPath stubs;
        g_no_waitid_on_pidfds = true;
        const bool printed = PrinterService::print({b64(encode(quadrants(8, 8), "PNG")), Json(), 1}).sent;
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stubs.opener_log()), 20000);
        const bool gone = QTest::qWaitFor([] { return uncollected_processes() == 0 && own_children().isEmpty(); }, 20000);
        g_no_waitid_on_pidfds = false;
        QVERIFY(printed);
        QVERIFY2(gone, qPrintable(QStringLiteral("uncollected %1, children %2").arg(uncollected_processes()).arg(own_children().join(' '))));
    }

    // An opener that never ends does not hold the print up, nor the printer
    // list's lpstat (which is waited for), and is collected once it ends.
    void hanging_opener_does_not_delay_the_answer()
    {
        StubPath stubs;
        const QString stand_in = stubs.dir() + QStringLiteral("/bin/xdg-open");
        const QString pid_file = stubs.dir() + QStringLiteral("/opener.pid");
        QFile::remove(stand_in);
        write_file(stand_in, QStringLiteral("#!/bin/sh\necho $$ > '%1.part'\nmv '%1.part' '%1'\nexec sleep 30\n")
                                 .arg(pid_file).toUtf8());
        QFile::setPermissions(stand_in, QFile::ReadOwner | QFile::ExeOwner);

        QVERIFY((PrinterService::print({b64(encode(quadrants(8, 8), "PNG")), Json(), 1}).sent));
        QCOMPARE(_console->lines(), QStringList{SAVED.arg(preview())});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pid_file), 20000);
        const pid_t opener = pid_t(read_file(pid_file).trimmed().toInt());
        QVERIFY(opener > 0);
        // Still sleeping its 30 s: the answer above came without waiting for it.
        const QStringList children = own_children();
        const QString prefix = QStringLiteral("%1:").arg(opener);
        QVERIFY2(std::any_of(children.begin(), children.end(),
                             [&](const QString& c) { return c.startsWith(prefix) && c != prefix + QLatin1Char('Z'); }),
                 qPrintable(children.join(' ')));
        QCOMPARE(uncollected_processes(), 1);

        const QString out_file = stubs.dir() + QStringLiteral("/lpstat.out");
        write_file(out_file, "Zebra accepting\n");
        qputenv("ZELVIK_LPSTAT_OUTPUT", out_file.toLocal8Bit());
        QCOMPARE(PrinterService::get_printers(), QStringList{"Zebra"});

        QCOMPARE(::kill(opener, SIGTERM), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(uncollected_processes() == 0, qPrintable(own_children().join(' ')), 20000);
        QVERIFY2(own_children().isEmpty(), qPrintable(own_children().join(' ')));
    }

    // The one test on the real preview path.
    void default_preview_path()
    {
        const ScopedDesktop platform(nullptr);
        QCOMPARE(QString::fromStdString(current_desktop().preview_path()), QStringLiteral("/tmp/last_sticker.png"));
        QFileInfo existing(QStringLiteral("/tmp/last_sticker.png"));
        if (existing.isSymLink() || (existing.exists() && !existing.isWritable()))
            QFAIL("/tmp/last_sticker.png is not ours to replace on this machine: remove it, then run again");
        StubPath stubs;
        QVERIFY((PrinterService::print({b64(encode(quadrants(12, 6), "BMP")), Json(), 1}).sent));
        QCOMPARE(_console->lines(), QStringList{SAVED.arg("/tmp/last_sticker.png")});
        QVERIFY(same_pixels(QImage(QStringLiteral("/tmp/last_sticker.png"), "PNG"), quadrants(12, 6)));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(stubs.opener_log()), 20000);
        QCOMPARE(stubs.opener_call(), (QStringList{"1", "/tmp/last_sticker.png"}));
    }

    void printer_list_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("failure_line");
        const QStringList fallback{"Linux_Virtual_Preview"};
        QTest::newRow("printers") << QByteArray("HP_LaserJet accepting requests since Mon 01 Jan 2024\nZebra_ZD420 accepting requests since Tue\n")
                                  << 0 << QStringList{"HP_LaserJet", "Zebra_ZD420"} << false;
        QTest::newRow("blank lines and leading blanks") << QByteArray("\n   \nA accepting\n\t  B   accepting\n\n\t\n")
                                                        << 0 << QStringList{"A", "B"} << false;
        QTest::newRow("no trailing line break, CRLF") << QByteArray("A x\r\nB y") << 0 << QStringList{"A", "B"} << false;
        QTest::newRow("duplicates kept, not sorted") << QByteArray("Zeta a\nAlpha b\nZeta c\n") << 0
                                                     << QStringList{"Zeta", "Alpha", "Zeta"} << false;
        QTest::newRow("UTF-8 names") << QByteArray("Принтер_1 accepting\n") << 0 << QStringList{"Принтер_1"} << false;
        QTest::newRow("no printers") << QByteArray() << 0 << fallback << false;
        QTest::newRow("only blanks") << QByteArray("  \n\n") << 0 << fallback << false;
        QTest::newRow("non-zero exit: nothing added, nothing printed") << QByteArray("A accepting\n") << 1 << fallback << false;
        QTest::newRow("output not text") << QByteArray("A\xff\xfe accepting\n") << 0 << fallback << true;
    }

    void printer_list()
    {
        QFETCH(QByteArray, output);
        QFETCH(int, exit_code);
        QFETCH(QStringList, expected);
        QFETCH(bool, failure_line);
        StubPath stubs;
        const QString out_file = stubs.dir() + QStringLiteral("/lpstat.out");
        write_file(out_file, output);
        qputenv("ZELVIK_LPSTAT_OUTPUT", out_file.toLocal8Bit());
        qputenv("ZELVIK_LPSTAT_EXIT", QByteArray::number(exit_code));
        QCOMPARE(PrinterService::get_printers(), expected);
        const QStringList lines = _console->lines();
        QCOMPARE(lines.size(), failure_line ? 1 : 0);
        if (failure_line)
            QVERIFY(lines.at(0).startsWith(LIST_FAILURE));
    }

    void printer_list_without_lpstat()
    {
        StubPath empty_path(false);
        QCOMPARE(PrinterService::get_printers(), QStringList{"Linux_Virtual_Preview"});
        const QStringList lines = _console->lines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.at(0).startsWith(LIST_FAILURE), qPrintable(lines.at(0)));
    }

    void printer_list_when_lpstat_hangs()
    {
        StubPath stubs;
        qputenv("ZELVIK_LPSTAT_HANG", "1");
        _desktop->lpstat_timeout = 300;
        QCOMPARE(PrinterService::get_printers(), QStringList{"Linux_Virtual_Preview"});
        QCOMPARE(_console->lines(), QStringList{LIST_FAILURE + "lpstat did not finish within 300 ms"});
        QVERIFY2(own_children().isEmpty(), qPrintable(own_children().join(' ')));   // killed and collected
    }
};

QTEST_MAIN(TestPrintLinux)
#include "test_print_linux.moc"
