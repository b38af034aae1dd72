// The connection address and the handling of one received message, driven
// directly through _handle_message with an injected clock.
#include "app_constants.h"
#include "config.h"
#include "test_support.h"
#include "websocket_client.h"
#include "ws_thread_test_access.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QHostAddress>
#include <QSignalSpy>
#include <QUrl>
#include <QTest>

#include <memory>

namespace {

const QString DUP_LINE = QStringLiteral("[INFO] [WebSocket] Пропущено дублирующее задание печати (< 1000мс)");
// The address carries the version it is given: here one no build can have (a
// build's is <major>.<minor>.<patch>), so the build's own cannot pass by chance.
const QString URL_VERSION = QStringLiteral("4.5.6-url");

struct ClockedThread {
    double now = 1'700'000'000.0;
    std::unique_ptr<WebSocketClientThread> thread;

    ClockedThread()
    {
        thread = std::make_unique<WebSocketClientThread>(QStringLiteral("wss://localhost/ws/agent"), QStringLiteral("tok"));
        WsOptions o;
        o.clock = [this] { return now; };
        thread->set_options(o);
    }
};

Json signal_json(const QList<QVariant>& args)
{
    return args.at(0).value<Json>();
}

} // namespace

class TestWebSocketMessages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void address_data();
    void address();
    void masked_address();
    void message_kinds_data();
    void message_kinds();
    void number_types_survive();
    void duplicate_filter_data();
    void duplicate_filter();
    void accepted_command_sets_members();
    void flood_records_bounded_data();
    void flood_records_bounded();
    void flood_summary();
    void print_backlog_bound_data();
    void print_backlog_bound();
    void tests_reach_only_loopback();
};

void TestWebSocketMessages::address_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("expected");
    const QString q = QStringLiteral("?token=T&version=") + URL_VERSION;
    QTest::newRow("wss form unchanged") << "wss://h.example/ws/agent" << "wss://h.example/ws/agent" + q;
    QTest::newRow("https with slash") << "https://h.example/" << "wss://h.example/ws/agent" + q;
    QTest::newRow("http") << "http://h.example" << "ws://h.example/ws/agent" + q;
    QTest::newRow("bare host") << "h.example" << "wss://h.example/ws/agent" + q;
    QTest::newRow("host and port") << "h.example:8443" << "wss://h.example:8443/ws/agent" + q;
    QTest::newRow("route") << "wss://h.example/api/v2" << "wss://h.example/api/v2/ws/agent" + q;
    QTest::newRow("ws kept") << "ws://h.example/ws/agent" << "ws://h.example/ws/agent" + q;
    QTest::newRow("white space and slashes") << " \t wss://h.example/ws/agent/// \n" << "wss://h.example/ws/agent" + q;
    QTest::newRow("many slashes after host") << "https://h.example////" << "wss://h.example/ws/agent" + q;
    QTest::newRow("prefix case matters") << "HTTPS://h.example" << "wss://HTTPS://h.example/ws/agent" + q;
    QTest::newRow("route ending in the path") << "wss://h.example/a/ws/agent" << "wss://h.example/a/ws/agent" + q;
    QTest::newRow("only a suffix of the path") << "wss://h.example/xws/agent" << "wss://h.example/xws/agent/ws/agent" + q;
}

void TestWebSocketMessages::address()
{
    QFETCH(QString, base);
    QFETCH(QString, expected);
    QCOMPARE(WebSocketClientThread::build_connection_url(base, QStringLiteral("T"), URL_VERSION), expected);
}

void TestWebSocketMessages::masked_address()
{
    // The query is placed as held: token first, "&" and "=" inside it untouched.
    QCOMPARE(WebSocketClientThread::build_connection_url(QStringLiteral("https://h/"), QStringLiteral("a&b=c"), QStringLiteral("2.0")),
             QStringLiteral("wss://h/ws/agent?token=a&b=c&version=2.0"));
    const QString masked = WebSocketClientThread::masked_connection_url(QStringLiteral("https://h/"), QStringLiteral("secret-token"), QStringLiteral("2.0"));
    QCOMPARE(masked, QStringLiteral("wss://h/ws/agent?token=") + TOKEN_MASK + QStringLiteral("&version=2.0"));
    QVERIFY(!masked.contains(QStringLiteral("secret-token")));
}

void TestWebSocketMessages::message_kinds_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("print_data");    // dump of the print_signal argument, empty: none
    QTest::addColumn<QString>("update_data");   // dump of the update_signal argument, empty: none
    QTest::addColumn<QStringList>("lines");     // log lines, each the start of a record

    const QStringList none;
    const QString bad_json = QStringLiteral("[ERROR] [WebSocket] Получен невалидный JSON: ");
    const QString handling = QStringLiteral("[ERROR] [WebSocket] Ошибка обработки входящего сообщения: ");
    QTest::newRow("pong") << R"({"event": "pong"})" << "" << "" << none;
    QTest::newRow("print with data")
        << R"({"event": "print_sticker", "data": {"sticker_base64": "AAA=", "copies": 2, "printer_name": "Z"}, "id": 7})"
        << R"({"sticker_base64":"AAA=","copies":2,"printer_name":"Z"})" << "" << none;
    QTest::newRow("print without data") << R"({"event": "print_sticker"})" << "{}" << "" << none;
    QTest::newRow("update") << R"({"event": "update_available", "data": {"latest_version": "9.9"}})" << ""
                            << R"({"latest_version":"9.9"})" << none;
    QTest::newRow("update without data") << R"({"event": "update_available"})" << "" << "{}" << none;
    QTest::newRow("unknown event") << R"({"event": "reboot", "data": {}})" << "" << "" << none;
    QTest::newRow("event not a string") << R"({"event": 5})" << "" << "" << none;
    QTest::newRow("no event") << R"({"data": {"sticker_base64": "AAA="}})" << "" << "" << none;
    QTest::newRow("not json") << "hello {" << "" << "" << QStringList{bad_json + "hello {"};
    QTest::newRow("empty text") << "" << "" << "" << QStringList{bad_json};
    QTest::newRow("trailing garbage") << R"({"event": "pong"} x)" << "" << "" << QStringList{bad_json + R"({"event": "pong"} x)"};
    // A record quotes at most 4 KiB of a message and counts the rest.
    QTest::newRow("long invalid text: capped")
        << QString(1000000, QChar(0x0001)) << "" << ""
        << QStringList{bad_json + QStringLiteral("\\u0001").repeated(4096) + QStringLiteral(" \u2026 (ещё 995904 байт не показано)")};
    QTest::newRow("cut before a character, not inside it")
        << QStringLiteral("x") + QString(3000, QChar(0x0436)) << "" << ""
        << QStringList{bad_json + QStringLiteral("x") + QString(2047, QChar(0x0436)) + QStringLiteral(" \u2026 (ещё 1906 байт не показано)")};
    QTest::newRow("array") << R"([{"event": "print_sticker"}])" << "" << "" << QStringList{handling};
    QTest::newRow("string") << R"("print_sticker")" << "" << "" << QStringList{handling};
    QTest::newRow("number") << "42" << "" << "" << QStringList{handling};
    QTest::newRow("null") << "null" << "" << "" << QStringList{handling};
    QTest::newRow("deep array") << QString(100000, QLatin1Char('[')) + QString(100000, QLatin1Char(']')) << "" << ""
                                << QStringList{handling};
    QTest::newRow("print data not object") << R"({"event": "print_sticker", "data": "AAA="})" << "" << "" << QStringList{handling};
    QTest::newRow("print data null") << R"({"event": "print_sticker", "data": null})" << "" << "" << QStringList{handling};
    QTest::newRow("update data not object") << R"({"event": "update_available", "data": ["1.2"]})" << "" << ""
                                            << QStringList{handling};
}

void TestWebSocketMessages::message_kinds()
{
    QFETCH(QString, text);
    QFETCH(QString, print_data);
    QFETCH(QString, update_data);
    QFETCH(QStringList, lines);

    ScratchLog log;
    ClockedThread c;
    QSignalSpy prints(c.thread.get(), &WebSocketClientThread::print_signal);
    QSignalSpy updates(c.thread.get(), &WebSocketClientThread::update_signal);
    QSignalSpy connected(c.thread.get(), &WebSocketClientThread::connected_signal);
    QSignalSpy disconnected(c.thread.get(), &WebSocketClientThread::disconnected_signal);

    const bool pong = WsThreadTestAccess::handle_message(*c.thread, text);

    // Only the server's own pong counts as its answer to a ping.
    QCOMPARE(pong, qstrcmp(QTest::currentDataTag(), "pong") == 0);
    QCOMPARE(prints.count(), print_data.isEmpty() ? 0 : 1);
    if (!print_data.isEmpty())
        QCOMPARE(to_qstring(signal_json(prints.at(0)).dump()), print_data);
    QCOMPARE(updates.count(), update_data.isEmpty() ? 0 : 1);
    if (!update_data.isEmpty())
        QCOMPARE(to_qstring(signal_json(updates.at(0)).dump()), update_data);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(disconnected.count(), 0);

    const QStringList got = log.messages();
    QCOMPARE(got.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(got.at(i).startsWith(lines.at(i)), qPrintable(got.at(i)));
    // The handling failure carries details; invalid JSON does not.
    const bool details = log.lines().join(QLatin1Char('\n')).contains(QStringLiteral("Traceback"));
    QCOMPARE(details, !lines.isEmpty() && lines.first().contains(QStringLiteral("обработки")));

    // After any of these the next message is handled normally.
    WsThreadTestAccess::handle_message(*c.thread, QStringLiteral(R"({"event": "update_available", "data": {"latest_version": "2"}})"));
    QCOMPARE(updates.count(), (update_data.isEmpty() ? 0 : 1) + 1);
}

void TestWebSocketMessages::number_types_survive()
{
    ClockedThread c;
    QSignalSpy prints(c.thread.get(), &WebSocketClientThread::print_signal);
    WsThreadTestAccess::handle_message(*c.thread, QStringLiteral(R"({"event": "print_sticker", "data": {"copies": 2}})"));
    WsThreadTestAccess::handle_message(*c.thread, QStringLiteral(R"({"event": "print_sticker", "data": {"copies": 2.0}})"));
    WsThreadTestAccess::handle_message(*c.thread, QStringLiteral(R"({"event": "print_sticker", "data": {"z": 1, "copies": 3, "a": 2}})"));
    QCOMPARE(prints.count(), 3);
    QVERIFY(signal_json(prints.at(0))["copies"].is_number_integer());
    QVERIFY(signal_json(prints.at(1))["copies"].is_number_float());
    QCOMPARE(signal_json(prints.at(2)).dump(), std::string(R"({"z":1,"copies":3,"a":2})"));
}

// Each step: which message (A, B, A2 = same data as A, other text) at which clock time.
void TestWebSocketMessages::duplicate_filter_data()
{
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QList<double>>("times");
    QTest::addColumn<QList<bool>>("accepted");

    QTest::newRow("0, 0.6, 1.2, 1.8") << QStringList{"A", "A", "A", "A"} << QList<double>{0, 0.6, 1.2, 1.8}
                                      << QList<bool>{true, false, true, false};
    QTest::newRow("exactly 1.0 apart") << QStringList{"A", "A", "A"} << QList<double>{0, 1.0, 2.0}
                                       << QList<bool>{true, true, true};
    QTest::newRow("just under 1.0") << QStringList{"A", "A"} << QList<double>{0, 0.999} << QList<bool>{true, false};
    QTest::newRow("A B A") << QStringList{"A", "B", "A"} << QList<double>{0, 0.1, 0.2} << QList<bool>{true, true, true};
    QTest::newRow("same data, other text") << QStringList{"A", "A2", "A3"} << QList<double>{0, 0.1, 0.2}
                                           << QList<bool>{true, true, true};
    QTest::newRow("same instant") << QStringList{"A", "A"} << QList<double>{5, 5} << QList<bool>{true, false};
}

void TestWebSocketMessages::duplicate_filter()
{
    QFETCH(QStringList, messages);
    QFETCH(QList<double>, times);
    QFETCH(QList<bool>, accepted);

    const QMap<QString, QString> texts = {
        {"A", R"({"event": "print_sticker", "data": {"sticker_base64": "AAA=", "copies": 1}})"},
        {"A2", R"({"event": "print_sticker",  "data": {"sticker_base64": "AAA=", "copies": 1}})"},
        {"A3", R"({"data": {"sticker_base64": "AAA=", "copies": 1}, "event": "print_sticker"})"},
        {"B", R"({"event": "print_sticker", "data": {"sticker_base64": "BBB=", "copies": 1}})"},
    };
    ScratchLog log;
    ClockedThread c;
    const double base = c.now;
    QSignalSpy prints(c.thread.get(), &WebSocketClientThread::print_signal);
    int expected_prints = 0;
    int expected_drops = 0;
    for (int i = 0; i < messages.size(); ++i) {
        c.now = base + times.at(i);
        WsThreadTestAccess::handle_message(*c.thread, texts.value(messages.at(i)));
        expected_prints += accepted.at(i) ? 1 : 0;
        expected_drops += accepted.at(i) ? 0 : 1;
        QVERIFY2(prints.count() == expected_prints, qPrintable(QStringLiteral("step %1").arg(i)));
    }
    QCOMPARE(log.messages().count(DUP_LINE), expected_drops);
    QCOMPARE(log.messages().size(), expected_drops);
}

void TestWebSocketMessages::accepted_command_sets_members()
{
    ClockedThread c;
    QVERIFY(c.thread->last_cmd_hash.isEmpty());
    QCOMPARE(c.thread->last_cmd_time, 0.0);
    // Non-ASCII text: the digest is of the UTF-8 bytes as received.
    const QString text = QStringLiteral(R"({"event": "print_sticker", "data": {"printer_name": "Принтер №1"}})");
    c.now = 1234.5;
    WsThreadTestAccess::handle_message(*c.thread, text);
    QCOMPARE(c.thread->last_cmd_hash,
             QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex()));
    QCOMPARE(c.thread->last_cmd_time, 1234.5);
    // A dropped repeat changes neither member.
    c.now = 1234.9;
    WsThreadTestAccess::handle_message(*c.thread, text);
    QCOMPARE(c.thread->last_cmd_time, 1234.5);
}

// A server sending one kind of bad message without pause: the first records
// of the minute are written as ever, the rest only counted.
void TestWebSocketMessages::flood_records_bounded_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("sent");
    QTest::addColumn<QString>("record");    // the start of each record written
    QTest::addColumn<int>("written");
    QTest::addColumn<QString>("left_out");  // the summary's part for this kind

    const QString print = R"({"event": "print_sticker", "data": {"sticker_base64": "AAA="}})";
    QTest::newRow("invalid JSON") << "hello {" << 1000 << "[ERROR] [WebSocket] Получен невалидный JSON: hello {" << 20
                                  << "невалидный JSON — 980";
    QTest::newRow("handling errors") << "42" << 100 << "[ERROR] [WebSocket] Ошибка обработки входящего сообщения: " << 20
                                     << "ошибки обработки сообщений — 80";
    // The first is printed, every other one is a repeat.
    QTest::newRow("duplicates") << print << 101 << "[INFO] [WebSocket] Пропущено дублирующее задание печати" << 20
                                << "дублирующие задания печати — 80";
    // Each record quotes 4 KiB: the bytes bound comes first.
    QTest::newRow("long invalid JSON") << QString(100000, QLatin1Char('x')) << 100
                                       << "[ERROR] [WebSocket] Получен невалидный JSON: xxx" << 12
                                       << "невалидный JSON — 88";
}

void TestWebSocketMessages::flood_records_bounded()
{
    QFETCH(QString, text);
    QFETCH(int, sent);
    QFETCH(QString, record);
    QFETCH(int, written);
    QFETCH(QString, left_out);

    ScratchLog log;
    ClockedThread c;
    const double start = c.now;
    for (int i = 0; i < sent; ++i) {
        c.now = start + 0.9 * i / sent;   // within the duplicate window too
        WsThreadTestAccess::handle_message(*c.thread, text);
    }
    QStringList got = log.messages();
    QCOMPARE(got.size(), written);
    QCOMPARE(count_prefix(got, record), written);
    const qint64 bytes_before = QFileInfo(log.path()).size();
    QVERIFY2(bytes_before < 64 * 1024, qPrintable(QString::number(bytes_before)));

    // The minute over, the next record first tells what was left out; it
    // is written itself, in a window of its own.
    c.now = start + 61.0;
    WsThreadTestAccess::handle_message(*c.thread, QStringLiteral("next {"));
    got = log.messages();
    QCOMPARE(got.size(), written + 2);
    QVERIFY2(got.at(written).startsWith(QStringLiteral("[WARNING] Слишком много однотипных записей")), qPrintable(got.at(written)));
    QVERIFY2(got.at(written).endsWith(QStringLiteral("за минуту пропущено: ") + left_out + QLatin1Char('.')),
             qPrintable(got.at(written)));
    QCOMPARE(got.at(written + 1), QStringLiteral("[ERROR] [WebSocket] Получен невалидный JSON: next {"));
}

// Each kind has its own bound; one record counts every kind left out; a
// minute with nothing left out has no summary; a thread that goes tells its
// last minute.
void TestWebSocketMessages::flood_summary()
{
    ScratchLog log;
    auto c = std::make_unique<ClockedThread>();
    const double start = c->now;
    const QString print = R"({"event": "print_sticker", "data": {"sticker_base64": "AAA="}})";
    for (int i = 0; i < 30; ++i)
        WsThreadTestAccess::handle_message(*c->thread, QStringLiteral("x{"));
    for (int i = 0; i < 25; ++i)
        WsThreadTestAccess::handle_message(*c->thread, QStringLiteral("[]"));
    for (int i = 0; i < 22; ++i)
        WsThreadTestAccess::handle_message(*c->thread, print);
    QCOMPARE(log.messages().size(), 20 + 20 + 20);

    c->now = start + 61.0;
    WsThreadTestAccess::handle_message(*c->thread, QStringLiteral("[]"));
    QStringList got = log.messages();
    QCOMPARE(got.size(), 62);
    QCOMPARE(got.at(60), QStringLiteral("[WARNING] Слишком много однотипных записей (пишется не более 20 записей или 48 КиБ "
                                        "каждого вида в минуту), за минуту пропущено: невалидный JSON — 10, ошибки "
                                        "обработки сообщений — 5, дублирующие задания печати — 1."));

    // Below the bound: no summary, then or at the end.
    c->now = start + 130.0;
    WsThreadTestAccess::handle_message(*c->thread, QStringLiteral("x{"));
    QCOMPARE(log.messages().size(), 63);

    for (int i = 0; i < 25; ++i)
        WsThreadTestAccess::handle_message(*c->thread, QStringLiteral("x{"));
    c.reset();
    got = log.messages();
    QCOMPARE(got.size(), 63 + 19 + 1);
    QVERIFY2(got.last().endsWith(QStringLiteral("за минуту пропущено: невалидный JSON — 6.")), qPrintable(got.last()));
}

// Labels handed to the main thread and not yet taken: over the bound (count
// or bytes) refused with a record, the first refusal of a burst signalled;
// the burst ends when everything waiting was taken.
void TestWebSocketMessages::print_backlog_bound_data()
{
    QTest::addColumn<int>("max_requests");
    QTest::addColumn<qint64>("max_bytes");
    QTest::addColumn<int>("image_bytes");
    QTest::addColumn<int>("accepted");   // of five distinct labels
    QTest::addColumn<QString>("refused_record");

    const QString refused = QStringLiteral("[ERROR] [WebSocket] Этикетка не напечатана: уже ждут печати %1 заданий "
                                           "(не более %2 заданий и %3 МиБ), новые не принимаются. Копий: 2, Принтер: Z");
    QTest::newRow("count") << 3 << qint64(64) * 1024 * 1024 << 8 << 3 << refused.arg(3).arg(3).arg(64);
    QTest::newRow("bytes") << 100 << qint64(3) * 1024 * 1024 << 1024 * 1024 << 2 << refused.arg(2).arg(100).arg(3);
    // One alone is always taken, however large: the bound never stops all printing.
    QTest::newRow("one larger than the bound") << 100 << qint64(1) * 1024 * 1024 << 2 * 1024 * 1024 << 1
                                               << refused.arg(1).arg(100).arg(1);
}

void TestWebSocketMessages::print_backlog_bound()
{
    QFETCH(int, max_requests);
    QFETCH(qint64, max_bytes);
    QFETCH(int, image_bytes);
    QFETCH(int, accepted);
    QFETCH(QString, refused_record);

    ScratchLog log;
    ClockedThread c;
    auto backlog = std::make_shared<PrintBacklog>(max_requests, max_bytes);
    WsOptions o;
    o.clock = [&c] { return c.now; };
    o.print_backlog = backlog;
    c.thread->set_options(o);
    QSignalSpy prints(c.thread.get(), &WebSocketClientThread::print_signal);
    QSignalSpy bursts(backlog.get(), &PrintBacklog::refused_signal);
    const auto label = [image_bytes](int i) {
        const std::string image = std::to_string(i) + std::string(static_cast<std::size_t>(image_bytes), 'A');
        return to_qstring(Json{{"event", "print_sticker"}, {"data", {{"sticker_base64", image}, {"copies", 2}, {"printer_name", "Z"}}}}.dump());
    };

    for (int i = 0; i < 5; ++i)
        WsThreadTestAccess::handle_message(*c.thread, label(i));
    QCOMPARE(prints.count(), accepted);
    QCOMPARE(backlog->waiting(), accepted);
    QCOMPARE(bursts.count(), 1);
    QCOMPARE(log.messages(), QStringList(5 - accepted, refused_record));

    // A refused label is not the last command: sent again at once, it is
    // taken once there is room.
    backlog->take(signal_json(prints.at(0)));
    WsThreadTestAccess::handle_message(*c.thread, label(4));
    QCOMPARE(prints.count(), accepted + 1);
    QCOMPARE(backlog->waiting(), accepted);

    // Everything taken ends the burst: the next refusal is a burst of its own.
    for (int i = 1; i < prints.count(); ++i)
        backlog->take(signal_json(prints.at(i)));
    QCOMPARE(backlog->waiting(), 0);
    QCOMPARE(backlog->waiting_bytes(), 0);
    for (int i = 10; i < 15; ++i)
        WsThreadTestAccess::handle_message(*c.thread, label(i));
    QCOMPARE(bursts.count(), 2);
}

// The test programs' built-in address is loopback, whatever the product was
// configured with: a production configure with tests on must never send test
// tokens to the real service.
void TestWebSocketMessages::tests_reach_only_loopback()
{
    const QUrl url(SERVER_URL);
    QVERIFY2(QHostAddress(url.host()).isLoopback(), qPrintable(SERVER_URL));
}

QTEST_GUILESS_MAIN(TestWebSocketMessages)

#include "test_websocket_messages.moc"
