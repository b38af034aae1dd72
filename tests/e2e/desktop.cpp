#include "desktop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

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
    // Two Xvfb started at the same instant can still collide on one display
    // number (seen once); a fresh start then gets another number.
    for (int attempt = 1;; ++attempt) {
        if (_start_once(error))
            return true;
        stop();
        if (attempt == 3)
            return false;
        QTest::qWait(200 * attempt);
    }
}

bool Desktop::_start_once(QString* error)
{
    // -displayfd: Xvfb picks a free display itself and tells us which one,
    // so two runs on one machine never race for a number.
    _xvfb = std::make_unique<QProcess>();
    _xvfb->setProcessChannelMode(QProcess::SeparateChannels);
    end_with_parent(*_xvfb);
    _xvfb->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                          QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"),
                                          QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!_xvfb->waitForStarted(10000)) {
        *error = QStringLiteral("Xvfb does not start: ") + _xvfb->errorString();
        return false;
    }
    QByteArray number;
    const bool told = QTest::qWaitFor([&] {
        number += _xvfb->readAllStandardOutput();
        return number.contains('\n') || _xvfb->state() == QProcess::NotRunning;
    }, 20000);
    if (!told || !number.contains('\n')) {
        *error = QStringLiteral("Xvfb gave no display: ") + QString::fromLocal8Bit(_xvfb->readAllStandardError());
        return false;
    }
    _display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());

    _trayer = std::make_unique<QProcess>();
    _trayer->setProcessEnvironment(environment());
    end_with_parent(*_trayer);
    _trayer->setProcessChannelMode(QProcess::MergedChannels);
    _trayer->setStandardOutputFile(artifact_path(QStringLiteral("trayer.log")));
    _trayer->start(QStringLiteral("trayer"),
                   {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
                    QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"), QStringLiteral("36"),
                    QStringLiteral("--SetDockType"), QStringLiteral("true"), QStringLiteral("--transparent"), QStringLiteral("false")});
    if (!_trayer->waitForStarted(10000)) {
        *error = QStringLiteral("trayer does not start: ") + _trayer->errorString();
        return false;
    }
    if (!QTest::qWaitFor([&] { return panel_rect().isValid() || _trayer->state() == QProcess::NotRunning; }, 20000)
        || !panel_rect().isValid()) {
        *error = QStringLiteral("trayer shows no panel on ") + _display;
        return false;
    }
    return true;
}

void Desktop::stop()
{
    if (_trayer)
        end_process(*_trayer);
    if (_xvfb)
        end_process(*_xvfb);
    _trayer.reset();
    _xvfb.reset();
}

QProcessEnvironment Desktop::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), _display);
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
        found.append({m.captured(1), QRect(m.captured(2).toInt(), m.captured(3).toInt(),
                                           m.captured(4).toInt(), m.captured(5).toInt())});
    }
    return found;
}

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

TrayMarks Desktop::tray_marks(const QImage& shot)
{
    TrayMarks marks;
    QRect area = panel_rect();
    if (!area.isValid())   // no panel found: the strip where trayer sits
        area = QRect(shot.width() - 200, 0, 200, 36);
    area = area.intersected(shot.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb px = row[x] & 0xFFFFFF;
            if (px == 0xFF0000)
                ++marks.red;
            else if (px == 0x008000)
                ++marks.green;
            else
                continue;
            marks.circle |= QRect(x, y, 1, 1);
        }
    }
    return marks;
}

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
