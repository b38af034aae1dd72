/*
 * Drives a private X display for the end-to-end test by running command-line tools against it and
 * parsing what they print. start() has to succeed first: it fills _display, which environment()
 * hands to each tool as DISPLAY. Input, window queries and screenshots go through run(), so they
 * share its time limit and its rule that success is a normal exit with status 0. tray_marks()
 * joins both sides, a window query for the panel and the pixels of a screenshot.
 */
#include "desktop.h"
#include "desktop_launcher.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

// Blocks without running the event loop, for up to twice grace_ms, because the wait after kill()
// gets the full limit again: 1000 means about 2 s at worst.
void end_process(QProcess& process, int grace_ms)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(grace_ms)) {
        process.kill();
        process.waitForFinished(grace_ms);
    }
}

void end_with_parent(QProcess& process)
{
    // The modifier runs in the child before exec, so it must be set before start(). Linux ties
    // this signal to the thread that started the child, not to the whole process: start it from a
    // thread that outlives it.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

Desktop::Desktop(QString artifacts_dir)
    : _artifacts(std::move(artifacts_dir))
{
    QDir().mkpath(_artifacts);
}

Desktop::~Desktop()
{
    stop();
}

bool Desktop::start(QString* error)
{
    // scripts/lib/test-desktop picks the display, starts Xvfb and trayer and
    // tries another number when another run takes the one it picked.
    _launcher = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return launch_test_desktop(*_launcher, QStringLiteral(ZELVIK_TEST_DESKTOP), _artifacts, env, &_display, error);
}

void Desktop::stop()
{
    // The null check lets stop() run without a start(), and a second time from the destructor.
    if (_launcher)
        stop_test_desktop(*_launcher);
    _launcher.reset();
}

QProcessEnvironment Desktop::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), _display);
    // A toolkit that finds this variable may prefer Wayland and open its windows in the
    // surrounding session instead of on this display.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));   // the test itself runs offscreen
    return env;
}

bool Desktop::run(const QString& program, const QStringList& args, QByteArray* output, int timeout_ms, QString* error)
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000)) {
        if (error)
            *error = program + QStringLiteral(": ") + p.errorString();
        return false;
    }
    QByteArray out;
    // qWaitFor keeps processing events, which is also what lets p notice its output and its end;
    // waitForFinished() would block the caller's loop.
    const bool done = QTest::qWaitFor([&] {
        out += p.readAllStandardOutput();
        return p.state() == QProcess::NotRunning;
    }, timeout_ms);
    if (!done) {
        end_process(p, 1000);
        if (error)
            *error = program + QStringLiteral(" did not end in time");
        return false;
    }
    out += p.readAllStandardOutput();
    // Filled in whatever the exit status, but left untouched when the program did not start or ran
    // out of time.
    if (output)
        *output = out;
    const bool ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && error)
        *error = QStringLiteral("%1 %2: status %3: %4").arg(program, args.join(QLatin1Char(' ')))
                     .arg(p.exitCode()).arg(QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
    return ok;
}

QString Desktop::artifact_path(const QString& name) const
{
    return QDir(_artifacts).filePath(name);
}

QImage Desktop::screenshot(const QString& name)
{
    const QString path = artifact_path(name + QStringLiteral(".png"));
    QFile::remove(path);
    if (!run(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path}))
        return {};
    // tray_marks() reads the rows as 32-bit QRgb values, so the format is fixed here. A missing or
    // unreadable file stays a null image.
    return QImage(path).convertToFormat(QImage::Format_RGB32);
}

QList<XWindow> Desktop::_geometries(const QByteArray& xdotool_output)
{
    // "Window <id>\n  Position: x,y (screen: 0)\n  Geometry: WxH\n" per window.
    static const QRegularExpression re(QStringLiteral(
        R"(Window (\d+)\s+Position: (-?\d+),(-?\d+)[^\n]*\n\s+Geometry: (\d+)x(\d+))"));
    QList<XWindow> found;
    auto it = re.globalMatch(QString::fromLocal8Bit(xdotool_output));
    while (it.hasNext()) {
        const auto m = it.next();
        // "Position: 10,20" with "Geometry: 300x200" becomes QRect(10, 20, 300, 200), whose
        // right() is 309.
        found.append({m.captured(1), QRect(m.captured(2).toInt(), m.captured(3).toInt(),
                                           m.captured(4).toInt(), m.captured(5).toInt())});
    }
    return found;
}

// The anchors demand a match of the whole name, though window_class itself is still read as a
// regular expression. A failed run gives the same empty list as no match.
QList<XWindow> Desktop::visible_windows(const QString& window_class)
{
    QByteArray out;
    run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--classname"),
                                    QLatin1Char('^') + window_class + QLatin1Char('$'),
                                    QStringLiteral("getwindowgeometry"), QStringLiteral("%@")}, &out);
    return _geometries(out);
}

QList<XWindow> Desktop::windows_named(const QString& name_regex)
{
    QByteArray out;
    run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                    name_regex, QStringLiteral("getwindowgeometry"), QStringLiteral("%@")}, &out);
    return _geometries(out);
}

// With -f the answer may be a child window that holds the focus, so the id need not equal one from
// the window queries.
QString Desktop::focused_window()
{
    QByteArray out;
    if (!run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus"), QStringLiteral("-f")}, &out))
        return {};
    return QString::fromLatin1(out.trimmed());
}

QRect Desktop::panel_rect()
{
    const QList<XWindow> panels = windows_named(QStringLiteral("^panel$"));
    return panels.isEmpty() ? QRect() : panels.first().geometry;
}

// The panel is looked up now, not when the shot was taken, so pass a fresh shot.
TrayMarks Desktop::tray_marks(const QImage& shot)
{
    TrayMarks marks;
    QRect area = panel_rect();
    if (!area.isValid())   // no panel found: the strip where trayer sits
        area = QRect(shot.width() - 200, 0, 200, 36);
    // Keeps the scan lines and columns below inside the image; a null shot leaves nothing to loop
    // over.
    area = area.intersected(shot.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x) {
            // Drops the alpha byte: 0xFFFF0000 compares as 0xFF0000.
            const QRgb px = row[x] & 0xFFFFFF;
            if (px == 0xFF0000)
                ++marks.red;
            else if (px == 0x008000)
                ++marks.green;
            else
                continue;
            // Uniting with a null rectangle gives the other one, so the first hit starts the box.
            // Hits at (5,5) and (8,6) give x 5 to 8, y 5 to 6.
            marks.circle |= QRect(x, y, 1, 1);
        }
    }
    return marks;
}

// True means the events were sent, not that a window has handled them.
bool Desktop::click(const QPoint& at, int button)
{
    return run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                                           QStringLiteral("click"), QString::number(button)});
}

bool Desktop::keys(const QStringList& key_names)
{
    // A short delay between keys, as a person types: each key reaches the
    // window that the previous one left focused.
    return run(QStringLiteral("xdotool"), QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("60")} + key_names);
}

bool Desktop::type(const QString& text)
{
    return run(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
}
