// A dead link is noticed and left, over the real TLS link to the project's
// label server: a server that hangs, a path that drops every packet, a NAT
// that forgets the flow. Packets are dropped with nftables inside the private
// network namespace this test runs in (tests/tools/in-netns.sh), never on the
// machine's own firewall. A server that never answers pings keeps its one
// connection.
#include "app_constants.h"
#include "label_server.h"
#include "test_support.h"
#include "websocket_client.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <memory>

namespace {

const QString CONNECTED = QStringLiteral("[INFO] [WebSocket] Соединение успешно установлено.");
const QString GAVE_UP = QStringLiteral("[WARNING] [WebSocket] Сервер не ");
const QString NO_PONG = QStringLiteral("[WARNING] [WebSocket] Сервер не ответил на ping за 0.6 с (до этого отвечал): "
                                       "соединение считается потерянным.");
const QString NO_ACK = QStringLiteral("[WARNING] [WebSocket] Сервер не подтвердил полученные данные за 1 с: "
                                      "соединение считается потерянным.");
const QString FAILED = QStringLiteral("[ERROR] [WebSocket] Ошибка подключения к серверу: ");
// Far beyond the injected limits (about a second), far below "never": the
// agent before this check kept such links for a quarter of an hour.
const int NOTICE_LIMIT_MS = 10000;
const int LONG = 20000;

WsOptions liveness_options()
{
    WsOptions o;
    o.ping_interval_ms = 300;
    o.pong_timeout_ms = 600;
    o.unacked_limit_ms = 1000;
    o.reconnect_delay_ms = 200;
    o.open_timeout_ms = 3000;
    o.close_timeout_ms = 500;
    o.trusted_roots_path = test_cert(QStringLiteral("ca.pem"));
    return o;
}

// nftables in this namespace: one table, dropped as a whole.
class PacketDrop {
public:
    ~PacketDrop() { clear(); }
    // Drops every TCP packet to or from `port` leaving this host (on loopback
    // that is every packet of the flows on that port).
    bool drop_port(quint16 port, QString* error)
    {
        _active = true;
        return nft(QStringLiteral("add table inet zelvik_test\n"
                                  "add chain inet zelvik_test out { type filter hook output priority 0; }\n"
                                  "add rule inet zelvik_test out tcp dport %1 drop\n"
                                  "add rule inet zelvik_test out tcp sport %1 drop\n").arg(port),
                   error);
    }
    void clear()
    {
        if (_active) {
            QString ignored;
            nft(QStringLiteral("delete table inet zelvik_test\n"), &ignored);
        }
        _active = false;
    }

private:
    bool _active = false;

    static bool nft(const QString& script, QString* error)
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

int pings_on(const LabelServer& server, int connection)
{
    int n = 0;
    for (const LabelMessage& m : server.messages())
        n += (m.connection == connection && m.text == WebSocketClientThread::PING_TEXT) ? 1 : 0;
    return n;
}

} // namespace

class TestWebSocketLiveness : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<WebSocketClientThread> _thread;
    QStringList _events;

    void start(const QString& base, const WsOptions& options)
    {
        _events.clear();
        _thread = std::make_unique<WebSocketClientThread>(base, QStringLiteral("tok-live"), APP_VERSION);
        _thread->set_options(options);
        connect(_thread.get(), &WebSocketClientThread::connected_signal, this, [this] { _events << QStringLiteral("connected"); }, Qt::QueuedConnection);
        connect(_thread.get(), &WebSocketClientThread::disconnected_signal, this, [this] { _events << QStringLiteral("disconnected"); }, Qt::QueuedConnection);
        _thread->start();
    }

    static bool listen(LabelServer& server)
    {
        return server.listen(test_cert(QStringLiteral("server.pem")), test_cert(QStringLiteral("server.key")));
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

    void cleanup()
    {
        if (_thread) {
            _thread->stop();
            (void)QTest::qWaitFor([this] { return _thread->isFinished(); }, LONG);
            _thread->wait();
        }
        _thread.reset();
    }

    void dead_link_noticed_data()
    {
        QTest::addColumn<QString>("death");
        QTest::addColumn<bool>("server_pongs");
        QTest::addColumn<QString>("record");   // the WARNING record, or the prefix when either check may win

        QTest::newRow("server hangs after answering pings") << "hang" << true << NO_PONG;
        QTest::newRow("path dead, server never answers pings") << "path" << false << NO_ACK;
        QTest::newRow("path dead, server answers pings") << "path" << true << GAVE_UP;
        QTest::newRow("NAT forgets the flow, server never answers pings") << "flow" << false << NO_ACK;
    }

    void dead_link_noticed()
    {
        QFETCH(QString, death);
        QFETCH(bool, server_pongs);
        QFETCH(QString, record);

        ScratchLog log;
        LabelServer server;
        QVERIFY2(listen(server), qPrintable(server.error_string()));
        server.set_auto_pong(server_pongs);
        start(server.base_url(), liveness_options());
        QTRY_COMPARE_WITH_TIMEOUT(_events, QStringList{QStringLiteral("connected")}, LONG);
        // Two pings in: the first one's pong has been read by then.
        QTRY_VERIFY_WITH_TIMEOUT(pings_on(server, 1) >= 2, LONG);

        PacketDrop drop;
        QString error;
        QElapsedTimer since_death;
        since_death.start();
        if (death == QLatin1String("hang"))
            server.hang(1);
        else if (death == QLatin1String("path"))
            QVERIFY2(drop.drop_port(server.port(), &error), qPrintable(error));
        else
            QVERIFY2(drop.drop_port(server.connections().at(0).peer_port, &error), qPrintable(error));

        QTRY_VERIFY_WITH_TIMEOUT(count_prefix(ws_lines(log), GAVE_UP) == 1, NOTICE_LIMIT_MS);
        qInfo("%s: noticed after %lld ms", qPrintable(death), static_cast<long long>(since_death.elapsed()));
        if (death == QLatin1String("path"))
            drop.clear();   // the network comes back

        // Back on the server: a new connection, green again.
        QTRY_VERIFY_WITH_TIMEOUT(server.open_count() >= 1 && server.connections().size() >= 2, LONG);
        QTRY_VERIFY_WITH_TIMEOUT(_events.count(QStringLiteral("connected")) >= 2, LONG);

        const QStringList lines = ws_lines(log);
        int gave_up = 0;
        while (gave_up < lines.size() && !lines.at(gave_up).startsWith(GAVE_UP))
            ++gave_up;
        QVERIFY(gave_up > 0);
        if (record != GAVE_UP)
            QCOMPARE(lines.at(gave_up), record);
        // One record says why; the death itself is no ERROR, and it costs one
        // disconnected_signal, not the failure path's two.
        QCOMPARE(lines.value(gave_up - 1), CONNECTED);
        QCOMPARE(_events.mid(0, 2), QStringList({"connected", "disconnected"}));
        if (death != QLatin1String("path"))   // where the network stayed, the next attempt connects
            QCOMPARE(_events.value(2), QStringLiteral("connected"));
        for (const QString& m : server.message_texts())
            QCOMPARE(m, WebSocketClientThread::PING_TEXT);
    }

    // The protocol does not oblige the server to answer pings: silence from
    // such a server is no sign of death.
    void never_pong_server_keeps_one_connection()
    {
        ScratchLog log;
        LabelServer server;
        QVERIFY(listen(server));
        WsOptions o = liveness_options();
        o.ping_interval_ms = 100;
        o.pong_timeout_ms = 100;
        start(server.base_url(), o);
        QTRY_VERIFY_WITH_TIMEOUT(pings_on(server, 1) >= 20, LONG);

        QCOMPARE(server.connections().size(), 1);
        QCOMPARE(_events, QStringList{QStringLiteral("connected")});
        QCOMPARE(count_prefix(ws_lines(log), GAVE_UP), 0);
        QCOMPARE(count_prefix(ws_lines(log), FAILED), 0);
    }

    // After a wake-up the link is checked at once: a ping goes now, and a
    // server that had answered and now hangs is left within the pong limit,
    // long before the next regular ping.
    void check_link_pings_at_once()
    {
        ScratchLog log;
        LabelServer server;
        QVERIFY(listen(server));
        server.set_auto_pong(true);
        WsOptions o = liveness_options();
        o.ping_interval_ms = 600000;
        start(server.base_url(), o);
        QTRY_COMPARE_WITH_TIMEOUT(_events, QStringList{QStringLiteral("connected")}, LONG);

        _thread->check_link();
        QTRY_COMPARE_WITH_TIMEOUT(pings_on(server, 1), 1, LONG);
        QTest::qWait(200);   // its pong comes back
        server.hang(1);
        _thread->check_link();
        QTRY_COMPARE_WITH_TIMEOUT(count_prefix(ws_lines(log), NO_PONG), 1, NOTICE_LIMIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(_events.count(QStringLiteral("connected")) == 2, LONG);
    }
};

QTEST_GUILESS_MAIN(TestWebSocketLiveness)
#include "test_websocket_liveness.moc"
