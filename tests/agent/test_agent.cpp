// The controller's visible states, notices and connection-thread lifecycle.
#include "agent.h"
#include "agent_fixture.h"
#include "agent_test_access.h"
#include "app_constants.h"
#include "os/platform.h"
#include "secret_store.h"
#include "test_support.h"
#include "tray_menu.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace {

// Samples the one pixel at the middle of the status circle: 20 + 10/2 = 25 in both directions on
// the base image, 2 + 28/2 = 16 in the fallback. The outline stays out of the sample, so the tests
// can compare with the exact fill colour.
QColor centre_of_status_circle(const QIcon& icon, bool fallback)
{
    // The pixel positions hold only for a 32x32 image, so that size is asked for here.
    const QImage img = icon.pixmap(32, 32).toImage();
    // The status circle: (20,20,10,10) on the base image, (2,2,28,28) in the fallback.
    return fallback ? img.pixelColor(16, 16) : img.pixelColor(25, 25);
}

// The tray's tooltip in a state: it names the build's version.
QString tooltip(const QString& state)
{
    // Both placeholders are filled by one arg() call, so a "%1" or "%2" inside a value would not
    // be expanded again.
    return QStringLiteral("Zelvik Agent v%1 (%2)").arg(APP_VERSION, state);
}

} // namespace

// Each test function, and each row of a data-driven one, runs against its own AgentFixture: init()
// makes it, cleanup() drops it. The agents are locals of the tests, so an agent is destroyed
// before the fixture whose log and notices it was writing to. Handlers are called through
// AgentTestAccess, and the results are read from the tray, the log records and the collected
// notices.
class TestAgent : public QObject {
    Q_OBJECT

    std::unique_ptr<AgentFixture> _fx;

    // With an empty token the agent comes up without a connection thread and raises the "token not
    // set" balloon; with a usable one the thread exists as soon as this returns.
    std::unique_ptr<ZelvikAgent> make_agent(const QString& token = QString()) { return _fx->make_agent(token); }

    // Records of the running connection thread may land anywhere between the
    // controller's: the first record in [from, to) that is not the thread's, or none.
    static QString first_foreign_record(const QStringList& m, int from, int to)
    {
        // The range is half open, and an empty one yields no record. The text itself is returned
        // instead of a yes or no, so a failed QCOMPARE against QString() prints the record that
        // was out of place.
        for (int i = from; i < to; ++i) {
            if (!m.at(i).contains(QLatin1String("[WebSocket] ")))
                return m.at(i);
        }
        return QString();
    }

private Q_SLOTS:
    void init()
    {
        _fx = std::make_unique<AgentFixture>();
    }

    // Runs after a failed test as well: a failing QVERIFY or QCOMPARE returns from the test
    // function, which destroys its local agent first.
    void cleanup()
    {
        _fx.reset();
    }

    void start_without_token()
    {
        auto agent = make_agent();
        const QStringList m = _fx->log.messages();
        // Guards the at(0) and at(1) below, which must not be reached with a shorter list.
        QVERIFY(m.size() >= 2);
        QCOMPARE(m.at(0), QStringLiteral("[INFO] === Zelvik Agent Запущен ==="));
        QCOMPARE(m.at(1), QStringLiteral("[WARNING] Запуск сокета пропущен: токен пуст."));
        QCOMPARE(_fx->notices.size(), 1);
        QCOMPARE(_fx->notices.at(0).title, QStringLiteral("Zelvik Agent"));
        QCOMPARE(_fx->notices.at(0).text, QStringLiteral("Токен не настроен! Откройте настройки и введите API Токен."));
        QCOMPARE(_fx->notices.at(0).icon, QSystemTrayIcon::Warning);
        QCOMPARE(_fx->notices.at(0).msecs, 5000);
        QVERIFY(!agent->ws_thread);
        QCOMPARE(agent->status_action->text(), QStringLiteral("Статус: Отключено"));
        QVERIFY(!agent->status_action->isEnabled());
        QCOMPARE(agent->tray->toolTip(), tooltip(QStringLiteral("Отключен")));
        QCOMPARE(centre_of_status_circle(agent->tray->icon(), false), QColor(QStringLiteral("#FF0000")));
        // A tray program has no window open most of the time; with Qt's default, closing its last
        // window would end it.
        QVERIFY(!agent->app->quitOnLastWindowClosed());

        QMenu* menu = agent->tray->contextMenu();
        QCOMPARE(menu->findChild<QAction*>(QStringLiteral("settings_action"))->text(), QStringLiteral("Настройки"));
        QCOMPARE(menu->findChild<QAction*>(QStringLiteral("quit_action"))->text(), QStringLiteral("Выход"));
        // The menu entry and the agent's member must be the same object, since the agent shows its
        // state by changing the text through that member.
        QCOMPARE(menu->findChild<QAction*>(QStringLiteral("status_action")), agent->status_action);
    }

    // The live menu is the one TRAY_MENU describes (names, order, what can be
    // chosen), and the shell checks' copy of it says the same, so the keys
    // every test works out reach the item it means.
    void tray_menu_is_the_described_one()
    {
        // All three lists are brought to one notation before they are compared: "-" for a
        // separator, the object name for an item that can be chosen, and the name with ":off" for
        // a disabled one.
        auto agent = make_agent();
        const QList<QAction*> items = agent->tray->contextMenu()->actions();
        QStringList live, described, shell;
        for (const QAction* a : items)
            live << (a->isSeparator() ? QStringLiteral("-")
                                      : a->objectName() + (a->isEnabled() ? QString() : QStringLiteral(":off")));
        // An empty name in TRAY_MENU marks a separator, hence the look at the first character
        // only.
        for (const TrayMenuItem& item : TRAY_MENU)
            described << (!*item.name ? QStringLiteral("-")
                                      : QString::fromLatin1(item.name) + (item.enabled ? QString() : QStringLiteral(":off")));
        QCOMPARE(live, described);
        const QString script = QString::fromUtf8(read_file(QStringLiteral(ZELVIK_TEST_SOURCE_DIR "/../scripts/lib/tray-menu.sh")));
        // The leading line break makes the pattern match only an assignment that starts a line.
        // The captured text is then split at spaces, with repeated spaces dropped, so "a:off - b"
        // gives three entries.
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\nTRAY_MENU=\\(([^)]*)\\)")).match(script);
        QVERIFY2(m.hasMatch(), "no TRAY_MENU=(...) in scripts/lib/tray-menu.sh");
        shell = m.captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QCOMPARE(shell, described);
        // The keys count upwards from the end of the menu: one Up reaches the quit item, two reach
        // the settings item. A disabled item cannot be chosen, so its key list is empty.
        QCOMPARE(tray_menu_keys("quit_action"), (QStringList{"Up", "Return"}));
        QCOMPARE(tray_menu_keys("settings_action"), (QStringList{"Up", "Up", "Return"}));
        QVERIFY(tray_menu_keys("status_action").isEmpty());
    }

    // In "reports", "c" stands for a connected report and "d" for a lost one, played in order. The
    // row's other columns describe the state after the last report, except "warnings", which
    // counts over the whole sequence.
    void visible_states_data()
    {
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("tip");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<int>("warnings");
        QTest::newRow("connected") << QStringList{"c"} << "Статус: Подключено" << tooltip("Активен") << "#008000" << 0;
        QTest::newRow("lost") << QStringList{"c", "d"} << "Статус: Подключение..." << tooltip("Переподключение") << "#FF0000" << 1;
        // Two losses in a row leave the same visible state as one, but each writes its own
        // warning.
        QTest::newRow("failed twice") << QStringList{"d", "d"} << "Статус: Подключение..." << tooltip("Переподключение") << "#FF0000" << 2;
        QTest::newRow("back again") << QStringList{"d", "c"} << "Статус: Подключено" << tooltip("Активен") << "#008000" << 1;
    }

    void visible_states()
    {
        QFETCH(QStringList, reports);
        QFETCH(QString, status);
        QFETCH(QString, tip);
        QFETCH(QString, colour);
        QFETCH(int, warnings);
        auto agent = make_agent();
        // The agent has no token and so no thread; these direct calls are the only reports it
        // gets, which makes the counts below exact.
        for (const QString& r : reports)
            r == QLatin1String("c") ? AgentTestAccess::on_ws_connected(*agent) : AgentTestAccess::on_ws_disconnected(*agent);
        QCOMPARE(agent->status_action->text(), status);
        QCOMPARE(agent->tray->toolTip(), tip);
        QCOMPARE(centre_of_status_circle(agent->tray->icon(), false), QColor(colour));
        const QStringList m = _fx->log.messages();
        // count() compares whole records, so the number of warnings must match the "d" entries and
        // the number of successes the "c" entries. For "lost", that is one of each.
        QCOMPARE(m.count(QStringLiteral("[WARNING] WebSocket отключен от сервера.")), warnings);
        QCOMPARE(m.count(QStringLiteral("[INFO] WebSocket успешно подключен к серверу.")),
                 static_cast<int>(reports.count(QStringLiteral("c"))));
    }

    void icon_drawing()
    {
        auto agent = make_agent();
        const QImage img = AgentTestAccess::get_app_icon(*agent, QStringLiteral("green")).pixmap(32, 32).toImage();
        QCOMPARE(img.size(), QSize(32, 32));
        // The colour name "green" is #008000 here, the SVG colour, not the brighter Qt::green
        // (#00FF00).
        QCOMPARE(img.pixelColor(25, 25), QColor(QStringLiteral("#008000")));
        QCOMPARE(img.pixelColor(25, 20), QColor(Qt::white));   // the white pen's top edge
    }

    void fallback_icon_data()
    {
        QTest::addColumn<QByteArray>("icon");   // the data folder's src/favicon.ico
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("not an image") << QByteArray("this is no icon\n");
        // The length is passed explicitly because the data starts with a zero byte: without it the
        // array would end there, come out empty and repeat the "missing" row.
        QTest::newRow("cut short") << QByteArray("\0\0\1\0\1\0\x20\x20", 8);
    }

    void fallback_icon()
    {
        QFETCH(QByteArray, icon);
        // An installed copy whose data folder lacks the icon or holds one that
        // cannot be decoded.
        QTemporaryDir root;
        // Builds the installed layout, with bin and share side by side under a temporary root. The
        // roots file is present, though empty, in every row, so only the icon differs between
        // rows.
        QDir(root.path()).mkpath(QStringLiteral("bin"));
        QDir(root.path()).mkpath(QStringLiteral("share/zelvik-agent/src"));
        QFile roots(root.filePath(QStringLiteral("share/zelvik-agent/trusted_roots.pem")));
        QVERIFY(roots.open(QIODevice::WriteOnly));
        roots.close();
        // Empty data means that no icon file is written at all. Otherwise the file object goes out
        // of scope at the end of this block, which flushes and closes it before the agent is made.
        if (!icon.isEmpty()) {
            QFile ico(root.filePath(QStringLiteral("share/zelvik-agent/src/favicon.ico")));
            QVERIFY(ico.open(QIODevice::WriteOnly));
            ico.write(icon);
        }
        // Declared after the temporary folder and before the agent: locals die in reverse order,
        // so both the path and the folder outlast the agent that uses them.
        const ScopedExecutablePath installed(to_std(root.filePath(QStringLiteral("bin/zelvik-agent"))));

        auto agent = make_agent();
        for (const char* colour : {"red", "green"}) {
            const QImage img = AgentTestAccess::get_app_icon(*agent, QLatin1String(colour)).pixmap(32, 32).toImage();
            QCOMPARE(img.pixelColor(16, 16), QColor(QLatin1String(colour)));
            QCOMPARE(img.pixelColor(0, 0).alpha(), 0);      // transparent margin
            QCOMPARE(img.pixelColor(31, 31).alpha(), 0);
            QCOMPARE(img.pixelColor(16, 1).alpha(), 0);     // 2-pixel margin above the circle
            // The circle's rectangle starts at y = 2, so row 1 is clear and row 2 is painted. Only
            // some opacity is demanded, since an edge pixel may be covered in part.
            QVERIFY(img.pixelColor(16, 2).alpha() > 0);     // the default pen's outline
        }
    }

    // An absent version and a null one both give the placeholder word. Numbers are accepted too
    // and shown without padding: 2 stays "2", not "2.0".
    void update_notice_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("version");
        QTest::newRow("text") << R"({"latest_version": "1.2.0"})" << "1.2.0";
        QTest::newRow("absent") << "{}" << "Неизвестно";
        QTest::newRow("null") << R"({"latest_version": null})" << "Неизвестно";
        QTest::newRow("number") << R"({"latest_version": 2})" << "2";
        QTest::newRow("fraction") << R"({"latest_version": 2.5})" << "2.5";
    }

    void update_notice()
    {
        QFETCH(QString, data);
        QFETCH(QString, version);
        auto agent = make_agent();
        // Making an agent without a token has already raised a balloon; without this the size
        // check below would see two notices.
        _fx->notices.clear();
        AgentTestAccess::on_update_available(*agent, Json::parse(to_std(data)));
        QCOMPARE(_fx->log.messages().last(), QStringLiteral("[INFO] Доступно обновление агента до версии: %1").arg(version));
        QCOMPARE(_fx->notices.size(), 1);
        QCOMPARE(_fx->notices.at(0).title, QStringLiteral("Обновление Zelvik Agent"));
        QCOMPARE(_fx->notices.at(0).text, QStringLiteral("Доступна новая версия Zelvik Agent v%1!").arg(version));
        QCOMPARE(_fx->notices.at(0).icon, QSystemTrayIcon::Information);
        QCOMPARE(_fx->notices.at(0).msecs, 7000);
    }

    // A version from the server is one line in the log, whatever it holds.
    void update_line_is_one_line()
    {
        auto agent = make_agent();
        // The version carries a line break followed by text shaped like a log record, and a U+2028
        // line separator. Both must come out as visible escapes, a backslash and "n" or "u2028".
        AgentTestAccess::on_update_available(*agent, Json{{"latest_version", "2.0\n2020-01-01 00:00:00,000 [INFO] x\u2028y"}});
        QCOMPARE(_fx->log.messages().last(),
                 QStringLiteral("[INFO] Доступно обновление агента до версии: 2.0\\n2020-01-01 00:00:00,000 [INFO] x\\u2028y"));
        // Checks the raw lines as well: had the break gone through, the last line would begin with
        // the date from the version text.
        QVERIFY(!_fx->log.lines().last().startsWith(QStringLiteral("2020-")));
    }

    void empty_token_leaves_running_thread_alone()
    {
        auto agent = make_agent(QStringLiteral("secret-token-1"));
        QVERIFY(agent->ws_thread);
        WebSocketClientThread* running = agent->ws_thread.get();
        QTRY_VERIFY(running->isRunning());
        // The configuration is changed behind the agent's back, then start_websocket() is called
        // as a restart would. An empty token makes it warn and return before it touches the
        // running thread, unlike an unusable token, which stops it.
        agent->config["token"] = "";
        _fx->notices.clear();
        AgentTestAccess::start_websocket(*agent);
        // The same pointer, still running, shows that the thread was neither stopped nor replaced
        // by a new one.
        QCOMPARE(agent->ws_thread.get(), running);
        QVERIFY(running->isRunning());
        QCOMPARE(running->token, QStringLiteral("secret-token-1"));
        QCOMPARE(_fx->notices.size(), 1);
        // The running thread may log its own attempt line at any moment.
        QVERIFY(_fx->log.messages().contains(QStringLiteral("[WARNING] Запуск сокета пропущен: токен пуст.")));
    }

    void unusable_token_is_never_sent_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("why");
        // What an agent reading a UTF-16LE credential as UTF-8 once sent.
        QTest::newRow("NUL after each letter") << QStringLiteral("C") + QChar(0) + QStringLiteral("M") + QChar(0)
                                               << "он содержит управляющий символ U+0000 в позиции 2";
        // Positions count from 1 and name the first offending character only: in "tok" plus a line
        // break it is the fourth. The code point is printed as U+ and four hex digits.
        QTest::newRow("a line break inside") << "tok\nen" << "он содержит управляющий символ U+000A в позиции 4";
    }

    // One ERROR record without the token, a balloon, the red circle, no
    // thread; the next save with a usable token connects as usual.
    void unusable_token_is_never_sent()
    {
        QFETCH(QString, token);
        QFETCH(QString, why);
        auto agent = make_agent(token);
        QVERIFY(!agent->ws_thread);
        const QString record =
            QStringLiteral("[ERROR] Сохранённый токен непригоден: %1 — откройте настройки и введите токен заново.").arg(why);
        const QStringList m = _fx->log.messages();
        QCOMPARE(m.count(record), 1);
        // Together with the count above, this shows that the unusable token causes exactly one
        // error record and no second one in other words.
        QCOMPARE(m.filter(QStringLiteral("[ERROR]")).size(), 1);
        QVERIFY(!m.contains(QStringLiteral("[WARNING] Запуск сокета пропущен: токен пуст.")));
        // No record may mention WebSocket, so no start was announced and no attempt was logged.
        // The empty-token warning does not contain that word, which is why it is ruled out
        // separately above.
        QVERIFY(m.filter(QStringLiteral("WebSocket")).isEmpty());
        QCOMPARE(_fx->notices.size(), 1);
        QCOMPARE(_fx->notices.at(0).title, QStringLiteral("Zelvik Agent"));
        QCOMPARE(_fx->notices.at(0).text,
                 QStringLiteral("Сохранённый токен непригоден: %1. Откройте настройки и введите токен заново.").arg(why));
        QCOMPARE(_fx->notices.at(0).icon, QSystemTrayIcon::Critical);
        QCOMPARE(centre_of_status_circle(agent->tray->icon(), false), QColor(QStringLiteral("#FF0000")));
        QCOMPARE(agent->status_action->text(), QStringLiteral("Статус: Отключено"));
        for (const QString& line : _fx->log.lines())
            QVERIFY2(!line.contains(token), qPrintable(line));

        AgentTestAccess::on_settings_saved(*agent, Json{{"token", "usable-token"}, {"printer_name", ""}, {"autostart", false}});
        QVERIFY(agent->ws_thread);
        QCOMPARE(agent->ws_thread->token, QStringLiteral("usable-token"));
        // Still one: saving a usable token must not repeat the complaint about the earlier one.
        QCOMPARE(_fx->log.messages().count(record), 1);
    }

    // Not even an earlier token goes on connecting in its place.
    void unusable_token_stops_a_running_thread()
    {
        auto agent = make_agent(QStringLiteral("secret-token-1"));
        // A QPointer turns null when its object is destroyed, so the checks below can tell a
        // thread that was stopped and kept from one that was deleted.
        QPointer<WebSocketClientThread> running = agent->ws_thread.get();
        QTRY_VERIFY(running->isRunning());
        agent->config["token"] = "tok\u0001";
        AgentTestAccess::start_websocket(*agent);
        QCOMPARE(agent->ws_thread.get(), running.data());
        // Asked with no waiting in between: start_websocket() returns only after the thread has
        // ended. The finished thread object stays with the agent.
        QVERIFY(running->isFinished());
        QVERIFY(_fx->log.messages().contains(QStringLiteral(
            "[ERROR] Сохранённый токен непригоден: он содержит управляющий символ U+0001 в позиции 4 — откройте "
            "настройки и введите токен заново.")));
    }

    void restart_stops_old_thread_first()
    {
        auto agent = make_agent(QStringLiteral("old-token"));
        QPointer<WebSocketClientThread> old = agent->ws_thread.get();
        QTRY_VERIFY(old->isRunning());
        // The old thread has finished by the time it is destroyed: the restart
        // waited for it (a QThread destroyed while running would abort).
        auto finished = std::make_shared<std::atomic<bool>>(false);   // set on the old thread itself
        // Written and read on the main thread. The flag before it is atomic and shared because the
        // lambda that sets it runs on the old thread and holds its own copy of the pointer.
        bool old_finished_when_destroyed = false;
        // The connection has to be direct: the receiver lives on the main thread, so a queued call
        // would wait for the event loop and set the flag only after the old thread object was
        // gone.
        connect(old.data(), &QThread::finished, this, [finished] { *finished = true; }, Qt::DirectConnection);
        connect(old.data(), &QObject::destroyed, this, [&, finished] { old_finished_when_destroyed = *finished; },
                Qt::DirectConnection);
        // A report the old thread emitted before it ended is still carried out after the restart.
        Q_EMIT old->connected_signal();

        agent->config["token"] = "new-token";
        AgentTestAccess::start_websocket(*agent);
        // The test runs no event loop between the restart and this line, so the old object was
        // destroyed inside start_websocket() itself.
        QVERIFY(old.isNull());
        QVERIFY(old_finished_when_destroyed);
        QCOMPARE(agent->ws_thread->token, QStringLiteral("new-token"));
        QTRY_VERIFY(agent->ws_thread->isRunning());

        const QStringList m = _fx->log.messages();
        const int stop_at = m.indexOf(QStringLiteral("[INFO] Остановка старого WebSocket потока..."));
        // The stop line cannot be the first record, as the agent's start banner is; a missing line
        // gives -1 and fails here too.
        QVERIFY(stop_at > 0);
        // The next record of the controller is the start; in between only the
        // old thread may still write what its last attempt came to.
        const int start_at =
            m.indexOf(QStringLiteral("[INFO] Запуск потока WebSocket к серверу: %1").arg(SERVER_URL), stop_at);
        // The search began at the stop line because the first start of the agent wrote the same
        // text earlier; only the second start counts.
        QVERIFY(start_at > stop_at);
        QCOMPARE(first_foreign_record(m, stop_at + 1, start_at), QString());
        // This waits with the event loop running, which lets the report queued before the restart
        // arrive. It is addressed to the agent, so the end of its sender does not cancel it.
        QTRY_VERIFY(_fx->log.messages().contains(QStringLiteral("[INFO] WebSocket успешно подключен к серверу.")));
        for (const QString& line : _fx->log.lines()) {
            QVERIFY2(!line.contains(QStringLiteral("old-token")) && !line.contains(QStringLiteral("new-token")),
                     qPrintable(line));
        }
    }

    void restart_after_thread_ended_skips_stop_line()
    {
        auto agent = make_agent(QStringLiteral("tok"));
        // The thread is ended without the agent's doing, and the wait has a limit, so a thread
        // that does not stop fails the test instead of hanging it.
        agent->ws_thread->stop();
        QVERIFY(agent->ws_thread->wait(10000));
        AgentTestAccess::start_websocket(*agent);
        QVERIFY(!_fx->log.messages().contains(QStringLiteral("[INFO] Остановка старого WebSocket потока...")));
        QTRY_VERIFY(agent->ws_thread->isRunning());
    }

    // Covers the three things a quit can find: no thread, one to stop and wait for, and one that
    // has already ended.
    void exit_status_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("end_thread_first");
        QTest::newRow("no thread") << QString() << false;
        QTest::newRow("running thread") << "tok" << false;
        QTest::newRow("ended thread") << "tok" << true;
    }

    void exit_status()
    {
        QFETCH(QString, token);
        QFETCH(bool, end_thread_first);
        auto agent = make_agent(token);
        if (end_thread_first) {
            agent->ws_thread->stop();
            agent->ws_thread->wait();
        }
        // The exit is put off with a zero timer so that it happens inside exec(); a quit requested
        // before the loop runs would have nothing to end.
        QTimer::singleShot(0, agent.get(), [&] { AgentTestAccess::exit_app(*agent); });
        QCOMPARE(agent->exec(), 0);
        // The exit record is the controller's last; after it only a running
        // thread may still write what its attempt came to before the stop reached it.
        const QStringList m = _fx->log.messages();
        const int exit_at = m.lastIndexOf(QStringLiteral("[INFO] Выход из приложения по запросу пользователя."));
        QVERIFY2(exit_at >= 0, qPrintable(m.join(QLatin1Char('\n'))));
        QCOMPARE(first_foreign_record(m, exit_at + 1, m.size()), QString());
        // The thread, where there is one, must be over by the time exec() has returned; the row
        // without a token has none to ask.
        if (agent->ws_thread)
            QVERIFY(agent->ws_thread->isFinished());
    }

    // A label the connection thread handed over just before the quit (the
    // installer's close request or "Выход") is not printed any more, but it
    // stands in the log: the server does not send it again.
    void label_handed_over_at_the_quit_is_logged()
    {
        auto agent = make_agent(QStringLiteral("tok"));
        // Both reports and the exit happen in one turn of the event loop. The reports are queued,
        // so neither has been handled when exit_app() starts, which is the case this test needs.
        QTimer::singleShot(0, agent.get(), [&] {
            Q_EMIT agent->ws_thread->print_signal(Json{{"sticker_base64", "iVBORw0KGgo="}, {"copies", 2}, {"printer_name", "Zebra\n1"}});
            Q_EMIT agent->ws_thread->update_signal(Json{{"latest_version", "9.9"}});
            AgentTestAccess::exit_app(*agent);
        });
        QCOMPARE(agent->exec(), 0);
        const QStringList m = _fx->log.messages();
        const int exit_at = m.indexOf(QStringLiteral("[INFO] Выход из приложения по запросу пользователя."));
        const int label_at = m.indexOf(QStringLiteral("[WARNING] Этикетка не напечатана: агент закрывается. Копий: 2, Принтер: Zebra\\n1"));
        // The label's warning must follow the exit record: it is written while the agent closes.
        // The line break in the printer's name is escaped there, which keeps the warning to one
        // line.
        QVERIFY2(exit_at >= 0 && label_at > exit_at, qPrintable(m.join(QLatin1Char('\n'))));
        QVERIFY(!m.contains(QStringLiteral("[INFO] Печать успешно выполнена.")));
        // The update report that was pending along with the label is dropped without a balloon.
        for (const auto& notice : _fx->notices)
            QVERIFY2(notice.title != QStringLiteral("Обновление Zelvik Agent"), qPrintable(notice.text));
        QCOMPARE(first_foreign_record(m, label_at + 1, m.size()), QString());   // the thread's last reports change nothing else
    }

    void failure_in_a_reaction_reaches_last_resort()
    {
        auto agent = make_agent();
        bool later_event_ran = false;
        QTimer::singleShot(0, agent.get(), [] { throw std::runtime_error("boom in a reaction"); });
        // Fires after the throwing timer and so shows that the event loop survived the exception
        // and still delivers events.
        QTimer::singleShot(20, agent.get(), [&] { later_event_ran = true; });
        QTRY_VERIFY(later_event_ran);

        const QStringList lines = _fx->log.lines();
        int at = -1;
        // There is no break on purpose, so "at" ends on the last header line, the one nearest to
        // the end of the log.
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).endsWith(QStringLiteral("[ERROR] Необработанное исключение приложения:")))
                at = i;
        }
        QVERIFY2(at >= 0, qPrintable(lines.join('\n')));
        QVERIFY(lines.size() > at + 1);
        // Looks for part of the type's name only, as the spelling of a C++ type name at run time
        // varies between compilers.
        QVERIFY(lines.last().contains(QStringLiteral("runtime_error")));
        QVERIFY(lines.last().endsWith(QStringLiteral(": boom in a reaction")));
    }
};

int main(int argc, char** argv)
{
    // The agent's own application object, so failures escaping a reaction go
    // through its last-resort handler exactly as in the real agent.
    AgentApplication app(argc, argv);
    // Made after the application object, which then serves every test in turn. The value returned
    // by qExec() becomes the exit code, 0 when all tests pass.
    TestAgent tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "test_agent.moc"
