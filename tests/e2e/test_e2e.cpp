// The agent end to end, as a person would use it: the real binary (built to
// trust only the test CA and to connect to wss://localhost:<e2e port>), a
// virtual X display with trayer as the tray host, the real keyring of this
// test's private session, and the project's label server in this process.
// Everything is checked from the outside: agent.log, what the server saw,
// screenshots of the tray, the preview file and the opener's record.
#include "desktop.h"
#include "label_server.h"
#include "tray_menu.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <utility>

namespace {

const QString AGENT = QStringLiteral(ZELVIK_E2E_AGENT);
const QString STUBS = QStringLiteral(ZELVIK_E2E_STUBS);
const QString ARTIFACTS = QStringLiteral(ZELVIK_E2E_ARTIFACTS);
const QString CERTS = QStringLiteral(ZELVIK_TEST_CERTS);
constexpr quint16 PORT = ZELVIK_E2E_PORT;
const QString BUILD_VERSION = QStringLiteral(ZELVIK_VERSION);   // the build's, which the agent reports
const QString PREVIEW = QStringLiteral("/tmp/last_sticker.png");
const QString KEYRING_SERVICE = QStringLiteral("Zelvik Agent");
const QString KEYRING_KEY = QStringLiteral("api_token");

const QString BANNER = QStringLiteral("[INFO] === Zelvik Agent Запущен ===");
const QString NO_TOKEN = QStringLiteral("[WARNING] Запуск сокета пропущен: токен пуст.");
const QString CONNECTED = QStringLiteral("[INFO] WebSocket успешно подключен к серверу.");
const QString DISCONNECTED = QStringLiteral("[WARNING] WebSocket отключен от сервера.");
const QString EXITING = QStringLiteral("[INFO] Выход из приложения по запросу пользователя.");
const QString PRINTED = QStringLiteral("[INFO] Печать успешно выполнена.");
const QString DUPLICATE = QStringLiteral("[INFO] [WebSocket] Пропущено дублирующее задание печати (< 1000мс)");
const QString RECEIPT = QStringLiteral("[INFO] Получено задание на печать. Копий: ");
const QString DIALOG_TITLE = QStringLiteral("Zelvik Agent — Настройки");

QString base_url()
{
    return QStringLiteral("wss://localhost:%1/ws/agent").arg(PORT);
}

QByteArray expected_request(const QString& token)
{
    return QStringLiteral("/ws/agent?token=%1&version=%2").arg(token, BUILD_VERSION).toUtf8();
}

// A distinct opaque label picture: a frame, stripes like a barcode, and
// `serial` written into a row of blocks so every label differs.
QImage label_image(int serial)
{
    QImage image(232, 160, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setPen(Qt::black);
    p.drawRect(2, 2, 227, 155);
    for (int x = 12; x < 220; x += 6)
        p.fillRect(x, 20, (x / 6) % 3 + 1, 80, Qt::black);
    for (int bit = 0; bit < 12; ++bit)
        p.fillRect(12 + bit * 17, 120, 14, 24, (serial >> bit) & 1 ? QColor(20, 40, 200) : QColor(230, 230, 230));
    p.end();
    return image;
}

QByteArray png_bytes(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

bool same_pixels(const QImage& a, const QImage& b)
{
    return !a.isNull() && !b.isNull()
        && a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

int index_starting(const QStringList& lines, const QString& prefix)
{
    for (int i = 0; i < lines.size(); ++i)
        if (lines.at(i).startsWith(prefix))
            return i;
    return -1;
}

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

// One run of the agent binary in its own scratch HOME; the agent writes
// config.json and agent.log straight into XDG_CONFIG_HOME.
class AgentRun {
public:
    // `name` keeps apart the output files of two agents in one home.
    explicit AgentRun(QTemporaryDir* home, QString name = QStringLiteral("agent")) : _home(home), _name(std::move(name)) {}
    ~AgentRun() { end_process(process); }

    QString config_dir() const { return _home->filePath(QStringLiteral(".config")); }
    QString log_path() const { return config_dir() + QStringLiteral("/agent.log"); }
    QString config_path() const { return config_dir() + QStringLiteral("/config.json"); }
    QString open_record() const { return _home->filePath(QStringLiteral("xdg-open.record")); }
    QString stdout_path() const { return _home->filePath(_name + QStringLiteral(".stdout")); }
    QString stderr_path() const { return _home->filePath(_name + QStringLiteral(".stderr")); }

    // without_console: standard output and error closed, as a Windows GUI
    // program started from the Start menu has them.
    bool start(const Desktop& desktop, bool without_console = false)
    {
        QDir().mkpath(config_dir());
        QProcessEnvironment env = desktop.environment();
        env.insert(QStringLiteral("HOME"), _home->path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config_dir());
        env.insert(QStringLiteral("XDG_DATA_HOME"), _home->filePath(QStringLiteral(".local/share")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), _home->filePath(QStringLiteral(".cache")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // The recording opener comes first on PATH: a print must never open a viewer here.
        env.insert(QStringLiteral("PATH"), STUBS + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("ZELVIK_OPEN_RECORD"), open_record());
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(_home->path());
        process.setStandardOutputFile(stdout_path());
        process.setStandardErrorFile(stderr_path());
        end_with_parent(process);
        if (without_console)
            process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec \"$0\" >&- 2>&-"), AGENT});
        else
            process.start(AGENT, {});
        return process.waitForStarted(10000);
    }

    QString log_text() const
    {
        QFile f(log_path());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // "[LEVEL] message" of each record; detail lines of a failure are left out.
    QStringList messages() const
    {
        static const QRegularExpression record(QStringLiteral(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (\[(?:INFO|WARNING|ERROR)\] .*)$)"));
        QStringList out;
        for (const QString& line : log_text().split(QLatin1Char('\n'))) {
            const auto m = record.match(line);
            if (m.hasMatch())
                out << m.captured(1);
        }
        return out;
    }

    // Local time, in seconds, of the n-th record (from 0) that begins with `prefix`; -1 when absent.
    double time_of(const QString& prefix, int occurrence = 0) const
    {
        static const QRegularExpression record(QStringLiteral(
            R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) (\[(?:INFO|WARNING|ERROR)\] .*)$)"));
        for (const QString& line : log_text().split(QLatin1Char('\n'))) {
            const auto m = record.match(line);
            if (m.hasMatch() && m.captured(2).startsWith(prefix) && occurrence-- == 0)
                return QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")).toMSecsSinceEpoch() / 1000.0;
        }
        return -1;
    }

    int count(const QString& message) const { return messages().count(message); }

    bool wait_for(const QString& message, int timeout_ms = 20000, int times = 1) const
    {
        return QTest::qWaitFor([&] { return count(message) >= times; }, timeout_ms);
    }

    QProcess process;

private:
    QTemporaryDir* _home;
    QString _name;
};

QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

} // namespace

class E2eTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<Desktop> _desktop;
    LabelServer _server;
    std::unique_ptr<QTemporaryDir> _home;
    std::unique_ptr<AgentRun> _agent;
    int _first_connection = 0;   // the server keeps every connection; this test's begin here

    int connection_count() const { return _server.connections().size() - _first_connection; }
    LabelConnection connection(int index) const { return _server.connections().value(_first_connection + index); }
    void forget_connections() { _first_connection = _server.connections().size(); }
    QTemporaryDir& home(const QString& scenario);
    AgentRun& start_agent(const QString& scenario, bool without_console = false);
    void keyring_store(const QString& token);
    QString keyring_lookup();
    void keyring_clear();
    void wait_for_tray(const QString& colour, const QString& shot_name);
    void open_tray_menu_and_press(const QStringList& keys, const QString& shot_name);
    void exit_via_menu();
    int wait_for_connection(int index, int timeout_ms = 30000);
    void check_token_never_logged(const QString& token);

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void start_without_token();
    void connect_update_reconnect_exit();
    void dead_link_at_product_timings();
    void print_labels();
    void settings_from_tray_menu();
    void second_start();
    void unusable_lock();
    void without_console();
};

void E2eTest::initTestCase()
{
    for (const char* tool : {"Xvfb", "trayer", "xdotool", "import", "secret-tool"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is missing: run scripts/install-deps test").arg(QLatin1String(tool))));
    }
    QVERIFY2(QFileInfo::exists(AGENT), qPrintable(AGENT));
    QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
             "no D-Bus session: run the test through scripts/lib/keyring-session");

    _desktop = std::make_unique<Desktop>(ARTIFACTS);
    QString error;
    QVERIFY2(_desktop->start(&error), qPrintable(error));
    qInfo("virtual display %s, screenshots in %s", qPrintable(_desktop->display()), qPrintable(ARTIFACTS));

    QVERIFY2(_server.listen(CERTS + QStringLiteral("/server.pem"), CERTS + QStringLiteral("/server.key"), PORT),
             qPrintable(QStringLiteral("label server on port %1: %2 (the e2e agent is built for this port: "
                                       "ZELVIK_E2E_PORT)").arg(PORT).arg(_server.error_string())));
}

void E2eTest::cleanupTestCase()
{
    _agent.reset();
    _server.shut_down();
    if (_desktop)
        _desktop->stop();
}

void E2eTest::init()
{
    _server.clear_records();
    forget_connections();
    keyring_clear();
}

void E2eTest::cleanup()
{
    if (_agent) {
        const QString name = QString::fromLatin1(QTest::currentTestFunction());
        if (_agent->process.state() != QProcess::NotRunning)
            end_process(_agent->process);
        // Kept for a person to read after the run.
        QFile::remove(_desktop->artifact_path(name + QStringLiteral("-agent.log")));
        QFile::copy(_agent->log_path(), _desktop->artifact_path(name + QStringLiteral("-agent.log")));
        if (QTest::currentTestFailed()) {
            qWarning().noquote() << "agent.log of" << name << ":\n" << _agent->log_text();
            QFile out(_agent->stdout_path());
            if (out.open(QIODevice::ReadOnly))
                qWarning().noquote() << "agent stdout:\n" << QString::fromUtf8(out.readAll());
        }
    }
    _agent.reset();
    _home.reset();
    _server.drop_all();
}

// The test's home folder, made at its first use.
QTemporaryDir& E2eTest::home(const QString& scenario)
{
    if (!_home) {
        _home = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zelvik-e2e-") + scenario + QStringLiteral("-XXXXXX"));
    }
    return *_home;
}

AgentRun& E2eTest::start_agent(const QString& scenario, bool without_console)
{
    _agent = std::make_unique<AgentRun>(&home(scenario));
    if (!_agent->start(*_desktop, without_console))
        qWarning("agent does not start: %s", qPrintable(_agent->process.errorString()));
    return *_agent;
}

void E2eTest::keyring_store(const QString& token)
{
    // The entry exactly as the agent's keychain library lays it out.
    QProcess p;
    p.start(QStringLiteral("secret-tool"), {QStringLiteral("store"), QStringLiteral("--label=") + KEYRING_SERVICE,
                                             QStringLiteral("user"), KEYRING_KEY, QStringLiteral("server"), KEYRING_SERVICE,
                                             QStringLiteral("type"), QStringLiteral("plaintext")});
    QVERIFY(p.waitForStarted());
    p.write(token.toUtf8());
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(20000));
    QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
}

QString E2eTest::keyring_lookup()
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("user"), KEYRING_KEY,
                                             QStringLiteral("server"), KEYRING_SERVICE});
    if (!p.waitForFinished(20000) || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

void E2eTest::keyring_clear()
{
    QProcess p;
    p.start(QStringLiteral("secret-tool"), {QStringLiteral("clear"), QStringLiteral("user"), KEYRING_KEY,
                                             QStringLiteral("server"), KEYRING_SERVICE});
    p.waitForFinished(20000);
}

// Takes screenshots until the tray shows the status circle in `colour` and
// not the other one.
void E2eTest::wait_for_tray(const QString& colour, const QString& shot_name)
{
    TrayMarks marks;
    const bool seen = QTest::qWaitFor([&] {
        marks = _desktop->tray_marks(_desktop->screenshot(shot_name));
        return colour == QLatin1String("red") ? marks.red > 0 && marks.green == 0
                                              : marks.green > 0 && marks.red == 0;
    }, 15000);
    qInfo("%s: tray shows %d red and %d green pixels, circle at (%d,%d) %dx%d", qPrintable(shot_name), marks.red,
          marks.green, marks.circle.x(), marks.circle.y(), marks.circle.width(), marks.circle.height());
    QVERIFY2(seen, qPrintable(QStringLiteral("the tray never showed the %1 circle (see %2.png)").arg(colour, shot_name)));
}

// Right-clicks the tray icon, waits for the menu to appear, then presses the keys.
void E2eTest::open_tray_menu_and_press(const QStringList& keys, const QString& shot_name)
{
    TrayMarks marks = _desktop->tray_marks(_desktop->screenshot(shot_name + QStringLiteral("-before")));
    QVERIFY2(marks.red + marks.green > 0, "no tray icon to click");
    QStringList before;
    for (const XWindow& w : _desktop->visible_windows(QStringLiteral("zelvik-agent")))
        before << w.id;
    QVERIFY(_desktop->click(marks.circle.center(), 3));
    QList<XWindow> menus;
    QVERIFY2(QTest::qWaitFor([&] {
        menus.clear();
        for (const XWindow& w : _desktop->visible_windows(QStringLiteral("zelvik-agent")))
            if (!before.contains(w.id))
                menus << w;
        return !menus.isEmpty();
    }, 10000), "the tray menu did not open");
    _desktop->screenshot(shot_name);
    QVERIFY(_desktop->keys(keys));
}

void E2eTest::exit_via_menu()
{
    open_tray_menu_and_press(tray_menu_keys("quit_action"), QString::fromLatin1(QTest::currentTestFunction()) + QStringLiteral("-menu"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(QTest::qWaitFor([&] { return _agent->process.state() == QProcess::NotRunning; }, 20000),
             "the agent did not end after \"Выход\"");
    QCOMPARE(_agent->process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(_agent->process.exitCode(), 0);
    const QStringList log = _agent->messages();
    QVERIFY(!log.isEmpty());
    QCOMPARE(log.last(), EXITING);
}

int E2eTest::wait_for_connection(int index, int timeout_ms)
{
    (void)QTest::qWaitFor([&] { return connection_count() > index; }, timeout_ms);
    return connection_count();
}

void E2eTest::check_token_never_logged(const QString& token)
{
    QVERIFY2(!_agent->log_text().contains(token), "the token appears in agent.log");
}

void E2eTest::start_without_token()
{
    AgentRun& agent = start_agent(QStringLiteral("no-token"));
    QVERIFY(agent.wait_for(NO_TOKEN));
    wait_for_tray(QStringLiteral("red"), QStringLiteral("no-token-red"));
    if (QTest::currentTestFailed())
        return;

    // A first run: no configuration file, so no configuration line either.
    const QStringList log = agent.messages();
    QCOMPARE(log.value(0), BANNER);
    QCOMPARE(log.value(1), NO_TOKEN);
    // Nothing more may come; give a thread that should not exist a moment to show itself.
    QTest::qWait(1500);
    QCOMPARE(connection_count(), 0);
    QCOMPARE(agent.messages().size(), 2);

    exit_via_menu();
}

void E2eTest::connect_update_reconnect_exit()
{
    const QString token = QStringLiteral("e2e-Tk7&q=2");   // "&" and "=" travel unescaped
    keyring_store(token);
    if (QTest::currentTestFailed())
        return;
    AgentRun& agent = start_agent(QStringLiteral("lifecycle"));

    QVERIFY2(wait_for_connection(0) >= 1, "the agent never connected");
    QCOMPARE(connection(0).request, expected_request(token));
    QVERIFY(agent.wait_for(CONNECTED));

    const QStringList log = agent.messages();
    const QString start_line = QStringLiteral("[INFO] Запуск потока WebSocket к серверу: ") + base_url();
    const QString attempt_prefix = QStringLiteral("[INFO] [WebSocket] Попытка установить соединение с: ") + base_url() + QStringLiteral("?token=");
    const int start_at = log.indexOf(start_line);
    const int attempt_at = index_starting(log, attempt_prefix);
    const int open_at = log.indexOf(QStringLiteral("[INFO] [WebSocket] Соединение успешно установлено."));
    const int connected_at = log.indexOf(CONNECTED);
    QCOMPARE(log.value(0), BANNER);
    QVERIFY2(0 < start_at && start_at < attempt_at && attempt_at < open_at && open_at < connected_at,
             qPrintable(log.join(QLatin1Char('\n'))));
    const QString attempt = log.at(attempt_at);
    const QString version_part = QStringLiteral("&version=") + BUILD_VERSION;
    QVERIFY2(attempt.endsWith(version_part), qPrintable(attempt));
    const QString mask = attempt.mid(attempt_prefix.size()).chopped(version_part.size());
    QVERIFY2(!mask.isEmpty() && mask != token, qPrintable(attempt));
    qInfo("attempt line: %s", qPrintable(attempt));
    wait_for_tray(QStringLiteral("green"), QStringLiteral("lifecycle-1-connected"));
    if (QTest::currentTestFailed())
        return;

    QStringList shown;
    for (const XWindow& w : _desktop->visible_windows(QStringLiteral("zelvik-agent")))
        shown << w.id;
    QCOMPARE(_server.send_update(QStringLiteral("2.5.0")), 1);
    QVERIFY(agent.wait_for(QStringLiteral("[INFO] Доступно обновление агента до версии: 2.5.0")));
    // The balloon is a window of its own; the picture is for a person to look at.
    const bool balloon_shown = QTest::qWaitFor([&] {
        for (const XWindow& w : _desktop->visible_windows(QStringLiteral("zelvik-agent")))
            if (!shown.contains(w.id))
                return true;
        return false;
    }, 3000);
    _desktop->screenshot(QStringLiteral("lifecycle-2-update-notice"));
    QVERIFY2(balloon_shown, "no balloon window appeared for the update notice");

    // The server closes the connection (with a code of its own, which the agent
    // reports); the agent turns red and comes back about 5 s later.
    const double close_sent = label_server_now();
    _server.close_all(4000, QStringLiteral("e2e restart"));
    QVERIFY(agent.wait_for(DISCONNECTED));
    const QStringList after_close = agent.messages();
    const int closed_at = index_starting(after_close, QStringLiteral("[WARNING] [WebSocket] Соединение закрыто сервером: "));
    QVERIFY2(closed_at >= 0 && closed_at < after_close.indexOf(DISCONNECTED) && after_close.at(closed_at).contains(QStringLiteral("e2e restart")),
             qPrintable(after_close.join(QLatin1Char('\n'))));
    wait_for_tray(QStringLiteral("red"), QStringLiteral("lifecycle-3-reconnecting"));
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(wait_for_connection(1) >= 2, "the agent did not reconnect");
    const LabelConnection first = connection(0);
    const LabelConnection second = connection(1);
    QCOMPARE(second.request, expected_request(token));
    const double gap = second.connected_at - close_sent;
    QVERIFY(agent.wait_for(CONNECTED, 20000, 2));
    const double agent_gap = agent.time_of(QStringLiteral("[INFO] [WebSocket] Попытка установить соединение с: "), 1)
        - agent.time_of(QStringLiteral("[WARNING] [WebSocket] Соединение закрыто сервером: "));
    qInfo("reconnect gap: %.3f s from the server's close to the next accepted connection "
          "(server saw the old one end after %.3f s); in agent.log %.3f s from the close line to the next attempt",
          gap, first.disconnected_at - close_sent, agent_gap);
    // The pause is a designed wait, not a speed: a reconnect well under it means no pause at all.
    QVERIFY2(gap > 3.0, qPrintable(QStringLiteral("reconnected after %1 s").arg(gap)));
    wait_for_tray(QStringLiteral("green"), QStringLiteral("lifecycle-4-reconnected"));
    if (QTest::currentTestFailed())
        return;

    check_token_never_logged(token);
    exit_via_menu();
}

// The agent as shipped (20 s pings, 20 s for a pong, 5 s reconnect): the
// first ping 20 s after the connection, a server that answered it and then
// hangs is left within a minute, and the agent is back 5 s later.
void E2eTest::dead_link_at_product_timings()
{
    keyring_store(QStringLiteral("e2e-live"));
    _server.set_auto_pong(true);
    AgentRun& agent = start_agent(QStringLiteral("deadlink"));
    const auto cleanup_server = qScopeGuard([this] { _server.set_auto_pong(false); });

    QVERIFY2(wait_for_connection(0) >= 1, "the agent never connected");
    const int id = connection(0).id;
    const auto first_ping = [&]() -> double {
        for (const LabelMessage& m : _server.messages())
            if (m.connection == id && m.text == QLatin1String("{\"event\": \"ping\"}"))
                return m.time;
        return -1;
    };
    QVERIFY2(QTest::qWaitFor([&] { return first_ping() > 0; }, 30000), "no ping within 30 s");
    const double ping_after = first_ping() - connection(0).connected_at;
    qInfo("first ping %.3f s after the connection", ping_after);
    QVERIFY2(ping_after > 19.0 && ping_after < 21.0, qPrintable(QString::number(ping_after)));
    QTest::qWait(500);   // its pong arrives

    const double hung_at = label_server_now();
    _server.hang(id);
    const QString gave_up = QStringLiteral("[WARNING] [WebSocket] Сервер не ответил на ping за 20 с (до этого отвечал): "
                                           "соединение считается потерянным.");
    QVERIFY2(agent.wait_for(gave_up, 65000), "the hung server was not noticed within a minute");
    const double noticed = agent.time_of(gave_up);
    qInfo("hung server noticed %.3f s after it hung", noticed - hung_at);
    QVERIFY2(noticed - hung_at < 60.0, qPrintable(QString::number(noticed - hung_at)));
    wait_for_tray(QStringLiteral("red"), QStringLiteral("deadlink-1-noticed"));
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(wait_for_connection(1) >= 2, "the agent did not reconnect");
    const double back = connection(1).connected_at - noticed;
    qInfo("reconnected %.3f s after the notice", back);
    QVERIFY2(back > 4.0 && back < 6.0, qPrintable(QString::number(back)));
    // One record says why: the death is neither an ERROR nor a close by the server.
    const QStringList log = agent.messages();
    QCOMPARE(index_starting(log, QStringLiteral("[ERROR]")), -1);
    QCOMPARE(log.count(DISCONNECTED), 1);
    wait_for_tray(QStringLiteral("green"), QStringLiteral("deadlink-2-back"));
    if (QTest::currentTestFailed())
        return;
    exit_via_menu();
}

void E2eTest::print_labels()
{
    // An older configuration file still holding the token: the agent connects
    // with it at once, then moves it into the keyring (empty here).
    const QString token = QStringLiteral("e2e-print-token");
    _home = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zelvik-e2e-print-XXXXXX"));
    QDir().mkpath(_home->filePath(QStringLiteral(".config")));
    {
        QFile config(_home->filePath(QStringLiteral(".config/config.json")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("{\"token\": \"%1\", \"printer_name\": \"\"}").arg(token).toUtf8());
    }
    QFile::remove(PREVIEW);
    if (QFileInfo::exists(PREVIEW) || QFileInfo(PREVIEW).isSymLink())
        QFAIL("/tmp/last_sticker.png is not ours to replace on this machine: remove it, then run again");
    AgentRun& agent = start_agent(QStringLiteral("print"));
    QVERIFY2(wait_for_connection(0) >= 1, "the agent never connected");
    QCOMPARE(connection(0).request, expected_request(token));
    QVERIFY(agent.wait_for(CONNECTED));
    const QString loaded = agent.messages().value(1);
    QVERIFY2(loaded.startsWith(QStringLiteral("[INFO] Конфигурация успешно загружена: ")), qPrintable(loaded));
    QVERIFY(agent.wait_for(QStringLiteral("[INFO] Токен перенесён из config.json в хранилище секретов.")));
    QCOMPARE(keyring_lookup(), token);
    QFile moved_file(_home->filePath(QStringLiteral(".config/config.json")));
    QVERIFY(moved_file.open(QIODevice::ReadOnly));
    const QByteArray moved = moved_file.readAll();
    QVERIFY2(!moved.contains("token") && moved.contains("printer_name"), moved.constData());

    // One label: the preview holds exactly the picture sent, and the opener got its path.
    const QImage first = label_image(0);
    QCOMPARE(_server.send_print(png_bytes(first)), 1);
    QVERIFY(agent.wait_for(PRINTED));
    QCOMPARE(agent.count(RECEIPT + QStringLiteral("1, Принтер: ")), 1);
    QVERIFY2(same_pixels(QImage(PREVIEW), first), "the preview differs from the label sent");
    QVERIFY(QTest::qWaitFor([&] { return file_lines(agent.open_record()).size() == 1; }, 10000));
    QCOMPARE(file_lines(agent.open_record()), QStringList{QStringLiteral("1\t") + PREVIEW});

    // The same message again at once is dropped before it reaches the printer.
    const QImage second = label_image(1);
    const QString twice = LabelServer::print_message(png_bytes(second), 2, QStringLiteral("e2e-dup"));
    QCOMPARE(_server.send_text(twice), 1);
    QCOMPARE(_server.send_text(twice), 1);
    QVERIFY(agent.wait_for(DUPLICATE));
    QVERIFY(agent.wait_for(PRINTED, 20000, 2));
    QCOMPARE(agent.count(RECEIPT + QStringLiteral("2, Принтер: e2e-dup")), 1);
    QCOMPARE(agent.count(DUPLICATE), 1);
    QVERIFY(same_pixels(QImage(PREVIEW), second));

    // A burst of distinct labels: every one printed, in the order sent.
    constexpr int BURST = 200;
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= BURST; ++i) {
        const QString printer = QStringLiteral("e2e-burst-%1").arg(i, 3, 10, QLatin1Char('0'));
        QCOMPARE(_server.send_print(png_bytes(label_image(100 + i)), 1, printer), 1);
    }
    const qint64 sent_ms = clock.elapsed();
    QVERIFY2(agent.wait_for(PRINTED, 120000, 2 + BURST),
             qPrintable(QStringLiteral("%1 of %2 printed").arg(agent.count(PRINTED) - 2).arg(BURST)));
    qInfo("burst: %d labels sent in %lld ms, all printed after %lld ms", BURST, sent_ms, clock.elapsed());

    QStringList burst_log;
    for (const QString& m : agent.messages()) {
        if (m.startsWith(RECEIPT + QStringLiteral("1, Принтер: e2e-burst-")) || (!burst_log.isEmpty() && m == PRINTED))
            burst_log << m;
    }
    QCOMPARE(burst_log.size(), 2 * BURST);
    for (int i = 1; i <= BURST; ++i) {
        QCOMPARE(burst_log.at(2 * (i - 1)), RECEIPT + QStringLiteral("1, Принтер: e2e-burst-%1").arg(i, 3, 10, QLatin1Char('0')));
        QCOMPARE(burst_log.at(2 * (i - 1) + 1), PRINTED);
    }
    QVERIFY2(same_pixels(QImage(PREVIEW), label_image(100 + BURST)), "the preview is not the last label of the burst");
    QVERIFY2(QTest::qWaitFor([&] { return file_lines(agent.open_record()).size() >= 2 + BURST; }, 30000),
             qPrintable(QStringLiteral("the opener was started %1 times").arg(file_lines(agent.open_record()).size())));
    const QStringList record = file_lines(agent.open_record());
    QCOMPARE(record.size(), 2 + BURST);
    QCOMPARE(record.count(QStringLiteral("1\t") + PREVIEW), 2 + BURST);

    // PrinterService speaks on standard output, one saved-file line per label.
    QCOMPARE(file_lines(agent.stdout_path()).count(QStringLiteral("[PrinterService] Тестовый файл сохранен: ") + PREVIEW), 2 + BURST);

    const QStringList errors = agent.messages().filter(QRegularExpression(QStringLiteral("^\\[ERROR\\]")));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    check_token_never_logged(token);
    exit_via_menu();
}

void E2eTest::settings_from_tray_menu()
{
    const QString token = QStringLiteral("e2e-typed-token-42");
    AgentRun& agent = start_agent(QStringLiteral("settings"));
    QVERIFY(agent.wait_for(NO_TOKEN));
    wait_for_tray(QStringLiteral("red"), QStringLiteral("settings-0-no-token"));
    if (QTest::currentTestFailed())
        return;

    open_tray_menu_and_press(tray_menu_keys("settings_action"), QStringLiteral("settings-1-menu"));
    if (QTest::currentTestFailed())
        return;
    QList<XWindow> dialogs;
    QVERIFY2(QTest::qWaitFor([&] {
        dialogs = _desktop->windows_named(QStringLiteral("^") + QRegularExpression::escape(DIALOG_TITLE) + QStringLiteral("$"));
        return !dialogs.isEmpty();
    }, 15000), "the settings dialog did not open");
    QVERIFY(agent.wait_for(QStringLiteral("[INFO] Открытие диалогового окна настроек.")));
    qInfo("settings dialog at %d,%d size %dx%d", dialogs.first().geometry.x(), dialogs.first().geometry.y(),
          dialogs.first().geometry.width(), dialogs.first().geometry.height());
    QCOMPARE(dialogs.first().geometry.size(), QSize(450, 260));   // fixed by the dialog itself
    QVERIFY2(QTest::qWaitFor([&] { return _desktop->focused_window() == dialogs.first().id; }, 10000),
             "the settings dialog never got the keyboard");

    // The token field has the focus when the dialog opens.
    QVERIFY(_desktop->type(token));
    _desktop->screenshot(QStringLiteral("settings-2-typed"));
    // Tab past the printer box, the check box and "Отмена" to "Сохранить".
    QVERIFY(_desktop->keys({QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab")}));
    _desktop->screenshot(QStringLiteral("settings-3-save-focused"));
    QVERIFY(_desktop->keys({QStringLiteral("space")}));

    QVERIFY2(wait_for_connection(0) >= 1, "no connection after saving the settings");
    QCOMPARE(connection(0).request, expected_request(token));
    QVERIFY(agent.wait_for(CONNECTED));
    QVERIFY(agent.wait_for(QStringLiteral("[INFO] Новая конфигурация успешно сохранена в файл: ") + agent.config_path()));
    QVERIFY(QTest::qWaitFor([&] { return _desktop->windows_named(QRegularExpression::escape(DIALOG_TITLE)).isEmpty(); }, 10000));
    wait_for_tray(QStringLiteral("green"), QStringLiteral("settings-4-connected"));
    if (QTest::currentTestFailed())
        return;

    // The file keeps the settings, the keyring keeps the token.
    QFile config(agent.config_path());
    QVERIFY(config.open(QIODevice::ReadOnly));
    const QByteArray config_text = config.readAll();
    const QJsonObject saved = QJsonDocument::fromJson(config_text).object();
    QVERIFY2(!saved.isEmpty() && !saved.contains(QStringLiteral("token")) && !config_text.contains(token.toUtf8()),
             config_text.constData());
    QVERIFY(saved.contains(QStringLiteral("printer_name")));
    QCOMPARE(saved.value(QStringLiteral("autostart")).toBool(), false);
    QCOMPARE(keyring_lookup(), token);
    check_token_never_logged(token);
    exit_via_menu();
    if (QTest::currentTestFailed())
        return;

    // A fresh start in the same home finds the token by itself.
    _server.clear_records();
    forget_connections();
    AgentRun& again = start_agent(QStringLiteral("settings"));
    QVERIFY2(wait_for_connection(0) >= 1, "the restarted agent never connected");
    QCOMPARE(connection(0).request, expected_request(token));
    QVERIFY(again.wait_for(CONNECTED, 20000, 2));   // the log is appended: the first run's line counts too
    wait_for_tray(QStringLiteral("green"), QStringLiteral("settings-5-restarted"));
    if (QTest::currentTestFailed())
        return;
    exit_via_menu();
}

// A second start while an agent runs (a packer looking for a tray icon hidden
// in the overflow) says so and ends; it opens no connection and touches
// neither the files nor the token.
void E2eTest::second_start()
{
    const QString token = QStringLiteral("e2e-second-start");
    keyring_store(token);
    if (QTest::currentTestFailed())
        return;
    AgentRun& first = start_agent(QStringLiteral("second"));
    QVERIFY2(wait_for_connection(0) >= 1, "the first agent never connected");
    QVERIFY(first.wait_for(CONNECTED));
    const QByteArray log_before = file_bytes(first.log_path());
    const QByteArray config_before = file_bytes(first.config_path());

    AgentRun second(_home.get(), QStringLiteral("second"));
    QVERIFY(second.start(*_desktop));
    const QString title = QStringLiteral("^Zelvik Agent$");
    QList<XWindow> boxes;
    QVERIFY2(QTest::qWaitFor([&] {
        boxes = _desktop->windows_named(title);
        return !boxes.isEmpty();
    }, 15000), "the second start showed no message");
    QVERIFY2(QTest::qWaitFor([&] { return _desktop->focused_window() == boxes.first().id; }, 10000),
             "the message never got the keyboard");
    _desktop->screenshot(QStringLiteral("second-1-message"));
    QCOMPARE(second.process.state(), QProcess::Running);   // it waits for the packer
    QVERIFY(_desktop->keys({QStringLiteral("Return")}));
    QVERIFY2(QTest::qWaitFor([&] { return second.process.state() == QProcess::NotRunning; }, 10000),
             "the second agent did not end after its message");
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 0);

    QCOMPARE(file_bytes(first.log_path()), log_before);
    QCOMPARE(file_bytes(first.config_path()), config_before);
    QCOMPARE(keyring_lookup(), token);
    QTest::qWait(500);
    QCOMPARE(connection_count(), 1);
    QCOMPARE(first.process.state(), QProcess::Running);
    exit_via_menu();
}

// A lock file the agent cannot trust (a symbolic link planted where its lock
// goes): it says why it cannot tell whether another agent runs, and starts
// anyway, so the packer still gets labels.
void E2eTest::unusable_lock()
{
    const QString token = QStringLiteral("e2e-unusable-lock");
    keyring_store(token);
    if (QTest::currentTestFailed())
        return;
    const QString config_dir = home(QStringLiteral("lock")).filePath(QStringLiteral(".config"));
    QVERIFY(QDir().mkpath(config_dir));
    const QString lock = config_dir + QStringLiteral("/zelvik-agent.lock");
    QVERIFY(QFile::link(home(QStringLiteral("lock")).filePath(QStringLiteral("elsewhere")), lock));
    AgentRun& agent = start_agent(QStringLiteral("lock"));
    QVERIFY2(wait_for_connection(0) >= 1, "the agent never connected");
    QVERIFY(agent.wait_for(CONNECTED));
    QVERIFY(agent.wait_for(QStringLiteral("[WARNING] Не удалось проверить, не запущен ли агент уже: %1: "
                                          "a symbolic link, not the agent's lock file").arg(lock)));
    QVERIFY(QFileInfo(lock).isSymLink());   // left as it was
    exit_via_menu();
}

// Started without standard output and error (a GUI start on Windows): the
// console lines, the only ones that say why a print failed, land in
// agent-console.log beside agent.log, stamped like its records; a start-up
// failure is shown in a message box instead of going nowhere.
void E2eTest::without_console()
{
    const QString token = QStringLiteral("e2e-no-console");
    keyring_store(token);
    if (QTest::currentTestFailed())
        return;
    AgentRun& agent = start_agent(QStringLiteral("console"), true);
    QVERIFY2(wait_for_connection(0) >= 1, "the agent never connected");
    QVERIFY(agent.wait_for(CONNECTED));
    // Base64 of bytes that are no image: the print fails in its preparation.
    const QString not_an_image = QStringLiteral(R"({"event": "print_sticker", "data": {"sticker_base64": "bm90IGFuIGltYWdl", "copies": 1}})");
    QVERIFY(_server.send_text(not_an_image) >= 1);
    QVERIFY(agent.wait_for(QStringLiteral("[ERROR] Ошибка при печати этикетки.")));
    const QString console_path = agent.config_dir() + QStringLiteral("/agent-console.log");
    QStringList lines;
    QVERIFY2(QTest::qWaitFor([&] {
        lines = file_lines(console_path);
        return !lines.isEmpty();
    }, 5000), "no agent-console.log");
    static const QRegularExpression stamped(QStringLiteral(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[PrinterService\] Ошибка подготовки к печати: .+$)"));
    QVERIFY2(lines.size() == 1 && stamped.match(lines.first()).hasMatch(), qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(!agent.log_text().contains(QStringLiteral("[PrinterService]")));   // agent.log stays as it is
    exit_via_menu();
    if (QTest::currentTestFailed())
        return;

    // A configuration folder that cannot be made: with standard error, the
    // line and status 1 at once; without, a message the packer sees.
    QTemporaryDir blocked_home(QDir::tempPath() + QStringLiteral("/zelvik-e2e-blocked-XXXXXX"));
    {
        QFile in_the_way(blocked_home.filePath(QStringLiteral(".config")));
        QVERIFY(in_the_way.open(QIODevice::WriteOnly));
    }
    AgentRun with_stderr(&blocked_home, QStringLiteral("with-stderr"));
    QVERIFY(with_stderr.start(*_desktop));
    QVERIFY(QTest::qWaitFor([&] { return with_stderr.process.state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(with_stderr.process.exitCode(), 1);
    QVERIFY(file_bytes(with_stderr.stderr_path()).startsWith("Zelvik Agent: cannot prepare the configuration folder"));

    AgentRun silent(&blocked_home, QStringLiteral("silent"));
    QVERIFY(silent.start(*_desktop, true));
    QList<XWindow> boxes;
    QVERIFY2(QTest::qWaitFor([&] {
        boxes = _desktop->windows_named(QStringLiteral("^Zelvik Agent$"));
        return !boxes.isEmpty();
    }, 15000), "the start-up failure was shown nowhere");
    QVERIFY(QTest::qWaitFor([&] { return _desktop->focused_window() == boxes.first().id; }, 10000));
    _desktop->screenshot(QStringLiteral("console-start-failure"));
    QCOMPARE(silent.process.state(), QProcess::Running);
    QVERIFY(_desktop->keys({QStringLiteral("Return")}));
    QVERIFY(QTest::qWaitFor([&] { return silent.process.state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(silent.process.exitCode(), 1);
}

int main(int argc, char** argv)
{
    // The test draws and reads pictures only; the agent gets the X display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    E2eTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_e2e.moc"
