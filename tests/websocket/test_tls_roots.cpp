// The shipped-root rule: a verified certification path must end in a shipped
// root's key (names and key identifiers are copyable text), and over the real
// TLS link it decides only where the backend does not keep to the shipped
// list itself, as a Windows store under schannel may not.
#include "app_constants.h"
#include "label_server.h"
#include "os/platform.h"
#include "resources.h"
#include "os/tls_layer.h"
#include "store_tls_layer.h"
#include "test_support.h"
#include "tls_trust.h"
#include "websocket_client.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString CERTS = QStringLiteral(ZELVIK_TEST_CERTS);
const QString REFUSED = QStringLiteral("цепочка сертификатов сервера не ведёт к поставляемым корневым сертификатам");

QList<QSslCertificate> certs(const QStringList& names)
{
    QList<QSslCertificate> out;
    for (const QString& name : names) {
        QFile f(CERTS + QLatin1Char('/') + name + QStringLiteral(".pem"));
        if (f.open(QIODevice::ReadOnly))
            out += QSslCertificate::fromData(f.readAll(), QSsl::Pem);
    }
    return out;
}

} // namespace

class TestTlsRoots : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void path_data()
    {
        QTest::addColumn<QStringList>("path");    // as verified, server's certificate first
        QTest::addColumn<QStringList>("roots");   // the shipped roots
        QTest::addColumn<bool>("accepted");

        const QStringList shipped{"other-ca", "ca"};
        QTest::newRow("ends in a shipped root") << QStringList{"server", "ca"} << shipped << true;
        QTest::newRow("through an intermediate") << QStringList{"xleaf", "xint", "ca"} << QStringList{"ca"} << true;
        QTest::newRow("ends in a root not shipped") << QStringList{"foreign", "other-ca"} << QStringList{"ca"} << false;
        // Names and key identifiers are copied, the key is not.
        QTest::newRow("shipped name, own key") << QStringList{"impostor", "impostor-ca"} << QStringList{"ca"} << false;
        QTest::newRow("shipped name, no key identifiers") << QStringList{"spoof-leaf", "spoof-ca"} << QStringList{"ca"} << false;
        QTest::newRow("shipped name and key identifier") << QStringList{"keyid-leaf", "keyid-ca"} << QStringList{"ca"} << false;
        // A path ends in its root: a shipped root's copy inside proves nothing.
        QTest::newRow("shipped root inside, not last") << QStringList{"server", "ca", "other-ca"} << QStringList{"ca"} << false;
        QTest::newRow("leaf alone") << QStringList{"server"} << QStringList{"ca"} << false;
        QTest::newRow("empty path") << QStringList{} << shipped << false;
        QTest::newRow("no roots") << QStringList{"server", "ca"} << QStringList{} << false;
    }

    void path()
    {
        QFETCH(QStringList, path);
        QFETCH(QStringList, roots);
        QFETCH(bool, accepted);
        const QList<QSslCertificate> verified = certs(path);
        QCOMPARE(verified.size(), path.size());
        QCOMPARE(path_ends_in_shipped_key(verified, certs(roots)), accepted);
    }

    // The key is read from the certificate's own bytes, which a server
    // chooses: anything but a whole certificate gives no key, never a crash.
    void key_of_broken_encodings_data()
    {
        QTest::addColumn<QByteArray>("der");
        const QByteArray good = certs({"ca"}).value(0).toDer();
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one byte") << QByteArray("\x30", 1);
        QTest::newRow("length past the end") << QByteArray("\x30\x84\x7f\xff\xff\xff\x30\x00", 8);
        QTest::newRow("five length bytes") << QByteArray("\x30\x85\x00\x00\x00\x00\x08", 7);
        QTest::newRow("not a sequence") << QByteArray("\x02\x01\x00", 3);
        QTest::newRow("cut in half") << good.left(good.size() / 2);
        QTest::newRow("tbs without a key") << QByteArray("\x30\x08\x30\x06\x02\x01\x01\x30\x01\x00", 10);
    }

    void key_of_broken_encodings()
    {
        QFETCH(QByteArray, der);
        QVERIFY(subject_public_key_info(der).isEmpty());
    }

    void key_of_a_certificate()
    {
        // The shipped root and a certificate of the same key name the same key.
        const QByteArray ca = subject_public_key_info(certs({"ca"}).value(0).toDer());
        QVERIFY(ca.size() > 256);
        QCOMPARE(ca.at(0), '\x30');
        QVERIFY(ca != subject_public_key_info(certs({"impostor-ca"}).value(0).toDer()));
        QCOMPARE(subject_public_key_info(certs({"xint"}).value(0).toDer()),
                 subject_public_key_info(certs({"xint-cross"}).value(0).toDer()));
    }

    // The roots come from the one folder only the installation writes; a
    // file planted where a user may create folders is never read, and a copy
    // that is not installed has none (its attempts fail and say so).
    void roots_location_data()
    {
        QTest::addColumn<QString>("os");
        QTest::addColumn<QString>("exe");          // under the scratch folder
        QTest::addColumn<QStringList>("planted");  // roots files written there
        QTest::addColumn<QString>("expected");     // trusted_roots_path(), under the scratch folder

        QTest::newRow("Windows: the program folder")
            << "Windows" << "Zelvik/zelvik-agent.exe" << QStringList{"Zelvik/trusted_roots.pem"} << "Zelvik/trusted_roots.pem";
        QTest::newRow("Windows: a share folder beside the program folder is not looked at")
            << "Windows" << "Zelvik/zelvik-agent.exe" << QStringList{"share/zelvik-agent/trusted_roots.pem"}
            << "Zelvik/trusted_roots.pem";
        QTest::newRow("Linux: the installed data folder")
            << "Linux" << "usr/bin/zelvik-agent" << QStringList{"usr/share/zelvik-agent/trusted_roots.pem"}
            << "usr/share/zelvik-agent/trusted_roots.pem";
        QTest::newRow("Linux: a file beside the program is not looked at")
            << "Linux" << "usr/bin/zelvik-agent" << QStringList{"usr/bin/trusted_roots.pem"}
            << "usr/share/zelvik-agent/trusted_roots.pem";
    }

    void roots_location()
    {
        QFETCH(QString, os);
        QFETCH(QString, exe);
        QFETCH(QStringList, planted);
        QFETCH(QString, expected);
        QTemporaryDir scratch;
        for (const QString& f : planted) {
            QDir().mkpath(QFileInfo(scratch.filePath(f)).path());
            QVERIFY(QFile::copy(CERTS + QStringLiteral("/other-ca.pem"), scratch.filePath(f)));
        }
        const ScopedOsName system(os.toStdString());
        const ScopedExecutablePath program(scratch.filePath(exe).toStdString());
        const QString path = trusted_roots_path();
        QCOMPARE(QDir::cleanPath(path), QDir::cleanPath(scratch.filePath(expected)));
    }

    // Over the real TLS link: the server sends the chain; "store" names the
    // roots a system store trusts besides the shipped test CA (empty: the
    // product's layer, where OpenSSL keeps to the shipped list itself).
    void real_link_data()
    {
        QTest::addColumn<QString>("chain");
        QTest::addColumn<QStringList>("store");
        QTest::addColumn<bool>("connects");

        QTest::newRow("store root named like the shipped one") << "chain-spoof" << QStringList{"spoof-ca"} << false;
        // OpenSSL may pick the shipped root by the copied identifier and fail
        // the signature itself: refused either way, by whichever guard.
        QTest::newRow("store root with the shipped key identifier") << "chain-keyid" << QStringList{"keyid-ca"} << false;
        QTest::newRow("store chain with a shipped root appended") << "chain-appended" << QStringList{"system-ca"} << false;
        QTest::newRow("cross-signed intermediate last") << "chain-cross" << QStringList{} << true;
        QTest::newRow("cross-signed intermediate last, store present") << "chain-cross" << QStringList{"system-ca"} << true;
        QTest::newRow("unrelated root last") << "chain-extra-root" << QStringList{} << true;
        QTest::newRow("unrelated root last, store present") << "chain-extra-root" << QStringList{"other-ca"} << true;
        QTest::newRow("store chain, product layer") << "chain-appended" << QStringList{} << false;
    }

    void real_link()
    {
        QFETCH(QString, chain);
        QFETCH(QStringList, store);
        QFETCH(bool, connects);

        ScratchLog log;
        StoreTlsLayer store_layer(certs({"ca"}), certs(store));
        std::unique_ptr<ScopedTlsLayer> layer;
        if (!store.isEmpty())
            layer = std::make_unique<ScopedTlsLayer>(&store_layer);
        LabelServer server;
        QVERIFY2(server.listen(CERTS + QLatin1Char('/') + chain + QStringLiteral(".pem"),
                               CERTS + QLatin1Char('/') + chain + QStringLiteral(".key")),
                 qPrintable(server.error_string()));
        WebSocketClientThread thread(server.base_url(), QStringLiteral("tok-secret"), APP_VERSION);
        WsOptions o;
        o.reconnect_delay_ms = 200;   // a stop waits for the reconnect wait to end
        o.ping_interval_ms = 60000;
        o.trusted_roots_path = CERTS + QStringLiteral("/ca.pem");
        thread.set_options(o);
        thread.start();
        const auto ended = [&] {
            for (const QString& m : log.messages())
                if (m.startsWith(QStringLiteral("[INFO] [WebSocket] Соединение успешно установлено."))
                    || m.startsWith(QStringLiteral("[ERROR] [WebSocket] Ошибка подключения к серверу: ")))
                    return true;
            return false;
        };
        const bool done = QTest::qWaitFor(ended, 20000);
        thread.stop();
        QVERIFY(QTest::qWaitFor([&] { return thread.isFinished(); }, 20000));
        QVERIFY2(done, qPrintable(log.messages().join(QLatin1Char('\n'))));

        const QString text = log.messages().join(QLatin1Char('\n'));
        if (connects) {
            QTRY_COMPARE_WITH_TIMEOUT(server.connections().size(), 1, 5000);
        } else {
            // Refused before the opening request with the token left.
            QVERIFY2(server.connections().isEmpty(), qPrintable(server.connections().value(0).request));
            QVERIFY2(text.contains(QStringLiteral("[ERROR] [WebSocket] Ошибка подключения к серверу: ")), qPrintable(text));
            // Where the backend accepted the store's root, the agent's rule refused it.
            if (!store.isEmpty() && chain != QLatin1String("chain-keyid"))
                QVERIFY2(text.contains(REFUSED), qPrintable(text));
        }
    }
};

QTEST_GUILESS_MAIN(TestTlsRoots)
#include "test_tls_roots.moc"
