// The Debian package as a user gets it: CPack builds the .deb from this build
// tree, the test checks what it declares and holds, unpacks it into a scratch
// root (dpkg -x) and starts the unpacked agent under Xvfb with trayer as the
// tray host. The agent must find its data folder beside its executable and
// leave cleanly through its "Выход" menu item.
#include "desktop.h"
#include "tray_menu.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString BUILD_DIR = QStringLiteral(ZELVIK_BUILD_DIR);
const QString SOURCE_DIR = QStringLiteral(ZELVIK_SOURCE_DIR);
const QString TRUSTED_ROOTS = QStringLiteral(ZELVIK_PACKAGE_TRUSTED_ROOTS);
const QString CPACK = QStringLiteral(ZELVIK_CPACK);
const QString ARTIFACTS = QStringLiteral(ZELVIK_PACKAGE_ARTIFACTS);
const QString BUILD_VERSION = QStringLiteral(ZELVIK_VERSION);   // the build's, which the package carries

const QString NO_TOKEN = QStringLiteral("[WARNING] Запуск сокета пропущен: токен пуст.");
const QString EXITING = QStringLiteral("[INFO] Выход из приложения по запросу пользователя.");
// The colour of the stand-in icon the test puts into the unpacked data folder.
constexpr QRgb MARKER = 0xFF00FF;

QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList record_messages(const QString& log_path)
{
    static const QRegularExpression record(QStringLiteral(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (\[(?:INFO|WARNING|ERROR)\] .*)$)"));
    QStringList out;
    for (const QString& line : QString::fromUtf8(file_bytes(log_path)).split(QLatin1Char('\n'))) {
        const auto m = record.match(line);
        if (m.hasMatch())
            out << m.captured(1);
    }
    return out;
}

} // namespace

class PackageTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _work;
    QString _deb;
    QString root() const { return _work.filePath(QStringLiteral("root")); }
    bool run(const QString& program, const QStringList& args, QByteArray* out = nullptr, int timeout_ms = 180000);

private Q_SLOTS:
    void initTestCase();
    void declares_dependencies();
    void holds_program_data_and_menu_entry();
    void copyright_names_the_licences();
    void installed_agent_finds_its_data_and_exits();
};

bool PackageTest::run(const QString& program, const QStringList& args, QByteArray* out, int timeout_ms)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000) || !p.waitForFinished(timeout_ms)) {
        qWarning("%s does not run: %s", qPrintable(program), qPrintable(p.errorString()));
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning().noquote() << program << args.join(QLatin1Char(' ')) << "failed:\n"
                             << p.readAllStandardOutput() << p.readAllStandardError();
        return false;
    }
    return true;
}

void PackageTest::initTestCase()
{
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "Xvfb", "trayer", "xdotool", "import"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is missing: run scripts/install-deps build test").arg(QLatin1String(tool))));
    }
    QVERIFY(_work.isValid());
    const QString out_dir = _work.filePath(QStringLiteral("cpack"));
    QVERIFY(run(CPACK, {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                        BUILD_DIR + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-B"), out_dir}));
    const QStringList debs = QDir(out_dir).entryList({QStringLiteral("*.deb")}, QDir::Files);
    QCOMPARE(debs.size(), 1);
    _deb = QDir(out_dir).filePath(debs.first());
    QVERIFY2(debs.first().startsWith(QStringLiteral("zelvik-agent_%1_").arg(BUILD_VERSION)), qPrintable(debs.first()));
    QVERIFY(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), _deb, root()}));
    qInfo("package %s unpacked into %s", qPrintable(debs.first()), qPrintable(root()));
}

void PackageTest::declares_dependencies()
{
    QByteArray control;
    QVERIFY(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), _deb, QStringLiteral("Package"),
                                             QStringLiteral("Version"), QStringLiteral("Depends")}, &control));
    const QString text = QString::fromUtf8(control);
    qInfo().noquote() << text.trimmed();
    QVERIFY2(text.contains(QStringLiteral("Package: zelvik-agent\n")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Version: %1\n").arg(BUILD_VERSION)), qPrintable(text));
    const QString depends = text.mid(text.indexOf(QStringLiteral("Depends:")));
    // Loaded at run time, so only declared by hand: the keyring library and the X11 platform plugin.
    for (const QString& package : {QStringLiteral("libsecret-1-0"), QStringLiteral("qt6-qpa-plugins"),
                                   // found by dpkg-shlibdeps in what the program links
                                   QStringLiteral("libqt6widgets6"), QStringLiteral("libqt6websockets6"),
                                   QStringLiteral("libqt6keychain1"), QStringLiteral("libc6")}) {
        QVERIFY2(QRegularExpression(QStringLiteral("(^|[ ,:])%1([ ,(]|$)").arg(QRegularExpression::escape(package)))
                     .match(depends).hasMatch(),
                 qPrintable(package + QStringLiteral(" missing from ") + depends));
    }
}

void PackageTest::holds_program_data_and_menu_entry()
{
    const QString usr = root() + QStringLiteral("/usr");
    const QFileInfo exe(usr + QStringLiteral("/bin/zelvik-agent"));
    QVERIFY2(exe.isFile() && exe.isExecutable(), qPrintable(exe.filePath()));

    // The data folder holds exactly the agent's files, byte for byte.
    const QString data = usr + QStringLiteral("/share/zelvik-agent");
    QCOMPARE(QCryptographicHash::hash(file_bytes(data + QStringLiteral("/src/favicon.ico")), QCryptographicHash::Sha256),
             QCryptographicHash::hash(file_bytes(SOURCE_DIR + QStringLiteral("/src/favicon.ico")), QCryptographicHash::Sha256));
    const QByteArray roots = file_bytes(data + QStringLiteral("/trusted_roots.pem"));
    QVERIFY(roots.contains("-----BEGIN CERTIFICATE-----"));
    QCOMPARE(roots, file_bytes(TRUSTED_ROOTS));
    // No path of the build machine in the program: nothing that appears
    // there later can be read as the agent's data (trusted roots least of all).
    QVERIFY2(!file_bytes(exe.filePath()).contains(SOURCE_DIR.toUtf8()), qPrintable(SOURCE_DIR));

    // The menu entry starts the installed program and names an icon that exists.
    const QString entry_path = usr + QStringLiteral("/share/applications/zelvik-agent.desktop");
    QSettings entry(entry_path, QSettings::IniFormat);
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    QCOMPARE(entry.value(QStringLiteral("Type")).toString(), QStringLiteral("Application"));
    QCOMPARE(entry.value(QStringLiteral("Exec")).toString(), QStringLiteral("zelvik-agent"));
    QCOMPARE(entry.value(QStringLiteral("Icon")).toString(), QStringLiteral("zelvik-agent"));
    const QImage icon(usr + QStringLiteral("/share/icons/hicolor/48x48/apps/zelvik-agent.png"));
    QCOMPARE(icon.size(), QSize(48, 48));
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty(),
             "desktop-file-validate is missing (package desktop-file-utils, installed by scripts/install-deps)");
    QVERIFY(run(QStringLiteral("desktop-file-validate"), {entry_path}));
}

void PackageTest::copyright_names_the_licences()
{
    // Debian's machine-readable copyright file: the project's MIT licence in
    // full, under the short name the format gives it, and what is compiled in.
    const QString text = QString::fromUtf8(file_bytes(root() + QStringLiteral("/usr/share/doc/zelvik-agent/copyright")));
    QVERIFY2(text.startsWith(QStringLiteral("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")),
             qPrintable(text.left(200)));
    QVERIFY2(text.contains(QStringLiteral("\nFiles: *\nCopyright: 2026 Zelvik\nLicense: Expat\n")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("MIT License")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Niels Lohmann")), qPrintable(text));
    const int body = text.indexOf(QStringLiteral("\nLicense: Expat\n "));
    QVERIFY2(body >= 0, "no stand-alone Expat licence paragraph");
    QString indented;
    for (const QString& line : QString::fromUtf8(file_bytes(SOURCE_DIR + QStringLiteral("/LICENSE"))).trimmed().split(QLatin1Char('\n')))
        indented += line.isEmpty() ? QStringLiteral(" .\n") : QStringLiteral(" ") + line + QLatin1Char('\n');
    QVERIFY2(text.mid(body + 16).startsWith(indented), qPrintable(text.mid(body)));
}

void PackageTest::installed_agent_finds_its_data_and_exits()
{
    // A stand-in icon in the unpacked data folder: seen in the tray, it shows
    // the agent took its data (and so its trusted roots, which mark that
    // folder) from beside its executable, not from a source tree.
    const QString data = root() + QStringLiteral("/usr/share/zelvik-agent");
    QImage marker(32, 32, QImage::Format_RGB32);
    marker.fill(QColor::fromRgb(MARKER));
    QVERIFY(QFile::remove(data + QStringLiteral("/src/favicon.ico")));
    QVERIFY(marker.save(data + QStringLiteral("/src/favicon.ico"), "ICO"));

    Desktop desktop(ARTIFACTS);
    QString error;
    QVERIFY2(desktop.start(&error), qPrintable(error));

    const QString home = _work.filePath(QStringLiteral("home"));
    const QString config_dir = home + QStringLiteral("/.config");
    QVERIFY(QDir().mkpath(config_dir));
    QProcessEnvironment env = desktop.environment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config_dir);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess agent;
    agent.setProcessEnvironment(env);
    agent.setWorkingDirectory(home);
    agent.setStandardOutputFile(_work.filePath(QStringLiteral("agent.stdout")));
    agent.setStandardErrorFile(_work.filePath(QStringLiteral("agent.stderr")));
    end_with_parent(agent);
    agent.start(root() + QStringLiteral("/usr/bin/zelvik-agent"), {});
    QVERIFY2(agent.waitForStarted(10000), qPrintable(agent.errorString()));

    // No token in this private keyring: the agent starts no connection at all.
    const QString log_path = config_dir + QStringLiteral("/agent.log");
    QVERIFY2(QTest::qWaitFor([&] { return record_messages(log_path).contains(NO_TOKEN); }, 30000),
             qPrintable(QString::fromUtf8(file_bytes(log_path))));

    int marker_pixels = 0;
    TrayMarks marks;
    const bool shown = QTest::qWaitFor([&] {
        const QImage shot = desktop.screenshot(QStringLiteral("package-tray"));
        marks = desktop.tray_marks(shot);
        const QRect panel = desktop.panel_rect().intersected(shot.rect());
        marker_pixels = 0;
        for (int y = panel.top(); y <= panel.bottom(); ++y)
            for (int x = panel.left(); x <= panel.right(); ++x)
                marker_pixels += (shot.pixel(x, y) & 0xFFFFFF) == MARKER;
        return marker_pixels > 0 && marks.red > 0;
    }, 15000);
    qInfo("tray: %d pixels of the stand-in icon, %d red (status circle %dx%d)", marker_pixels, marks.red,
          marks.circle.width(), marks.circle.height());
    QVERIFY2(shown, "the tray does not show the installed icon with its red status circle (see package-tray.png)");

    // "Выход": up from the opened menu reaches its last item.
    QStringList before;
    for (const XWindow& w : desktop.visible_windows(QStringLiteral("zelvik-agent")))
        before << w.id;
    QVERIFY(desktop.click(marks.circle.center(), 3));
    QRect menu;
    QVERIFY2(QTest::qWaitFor([&] {
        for (const XWindow& w : desktop.visible_windows(QStringLiteral("zelvik-agent")))
            if (!before.contains(w.id) && w.geometry.height() > 40)
                menu = w.geometry;
        return menu.isValid();
    }, 10000), "the tray menu did not open");
    desktop.screenshot(QStringLiteral("package-menu"));
    // "Выход", found by its name in the menu's description, not by where it sits.
    QVERIFY(desktop.keys(tray_menu_keys("quit_action")));
    QVERIFY2(QTest::qWaitFor([&] { return agent.state() == QProcess::NotRunning; }, 20000),
             "the installed agent did not end after \"Выход\"");
    QCOMPARE(agent.exitStatus(), QProcess::NormalExit);
    QCOMPARE(agent.exitCode(), 0);
    const QStringList log = record_messages(log_path);
    QVERIFY(!log.isEmpty());
    QCOMPARE(log.last(), EXITING);
    desktop.stop();
}

QTEST_MAIN(PackageTest)
#include "test_package.moc"
