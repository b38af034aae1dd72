// The controller with the administrator's token: an agent started without
// any token connects to the label server once one is provisioned, without a
// restart; the token goes nowhere the user's settings go; the user's own
// token, once saved, wins. Runs in a private network namespace, where the
// test builds' server address (loopback, port 9) is this test's server.
#include "agent.h"
#include "agent_fixture.h"
#include "agent_test_access.h"
#include "app_constants.h"
#include "label_server.h"
#include "test_support.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int LONG_MS = 15000;
const QByteArray ADM_TOKEN = "adm-secret-5";

// The administrator's file as a deployment tool would put it: whole, then
// renamed into place, so a check never reads half of it.
void provision(const AgentFixture& fx, const QByteArray& json)
{
    const QString path = QString::fromStdString(fx.policy_file.path);
    const QString part = path + QStringLiteral(".part");
    write_file(part, json);
    QVERIFY(::chmod(QFile::encodeName(part).constData(), 0644) == 0);
    QVERIFY(::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) == 0);
}

bool run(const QString& program, const QStringList& args, QString* out)
{
    QProcess p;
    p.start(program, args);
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    *out = QString::fromLocal8Bit(p.readAllStandardError());
    return ok;
}

} // namespace

class TestPolicyAgent : public QObject {
    Q_OBJECT

    QTemporaryDir _certs;
    QString _cert;
    QString _key;

private Q_SLOTS:
    // The test builds connect to 127.0.0.1: a server certificate for that
    // address from the test CA.
    void initTestCase()
    {
        if (::geteuid() != 0)
            QFAIL("only root can own the administrator's file and take a private network: "
                  "run the test suite as root, as CI does");
        QVERIFY(_certs.isValid());
        _cert = _certs.filePath(QStringLiteral("ip.pem"));
        _key = _certs.filePath(QStringLiteral("ip.key"));
        const QString csr = _certs.filePath(QStringLiteral("ip.csr"));
        const QString ext = _certs.filePath(QStringLiteral("ip.ext"));
        write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        QString error;
        QVERIFY2(run(QStringLiteral("openssl"),
                     {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", _key, "-subj", "/CN=127.0.0.1", "-out", csr},
                     &error),
                 qPrintable(error));
        QVERIFY2(run(QStringLiteral("openssl"),
                     {"x509", "-req", "-in", csr, "-CA", test_cert(QStringLiteral("ca.pem")), "-CAkey",
                      test_cert(QStringLiteral("ca.key")), "-set_serial", "30303", "-days", "2", "-extfile", ext, "-out", _cert},
                     &error),
                 qPrintable(error));
    }

    void provisioned_token_later()
    {
        AgentFixture fx;
        LabelServer server;
        QVERIFY2(server.listen(_cert, _key, 9, QHostAddress(QStringLiteral("127.0.0.1"))), qPrintable(server.error_string()));
        AgentOptions o = fx.options();
        o.ws.trusted_roots_path = test_cert(QStringLiteral("ca.pem"));
        o.policy_check_interval_ms = 100;
        auto agent = fx.make_agent(QString(), o);
        QVERIFY(!agent->ws_thread);
        QTest::qWait(350);   // a few checks with nothing provisioned
        QVERIFY(server.connections().isEmpty());

        provision(fx, "{\"token\": \"" + ADM_TOKEN + "\", \"printer_name\": \"Склад-1\"}");
        QTRY_COMPARE_WITH_TIMEOUT(server.open_count(), 1, LONG_MS);
        QVERIFY2(server.connections().at(0).request.contains("token=" + ADM_TOKEN),
                 server.connections().at(0).request.constData());
        QTRY_COMPARE_WITH_TIMEOUT(agent->status_action->text(), QStringLiteral("Статус: Подключено"), LONG_MS);
        QVERIFY(fx.log.messages().contains(QStringLiteral("[INFO] Получен токен администратора: подключение к серверу.")));

        // A label without a printer of its own goes to the administrator's.
        server.send_print(QByteArray());
        QTRY_VERIFY_WITH_TIMEOUT(
            fx.log.messages().contains(QStringLiteral("[INFO] Получено задание на печать. Копий: 1, Принтер: Склад-1")), LONG_MS);

        // Another token from the administrator: the link is made again with it.
        provision(fx, "{\"token\": \"adm-next-8\", \"printer_name\": \"Склад-1\"}");
        QTRY_COMPARE_WITH_TIMEOUT(server.connections().size(), 2, LONG_MS);
        QVERIFY(server.connections().at(1).request.contains("token=adm-next-8"));
        QTRY_COMPARE_WITH_TIMEOUT(server.open_count(), 1, LONG_MS);
        QVERIFY(fx.log.messages().contains(QStringLiteral("[INFO] Токен администратора изменён: переподключение к серверу.")));

        // A save with the token field left empty, as the dialog hands it over
        // then: the connection restarts with the administrator's token, and
        // that token is stored nowhere.
        AgentTestAccess::on_settings_saved(*agent, Json{{"printer_name", ""}, {"autostart", false}});
        QTRY_COMPARE_WITH_TIMEOUT(server.connections().size(), 3, LONG_MS);
        QVERIFY(server.connections().at(2).request.contains("token=adm-next-8"));
        QVERIFY(!fx.store.has_entry);
        const QByteArray config = read_file(CONFIG_PATH);
        QVERIFY2(!config.isEmpty() && !config.contains(ADM_TOKEN) && !config.contains("adm-next-8"), config.constData());
        QVERIFY(!read_file(LOG_FILE_PATH).contains(ADM_TOKEN));
        QVERIFY(!read_file(LOG_FILE_PATH).contains("adm-next-8"));

        // Taken back by the administrator: the link ends, no new attempt.
        QVERIFY(QFile::remove(QString::fromStdString(fx.policy_file.path)));
        QTRY_COMPARE_WITH_TIMEOUT(server.open_count(), 0, LONG_MS);
        QVERIFY(fx.log.messages().contains(
            QStringLiteral("[WARNING] Токен администратора удалён: соединение с сервером остановлено.")));
        QTest::qWait(300);
        QCOMPARE(server.connections().size(), 3);

        // The user's own token wins, and the administrator's is no longer looked for.
        AgentTestAccess::on_settings_saved(*agent, Json{{"token", "mine-2"}, {"printer_name", ""}, {"autostart", false}});
        QTRY_COMPARE_WITH_TIMEOUT(server.open_count(), 1, LONG_MS);
        QVERIFY(server.connections().last().request.contains("token=mine-2"));
        provision(fx, "{\"token\": \"adm-other-6\"}");
        QTest::qWait(400);
        QCOMPARE(server.connections().size(), 4);
        QVERIFY(!read_file(LOG_FILE_PATH).contains(ADM_TOKEN));

        // Started where only the administrator's token is: said so, masked,
        // and connected at once.
        agent.reset();
        QTRY_COMPARE_WITH_TIMEOUT(server.open_count(), 0, LONG_MS);
        const int mark = fx.log.messages().size();
        agent = fx.make_agent(QString(), o);
        QVERIFY(fx.log.messages().mid(mark).contains(
            QStringLiteral("[INFO] Используются настройки администратора: токен ***")));
        QTRY_COMPARE_WITH_TIMEOUT(server.open_count(), 1, LONG_MS);
        QVERIFY(server.connections().last().request.contains("token=adm-other-6"));
        QVERIFY(!read_file(LOG_FILE_PATH).contains("adm-other-6"));
    }
};

QTEST_MAIN(TestPolicyAgent)
#include "test_policy_agent.moc"
