// The connection thread against the project's real TLS label server on
// loopback: the address the server sees, TLS verification, the opening time
// limit, pings, the ways a connection ends, and stopping in every state.
#include "app_constants.h"
#include "config.h"
#include "label_server.h"
#include "test_support.h"
#include "websocket_client.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

namespace {

// Tests match these texts against what ws_lines() returns. CONNECTED is a complete line, while the
// other three are beginnings that an address, an error text or a close code follows.
const QString ATTEMPT = QStringLiteral("[INFO] [WebSocket] Попытка установить соединение с: ");
const QString CONNECTED = QStringLiteral("[INFO] [WebSocket] Соединение успешно установлено.");
const QString FAILED = QStringLiteral("[ERROR] [WebSocket] Ошибка подключения к серверу: ");
const QString CLOSED_BY_SERVER = QStringLiteral("[WARNING] [WebSocket] Соединение закрыто сервером: ");
// The QTRY macros and qWaitFor return as soon as their condition holds, so this limit costs time
// only when a test is about to fail.
const int LONG = 20000;   // generous limit for anything that should happen in milliseconds

// Receives the thread's reports the way the controller does: queued, on the
// main thread, in order.
class Recorder : public QObject {
public:
    // One word per delivered signal, so a test can compare the whole sequence across signal kinds.
    // The payload lists hold only their own kind, in the same order of arrival.
    QStringList events;
    QList<Json> prints;
    QList<Json> updates;

    // Must run before the thread starts, or early signals are lost. With this object as the
    // context and queued delivery, the lambdas run on the main thread only while it processes
    // events, so the lists need no lock but stay stale until then.
    void attach(WebSocketClientThread* t)
    {
        connect(t, &WebSocketClientThread::connected_signal, this, [this] { events << QStringLiteral("connected"); }, Qt::QueuedConnection);
        connect(t, &WebSocketClientThread::disconnected_signal, this, [this] { events << QStringLiteral("disconnected"); }, Qt::QueuedConnection);
        connect(t, &WebSocketClientThread::print_signal, this, [this](Json d) { events << QStringLiteral("print"); prints << d; }, Qt::QueuedConnection);
        connect(t, &WebSocketClientThread::update_signal, this, [this](Json d) { events << QStringLiteral("update"); updates << d; }, Qt::QueuedConnection);
    }
    int count(const QString& e) const { return events.count(e); }
};

// Baseline that tests adjust one field at a time. The short reconnect delay keeps retry tests
// quick, the long ping interval keeps pings out of exact message and log checks, and the trusted
// root is the test CA.
WsOptions fast_options()
{
    WsOptions o;
    o.ping_interval_ms = 60000;    // no pings unless a test wants them
    o.reconnect_delay_ms = 200;
    o.open_timeout_ms = 15000;
    o.close_timeout_ms = 2000;
    o.trusted_roots_path = test_cert(QStringLiteral("ca.pem"));
    return o;
}

} // namespace

class TestWebSocketConnection : public QObject {
    Q_OBJECT
private:
    // Members rather than locals, because a failing QVERIFY or QCOMPARE returns from the test
    // function at once. cleanup() can then still stop a thread that such a return left running.
    std::unique_ptr<WebSocketClientThread> _thread;
    std::unique_ptr<Recorder> _rec;

    // Returns the thread unstarted so that the caller can add connections or stop it first. Any
    // earlier thread is destroyed by the assignment, so it must have ended by then: a QThread must
    // not be destroyed while it runs.
    WebSocketClientThread* make(const QString& base, const WsOptions& options, const QString& token = QStringLiteral("tok-123"))
    {
        _thread = std::make_unique<WebSocketClientThread>(base, token, APP_VERSION);
        _thread->set_options(options);
        _rec = std::make_unique<Recorder>();
        _rec->attach(_thread.get());
        return _thread.get();
    }

    // Stops the thread and waits for it with the main loop running (the
    // server lives on this thread), then delivers its last reports.
    bool finish()
    {
        if (!_thread)
            return true;
        _thread->stop();
        // A plain wait() would block the loop that the server needs to answer the closing
        // handshake. The second condition covers a thread that was never started, for which
        // isFinished() stays false.
        const bool done = QTest::qWaitFor([this] { return _thread->isFinished() || !_thread->isRunning(); }, LONG);
        // The thread may end with its last queued signals still undelivered. Sending them here
        // lets the caller compare the recorded events right after finish().
        QCoreApplication::sendPostedEvents();
        return done;
    }

    // The server presents the certificate that fast_options() can verify through ca.pem, so a test
    // provokes a TLS failure by changing only the client's roots or the host name.
    bool listen(LabelServer& server)
    {
        return server.listen(test_cert(QStringLiteral("server.pem")), test_cert(QStringLiteral("server.key")));
    }

private Q_SLOTS:
    // Qt Test calls this after each test function and each data row, also after a failed one. The
    // test's local server is already gone here, so a blocking wait() starves nothing. The thread
    // goes before the recorder that receives its signals.
    void cleanup()
    {
        if (_thread) {
            _thread->stop();
            _thread->wait();
        }
        _thread.reset();
        _rec.reset();
    }

    void query_reaches_server_data();
    void query_reaches_server();
    void tls_failure_retries_data();
    void tls_failure_retries();
    void address_without_tls_refused();
    void opening_time_limit();
    void ping_text_and_count();
    void connection_ends_data();
    void connection_ends();
    void messages_over_the_wire();
    void hostile_messages_data();
    void hostile_messages();
    void stop_before_start();
    void stop_during_opening();
    void stop_while_connected_and_idle();
    void stop_during_reconnect_wait();
    void stop_right_after_start();
    void duplicate_state_survives_reconnect();
    void print_flood_is_bounded();
};

void TestWebSocketConnection::query_reaches_server_data()
{
    // Each row pairs a token with the exact bytes expected in the request line. The first five
    // rows expect the token unchanged, the last four expect parts of it to be percent-encoded.
    QTest::addColumn<QString>("token");
    QTest::addColumn<QByteArray>("sent");   // the token as the server reads it in the request line

    QTest::newRow("plain") << "abcDEF123-_.~" << QByteArray("abcDEF123-_.~");
    QTest::newRow("amp and equals") << "a&b=c" << QByteArray("a&b=c");
    QTest::newRow("plus slash base64") << "a+b/c==" << QByteArray("a+b/c==");
    // An existing escape is passed on as it stands: the percent sign is not encoded a second time
    // into x%252By%2526. Compare the lone percent row below.
    QTest::newRow("percent escape") << "x%2By%26" << QByteArray("x%2By%26");
    QTest::newRow("question mark") << "a?b" << QByteArray("a?b");
    // What a request line cannot carry raw arrives percent-encoded (UTF-8),
    // so the server decodes exactly the token.
    QTest::newRow("cyrillic") << "тест" << QByteArray("%D1%82%D0%B5%D1%81%D1%82");
    QTest::newRow("space") << "a b" << QByteArray("a%20b");
    // Here no two hex digits follow the percent sign, so it cannot be read as an escape and has to
    // become %25 itself.
    QTest::newRow("lone percent") << "100%" << QByteArray("100%25");
    // A raw # would start the URL fragment, which is not sent to a server, so the token would
    // arrive as "a" and the version parameter would be lost.
    QTest::newRow("hash not cut") << "a#b" << QByteArray("a%23b");
}

void TestWebSocketConnection::query_reaches_server()
{
    QFETCH(QString, token);
    QFETCH(QByteArray, sent);

    ScratchLog log;
    LabelServer server;
    QVERIFY2(listen(server), qPrintable(server.error_string()));
    make(server.base_url(), fast_options(), token)->start();

    QTRY_COMPARE_WITH_TIMEOUT(server.connections().size(), 1, LONG);
    // The whole request target is compared byte for byte, so a change in the order of the
    // parameters or in the escaping of either one fails here.
    QCOMPARE(server.connections().at(0).request, "/ws/agent?token=" + sent + "&version=" + APP_VERSION.toUtf8());
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("connected")), 1, LONG);
    QVERIFY(finish());

    const QStringList lines = ws_lines(log);
    // The log shows the same address as the request but with the mask in place of the token.
    // Exactly two lines also proves that an ordinary stop writes nothing.
    QCOMPARE(lines.value(0), ATTEMPT + QStringLiteral("wss://localhost:%1/ws/agent?token=").arg(server.port())
                                 + TOKEN_MASK + QStringLiteral("&version=") + APP_VERSION);
    QCOMPARE(lines.value(1), CONNECTED);
    QCOMPARE(lines.size(), 2);
    // The search covers the complete log, including lines without the [WebSocket] tag. It is
    // skipped for tokens no longer than the mask, since so short a text could occur in the log by
    // chance.
    if (token.size() > TOKEN_MASK.size())
        QVERIFY(!log.lines().join(QLatin1Char('\n')).contains(token));
    QCOMPARE(_rec->events, QStringList({"connected", "disconnected"}));
}

void TestWebSocketConnection::tls_failure_retries_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("roots");       // file name in the test certificates, or a special
    // An empty value makes the contains() check below true for any line. For those rows only the
    // ERROR prefix and the presence of some text after it are checked.
    QTest::addColumn<QString>("error_part");  // part of the ERROR line's {error}

    QTest::newRow("wrong CA") << "localhost" << "other-ca.pem" << "";
    // The same server is reached and its CA is trusted, so the only thing left to refuse is the
    // host name, which the certificate does not match.
    QTest::newRow("wrong host name") << "127.0.0.1" << "ca.pem" << "";
    QTest::newRow("roots file missing") << "localhost" << "missing" << "не найден";
    QTest::newRow("roots file not PEM") << "localhost" << "not-pem.pem" << "нет сертификатов PEM";
    QTest::newRow("roots file is a folder") << "localhost" << "folder" << "";
}

void TestWebSocketConnection::tls_failure_retries()
{
    QFETCH(QString, host);
    QFETCH(QString, roots);
    QFETCH(QString, error_part);

    ScratchLog log;
    QTemporaryDir scratch;
    LabelServer server;
    QVERIFY(listen(server));
    WsOptions o = fast_options();
    // The two special names map to paths inside the scratch folder: one that is never created, and
    // the folder itself. Any other value is a file among the test certificates.
    if (roots == QLatin1String("missing"))
        o.trusted_roots_path = scratch.filePath(QStringLiteral("nowhere.pem"));
    else if (roots == QLatin1String("folder"))
        o.trusted_roots_path = scratch.path();
    else
        o.trusted_roots_path = test_cert(roots);
    make(server.base_url(host), o)->start();

    // The attempt fails and the next one follows after the reconnect delay.
    QTRY_VERIFY_WITH_TIMEOUT(count_prefix(ws_lines(log), ATTEMPT) >= 3, LONG);
    // Three attempts were started at this point, so at least two have failed completely. The stop
    // may interrupt the third or a later one at any stage.
    QVERIFY(finish());

    const QStringList lines = ws_lines(log);
    QCOMPARE(count_prefix(lines, CONNECTED), 0);
    // The server records no connection, so the failure came before a WebSocket request was
    // accepted and the token was not delivered.
    QVERIFY(server.connections().isEmpty());
    QCOMPARE(_rec->count(QStringLiteral("connected")), 0);
    // Every finished attempt: its INFO line, its ERROR line, one disconnected_signal.
    for (int i = 0; i + 1 < lines.size(); i += 2) {
        // Attempts take two lines each, with INFO at the even index. The loop condition leaves out
        // a final INFO line that has no ERROR line because the stop interrupted that attempt.
        QVERIFY2(lines.at(i).startsWith(ATTEMPT), qPrintable(lines.at(i)));
        QVERIFY2(lines.at(i + 1).startsWith(FAILED), qPrintable(lines.at(i + 1)));
        QVERIFY2(lines.at(i + 1).contains(error_part), qPrintable(lines.at(i + 1)));
        QVERIFY(lines.at(i + 1).size() > FAILED.size());
    }
    const int failures = count_prefix(lines, FAILED);
    QVERIFY(failures >= 2);
    // An interrupted attempt logs no ERROR but still emits disconnected_signal. With 5 lines there
    // are 2 failures and 1 interrupted attempt, so 3 signals; with 6 lines there are 3 failures
    // and 3 signals.
    QCOMPARE(_rec->count(QStringLiteral("disconnected")), failures + (lines.size() % 2));
    // The ERROR line carries failure details.
    QVERIFY(log.lines().join(QLatin1Char('\n')).contains(QStringLiteral("Traceback")));
}

void TestWebSocketConnection::address_without_tls_refused()
{
    ScratchLog log;
    SilentServer plain;
    QVERIFY(plain.listen_local());
    make(QStringLiteral("http://127.0.0.1:%1").arg(plain.serverPort()), fast_options())->start();

    // Two failures show that a refused address is retried like any other failed attempt, not
    // treated as the end of the thread.
    QTRY_VERIFY_WITH_TIMEOUT(count_prefix(ws_lines(log), FAILED) >= 2, LONG);
    QVERIFY(finish());
    const QStringList lines = ws_lines(log);
    // The http scheme of the base address becomes ws in the attempt line. The line is written,
    // with the token masked, even though the address is then refused.
    QCOMPARE(lines.value(0), ATTEMPT + QStringLiteral("ws://127.0.0.1:%1/ws/agent?token=").arg(plain.serverPort())
                                 + TOKEN_MASK + QStringLiteral("&version=") + APP_VERSION);
    QVERIFY2(lines.value(1).startsWith(FAILED), qPrintable(lines.value(1)));
    // Not even a TCP connection: the token never leaves in clear text.
    QCOMPARE(plain.accepted(), 0);
    QCOMPARE(_rec->count(QStringLiteral("connected")), 0);
}

void TestWebSocketConnection::opening_time_limit()
{
    ScratchLog log;
    SilentServer silent;
    QVERIFY(silent.listen_local());
    WsOptions o = fast_options();
    // The peer accepts the TCP connection but never answers the TLS handshake, so this limit is
    // the only thing that ends an attempt.
    o.open_timeout_ms = 300;
    make(QStringLiteral("wss://localhost:%1").arg(silent.serverPort()), o)->start();

    QTRY_VERIFY_WITH_TIMEOUT(count_prefix(ws_lines(log), FAILED) >= 2, LONG);
    QVERIFY(finish());
    const QStringList lines = ws_lines(log);
    QVERIFY2(lines.value(1).startsWith(FAILED + QStringLiteral("время открытия соединения истекло (300 мс)")),
             qPrintable(lines.value(1)));
    // In contrast to the refused plain address, each of these attempts does open a TCP connection
    // before it fails, so two failures need at least two accepted sockets.
    QVERIFY(silent.accepted() >= 2);
    QCOMPARE(_rec->count(QStringLiteral("connected")), 0);
}

void TestWebSocketConnection::ping_text_and_count()
{
    ScratchLog log;
    LabelServer server;
    QVERIFY(listen(server));
    WsOptions o = fast_options();
    // Replaces the 60-second baseline, so four pings arrive in a little over half a second.
    o.ping_interval_ms = 150;
    make(server.base_url(), o)->start();

    QTRY_VERIFY_WITH_TIMEOUT(server.messages().size() >= 4, LONG);
    QVERIFY(finish());
    const double connected_at = server.connections().at(0).connected_at;
    const QList<LabelMessage> messages = server.messages();
    // Only a lower bound is checked, because a busy machine may delay a ping. The first ping must
    // come at 0.140 s or later after connecting, the fourth at 0.590 s or later.
    for (int i = 0; i < messages.size(); ++i) {
        QCOMPARE(messages.at(i).text, QStringLiteral("{\"event\": \"ping\"}"));
        // The 17 characters include the space after the colon; compact JSON would have 16. The
        // server is meant to get exactly this spelling.
        QCOMPARE(messages.at(i).text.size(), 17);
        // The k-th ping never comes before k periods have passed (10 ms of
        // clock granularity allowed): no early first ping, no bursts.
        QVERIFY2(messages.at(i).time - connected_at >= (i + 1) * 0.150 - 0.010,
                 qPrintable(QStringLiteral("ping %1 at %2 s").arg(i + 1).arg(messages.at(i).time - connected_at)));
    }
    QCOMPARE(ws_lines(log).size(), 2);   // attempt and success; pings are not logged
}

void TestWebSocketConnection::connection_ends_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("line");          // the line of this end, empty: none
    // Number of disconnected signals between the first and the second connected one. A close that
    // counts as an ordinary end gives one; an end that is logged as a failure gives two.
    QTest::addColumn<int>("disconnects");

    QTest::newRow("server closes with a reason") << "close 4001 Unauthorized" << CLOSED_BY_SERVER + "код 4001: Unauthorized" << 1;
    QTest::newRow("server closes, policy, no reason") << "close 1008" << CLOSED_BY_SERVER + "код 1008" << 1;
    // Codes 1000 and 1001 are ordinary ends and leave no line, even when a reason such as
    // "restart" comes with them. The other codes in this table each produce one.
    QTest::newRow("server closes normally") << "close 1000" << "" << 1;
    QTest::newRow("server going away") << "close 1001 restart" << "" << 1;
    QTest::newRow("server drops the link") << "drop" << FAILED << 2;
    QTest::newRow("message over the limit") << "big" << FAILED + "соединение закрыто с кодом 1009" << 2;
    QTest::newRow("server blames a protocol error") << "close 1002 bad frame" << FAILED + "соединение закрыто с кодом 1002: bad frame" << 2;
}

void TestWebSocketConnection::connection_ends()
{
    QFETCH(QString, action);
    QFETCH(QString, line);
    QFETCH(int, disconnects);

    ScratchLog log;
    LabelServer server;
    QVERIFY(listen(server));
    WsOptions o = fast_options();
    // Low enough that the 2000-character padding sent by the "big" row exceeds it. The other rows
    // send no message at all.
    o.max_message_bytes = 1024;
    make(server.base_url(), o)->start();
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("connected")), 1, LONG);

    // The action is split on spaces: "close 1002 bad frame" gives code 1002 and the reason "bad
    // frame", joined again from the third word on. "close 1008" leaves an empty reason.
    const QStringList words = action.split(QLatin1Char(' '));
    if (words.at(0) == QLatin1String("close"))
        server.close_all(words.at(1).toInt(), words.mid(2).join(QLatin1Char(' ')));
    else if (words.at(0) == QLatin1String("drop"))
        server.drop_all();
    else
        server.send_text(QStringLiteral("{\"event\": \"pong\", \"pad\": \"%1\"}").arg(QString(2000, QLatin1Char('x'))));

    // The next attempt follows the reconnect delay and connects again.
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("connected")), 2, LONG);
    QVERIFY(finish());

    // The last disconnected comes from finish() ending the second connection. For the "drop" row
    // the full sequence is connected, disconnected, disconnected, connected, disconnected.
    QStringList expected_events = {QStringLiteral("connected")};
    for (int i = 0; i < disconnects; ++i)
        expected_events << QStringLiteral("disconnected");
    expected_events << QStringLiteral("connected") << QStringLiteral("disconnected");
    const QStringList lines = ws_lines(log);
    QVERIFY2(_rec->events == expected_events,
             qPrintable(_rec->events.join(QLatin1Char(',')) + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))));

    QCOMPARE(lines.value(0).left(ATTEMPT.size()), ATTEMPT);
    QCOMPARE(lines.value(1), CONNECTED);
    // Index of the second attempt's line. Without a line for the end it is 2 and the log has 4
    // lines; with one it is 3 and the log has 5.
    int next = 2;
    if (!line.isEmpty()) {
        QVERIFY2(lines.value(2).startsWith(line), qPrintable(lines.value(2)));
        // The "drop" row expects only the bare prefix, so this check makes sure that an error text
        // follows it.
        if (line.startsWith(FAILED))
            QVERIFY(lines.value(2).size() > FAILED.size());
        next = 3;
    }
    QCOMPARE(lines.value(next).left(ATTEMPT.size()), ATTEMPT);
    QCOMPARE(lines.value(next + 1), CONNECTED);
    QCOMPARE(lines.size(), next + 2);
    QVERIFY(server.messages().isEmpty());   // ended long before the first ping was due
}

void TestWebSocketConnection::messages_over_the_wire()
{
    ScratchLog log;
    LabelServer server;
    QVERIFY(listen(server));
    make(server.base_url(), fast_options())->start();
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("connected")), 1, LONG);

    // Eight signature bytes and eleven characters of text make the 19 given here. The thread does
    // not look at the image, so the payload need not be a real picture.
    const QByteArray png("\x89PNG\r\n\x1a\n-not-really", 19);
    server.send_pong();
    server.send_text(QStringLiteral("not json"));
    server.send_text(QStringLiteral("[1, 2]"));
    // The explicit length is required: the data starts with a zero byte, and without the length it
    // would be taken as an empty string.
    server.send_binary(QByteArray("\x00\x01\x02", 3));
    server.send_print(png, 2, QStringLiteral("Термопринтер"));
    server.send_text(QStringLiteral(R"({"event": "print_sticker", "data": {"copies": 2.0}})"));
    server.send_update(QStringLiteral("1.2.3"));
    // Sent twice on purpose. Both must arrive, since the suppression of repeats applies to print
    // messages and not to updates.
    server.send_update(QStringLiteral("1.2.3"));
    server.send_text(QStringLiteral(R"({"event": "update_available", "data": 5})"));
    server.send_text(QStringLiteral(R"({"event": "print_sticker"})"));

    // Ten messages give five signals besides connected: the pong is ignored, and the bad text, the
    // array, the binary message and the update with data 5 are each refused. The last message sent
    // causes the sixth event, so reaching six means that all were handled.
    QTRY_COMPARE_WITH_TIMEOUT(_rec->events.size(), 6, LONG);
    // The link stayed up through all of it.
    QCOMPARE(_rec->events, QStringList({"connected", "print", "print", "update", "update", "print"}));
    QVERIFY(finish());

    QCOMPARE(to_std(QString::fromLatin1(png.toBase64())), _rec->prints.at(0)["sticker_base64"].get<std::string>());
    // The number's JSON type is handed on as received: 2 stays an integer, and 2.0 below stays a
    // float. Interpreting it is left to whoever receives print_signal.
    QVERIFY(_rec->prints.at(0)["copies"].is_number_integer());
    QCOMPARE(_rec->prints.at(0)["printer_name"].get<std::string>(), to_std(QStringLiteral("Термопринтер")));
    QVERIFY(_rec->prints.at(1)["copies"].is_number_float());
    // A print message without "data" is still reported, with an empty object in its place, so a
    // receiver of print_signal must cope with every field being absent.
    QVERIFY(_rec->prints.at(2) == Json::object());
    QCOMPARE(_rec->updates.at(1)["latest_version"].get<std::string>(), std::string("1.2.3"));

    const QStringList lines = ws_lines(log);
    // Attempt and success come first, then one line for each of the four refused messages in the
    // order they were sent. Accepted and ignored messages leave no line.
    QCOMPARE(lines.size(), 6);
    QVERIFY(lines.at(2).startsWith(QStringLiteral("[ERROR] [WebSocket] Получен невалидный JSON: not json")));
    QVERIFY(lines.at(3).startsWith(QStringLiteral("[ERROR] [WebSocket] Ошибка обработки входящего сообщения: ")));
    QVERIFY2(lines.at(4).startsWith(QStringLiteral("[WARNING] [WebSocket] Получено двоичное сообщение (3 байт)")), qPrintable(lines.at(4)));
    QVERIFY(lines.at(5).startsWith(QStringLiteral("[ERROR] [WebSocket] Ошибка обработки входящего сообщения: ")));
}

namespace {

// Adds exactly depth array levels around inner: nested(3) gives [[[1]]]. The value inside is not a
// level of its own.
QString nested(int depth, const QString& inner = QStringLiteral("1"))
{
    return QString(depth, QLatin1Char('[')) + inner + QString(depth, QLatin1Char(']'));
}

// Object counterpart of nested(): a depth of 2 gives {"a": {"a": 1}}.
QString nested_objects(int depth)
{
    QString s;
    for (int i = 0; i < depth; ++i)
        s += QStringLiteral("{\"a\": ");
    return s + QStringLiteral("1") + QString(depth, QLatin1Char('}'));
}

} // namespace

void TestWebSocketConnection::hostile_messages_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");      // start of the message's [WebSocket] line, empty: none
    QTest::addColumn<int>("updates");       // update_signal emitted for it

    const QString HANDLING = QStringLiteral("[ERROR] [WebSocket] Ошибка обработки входящего сообщения: ");
    const QString TOO_DEEP = HANDLING + QStringLiteral("values nested deeper than 256 levels");
    const QString INVALID = QStringLiteral("[ERROR] [WebSocket] Получен невалидный JSON: ");
    // A valid update with a slot for one more member of the top-level object. Version 9.9.9 lets
    // the test tell this update from the marker that follows it.
    const QString UPDATE = QStringLiteral(R"({"event": "update_available", "data": {"latest_version": "9.9.9"}%1})");

    // 100000 levels in about 200 KB: far under the message size limit.
    QTest::newRow("deep arrays in event") << QStringLiteral("{\"event\": %1}").arg(nested(100000)) << TOO_DEEP << 0;
    QTest::newRow("deep objects in data")
        << QStringLiteral("{\"event\": \"print_sticker\", \"data\": %1}").arg(nested_objects(100000)) << TOO_DEEP << 0;
    // The limit covers the whole text, including members that the thread does not otherwise use,
    // so an otherwise valid update is refused as well.
    QTest::newRow("deep in an ignored member") << UPDATE.arg(QStringLiteral(", \"x\": ") + nested(100000)) << TOO_DEEP << 0;
    QTest::newRow("deep top level") << nested(100000) << TOO_DEEP << 0;
    // The brackets are never closed, yet the depth is what gets reported. The limit therefore
    // takes effect on the way down, before the end of the text shows that the JSON is invalid.
    QTest::newRow("deep and cut off") << QStringLiteral("{\"event\": ") + QString(100000, QLatin1Char('[')) << TOO_DEEP << 0;
    // The top-level object is level 1.
    QTest::newRow("at the depth limit") << UPDATE.arg(QStringLiteral(", \"x\": ") + nested(255)) << "" << 1;
    // The surrounding object adds one level: 255 arrays make 256 in total, which is accepted, and
    // 256 arrays make 257, which is refused.
    QTest::newRow("one past the limit") << UPDATE.arg(QStringLiteral(", \"x\": ") + nested(256)) << TOO_DEEP << 0;
    // Brackets inside a string are plain characters and must not count as nesting, even 100000 of
    // them.
    QTest::newRow("brackets inside a string") << UPDATE.arg(QStringLiteral(", \"x\": \"%1\"").arg(nested(100000))) << "" << 1;

    // 1e400 is beyond the range of a double, whose maximum is about 1.8e308. In a member that is
    // not used, this must not cost the update; the same number inside "data" is refused below.
    QTest::newRow("huge number in an ignored member") << UPDATE.arg(QStringLiteral(", \"ts\": 1e400")) << "" << 1;
    QTest::newRow("huge negative number deep in an ignored member")
        << UPDATE.arg(QStringLiteral(", \"ts\": {\"a\": [-1.5E+99999]}")) << "" << 1;
    QTest::newRow("huge integer in an ignored member") << UPDATE.arg(QStringLiteral(", \"n\": ") + QString(400, QLatin1Char('9'))) << "" << 1;
    // Here the number comes before the event is known, so whether it matters cannot depend on the
    // order of the members.
    QTest::newRow("huge number before event") << QStringLiteral(R"({"ts": 1e400, "event": "update_available", "data": {"latest_version": "9.9.9"}})") << "" << 1;
    // Column 50, counted from 1, is where the number 1e400 starts in this text. Any change to the
    // message in front of it shifts the expected column.
    QTest::newRow("huge number in data") << QStringLiteral(R"({"event": "update_available", "data": {"copies": 1e400}})")
                                         << HANDLING + QStringLiteral("number out of range at line 1, column 50") << 0;
    // Too small for a double is treated differently from too large: the value becomes zero and the
    // message is accepted, even inside "data".
    QTest::newRow("tiny number in data reads as zero") << QStringLiteral(R"({"event": "update_available", "data": {"latest_version": "9.9.9", "x": 1e-400}})") << "" << 1;

    // Text from the server never becomes a record of its own.
    QTest::newRow("forged record, LF") << QStringLiteral("oops\n2020-01-01 00:00:00,000 [INFO] [WebSocket] Соединение успешно установлено.")
                                       << INVALID + QStringLiteral("oops\\n2020-01-01 00:00:00,000 [INFO]") << 0;
    QTest::newRow("forged record, CR LF") << QStringLiteral("oops\r\n2020-01-01 00:00:00,000 [INFO] forged\u001b[2J")
                                          << INVALID + QStringLiteral("oops\\r\\n2020-01-01 00:00:00,000 [INFO] forged\\u001b[2J") << 0;
    // U+2028 counts as a line break in some viewers, so it is escaped like one. The escape takes
    // exactly four hex digits, and the 2020 after it already belongs to the date.
    QTest::newRow("forged record, line separator") << QStringLiteral("oops\u20282020-01-01 00:00:00,000 [INFO] forged")
                                                   << INVALID + QStringLiteral("oops\\u20282020-01-01") << 0;
}

// Hostile texts over the real TLS link: each one is handled or refused with
// one line, nothing else is emitted, the link stays, and agent.log holds
// only the agent's own records.
void TestWebSocketConnection::hostile_messages()
{
    QFETCH(QString, text);
    QFETCH(QString, line);
    QFETCH(int, updates);

    ScratchLog log;
    LabelServer server;
    QVERIFY(listen(server));
    make(server.base_url(), fast_options())->start();
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("connected")), 1, LONG);

    server.send_text(text);
    server.send_update(QStringLiteral("marker"));   // handled after it, on the same link
    // The marker always adds one update to those of the row. Once it is here, the text sent before
    // it has been handled completely.
    QTRY_COMPARE_WITH_TIMEOUT(_rec->updates.size(), updates + 1, LONG);
    QCOMPARE(_rec->updates.last()["latest_version"].get<std::string>(), std::string("marker"));
    if (updates)
        QCOMPARE(_rec->updates.first()["latest_version"].get<std::string>(), std::string("9.9.9"));
    QVERIFY(finish());
    QCOMPARE(_rec->events.first(), QStringLiteral("connected"));
    QCOMPARE(_rec->count(QStringLiteral("connected")), 1);
    QCOMPARE(_rec->count(QStringLiteral("disconnected")), 1);
    QVERIFY(_rec->prints.isEmpty());

    const QStringList lines = ws_lines(log);
    // Attempt and success, plus one line if the row expects the text to be refused. The marker
    // update itself is not logged.
    QCOMPARE(lines.size(), line.isEmpty() ? 2 : 3);
    if (!line.isEmpty())
        QVERIFY2(lines.at(2).startsWith(line), qPrintable(lines.at(2).left(300)));
    // Every line of the file is a stamped record of the agent or a line of
    // failure details that follows one.
    static const QRegularExpression record(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} \\[(INFO|WARNING|ERROR)\\] \\[WebSocket\\] "));
    // True between a "Traceback" line and the unindented "kind: description" line that closes the
    // details. Other lines without a stamp are accepted only in this state.
    bool in_details = false;
    for (const QString& l : log.lines()) {
        // Needed besides the pattern, because a forged line such as "2020-01-01 00:00:00,000
        // [INFO] [WebSocket] ..." would match it like a genuine record.
        QVERIFY2(!l.startsWith(QStringLiteral("2020-")), qPrintable(l.left(300)));
        if (record.match(l).hasMatch()) {
            in_details = false;
            continue;
        }
        QVERIFY2(l == QStringLiteral("Traceback (most recent call last):") || (in_details && l.startsWith(QStringLiteral("  ")))
                     || (in_details && l.contains(QStringLiteral(": "))),
                 qPrintable(l.left(300)));
        if (l.startsWith(QStringLiteral("Traceback")))
            in_details = true;
        else if (!l.startsWith(QStringLiteral("  ")))
            in_details = false;   // the kind and description end the details
    }
}

void TestWebSocketConnection::stop_before_start()
{
    ScratchLog log;
    WebSocketClientThread* t = make(QStringLiteral("wss://localhost:1"), fast_options());
    // The stop request has to survive start(): the thread then ends without an attempt, so nothing
    // is logged or signalled and the unreachable address is never tried.
    t->stop();
    t->start();
    QVERIFY(t->wait(LONG));
    QCoreApplication::sendPostedEvents();
    QVERIFY(_rec->events.isEmpty());
    QVERIFY(log.messages().isEmpty());
}

void TestWebSocketConnection::stop_during_opening()
{
    ScratchLog log;
    SilentServer silent;
    QVERIFY(silent.listen_local());
    WsOptions o = fast_options();
    o.open_timeout_ms = 600000;     // only the stop can end this opening
    make(QStringLiteral("wss://localhost:%1").arg(silent.serverPort()), o)->start();
    // Waiting for the accepted socket makes sure that the stop lands inside the opening and not
    // before the attempt has begun.
    QTRY_COMPARE_WITH_TIMEOUT(silent.accepted(), 1, LONG);

    QVERIFY(finish());
    // Interrupted, not failed: no ERROR line, one disconnected_signal, no retry.
    QCOMPARE(_rec->events, QStringList({"disconnected"}));
    const QStringList lines = ws_lines(log);
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.at(0).startsWith(ATTEMPT));
    QCOMPARE(silent.accepted(), 1);
}

void TestWebSocketConnection::stop_while_connected_and_idle()
{
    ScratchLog log;
    LabelServer server;
    QVERIFY(listen(server));
    make(server.base_url(), fast_options())->start();
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("connected")), 1, LONG);

    QVERIFY(finish());
    QCOMPARE(_rec->events, QStringList({"connected", "disconnected"}));
    // The first line is compared with itself, so this checks that there are exactly two lines and
    // that the second is CONNECTED.
    QCOMPARE(ws_lines(log), QStringList({ws_lines(log).value(0), CONNECTED}));
    // The agent closed the link itself, and no second attempt followed.
    QTRY_COMPARE_WITH_TIMEOUT(server.open_count(), 0, LONG);
    QCOMPARE(server.connections().size(), 1);
}

void TestWebSocketConnection::stop_during_reconnect_wait()
{
    ScratchLog log;
    LabelServer server;
    QVERIFY(listen(server));
    WsOptions o = fast_options();
    // Longer than the baseline 200 ms, so that the stop still falls inside the wait after the
    // disconnected signal has reached the main thread.
    o.reconnect_delay_ms = 800;
    make(server.base_url(), o)->start();
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("connected")), 1, LONG);
    server.close_all(QWebSocketProtocol::CloseCodeNormal, QString());
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("disconnected")), 1, LONG);

    QVERIFY(finish());
    // The connection had already been reported as ended, so stopping during the wait must not add
    // a second disconnected.
    QCOMPARE(_rec->events, QStringList({"connected", "disconnected"}));
    QCOMPARE(count_prefix(ws_lines(log), ATTEMPT), 1);
    QCOMPARE(server.connections().size(), 1);
}

// stop() lands anywhere in the thread's start-up or first attempt: the thread
// always ends, and its reports stay consistent.
void TestWebSocketConnection::stop_right_after_start()
{
    ScratchLog log;
    LabelServer server;
    QVERIFY(listen(server));
    // The remainder of i by 4 selects the moment of the stop: at once, after a yield, after i % 7
    // milliseconds (6 for i = 6, 3 for i = 10), or after the first event with a limit of 50 ms.
    // Missing that limit is acceptable.
    for (int i = 0; i < 40; ++i) {
        WebSocketClientThread* t = make(server.base_url(), fast_options());
        t->start();
        if (i % 4 == 1)
            QThread::yieldCurrentThread();
        else if (i % 4 == 2)
            QTest::qWait(i % 7);
        else if (i % 4 == 3)
            (void)QTest::qWaitFor([this] { return !_rec->events.isEmpty(); }, 50);
        QVERIFY2(finish(), qPrintable(QStringLiteral("round %1").arg(i)));
        // The three allowed outcomes are a stop before any attempt, a stop during the opening, and
        // a stop after connecting. A connected without its disconnected would be an inconsistent
        // report.
        const QStringList e = _rec->events;
        QVERIFY2(e.isEmpty() || e == QStringList({"disconnected"}) || e == QStringList({"connected", "disconnected"}),
                 qPrintable(QStringLiteral("round %1: %2").arg(i).arg(e.join(QLatin1Char(',')))));
    }
    // A stop that cuts off an opening is not a failure, so no round may leave an ERROR line.
    QCOMPARE(count_prefix(ws_lines(log), FAILED), 0);
}

void TestWebSocketConnection::duplicate_state_survives_reconnect()
{
    ScratchLog log;
    LabelServer server;
    QVERIFY(listen(server));
    WsOptions o = fast_options();
    o.clock = [] { return 1'700'000'000.25; };   // frozen: every repeat is inside the window
    WebSocketClientThread* t = make(server.base_url(), o);
    t->start();
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("connected")), 1, LONG);

    const QByteArray image("label");
    server.send_print(image, 1);
    QTRY_COMPARE_WITH_TIMEOUT(_rec->prints.size(), 1, LONG);
    server.close_all(QWebSocketProtocol::CloseCodeGoingAway, QString());
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("connected")), 2, LONG);

    server.send_print(image, 1);                 // same text on the new connection: a repeat
    server.send_update(QStringLiteral("2.0"));   // marks that the print was handled before it
    QTRY_COMPARE_WITH_TIMEOUT(_rec->updates.size(), 1, LONG);
    QVERIFY(finish());

    QCOMPARE(_rec->prints.size(), 1);
    // The stored value is the MD5 of the complete message text, not of the image, so a different
    // copy count would make a different job. Reading the fields from this thread is possible
    // because finish() has ended the other one.
    QCOMPARE(t->last_cmd_hash, QString::fromLatin1(QCryptographicHash::hash(LabelServer::print_message(image, 1).toUtf8(),
                                                                           QCryptographicHash::Md5).toHex()));
    QCOMPARE(t->last_cmd_time, 1'700'000'000.25);
    QCOMPARE(count_prefix(ws_lines(log), QStringLiteral("[INFO] [WebSocket] Пропущено дублирующее задание печати (< 1000мс)")), 1);
}

// A server sending labels faster than the main thread takes them: only the
// bound waits, the rest is refused with records (within their own bound) and
// one burst signal; once the main thread takes them, a label after the flood
// is handed over at once.
void TestWebSocketConnection::print_flood_is_bounded()
{
    ScratchLog log;
    LabelServer server;
    QVERIFY(listen(server));
    WsOptions o = fast_options();
    // At most ten jobs may wait. The byte limit keeps its regular value, which these tiny labels
    // do not come near, so the count alone decides.
    auto backlog = std::make_shared<PrintBacklog>(10, PrintBacklog::MAX_BYTES);
    o.print_backlog = backlog;
    make(server.base_url(), o);
    int bursts = 0;
    // Taken as the controller takes each one.
    connect(_thread.get(), &WebSocketClientThread::print_signal, _rec.get(), [backlog](Json d) { backlog->take(d); },
            Qt::QueuedConnection);
    // Connected before the thread starts, like the others, so that the first refusal cannot be
    // missed.
    connect(backlog.get(), &PrintBacklog::refused_signal, _rec.get(), [&bursts] { ++bursts; }, Qt::QueuedConnection);
    _thread->start();
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("connected")), 1, LONG);

    // The main thread takes nothing meanwhile, like one busy printing.
    for (int i = 0; i < 50; ++i)
        server.send_print("label-" + QByteArray::number(i), 1, QStringLiteral("P"));
    // Invalid JSON leaves a line of its own in the log. As messages are handled in order, that
    // line shows that all 50 labels before it have been accepted or refused.
    server.send_text(QStringLiteral("end {"));
    const QString end = QStringLiteral("[ERROR] [WebSocket] Получен невалидный JSON: end {");
    // Sleeps instead of using a QTRY macro or qWait, because those run the event loop. The queued
    // prints would then be delivered and taken, and the backlog would never stay full.
    for (int waited = 0; !log.messages().contains(end) && waited < LONG; waited += 20)
        QThread::msleep(20);
    QVERIFY(log.messages().contains(end));
    QCOMPARE(backlog->waiting(), 10);

    const QString refused = QStringLiteral("[ERROR] [WebSocket] Этикетка не напечатана: уже ждут печати 10 заданий "
                                           "(не более 10 заданий и 64 МиБ), новые не принимаются. Копий: 1, Принтер: P");
    // Of 50 labels 10 are waiting and 40 were refused, but only a fixed number of refusals is
    // written within one window. The rest are only counted.
    QCOMPARE(log.messages().count(refused), RecordBudget::RECORDS_PER_WINDOW);

    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("print")), 10, LONG);
    QCOMPARE(backlog->waiting(), 0);
    // All 40 refusals belong to one burst, so the main thread is notified once and not for each
    // label.
    QCOMPARE(bursts, 1);
    // The accepted labels are the first ten, in the order sent: a full backlog refuses new jobs
    // and does not push out old ones.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(_rec->prints.at(i)["sticker_base64"].get<std::string>(),
                 QByteArray("label-" + QByteArray::number(i)).toBase64().toStdString());

    server.send_print("after the flood", 1, QStringLiteral("P"));
    QTRY_COMPARE_WITH_TIMEOUT(_rec->count(QStringLiteral("print")), 11, LONG);
    QVERIFY(finish());
    // The thread's last minute: what its records left out.
    _thread.reset();
    // 40 refusals less the 20 that were written leaves the 20 named here. The thread object is
    // released first so that this summary is the last record in the log.
    QVERIFY2(log.messages().last().endsWith(QStringLiteral("за минуту пропущено: отказы в печати — 20.")),
             qPrintable(log.messages().last()));
}

// Provides a QCoreApplication, and so an event loop for sockets and queued signals, without
// needing a display. The moc file is included because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestWebSocketConnection)
#include "test_websocket_connection.moc"
