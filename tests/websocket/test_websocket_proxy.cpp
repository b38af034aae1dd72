// The site's proxy, for real: the connection thread against the project's
// TLS label server, in a private network namespace (tests/tools/in-netns.sh)
// where nftables drops every packet to the server's port except those the
// proxy sends from its own address (127.0.0.2). The proxy is the tests' own
// CONNECT proxy (connect_proxy.h), named by https_proxy / all_proxy as a
// site sets them. Through it: connected, a label arrives, pings and pongs
// pass, a dead link is still left, the TLS rules still hold. Refused by it
// (403, 407): one ERROR record with its answer, disconnected_signal, a new
// attempt after the reconnect delay.
#include "app_constants.h"
#include "connect_proxy.h"
#include "label_server.h"
#include "test_support.h"
#include "websocket_client.h"

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QTest>

#include <initializer_list>
#include <memory>
#include <utility>

namespace {

const QString ATTEMPT = QStringLiteral("[INFO] [WebSocket] Попытка установить соединение с: ");
const QString CONNECTED = QStringLiteral("[INFO] [WebSocket] Соединение успешно установлено.");
const QString FAILED = QStringLiteral("[ERROR] [WebSocket] Ошибка подключения к серверу: ");
const QString NO_PONG = QStringLiteral("[WARNING] [WebSocket] Сервер не ответил на ping за 0.6 с (до этого отвечал): "
                                       "соединение считается потерянным.");
const QString NO_ACK = QStringLiteral("[WARNING] [WebSocket] Сервер не подтвердил полученные данные за 1 с: "
                                      "соединение считается потерянным.");
const QString TOKEN = QStringLiteral("tok-proxy");
const QString PASSWORD = QStringLiteral("s3cr@t-pw");   // in the proxy address as s3cr%40t-pw
const QByteArray PASSWORD_IN_URL = "s3cr%40t-pw";
const int LONG = 20000;

const char* const PROXY_VARIABLES[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                       "no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY"};

// The proxy variables as a test sets them (the rest unset); the old ones come back after.
class ProxyEnvironment {
public:
    ProxyEnvironment()
    {
        for (const char* name : PROXY_VARIABLES) {
            _saved << Saved{name, qEnvironmentVariableIsSet(name), qgetenv(name)};
            qunsetenv(name);
        }
    }
    ~ProxyEnvironment()
    {
        for (const Saved& s : _saved) {
            if (s.was_set)
                qputenv(s.name, s.value);
            else
                qunsetenv(s.name);
        }
    }
    void set(const QByteArray& name_value)
    {
        const qsizetype eq = name_value.indexOf('=');
        qputenv(name_value.left(eq).constData(), name_value.mid(eq + 1));
    }

private:
    struct Saved {
        const char* name;
        bool was_set;
        QByteArray value;
    };
    QList<Saved> _saved;
};

// One nftables table of this namespace, dropped as a whole.
class Nft {
public:
    ~Nft() { clear(); }
    // Only the proxy's own address reaches the server's port: the direct route is gone.
    bool drop_direct_route(quint16 server_port, QString* error)
    {
        return add(QStringLiteral("add rule inet zelvik_proxy_test out tcp dport %1 ip saddr != 127.0.0.2 drop\n")
                       .arg(server_port),
                   error);
    }
    // Every packet to or from the proxy's port: the path to the proxy dies.
    bool drop_port(quint16 port, QString* error)
    {
        return add(QStringLiteral("add rule inet zelvik_proxy_test out tcp dport %1 drop\n"
                                  "add rule inet zelvik_proxy_test out tcp sport %1 drop\n").arg(port),
                   error);
    }
    void clear()
    {
        if (_active) {
            QString ignored;
            run(QStringLiteral("delete table inet zelvik_proxy_test\n"), &ignored);
        }
        _active = false;
    }

private:
    bool _active = false;

    bool add(const QString& rules, QString* error)
    {
        QString script;
        if (!_active)
            script = QStringLiteral("add table inet zelvik_proxy_test\n"
                                    "add chain inet zelvik_proxy_test out { type filter hook output priority 0; }\n");
        _active = true;
        return run(script + rules, error);
    }

    static bool run(const QString& script, QString* error)
    {
        QProcess p;
        p.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
        if (!p.waitForStarted(5000)) {
            *error = QStringLiteral("nft cannot be started (package nftables): ") + p.errorString();
            return false;
        }
        p.write(script.toUtf8());
        p.closeWriteChannel();
        p.waitForFinished(10000);
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            *error = QStringLiteral("nft failed (is this test in its own network namespace?): ")
                + QString::fromLocal8Bit(p.readAllStandardError());
            return false;
        }
        return true;
    }
};

WsOptions proxy_options()
{
    WsOptions o;
    o.ping_interval_ms = 60000;   // no pings unless a test wants them
    o.reconnect_delay_ms = 400;
    o.open_timeout_ms = 10000;
    o.close_timeout_ms = 1000;
    o.trusted_roots_path = test_cert(QStringLiteral("ca.pem"));
    return o;
}

QByteArray label_png()
{
    QImage image(40, 24, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int x = 4; x < 36; ++x)
        image.setPixel(x, 12, qRgb(0, 0, 0));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

int pings_on(const LabelServer& server, int connection)
{
    int n = 0;
    for (const LabelMessage& m : server.messages())
        n += (m.connection == connection && m.text == WebSocketClientThread::PING_TEXT) ? 1 : 0;
    return n;
}

QStringList with_prefix(const QStringList& lines, const QString& prefix)
{
    QStringList out;
    for (const QString& l : lines)
        if (l.startsWith(prefix))
            out << l;
    return out;
}

} // namespace

class TestWebSocketProxy : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<WebSocketClientThread> _thread;
    QStringList _events;
    QList<Json> _prints;
    std::unique_ptr<ProxyEnvironment> _env;
    std::unique_ptr<LabelServer> _server;
    std::unique_ptr<ConnectProxy> _proxy;
    std::unique_ptr<Nft> _nft;

    void start(const WsOptions& options)
    {
        // The last report of an earlier row's thread (its stop) may still be
        // queued on a loaded machine: it is not this row's.
        QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
        _events.clear();
        _prints.clear();
        _thread = std::make_unique<WebSocketClientThread>(_server->base_url(), TOKEN, APP_VERSION);
        _thread->set_options(options);
        connect(_thread.get(), &WebSocketClientThread::connected_signal, this, [this] { _events << QStringLiteral("connected"); }, Qt::QueuedConnection);
        connect(_thread.get(), &WebSocketClientThread::disconnected_signal, this, [this] { _events << QStringLiteral("disconnected"); }, Qt::QueuedConnection);
        connect(_thread.get(), &WebSocketClientThread::print_signal, this, [this](Json d) { _prints << d; }, Qt::QueuedConnection);
        _thread->start();
    }

    QString masked_address() const
    {
        return WebSocketClientThread::masked_connection_url(_server->base_url(), TOKEN, APP_VERSION);
    }
    QString target() const { return QStringLiteral("localhost:%1").arg(_server->port()); }
    QByteArray url_with_login(const QByteArray& password) const
    {
        return "http://zelvik:" + password + "@127.0.0.1:" + QByteArray::number(_proxy->port());
    }

    // Nothing secret in the log: neither the token nor the proxy's password.
    static void verify_no_secret(const ScratchLog& log)
    {
        const QString all = log.lines().join(QLatin1Char('\n'));
        QVERIFY2(!all.contains(TOKEN), "the token is in the log");
        QVERIFY2(!all.contains(PASSWORD) && !all.contains(QString::fromLatin1(PASSWORD_IN_URL)),
                 "the proxy's password is in the log");
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The drops below need a namespace of the test's own: refuse to run
        // where they would reach the machine's firewall.
        QProcess p;
        p.start(QStringLiteral("ip"), {QStringLiteral("-o"), QStringLiteral("link")});
        QVERIFY2(p.waitForFinished(5000), "ip (iproute2) is needed to see the network namespace");
        const QStringList links = QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(links.size() == 1 && links.first().contains(QStringLiteral(": lo:")),
                 "run this test through tests/tools/in-netns.sh: its network namespace must hold only loopback");
    }

    void init()
    {
        _env = std::make_unique<ProxyEnvironment>();
        _server = std::make_unique<LabelServer>();
        QVERIFY2(_server->listen(test_cert(QStringLiteral("server.pem")), test_cert(QStringLiteral("server.key"))),
                 qPrintable(_server->error_string()));
        _proxy = std::make_unique<ConnectProxy>();
        QVERIFY(_proxy->listen());
        _nft = std::make_unique<Nft>();
        QString error;
        QVERIFY2(_nft->drop_direct_route(_server->port(), &error), qPrintable(error));
    }

    void cleanup()
    {
        if (_thread) {
            _thread->stop();
            (void)QTest::qWaitFor([this] { return _thread->isFinished(); }, LONG);
            _thread->wait();
        }
        _thread.reset();
        _nft.reset();
        _proxy.reset();
        _server.reset();
        _env.reset();
    }

    // Without the proxy the server cannot be reached here: what the rows
    // below reach, they reach through it.
    void direct_route_is_dropped()
    {
        ScratchLog log;
        WsOptions o = proxy_options();
        o.open_timeout_ms = 1000;
        start(o);
        QTRY_VERIFY_WITH_TIMEOUT(count_prefix(ws_lines(log), FAILED) >= 1, LONG);
        QCOMPARE(ws_lines(log).first(), ATTEMPT + masked_address());
        QVERIFY(!_events.contains(QStringLiteral("connected")));
        QCOMPARE(_server->connections().size(), 0);
        QCOMPARE(_proxy->connections(), 0);
    }

    void prints_through_proxy_data()
    {
        QTest::addColumn<QByteArrayList>("settings");   // {proxy} stands for the proxy's address
        QTest::addColumn<bool>("login");                // the proxy asks for a login (Basic)

        QTest::newRow("https_proxy") << QByteArrayList{"https_proxy={proxy}"} << false;
        QTest::newRow("HTTPS_PROXY") << QByteArrayList{"HTTPS_PROXY={proxy}"} << false;
        QTest::newRow("all_proxy") << QByteArrayList{"all_proxy={proxy}"} << false;
        QTest::newRow("https_proxy before all_proxy")
            << QByteArrayList{"https_proxy={proxy}", "all_proxy=http://127.0.0.1:9"} << false;
        QTest::newRow("host:port without scheme") << QByteArrayList{"https_proxy={bare}"} << false;
        QTest::newRow("no_proxy names other hosts and ports")
            << QByteArrayList{"https_proxy={proxy}", "no_proxy=intranet.corp,.lan,localhost:1"} << false;
        QTest::newRow("login from the proxy address") << QByteArrayList{"https_proxy={login}"} << true;
    }

    void prints_through_proxy()
    {
        QFETCH(QByteArrayList, settings);
        QFETCH(bool, login);

        ScratchLog log;
        _server->set_auto_pong(true);
        if (login) {
            _proxy->set_mode(ConnectProxy::Mode::AskLogin);
            _proxy->set_login(QStringLiteral("zelvik"), PASSWORD);
        }
        for (QByteArray s : settings) {
            s.replace("{proxy}", _proxy->url().toLatin1());
            s.replace("{bare}", "127.0.0.1:" + QByteArray::number(_proxy->port()));
            s.replace("{login}", url_with_login(PASSWORD_IN_URL));
            _env->set(s);
        }
        WsOptions o = proxy_options();
        o.ping_interval_ms = 300;
        start(o);
        QTRY_COMPARE_WITH_TIMEOUT(_events, QStringList{QStringLiteral("connected")}, LONG);

        const QString shown = login ? QStringLiteral("http://zelvik:***@127.0.0.1:%1").arg(_proxy->port())
                                    : _proxy->url();
        QCOMPARE(ws_lines(log).mid(0, 2), QStringList({ATTEMPT + masked_address() + QStringLiteral(" через прокси ") + shown,
                                                       CONNECTED}));
        // The proxy carried it: the name went to the proxy, not resolved here.
        const QList<ConnectProxy::Request> requests = _proxy->requests();
        QCOMPARE(requests.size(), login ? 2 : 1);   // with a login: first without, then with it
        QCOMPARE(requests.last().target, target().toLatin1());
        QCOMPARE(requests.last().status, 200);
        QCOMPARE(_server->connections().size(), 1);
        QVERIFY(_server->connections().first().request.contains("token=" + TOKEN.toLatin1()));

        // A label arrives through the tunnel, whole.
        const QByteArray png = label_png();
        QCOMPARE(_server->send_print(png, 2, QStringLiteral("Термопринтер")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(_prints.size(), 1, LONG);
        QCOMPARE(QByteArray::fromBase64(QByteArray::fromStdString(_prints.first()["sticker_base64"].get<std::string>())), png);
        QCOMPARE(_prints.first()["copies"].get<int>(), 2);
        QVERIFY(!QImage::fromData(png).isNull());

        // Pings go out and pongs come back through it.
        QTRY_VERIFY_WITH_TIMEOUT(pings_on(*_server, 1) >= 3, LONG);
        QCOMPARE(_events, QStringList{QStringLiteral("connected")});
        QCOMPARE(count_prefix(ws_lines(log), FAILED), 0);
        verify_no_secret(log);
    }

    void refusal_is_recorded_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("with_login");
        QTest::addColumn<QString>("answer");   // after "отказал в соединении с localhost:<port>: "

        QTest::newRow("403") << int(ConnectProxy::Mode::Forbid) << false << "HTTP/1.1 403 Forbidden";
        QTest::newRow("407, no login") << int(ConnectProxy::Mode::AskLogin) << false
                                       << "HTTP/1.1 407 Proxy Authentication Required (вход: Basic; имя и пароль не заданы)";
        QTest::newRow("407, login refused") << int(ConnectProxy::Mode::AskLogin) << true
                                            << "HTTP/1.1 407 Proxy Authentication Required "
                                               "(вход: Basic; имя и пароль из адреса прокси не приняты)";
    }

    void refusal_is_recorded()
    {
        QFETCH(int, mode);
        QFETCH(bool, with_login);
        QFETCH(QString, answer);

        ScratchLog log;
        _proxy->set_mode(static_cast<ConnectProxy::Mode>(mode));
        _proxy->set_login(QStringLiteral("zelvik"), QStringLiteral("the-right-one"));
        _env->set("https_proxy=" + (with_login ? url_with_login(PASSWORD_IN_URL) : _proxy->url().toLatin1()));
        const WsOptions o = proxy_options();
        start(o);
        // Two attempts, each refused.
        QTRY_VERIFY_WITH_TIMEOUT(_proxy->connections() >= 2 && count_prefix(ws_lines(log), FAILED) >= 2, LONG);

        const QString shown = with_login ? QStringLiteral("http://zelvik:***@127.0.0.1:%1").arg(_proxy->port())
                                         : _proxy->url();
        const QString record = FAILED + QStringLiteral("прокси %1 отказал в соединении с %2: %3").arg(shown, target(), answer);
        const QStringList lines = ws_lines(log);
        QCOMPARE(lines.mid(0, 3), QStringList({ATTEMPT + masked_address() + QStringLiteral(" через прокси ") + shown,
                                               record,
                                               ATTEMPT + masked_address() + QStringLiteral(" через прокси ") + shown}));
        QCOMPARE(with_prefix(lines, FAILED).mid(0, 2), QStringList({record, record}));
        QCOMPARE(count_prefix(lines, CONNECTED), 0);
        // One disconnected_signal per refused attempt (the red circle), never connected.
        QTRY_VERIFY_WITH_TIMEOUT(_events.size() >= 2, LONG);
        QCOMPARE(_events.mid(0, 2), QStringList({"disconnected", "disconnected"}));
        QVERIFY(!_events.contains(QStringLiteral("connected")));
        QCOMPARE(_server->connections().size(), 0);

        // The next attempt comes after the reconnect delay, counted from the refusal.
        qint64 last_answer = -1;
        for (const ConnectProxy::Request& r : _proxy->requests()) {
            if (r.connection == 1) {
                QCOMPARE(r.status, mode == int(ConnectProxy::Mode::Forbid) ? 403 : 407);
                last_answer = r.answered_ms;
            }
        }
        QVERIFY(last_answer >= 0);
        const qint64 gap = _proxy->accepted_ms(2) - last_answer;
        qInfo("next attempt %lld ms after the refusal", static_cast<long long>(gap));
        QVERIFY2(gap >= o.reconnect_delay_ms, qPrintable(QStringLiteral("%1 ms").arg(gap)));
        verify_no_secret(log);
    }

    // A host that no_proxy names goes straight (and here finds no way).
    void no_proxy_goes_direct_data()
    {
        QTest::addColumn<QByteArray>("setting");
        QTest::newRow("the host") << QByteArray("no_proxy=localhost");
        QTest::newRow("every host") << QByteArray("no_proxy=*");
        QTest::newRow("host and its port, NO_PROXY") << QByteArray("NO_PROXY=intranet.corp,localhost:{port}");
    }

    void no_proxy_goes_direct()
    {
        QFETCH(QByteArray, setting);
        ScratchLog log;
        _env->set("https_proxy=" + _proxy->url().toLatin1());
        _env->set(setting.replace("{port}", QByteArray::number(_server->port())));
        WsOptions o = proxy_options();
        o.open_timeout_ms = 1000;
        start(o);
        QTRY_VERIFY_WITH_TIMEOUT(count_prefix(ws_lines(log), FAILED) >= 1, LONG);
        QCOMPARE(ws_lines(log).first(), ATTEMPT + masked_address());
        QCOMPARE(_proxy->connections(), 0);
        QCOMPARE(_server->connections().size(), 0);
    }

    // A proxy address the agent cannot use: said at every attempt, nothing opened.
    void unusable_setting_is_recorded()
    {
        ScratchLog log;
        _env->set("https_proxy=https://zelvik:" + PASSWORD_IN_URL + "@127.0.0.1:" + QByteArray::number(_proxy->port()));
        start(proxy_options());
        QTRY_VERIFY_WITH_TIMEOUT(count_prefix(ws_lines(log), FAILED) >= 2, LONG);
        const QString record = FAILED + QStringLiteral("прокси https://zelvik:***@127.0.0.1:%1 из https_proxy не поддерживается: "
                                                       "годятся http://, socks5:// и socks5h://").arg(_proxy->port());
        QCOMPARE(ws_lines(log).mid(0, 2), QStringList({ATTEMPT + masked_address(), record}));
        QCOMPARE(_proxy->connections(), 0);
        verify_no_secret(log);
    }

    // A proxy that is not there: Qt's word for it, with the proxy named.
    void proxy_not_listening()
    {
        ScratchLog log;
        _env->set("all_proxy=http://127.0.0.1:9");
        start(proxy_options());
        QTRY_VERIFY_WITH_TIMEOUT(count_prefix(ws_lines(log), FAILED) >= 1, LONG);
        QCOMPARE(with_prefix(ws_lines(log), FAILED).first(),
                 FAILED + QStringLiteral("прокси http://127.0.0.1:9: Proxy connection refused"));
    }

    // The dead-link rules through the tunnel: a proxy that stops passing
    // anything (the server had answered pings: no pong in time), and a path
    // to the proxy that drops every packet (the server never answers pings:
    // the system's limit on unacknowledged data, set on the link to the proxy).
    void dead_link_through_proxy_data()
    {
        QTest::addColumn<QString>("death");
        QTest::addColumn<bool>("server_pongs");
        QTest::addColumn<QString>("record");
        QTest::newRow("proxy stops relaying") << "hang" << true << NO_PONG;
        QTest::newRow("path to the proxy dead") << "path" << false << NO_ACK;
    }

    void dead_link_through_proxy()
    {
        QFETCH(QString, death);
        QFETCH(bool, server_pongs);
        QFETCH(QString, record);

        ScratchLog log;
        _server->set_auto_pong(server_pongs);
        _env->set("https_proxy=" + _proxy->url().toLatin1());
        WsOptions o = proxy_options();
        o.ping_interval_ms = 300;
        o.pong_timeout_ms = 600;
        o.unacked_limit_ms = 1000;
        o.open_timeout_ms = 3000;
        o.close_timeout_ms = 500;
        o.reconnect_delay_ms = 200;
        start(o);
        QTRY_COMPARE_WITH_TIMEOUT(_events, QStringList{QStringLiteral("connected")}, LONG);
        QTRY_VERIFY_WITH_TIMEOUT(pings_on(*_server, 1) >= 2, LONG);

        QString error;
        if (death == QLatin1String("hang"))
            _proxy->hang();
        else
            QVERIFY2(_nft->drop_port(_proxy->port(), &error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(count_prefix(ws_lines(log), record), 1, 10000);
        // One record says why, no ERROR; one disconnected_signal.
        QCOMPARE(count_prefix(ws_lines(log), FAILED), 0);
        QTRY_COMPARE_WITH_TIMEOUT(_events.mid(0, 2), QStringList({"connected", "disconnected"}), LONG);
        if (death == QLatin1String("path")) {   // the path comes back
            _nft->clear();
            QVERIFY2(_nft->drop_direct_route(_server->port(), &error), qPrintable(error));
        }
        // Through the proxy again, green again.
        QTRY_VERIFY_WITH_TIMEOUT(_events.count(QStringLiteral("connected")) >= 2, LONG);
        QVERIFY(_server->connections().size() >= 2);
    }

    // Through the tunnel the server's chain is still checked against the
    // shipped roots before the request with the token leaves.
    void tls_rules_hold_through_proxy()
    {
        ScratchLog log;
        _env->set("https_proxy=" + _proxy->url().toLatin1());
        WsOptions o = proxy_options();
        o.trusted_roots_path = test_cert(QStringLiteral("other-ca.pem"));
        start(o);
        QTRY_VERIFY_WITH_TIMEOUT(count_prefix(ws_lines(log), FAILED) >= 1, LONG);
        const QString failure = with_prefix(ws_lines(log), FAILED).first();
        QVERIFY2(!failure.contains(QStringLiteral("прокси")), qPrintable(failure));   // the tunnel stood
        QCOMPARE(_proxy->requests().first().status, 200);
        QCOMPARE(_server->connections().size(), 0);   // no opening request reached the server
        QVERIFY(!_events.contains(QStringLiteral("connected")));
    }
};

QTEST_GUILESS_MAIN(TestWebSocketProxy)
#include "test_websocket_proxy.moc"
