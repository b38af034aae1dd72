// The label server as a process (what the end-to-end run and the demo use),
// driven through its stdin commands, with the real connection thread as client.
#include "app_constants.h"
#include "test_support.h"
#include "websocket_client.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Milliseconds, the ceiling for each single wait. The QTRY macros go on as soon as their condition
// holds, so the size costs time only when a step fails.
const int LONG = 20000;

class ServerProcess {
public:
    QProcess process;
    // Appended to by _read() and never trimmed, so an index from find() stays valid and count()
    // covers the whole run.
    QList<Json> events;

    // The server ends while the members its output goes to still live: a
    // test that returns early must not have its last lines read into
    // destroyed ones.
    ~ServerProcess()
    {
        // Members are destroyed in reverse order, so _buffer and events go before process. Cutting
        // the connection first also keeps the wait below from calling _read().
        QObject::disconnect(_reading);
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(LONG);
        }
    }

    // True means only that the program was launched. It can take clients once the "listening"
    // event has arrived.
    bool start(const QString& port_file)
    {
        // Connected before the start, so no early output is missed.
        _reading = QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { _read(); });
        // The server's stderr goes straight to the test's own, which leaves stdout purely for the
        // JSON lines.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Port 0 lets the system pick a free port; the test learns the real one from the
        // "listening" event.
        process.start(QStringLiteral(ZELVIK_LABEL_SERVER_EXE),
                      {QStringLiteral("--cert"), test_cert(QStringLiteral("server.pem")), QStringLiteral("--key"),
                       test_cert(QStringLiteral("server.key")), QStringLiteral("--port"), QStringLiteral("0"),
                       QStringLiteral("--port-file"), port_file});
        return process.waitForStarted(LONG);
    }

    // QProcess buffers the write, so the bytes may leave only when the event loop runs, as it does
    // in the QTRY waits.
    void command(const QString& line) { process.write((line + QLatin1Char('\n')).toUtf8()); }

    // Index of the first event of this kind at or after `from`, or -1.
    int find(const std::string& kind, int from = 0) const
    {
        for (int i = from; i < events.size(); ++i)
            if (events.at(i).value("event", "") == kind)
                return i;
        return -1;
    }
    int count(const std::string& kind) const
    {
        int n = 0;
        for (const Json& e : events)
            n += e.value("event", "") == kind ? 1 : 0;
        return n;
    }

private:
    QByteArray _buffer;
    QMetaObject::Connection _reading;
    void _read()
    {
        _buffer += process.readAllStandardOutput();
        int nl;
        // One read may bring part of a line or several lines. With {"a":1}, a newline and {"b in
        // the buffer, one event is added and {"b stays until the rest comes.
        while ((nl = _buffer.indexOf('\n')) >= 0) {
            const QByteArray line = _buffer.left(nl);
            _buffer.remove(0, nl + 1);
            events << Json::parse(line.constData(), line.constData() + line.size());
        }
    }
};

// PNG is lossless and the image is one flat colour, so a single decoded pixel is enough to tell
// which file was sent.
bool write_png(const QString& path, QRgb colour)
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path, "PNG");
}

} // namespace

class TestLabelServerProcess : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void commands_and_events();
};

// One agent goes through one long scenario. The expected totals are cumulative (prints 1, 2, 5;
// connections 1, 2, 3), so adding or moving a step changes the numbers after it.
void TestLabelServerProcess::commands_and_events()
{
    ScratchLog log;
    QTemporaryDir dir;
    // label.png stays outside this folder, so a burst cycles through a.png and b.png alone.
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("burst"))));
    const QString png = dir.filePath(QStringLiteral("label.png"));
    QVERIFY(write_png(png, qRgb(255, 0, 0)));
    QVERIFY(write_png(dir.filePath(QStringLiteral("burst/a.png")), qRgb(0, 255, 0)));
    QVERIFY(write_png(dir.filePath(QStringLiteral("burst/b.png")), qRgb(0, 0, 255)));

    ServerProcess server;
    const QString port_file = dir.filePath(QStringLiteral("port"));
    QVERIFY(server.start(port_file));
    QTRY_VERIFY_WITH_TIMEOUT(server.find("listening") == 0, LONG);
    const int port = server.events.at(0)["port"].get<int>();
    QVERIFY(port > 0);
    QCOMPARE(read_file(port_file).trimmed(), QByteArray::number(port));

    WebSocketClientThread agent(QStringLiteral("wss://localhost:%1").arg(port), QStringLiteral("a&b=c"));
    WsOptions o;
    o.ping_interval_ms = 100;
    o.reconnect_delay_ms = 100;
    o.trusted_roots_path = test_cert(QStringLiteral("ca.pem"));
    agent.set_options(o);
    QList<Json> prints;
    QList<Json> updates;
    // Lives in the test's thread, so the queued lambdas run there and the lists need no lock.
    // Declared after the lists, it is destroyed before them, which ends both connections on an
    // early return.
    QObject receiver;
    connect(&agent, &WebSocketClientThread::print_signal, &receiver, [&](Json d) { prints << d; }, Qt::QueuedConnection);
    connect(&agent, &WebSocketClientThread::update_signal, &receiver, [&](Json d) { updates << d; }, Qt::QueuedConnection);
    agent.start();

    // The server shows the request target as sent, token included, and the
    // agent's own version (the thread was given none).
    QTRY_VERIFY_WITH_TIMEOUT(server.find("connected") >= 0, LONG);
    QCOMPARE(server.events.at(server.find("connected"))["request"].get<std::string>(),
             "/ws/agent?token=a&b=c&version=" + APP_VERSION.toStdString());
    QTRY_VERIFY_WITH_TIMEOUT(server.find("message") >= 0, LONG);
    const Json ping = server.events.at(server.find("message"));
    QCOMPARE(ping["text"].get<std::string>(), std::string("{\"event\": \"ping\"}"));
    QVERIFY(ping["time"].is_number_float());

    server.command(QStringLiteral("update 2.0.0"));
    QTRY_COMPARE_WITH_TIMEOUT(updates.size(), 1, LONG);
    QCOMPARE(updates.at(0)["latest_version"].get<std::string>(), std::string("2.0.0"));

    // The printer name contains a space: everything after the copies must arrive as the name.
    server.command(QStringLiteral("print %1 2 Zebra GK420d").arg(png));
    QTRY_COMPARE_WITH_TIMEOUT(prints.size(), 1, LONG);
    QCOMPARE(prints.at(0)["sticker_base64"].get<std::string>(), read_file(png).toBase64().toStdString());
    QCOMPARE(prints.at(0)["copies"].get<int>(), 2);
    QCOMPARE(prints.at(0)["printer_name"].get<std::string>(), std::string("Zebra GK420d"));

    server.command(QStringLiteral("send {\"event\": \"print_sticker\", \"data\": {\"copies\": 2.0}}"));
    QTRY_COMPARE_WITH_TIMEOUT(prints.size(), 2, LONG);
    QVERIFY(prints.at(1)["copies"].is_number_float());

    // Two different files in turn: no repeat for the duplicate filter to drop.
    server.command(QStringLiteral("burst 3 %1").arg(dir.filePath(QStringLiteral("burst"))));
    QTRY_COMPARE_WITH_TIMEOUT(prints.size(), 5, LONG);
    // The files of the folder in name order, round and round: the soak's and
    // the end-to-end order checks rest on it.
    const QList<QRgb> burst_colours{qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(0, 255, 0)};
    // Prints 0 and 1 came from "print" and "send", so burst label i is at 2 + i: 2 is green, 3
    // blue, 4 green again.
    for (int i = 0; i < 3; ++i) {
        const QImage label = QImage::fromData(QByteArray::fromBase64(
            QByteArray::fromStdString(prints.at(2 + i)["sticker_base64"].get<std::string>())));
        QVERIFY2(!label.isNull(), qPrintable(QString::number(i)));
        QCOMPARE(label.pixel(0, 0), burst_colours.at(i));
        QCOMPARE(prints.at(2 + i)["copies"], Json(1));
    }

    // find() returns the first error, so the check below also fails if "pong" itself is rejected.
    server.command(QStringLiteral("pong"));
    server.command(QStringLiteral("frobnicate"));
    QTRY_VERIFY_WITH_TIMEOUT(server.find("error") >= 0, LONG);
    QCOMPARE(server.events.at(server.find("error"))["command"].get<std::string>(), std::string("frobnicate"));

    server.command(QStringLiteral("close 4000 see you"));
    QTRY_VERIFY_WITH_TIMEOUT(server.count("connected") == 2, LONG);
    QVERIFY(log.messages().contains(QStringLiteral("[WARNING] [WebSocket] Соединение закрыто сервером: код 4000: see you")));

    server.command(QStringLiteral("drop"));
    QTRY_VERIFY_WITH_TIMEOUT(server.count("connected") == 3, LONG);
    // One for the close and one for the drop; the present connection is still open.
    QCOMPARE(server.count("disconnected"), 2);

    agent.stop();
    QVERIFY(QTest::qWaitFor([&] { return agent.isFinished(); }, LONG));
    QTRY_COMPARE_WITH_TIMEOUT(server.count("disconnected"), 3, LONG);
    // Checked again after two reconnects: none of them may have delivered a label or an update
    // twice.
    QCOMPARE(prints.size(), 5);
    QCOMPARE(updates.size(), 1);

    // A normal exit with code 0 is part of the test; the kill in the destructor serves only runs
    // that end early.
    server.command(QStringLiteral("quit"));
    QVERIFY(server.process.waitForFinished(LONG));
    QCOMPARE(server.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.process.exitCode(), 0);
}

QTEST_MAIN(TestLabelServerProcess)
#include "test_websocket_label_server.moc"
