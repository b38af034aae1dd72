// The duplicate window against the real clocks of the process, with the wall
// clock stepped back an hour (libfaketime, preloaded by the test's
// registration: only the wall clock moves, the monotonic one is the
// system's), as an NTP correction or a manual change does on a packer's PC.
#include "test_support.h"
#include "websocket_client.h"
#include "ws_thread_test_access.h"

#include <QDateTime>
#include <QSignalSpy>
#include <QTest>

namespace {

const QString LABEL = QStringLiteral(R"({"event": "print_sticker", "data": {"sticker_base64": "AAA=", "copies": 1}})");
const QString DUP_LINE = QStringLiteral("[INFO] [WebSocket] Пропущено дублирующее задание печати (< 1000мс)");

// The offset libfaketime reads before every time call (FAKETIME_NO_CACHE).
void set_wall_offset(const char* offset)
{
    const QByteArray path = qgetenv("FAKETIME_TIMESTAMP_FILE");
    QVERIFY2(!path.isEmpty(), "FAKETIME_TIMESTAMP_FILE is not set: run this test through ctest");
    write_file(QString::fromLocal8Bit(path), QByteArray(offset) + '\n');
}

} // namespace

class TestClockStep : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { set_wall_offset("+0"); }

    void wall_clock_stepped_back_keeps_a_real_reprint()
    {
        set_wall_offset("+0");
        ScratchLog log;
        WebSocketClientThread thread(QStringLiteral("wss://localhost/ws/agent"), QStringLiteral("tok"));
        QSignalSpy prints(&thread, &WebSocketClientThread::print_signal);

        WsThreadTestAccess::handle_message(thread, LABEL);
        QCOMPARE(prints.count(), 1);

        const qint64 before = QDateTime::currentSecsSinceEpoch();
        set_wall_offset("-3600");
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        QVERIFY2(before - after > 3500,
                 "the wall clock did not step back: libfaketime is not preloaded (Debian's faketime package)");

        // The same label sent again a little over the window later, as a
        // packer's reprint is: printed, though the wall clock says an hour earlier.
        QTest::qWait(1100);
        WsThreadTestAccess::handle_message(thread, LABEL);
        QCOMPARE(prints.count(), 2);
        QCOMPARE(log.messages().count(DUP_LINE), 0);

        // A true repeat inside the window is still dropped.
        WsThreadTestAccess::handle_message(thread, LABEL);
        QCOMPARE(prints.count(), 2);
        QCOMPARE(log.messages().count(DUP_LINE), 1);
    }
};

QTEST_GUILESS_MAIN(TestClockStep)
#include "test_clock_step.moc"
