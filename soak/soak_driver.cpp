// The soak: drives the real agent (the soak build, short timings) against the
// project's label server under Xvfb with trayer as the tray host, and a loop
// that kills a settings save at random moments.
//
//   zelvik-soak drops --agent <soak agent> [--drops N] [--burst N] [--rss-limit-kib K]
//                     [--lsan-suppressions F] [--certs <test-certs dir of the agent's build>]
//   zelvik-soak kill-loop --save-loop <program> [--rounds N]
//
// Bounded: every wait has a limit and every loop a count; it only talks to
// its own server on the loopback address. Exit status 0 when every check
// passed; the figures go to standard output.
#include "desktop.h"
#include "label_server.h"
#include "soak_values.h"

#include <QBuffer>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

const QString STUBS = QStringLiteral(ZELVIK_SOAK_STUBS);
const QString ARTIFACTS = QStringLiteral(ZELVIK_SOAK_ARTIFACTS);
constexpr quint16 PORT = ZELVIK_SOAK_PORT;
// That is 16777216. send_oversized puts this many characters into one field, so the JSON around
// them carries the message past it.
constexpr qint64 MESSAGE_LIMIT = 16 * 1024 * 1024;

// LogTail compares these with the text after the time stamp, level included. CONNECTED, PRINTED
// and EXITING must match the whole message, RECEIPT is a prefix with the printer name behind it,
// and UNHANDLED and CRASHED may stand anywhere. If the agent's wording changes, the matching
// counts stay at zero.
const QString CONNECTED = QStringLiteral("[INFO] WebSocket успешно подключен к серверу.");
const QString PRINTED = QStringLiteral("[INFO] Печать успешно выполнена.");
const QString RECEIPT = QStringLiteral("[INFO] Получено задание на печать. Копий: 1, Принтер: ");
const QString EXITING = QStringLiteral("[INFO] Выход из приложения по запросу пользователя.");
const QString UNHANDLED = QStringLiteral("Необработанное исключение приложения:");
const QString CRASHED = QStringLiteral("Аварийное завершение процесса:");
// Marks the soak's own labels. The garbage print jobs that name a printer use "garbage", so a
// receipt for one of them is not taken for a serial.
const QString LABEL_PRINTER = QStringLiteral("soak-");

void say(const QString& text)
{
    std::printf("%s\n", qPrintable(text));
    std::fflush(stdout);
}

// Returns false whatever the text, so a check can end in `return fail(...)` or in `sent == 1 ||
// fail(...)`.
bool fail(const QString& text)
{
    std::fprintf(stderr, "SOAK FAILED: %s\n", qPrintable(text));
    return false;
}

// A distinct label picture per serial: stripes, and the serial as blocks.
QImage label_image(int serial)
{
    // RGB32 is also the format send_label converts the preview to before it compares the two.
    QImage image(232, 160, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setPen(Qt::black);
    p.drawRect(2, 2, 227, 155);
    // The serial shifts the pattern of widths: for serial 0 the stripes at x = 12, 18 and 24 are
    // 3, 1 and 2 pixels wide, for serial 1 they are 1, 2 and 3.
    for (int x = 12; x < 220; x += 6)
        p.fillRect(x, 20, (x / 6 + serial) % 3 + 1, 80, Qt::black);
    // The lowest bit is the leftmost block: serial 5 turns blocks 0 and 2 blue and leaves the rest
    // grey. Fourteen bits keep the pictures distinct for serials 0 to 16383; the default run uses
    // 440.
    for (int bit = 0; bit < 14; ++bit)
        p.fillRect(12 + bit * 15, 120, 12, 24, (serial >> bit) & 1 ? QColor(20, 40, 200) : QColor(230, 230, 230));
    p.end();
    return image;
}

// PNG is lossless, which is what lets send_label demand an exact match of the pixels.
QByteArray png_bytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Serial 7 becomes "soak-00007". The printer name carries the serial through the agent into its
// log, where LogTail turns it back into a number.
QString label_printer(int serial) { return LABEL_PRINTER + QStringLiteral("%1").arg(serial, 5, 10, QLatin1Char('0')); }

// Takes the number out of a line such as "VmRSS:   51200 kB", here 51200. The answer is -1 when
// the status cannot be read or has no such line, as for a process that has ended.
qint64 vm_rss_kib(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Reads agent.log as it grows and keeps what the soak checks; the log gets
// long, so it is never read twice.
class LogTail {
public:
    explicit LogTail(QString path) : _path(std::move(path)) {}

    // Reads what was added behind _offset and updates the counters. A missing file or one that has
    // not grown is no error, so this may be called before the agent has created its log.
    void poll()
    {
        QFile f(_path);
        if (!f.open(QIODevice::ReadOnly) || f.size() <= _offset)
            return;
        f.seek(_offset);
        _partial += f.readAll();
        _offset = f.pos();
        // Text after the last line break waits in _partial for the next call. Cutting the raw
        // bytes there, before decoding, also keeps a UTF-8 character from being split between two
        // reads.
        const int end = _partial.lastIndexOf('\n');
        if (end < 0)
            return;
        const QList<QByteArray> lines = _partial.left(end).split('\n');
        _partial = _partial.mid(end + 1);
        static const QRegularExpression record(QStringLiteral(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (\[(?:INFO|WARNING|ERROR)\] .*)$)"));
        for (const QByteArray& raw : lines) {
            ++line_count;
            if (raw.size() > 4096)
                continue;   // the text of a long garbage message: nothing to count there
            const QString line = QString::fromUtf8(raw);
            // Lines without a time stamp, such as failure details, count in line_count but not in
            // records.
            const auto m = record.match(line);
            if (!m.hasMatch())
                continue;
            const QString message = m.captured(1);
            ++records;
            // For a receipt that ends in "soak-00012" the text behind the prefix is "00012", which
            // toInt reads as 12.
            if (message == CONNECTED)
                ++connected;
            else if (message == PRINTED)
                ++printed;
            else if (message.startsWith(RECEIPT + LABEL_PRINTER))
                receipts << message.mid(RECEIPT.size() + LABEL_PRINTER.size()).toInt();
            else if (message == EXITING)
                exiting = true;
            // Stands outside the chain above, so a message is examined for failures whatever else
            // it was counted as.
            if (message.contains(UNHANDLED) || message.contains(CRASHED))
                failures << message;
        }
    }

    // Counts the bytes read so far, including an unfinished last line.
    qint64 bytes() const { return _offset; }

    int records = 0;
    qint64 line_count = 0;
    int connected = 0;
    int printed = 0;
    bool exiting = false;
    QList<int> receipts;       // serials of the soak's labels, in log order
    QStringList failures;

private:
    QString _path;
    qint64 _offset = 0;
    QByteArray _partial;
};

// qWaitFor processes events between its checks, so the QProcess objects keep working while the
// driver waits. The result is false when the time runs out with the condition still unmet.
bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    return QTest::qWaitFor(done, timeout_ms);
}

// A file that does not exist counts as one without lines, which is the state of the opener's
// record before its first call. The empty piece behind a final line break is dropped, so the size
// is the number of lines.
QStringList file_lines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Messages no server should send: each must be shrugged off with a log line.
QList<QString> garbage_messages()
{
    // A hundred thousand open brackets probe how the parser copes with nesting.
    QString deep(100000, QLatin1Char('['));
    QString random;
    // The fixed seed gives the same text in each run. The characters span 0x20 to 0xD01F, so they
    // stay above the lowest control characters and below the surrogates that start at 0xD800.
    QRandomGenerator rng(20240501);
    for (int i = 0; i < 2048; ++i)
        random += QChar(static_cast<char16_t>(0x20 + rng.bounded(0xD000)));
    // From text that is no JSON, through JSON of the wrong shape, to known events with unusable
    // data. The last entry has no closing brace, so its 300000 blanks lead to an incomplete
    // object.
    return {
        QStringLiteral("not json at all"),
        QStringLiteral("{"),
        QStringLiteral("[]"),
        QStringLiteral("42"),
        QStringLiteral("\"print_sticker\""),
        QStringLiteral("null"),
        QStringLiteral("{\"event\": 7}"),
        QStringLiteral("{\"event\": \"print_sticker\"}"),
        QStringLiteral("{\"event\": \"print_sticker\", \"data\": 5}"),
        QStringLiteral("{\"event\": \"print_sticker\", \"data\": {\"sticker_base64\": \"@@@not base64@@@\", \"printer_name\": \"garbage\"}}"),
        QStringLiteral("{\"event\": \"print_sticker\", \"data\": {\"sticker_base64\": \"aGVsbG8=\", \"copies\": \"many\", \"printer_name\": \"garbage\"}}"),
        QStringLiteral("{\"event\": \"update_available\", \"data\": []}"),
        QStringLiteral("{\"event\": \"update_available\", \"data\": {\"latest_version\": {\"x\": [1, 2]}}}"),
        QStringLiteral("{\"event\": \"unknown\", \"data\": {}}"),
        deep,
        random,
        QStringLiteral("{\"event\": \"pong\"") + QString(300000, QLatin1Char(' ')),
    };
}

// ---------------------------------------------------------------- drops

struct DropsOptions {
    QString agent;
    int drops = 1000;
    int burst = 300;
    qint64 rss_limit_kib = 0;   // 0: the growth is printed, not judged
    // Being non-empty is also the switch for the leak check: it adds the sanitizer settings to the
    // agent's environment.
    QString lsan_suppressions;
    QString certs = QStringLiteral(ZELVIK_TEST_CERTS);   // the test CA that the agent trusts
};

// One run of the drop soak. The driver plays the server and notes the serials it sends in
// _must_print or _may_print; the agent's side is read back from its log through LogTail and from
// the opener's record file. check_labels compares the two sides at the end, so a label sent
// without being noted would be reported as never sent.
class DropsSoak {
public:
    explicit DropsSoak(DropsOptions options) : _o(std::move(options)) {}
    bool run();

private:
    DropsOptions _o;
    std::unique_ptr<Desktop> _desktop;
    LabelServer _server;
    // Serves as the agent's HOME and is deleted with this object, so whatever should outlive the
    // run has to be copied out first.
    QTemporaryDir _home{QDir::tempPath() + QStringLiteral("/zelvik-soak-XXXXXX")};
    // Declared after _home and therefore destroyed before it: the QProcess destructor kills an
    // agent that still runs before its folder is removed.
    QProcess _agent;
    // Null until start_agent has launched the process.
    std::unique_ptr<LogTail> _log;
    // The next serial to hand out, and so also the number of labels numbered so far. Paced,
    // in-flight and burst labels share it, which makes the order in the log comparable across
    // them.
    int _serial = 0;
    QList<int> _must_print;     // sent on a connection left open until received
    QSet<int> _may_print;       // sent right before a drop: may be lost, never doubled
    int _garbage_sent = 0;
    int _binary_sent = 0;
    int _oversized_sent = 0;
    int _drops_done = 0;
    // Forced drops and oversized messages together.
    int _losses = 0;
    int _paced_checked = 0;

    QString config_dir() const { return _home.filePath(QStringLiteral(".config")); }
    QString opened_dir() const { return _home.filePath(QStringLiteral("opened")); }
    bool start_agent();
    bool wait_for_connection(int count, const QString& what);
    // VmRSS once the agent has been idle for a moment: it gives the memory of
    // a burst back 2 s after the last print, so both samples are taken alike.
    qint64 settled_rss()
    {
        QTest::qWait(3000);
        return vm_rss_kib(_agent.processId());
    }
    bool send_label(bool paced);
    bool send_garbage(int index);
    bool send_oversized();
    bool exit_via_menu();
    bool check_labels();
    void dump_on_failure();
};

// Writes the configuration, builds the environment and launches the agent. It needs _desktop to be
// started already, since the environment is based on the one the desktop provides.
bool DropsSoak::start_agent()
{
    QDir().mkpath(config_dir());
    QDir().mkpath(opened_dir());
    QFile config(config_dir() + QStringLiteral("/config.json"));
    if (!config.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write config.json"));
    // An older file still holding the token: the agent takes it from there.
    config.write("{\"token\": \"soak-token\", \"printer_name\": \"\"}");
    config.close();

    QProcessEnvironment env = _desktop->environment();
    env.insert(QStringLiteral("HOME"), _home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config_dir());
    env.insert(QStringLiteral("XDG_DATA_HOME"), _home.filePath(QStringLiteral(".local/share")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), _home.filePath(QStringLiteral(".cache")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The stub folder comes first, so a program the agent looks up by name is found there before
    // the system's own.
    env.insert(QStringLiteral("PATH"), STUBS + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    // The folder whose "record" file send_label, run and check_labels read.
    env.insert(QStringLiteral("ZELVIK_SOAK_OPENED"), opened_dir());
    if (!_o.lsan_suppressions.isEmpty()) {
        // A leak turns into a non-zero exit status, which exit_via_menu then reports.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=1:halt_on_error=1:abort_on_error=0"));
        // The slow unwinder and 40 frames give stacks deep enough for a suppression to match a
        // library function far from the allocation itself.
        env.insert(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=%1:print_suppressions=1:fast_unwind_on_malloc=0:malloc_context_size=40")
                                                       .arg(_o.lsan_suppressions));
        // Qt's own event dispatcher instead of GLib's: GLib then shows up
        // only in allocations of its own, and its suppression cannot hide ours.
        env.insert(QStringLiteral("QT_NO_GLIB"), QStringLiteral("1"));
    }
    _agent.setProcessEnvironment(env);
    _agent.setWorkingDirectory(_home.path());
    // Files instead of pipes: nobody has to drain them during a long run, and dump_on_failure can
    // read the error output afterwards.
    _agent.setStandardOutputFile(_home.filePath(QStringLiteral("agent.stdout")));
    _agent.setStandardErrorFile(_home.filePath(QStringLiteral("agent.stderr")));
    end_with_parent(_agent);
    _agent.start(_o.agent, {});
    if (!_agent.waitForStarted(10000))
        return fail(QStringLiteral("the agent does not start: ") + _agent.errorString());
    _log = std::make_unique<LogTail>(config_dir() + QStringLiteral("/agent.log"));
    return true;
}

// `count` is the total since the start, not the number open now: after the first start it is 1,
// after the first loss 2. Callers read connections().size() before they cause the loss and pass
// that number plus one.
bool DropsSoak::wait_for_connection(int count, const QString& what)
{
    // Open on both ends: the server has it, and the agent has logged it as
    // connected (every connection so far was, so the count matches).
    const bool ok = wait_until([&] {
        _log->poll();
        return (_server.connections().size() >= count && _server.open_count() == 1 && _log->connected >= count)
            || _agent.state() == QProcess::NotRunning;
    }, 30000);
    // The wait also stops when the agent ends, so `ok` alone does not prove a connection; this
    // test has to come first.
    if (_agent.state() == QProcess::NotRunning)
        return fail(QStringLiteral("the agent ended (%1)").arg(what));
    if (!ok)
        return fail(QStringLiteral("no connection %1 (%2)").arg(count).arg(what));
    return true;
}

// Draws, sends and notes one label. A paced one is also followed through to the opener, which
// takes a round trip but allows the preview to be compared before the next label replaces it.
bool DropsSoak::send_label(bool paced)
{
    const int serial = _serial++;
    const QImage image = label_image(serial);
    if (_server.send_print(png_bytes(image), 1, label_printer(serial)) != 1)
        return fail(QStringLiteral("label %1 reached no connection").arg(serial));
    if (!paced) {
        _must_print << serial;
        return true;
    }
    // One at a time: the opener's copy of the preview must be this very label.
    _must_print << serial;
    const int opened_before = file_lines(opened_dir() + QStringLiteral("/record")).size();
    if (!wait_until([&] { return file_lines(opened_dir() + QStringLiteral("/record")).size() > opened_before; }, 20000))
        return fail(QStringLiteral("label %1 was never opened").arg(serial));
    const QStringList record = file_lines(opened_dir() + QStringLiteral("/record"));
    // A record line holds the path the opener was given, a tab, and the path of the copy it made.
    const QString copy = record.last().section(QLatin1Char('\t'), 1);
    if (record.last().section(QLatin1Char('\t'), 0, 0) != QStringLiteral("/tmp/last_sticker.png"))
        return fail(QStringLiteral("the opener got %1").arg(record.last()));
    // A decoded PNG may arrive in another pixel format, so it is converted before the comparison.
    // A copy that cannot be read gives a null image and fails here as well.
    if (QImage(copy).convertToFormat(QImage::Format_RGB32) != image)
        return fail(QStringLiteral("the preview of label %1 (%2) is not that label (did another program write /tmp/last_sticker.png? run the soak alone)").arg(serial).arg(copy));
    ++_paced_checked;
    return true;
}

// One call in five sends binary data, the others a text from the list of 17. Index 4 is binary
// with 1004 bytes, and the text at position 4 gets its turn at index 21. As 5 and 17 share no
// factor, each text is reached within 85 calls.
bool DropsSoak::send_garbage(int index)
{
    static const QList<QString> texts = garbage_messages();
    if (index % 5 == 4) {
        ++_binary_sent;
        return _server.send_binary(QByteArray(1000 + index, '\x01')) == 1 || fail(QStringLiteral("binary garbage reached no one"));
    }
    ++_garbage_sent;
    return _server.send_text(texts.at(index % texts.size())) == 1 || fail(QStringLiteral("garbage reached no one"));
}

bool DropsSoak::send_oversized()
{
    // One byte over the limit: the agent must end the connection as a loss.
    const int before = _server.connections().size();
    const QString huge = QStringLiteral("{\"event\": \"print_sticker\", \"data\": {\"sticker_base64\": \"")
        + QString(MESSAGE_LIMIT, QLatin1Char('A')) + QStringLiteral("\"}}");
    if (_server.send_text(huge) != 1)
        return fail(QStringLiteral("the oversized message reached no one"));
    ++_oversized_sent;
    // An agent that has ended stops this wait too; wait_for_connection below then reports it.
    if (!wait_until([&] { return _server.open_count() == 0 || _agent.state() == QProcess::NotRunning; }, 30000))
        return fail(QStringLiteral("the agent kept the connection after an oversized message"));
    ++_losses;
    return wait_for_connection(before + 1, QStringLiteral("after an oversized message"));
}

// Ends the agent the way a user would, by clicking in its tray menu, and requires an exit status
// of 0 and the exit line in the log.
bool DropsSoak::exit_via_menu()
{
    const TrayMarks marks = _desktop->tray_marks(_desktop->screenshot(QStringLiteral("soak-tray")));
    if (marks.red + marks.green == 0)
        return fail(QStringLiteral("no tray icon to click (see soak-tray.png)"));
    QStringList before;
    // Windows that are already open are remembered by id, so the menu can be told apart as a new
    // one.
    for (const XWindow& w : _desktop->visible_windows(QStringLiteral("zelvik-agent")))
        before << w.id;
    // Button 3 is the right mouse button in X11, button 1 below the left.
    _desktop->click(marks.circle.center(), 3);
    QRect menu;
    wait_until([&] {
        // A new window also has to be higher than 40 pixels to be taken for the menu.
        for (const XWindow& w : _desktop->visible_windows(QStringLiteral("zelvik-agent")))
            if (!before.contains(w.id) && w.geometry.height() > 40)
                menu = w.geometry;
        return menu.isValid();
    }, 15000);
    if (!menu.isValid())
        return fail(QStringLiteral("the tray menu did not open"));
    // "Выход" is the menu's last item.
    _desktop->click(QPoint(menu.center().x(), menu.bottom() - 10), 1);
    // Under LeakSanitizer the exit includes the leak check: give it time.
    if (!wait_until([&] { return _agent.state() == QProcess::NotRunning; }, 120000))
        return fail(QStringLiteral("the agent did not end after \"Выход\""));
    // The exit line is written on the way out, so the log is read once more after the process has
    // gone.
    _log->poll();
    if (_agent.exitStatus() != QProcess::NormalExit || _agent.exitCode() != 0)
        return fail(QStringLiteral("the agent ended with status %1 (%2)")
                        .arg(_agent.exitCode())
                        .arg(_agent.exitStatus() == QProcess::NormalExit ? QStringLiteral("exit") : QStringLiteral("crash")));
    if (!_log->exiting)
        return fail(QStringLiteral("no exit line in agent.log"));
    return true;
}

// Compares what was sent with what the agent logged and what the opener recorded. It relies on run
// having waited for the last labels, otherwise work still under way would look like a loss.
bool DropsSoak::check_labels()
{
    const QList<int>& got = _log->receipts;
    // Serials must rise strictly, but gaps are allowed here: 4, 5, 7 passes, while 5, 5 and 6, 5
    // fail. Whether 6 was allowed to go missing is decided by the next loop.
    for (int i = 1; i < got.size(); ++i)
        if (got.at(i) <= got.at(i - 1))
            return fail(QStringLiteral("label %1 received after label %2: out of order or twice").arg(got.at(i)).arg(got.at(i - 1)));
    const QSet<int> received(got.cbegin(), got.cend());
    for (int serial : _must_print)
        if (!received.contains(serial))
            return fail(QStringLiteral("label %1 was sent on an open connection and never received").arg(serial));
    for (int serial : received)
        if (!_must_print.contains(serial) && !_may_print.contains(serial))
            return fail(QStringLiteral("label %1 was never sent").arg(serial));
    // Catches a label that was received but failed to print, and also a print that belongs to no
    // soak label, for instance one of the garbage jobs.
    if (_log->printed != got.size())
        return fail(QStringLiteral("%1 soak labels received, %2 printed").arg(got.size()).arg(_log->printed));
    // Exactly one call of the opener per print; run only waited for at least that many.
    const int opened = file_lines(opened_dir() + QStringLiteral("/record")).size();
    if (opened != _log->printed)
        return fail(QStringLiteral("%1 labels printed, the opener was called %2 times").arg(_log->printed).arg(opened));
    return true;
}

void DropsSoak::dump_on_failure()
{
    QFile err(_home.filePath(QStringLiteral("agent.stderr")));
    if (err.open(QIODevice::ReadOnly)) {
        const QByteArray text = err.readAll();
        if (!text.isEmpty())
            std::fprintf(stderr, "--- agent stderr (last 20000 bytes)\n%s\n", text.right(20000).constData());
    }
    // Null when the agent was not launched.
    if (_log) {
        _log->poll();
        for (const QString& line : _log->failures)
            std::fprintf(stderr, "agent.log: %s\n", qPrintable(line));
    }
    std::fprintf(stderr, "agent.log kept as %s\n", qPrintable(ARTIFACTS + QStringLiteral("/soak-agent.log")));
}

// The whole drop soak: start everything, lose the connection again and again with traffic in
// between, send a burst, then judge. `ok` runs through the steps, and after a failure the later
// ones are skipped, while the figures and the cleanup still follow once the agent has started.
bool DropsSoak::run()
{
    QFile::remove(QStringLiteral("/tmp/last_sticker.png"));
    // A file that is still there after the removal could not be deleted, as with another user's
    // file in a sticky /tmp. Its content would spoil the preview checks.
    if (QFileInfo::exists(QStringLiteral("/tmp/last_sticker.png")))
        return fail(QStringLiteral("/tmp/last_sticker.png is not ours to replace"));
    _desktop = std::make_unique<Desktop>(ARTIFACTS);
    QString error;
    if (!_desktop->start(&error))
        return fail(error);
    if (!_server.listen(_o.certs + QStringLiteral("/server.pem"), _o.certs + QStringLiteral("/server.key"), PORT))
        return fail(QStringLiteral("label server on port %1: %2").arg(PORT).arg(_server.error_string()));
    if (!start_agent())
        return false;

    bool ok = wait_for_connection(1, QStringLiteral("first start"));

    QElapsedTimer clock;
    clock.start();
    // Past the first oversized message (drop 50): its buffers are part of the warm state.
    const int warmup = qMin(_o.drops, qMax(60, _o.drops / 10));
    qint64 rss_start = vm_rss_kib(_agent.processId());
    // -1 means no sample was taken, for example because the run failed before warm-up.
    qint64 rss_warm = -1;
    int garbage_index = 0;
    // The periods overlap on purpose of the arithmetic: drop 350 carries a paced label, garbage,
    // an oversized message and an in-flight label, in that order. The in-flight label has to be
    // last, since the oversized message costs the connection and the label should travel on the
    // one dropped below.
    for (int i = 1; ok && i <= _o.drops; ++i) {
        // What this connection carries before it is dropped.
        if (i % 10 == 0)
            ok = send_label(true);
        if (ok && i % 7 == 0)
            ok = send_garbage(garbage_index++);
        if (ok && i % 100 == 50)
            ok = send_oversized();
        if (ok && i % 25 == 0) {
            // In flight as the connection goes: may be lost, must not come twice.
            const int serial = _serial++;
            _may_print << serial;
            ok = _server.send_print(png_bytes(label_image(serial)), 1, label_printer(serial)) == 1
                || fail(QStringLiteral("in-flight label reached no one"));
        }
        if (!ok)
            break;
        const int before = _server.connections().size();
        // More than one open connection would mean that the agent had connected twice, and none
        // that it was lost without being asked; either would upset the count for the next wait.
        if (_server.open_count() != 1) {
            ok = fail(QStringLiteral("drop %1: %2 open connections").arg(i).arg(_server.open_count()));
            break;
        }
        _server.drop_all();
        ++_drops_done;
        ++_losses;
        ok = wait_for_connection(before + 1, QStringLiteral("after drop %1").arg(i));
        _log->poll();
        // For 1000 drops the warm sample is taken after drop 100, for 200 after drop 60, and for
        // 40 after the last one.
        if (i == warmup)
            rss_warm = settled_rss();
        if (i % 100 == 0)
            say(QStringLiteral("  %1 drops, %2 s, agent VmRSS %3 KiB, log %4 KiB")
                    .arg(i).arg(clock.elapsed() / 1000.0, 0, 'f', 1).arg(vm_rss_kib(_agent.processId())).arg(_log->bytes() / 1024));
    }

    // A burst of labels on one connection: all received, once each, in order.
    if (ok) {
        // Kept for the failure message, which names the range of serials.
        const int first = _serial;
        for (int n = 0; n < _o.burst; ++n) {
            const int serial = _serial++;
            _must_print << serial;
            if (_server.send_print(png_bytes(label_image(serial)), 1, label_printer(serial)) != 1) {
                ok = fail(QStringLiteral("burst label %1 reached no one").arg(serial));
                break;
            }
        }
        // Labels are handled in order, so the receipt of the last serial shows that the burst has
        // arrived, and equal counts show that printing has caught up. An ended agent stops the
        // wait early and is caught by the state check further down.
        ok = ok && (wait_until([&] {
            _log->poll();
            return (!_log->receipts.isEmpty() && _log->receipts.last() == _serial - 1 && _log->printed == _log->receipts.size())
                || _agent.state() == QProcess::NotRunning;
        }, 300000) || fail(QStringLiteral("the burst of labels %1..%2 was not all printed").arg(first).arg(_serial - 1)));
        // The opener runs detached: let its last calls land in the record.
        ok = ok && (wait_until([&] {
            return file_lines(opened_dir() + QStringLiteral("/record")).size() >= _log->printed;
        }, 30000) || fail(QStringLiteral("the opener was not called for every printed label")));
    }
    // Sampled before the exit through the menu, as there is no memory to measure afterwards.
    const qint64 rss_end = ok ? settled_rss() : -1;
    if (ok && _agent.state() != QProcess::Running)
        ok = fail(QStringLiteral("the agent is not running"));
    // Picks up what was logged during the idle seconds, so the failure and label checks see the
    // latest state.
    if (ok)
        _log->poll();
    if (ok && !_log->failures.isEmpty())
        ok = fail(QStringLiteral("agent.log: ") + _log->failures.join(QStringLiteral(" | ")));
    if (ok)
        ok = check_labels();
    if (ok)
        ok = exit_via_menu();

    say(QStringLiteral("== Soak figures"));
    say(QStringLiteral("forced drops survived:   %1 (plus %2 oversized messages that ended the connection; %3 losses in all)")
            .arg(_drops_done).arg(_oversized_sent).arg(_losses));
    say(QStringLiteral("connections accepted:    %1, agent's connected lines: %2").arg(_server.connections().size()).arg(_log ? _log->connected : 0));
    say(QStringLiteral("garbage messages:        %1 text, %2 binary").arg(_garbage_sent).arg(_binary_sent));
    say(QStringLiteral("labels:                  %1 sent (%2 on an open connection incl. a burst of %3, %4 in flight at a drop), "
                       "%5 received and printed once each in order, %6 previews checked pixel by pixel")
            .arg(_serial).arg(_must_print.size()).arg(_o.burst).arg(_may_print.size())
            .arg(_log ? _log->receipts.size() : 0).arg(_paced_checked));
    // The growth is shown as -1 when one of the two samples is missing.
    say(QStringLiteral("agent VmRSS (idle 3 s):  %1 KiB at start, %2 KiB after %3 drops (warm), %4 KiB at the end: growth %5 KiB since warm-up")
            .arg(rss_start).arg(rss_warm).arg(warmup).arg(rss_end).arg(rss_end >= 0 && rss_warm >= 0 ? rss_end - rss_warm : -1));
    say(QStringLiteral("agent.log:               %1 KiB, %2 records").arg(_log ? _log->bytes() / 1024 : 0).arg(_log ? _log->records : 0));
    say(QStringLiteral("time:                    %1 s").arg(clock.elapsed() / 1000.0, 0, 'f', 1));
    // Judged after the figures have been printed, so they are visible when the limit is exceeded.
    if (ok && _o.rss_limit_kib > 0 && rss_end - rss_warm > _o.rss_limit_kib)
        ok = fail(QStringLiteral("memory grew by %1 KiB after warm-up (limit %2 KiB)").arg(rss_end - rss_warm).arg(_o.rss_limit_kib));
    if (ok && !_o.lsan_suppressions.isEmpty())
        say(QStringLiteral("LeakSanitizer:           clean (the agent exited 0 after its leak check)"));

    // Still running here means that an earlier step failed. It is ended before its log is copied
    // and before the server and the desktop go away.
    if (_agent.state() != QProcess::NotRunning)
        end_process(_agent);
    // Kept for a person to read after the run.
    QFile::remove(ARTIFACTS + QStringLiteral("/soak-agent.log"));
    // QFile::copy does not overwrite, hence the removal just before.
    QFile::copy(config_dir() + QStringLiteral("/agent.log"), ARTIFACTS + QStringLiteral("/soak-agent.log"));
    if (!ok)
        dump_on_failure();
    _server.shut_down();
    _desktop->stop();
    QFile::remove(QStringLiteral("/tmp/last_sticker.png"));
    return ok;
}

// ---------------------------------------------------------------- kill loop

struct KillOptions {
    QString save_loop;
    int rounds = 200;
};

// Runs the save loop, kills it and inspects config.json, round after round. The folder is shared
// by the rounds, so each one starts from the file the previous kill left behind.
bool kill_loop(const KillOptions& o)
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/zelvik-soak-kill-XXXXXX"));
    const QString config_dir = home.filePath(QStringLiteral(".config"));
    QDir().mkpath(config_dir);
    const QString config_path = config_dir + QStringLiteral("/config.json");
    {
        // Starts with values A, so a kill before the first finished save still finds a complete
        // set. The inner block closes the file before the first process is started.
        QFile f(config_path);
        if (!f.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("cannot write config.json"));
        const std::string text = soak_file_record(false).dump(4);
        f.write(text.data(), static_cast<qint64>(text.size()));
    }
    const Json values_a = soak_file_record(false);
    const Json values_b = soak_file_record(true);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config_dir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    // Seeded afresh, so the kill moments differ from run to run, unlike the random garbage text.
    QRandomGenerator rng(QRandomGenerator::global()->generate());
    int killed_in_save = 0, saves_started = 0, saves_done = 0, old_values = 0, new_values = 0, no_save = 0;
    QElapsedTimer clock;
    clock.start();
    bool ok = true;
    for (int round = 1; ok && round <= o.rounds; ++round) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setStandardErrorFile(home.filePath(QStringLiteral("save_loop.stderr")));
        end_with_parent(p);
        p.start(o.save_loop, {});
        if (!p.waitForStarted(10000)) {
            ok = fail(QStringLiteral("the save loop does not start: ") + p.errorString());
            break;
        }
        // Kill at a random moment once saving has begun (a few rounds die earlier).
        QByteArray out;
        // The output is collected across the checks because a line may arrive in pieces.
        const bool saving = wait_until([&] {
            out += p.readAllStandardOutput();
            return out.contains("saving") || p.state() == QProcess::NotRunning;
        }, 30000);
        if (!saving || p.state() == QProcess::NotRunning) {
            ok = fail(QStringLiteral("round %1: the save loop never started saving").arg(round));
            break;
        }
        // Waits 0 to 249 ms. SIGKILL cannot be caught, so the save loop gets no chance to tidy up
        // or finish writing.
        QTest::qWait(static_cast<int>(rng.bounded(250)));
        ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
        p.waitForFinished(10000);
        // Lines written just before the kill may still sit in the pipe; without this read they
        // would be missing from the counts.
        out += p.readAllStandardOutput();
        const QList<QByteArray> lines = out.trimmed().split('\n');
        // The loop prints "saving n" before a save and "saved n" after it. Output of "saving 0",
        // "saved 0", "saving 1" gives 2 started and 1 done, so the kill counts as inside a save;
        // equal numbers mean it fell between two saves.
        const int started = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const QByteArray& l) { return l.startsWith("saving"); }));
        const int done = static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const QByteArray& l) { return l.startsWith("saved"); }));
        saves_started += started;
        saves_done += done;
        if (started > done)
            ++killed_in_save;
        if (done == 0)
            ++no_save;

        QFile f(config_path);
        if (!f.open(QIODevice::ReadOnly)) {
            ok = fail(QStringLiteral("round %1: config.json is gone").arg(round));
            break;
        }
        const QByteArray bytes = f.readAll();
        Json parsed;
        // A file cut off in the middle throws here. The broken one is copied to the artifacts,
        // because the temporary home is deleted at the end.
        try {
            parsed = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
        } catch (const std::exception& e) {
            QFile::copy(config_path, ARTIFACTS + QStringLiteral("/soak-broken-config.json"));
            ok = fail(QStringLiteral("round %1: config.json is not valid JSON (%2); kept in %3")
                          .arg(round).arg(QString::fromUtf8(e.what()), ARTIFACTS));
            break;
        }
        // Parsed values are compared, not bytes, so indentation and key order do not matter.
        if (parsed == values_a)
            ++old_values;
        if (parsed == values_b)
            ++new_values;
        if (parsed != values_a && parsed != values_b) {
            ok = fail(QStringLiteral("round %1: config.json holds neither set of values: %2")
                          .arg(round).arg(QString::fromUtf8(bytes.left(300))));
            break;
        }
    }
    // Matches names with something behind "config.json.", not config.json itself.
    const int leftovers = QDir(config_dir).entryList(QDir::Files).filter(QRegularExpression(QStringLiteral("^config\\.json\\..+"))).size();
    say(QStringLiteral("== Kill-during-save figures"));
    say(QStringLiteral("rounds: %1 killed with SIGKILL, %2 of them inside a save (%3 saves begun, %4 finished)")
            .arg(o.rounds).arg(killed_in_save).arg(saves_started).arg(saves_done));
    say(QStringLiteral("config.json afterwards: always valid JSON; %1 times values A, %2 times values B")
            .arg(old_values).arg(new_values));
    say(QStringLiteral("temporary files left beside config.json by killed saves: %1").arg(leftovers));
    say(QStringLiteral("rounds killed before their first save finished: %1").arg(no_save));
    say(QStringLiteral("time: %1 s").arg(clock.elapsed() / 1000.0, 0, 'f', 1));
    // The figures are judged, not only shown: a killed save leaves no
    // temporary file behind, and the kills did land inside saves (else the
    // loop tested nothing).
    if (ok && leftovers > 0)
        ok = fail(QStringLiteral("%1 temporary files left beside config.json").arg(leftovers));
    if (ok && killed_in_save == 0)
        ok = fail(QStringLiteral("no round was killed inside a save: the kill-during-save check tested nothing"));
    // One round sees one set of values, so a run needs at least two rounds to pass.
    if (ok && (old_values == 0 || new_values == 0))
        ok = fail(QStringLiteral("config.json never held one of the two value sets (A %1, B %2): the saves did not alternate")
                      .arg(old_values).arg(new_values));
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to be set before the application object, which picks its platform plugin when it is
    // created. start_agent sets xcb for the agent separately.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("mode"), QStringLiteral("drops | kill-loop"));
    const QCommandLineOption agent_opt(QStringLiteral("agent"), QStringLiteral("Soak agent binary."), QStringLiteral("path"));
    const QCommandLineOption drops_opt(QStringLiteral("drops"), QStringLiteral("Forced drops."), QStringLiteral("n"), QStringLiteral("1000"));
    const QCommandLineOption burst_opt(QStringLiteral("burst"), QStringLiteral("Labels in the final burst."), QStringLiteral("n"), QStringLiteral("300"));
    const QCommandLineOption rss_opt(QStringLiteral("rss-limit-kib"), QStringLiteral("Largest VmRSS growth after warm-up (0: not judged)."), QStringLiteral("kib"), QStringLiteral("0"));
    const QCommandLineOption lsan_opt(QStringLiteral("lsan-suppressions"), QStringLiteral("The agent is an ASan build: leak-check it with these suppressions."), QStringLiteral("file"));
    const QCommandLineOption certs_opt(QStringLiteral("certs"), QStringLiteral("Test certificates of the agent's build tree (default: this one's)."), QStringLiteral("dir"));
    const QCommandLineOption save_opt(QStringLiteral("save-loop"), QStringLiteral("Save-loop program."), QStringLiteral("path"));
    const QCommandLineOption rounds_opt(QStringLiteral("rounds"), QStringLiteral("Kill rounds."), QStringLiteral("n"), QStringLiteral("200"));
    parser.addOptions({agent_opt, drops_opt, burst_opt, rss_opt, lsan_opt, certs_opt, save_opt, rounds_opt});
    parser.addHelpOption();
    parser.process(app);
    // Without an argument this is an empty string, which matches no mode and leads to the usage
    // text.
    const QString mode = parser.positionalArguments().value(0);
    QDir().mkpath(ARTIFACTS);
    bool ok = false;
    if (mode == QLatin1String("drops") && parser.isSet(agent_opt)) {
        DropsOptions o;
        // Made absolute because the agent runs in its own temporary folder, where a relative path
        // would point elsewhere. The suppressions file needs the same, as the agent's process
        // opens it.
        o.agent = QFileInfo(parser.value(agent_opt)).absoluteFilePath();
        o.drops = parser.value(drops_opt).toInt();
        o.burst = parser.value(burst_opt).toInt();
        o.rss_limit_kib = parser.value(rss_opt).toLongLong();
        o.lsan_suppressions = parser.isSet(lsan_opt) ? QFileInfo(parser.value(lsan_opt)).absoluteFilePath() : QString();
        if (parser.isSet(certs_opt))
            o.certs = QFileInfo(parser.value(certs_opt)).absoluteFilePath();
        ok = DropsSoak(o).run();
    } else if (mode == QLatin1String("kill-loop") && parser.isSet(save_opt)) {
        KillOptions o;
        o.save_loop = QFileInfo(parser.value(save_opt)).absoluteFilePath();
        o.rounds = parser.value(rounds_opt).toInt();
        ok = kill_loop(o);
    } else {
        // Prints the usage and exits with status 2 without returning, which keeps wrong usage
        // apart from a failed check, status 1.
        parser.showHelp(2);
    }
    return ok ? 0 : 1;
}
