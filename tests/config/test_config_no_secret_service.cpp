// No Secret Service at all (the bus address leads nowhere): the
// configuration still loads and saves, each storage failure is one ERROR
// line, and nothing waits for the storage's time limit.
#include "config.h"
#include "secret_store.h"
#include "test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestConfigNoSecretService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void load_without_storage_logs_and_keeps_token_empty()
    {
        ScratchLog log;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"printer_name": "P"})");
        f.close();

        KeychainSecretStore store;   // the agent's own time limit: failing fast is the point
        const AgentConfig record = load_config(path, store);
        QCOMPARE(record["token"], Json(""));
        QCOMPARE(record["printer_name"], Json("P"));
        const QStringList messages = log.messages();
        QCOMPARE(messages.size(), 2);
        QVERIFY2(messages[0].startsWith(QStringLiteral("[ERROR] Ошибка чтения конфига: secret storage: ")),
                 qPrintable(messages[0]));
        QVERIFY(messages[1].startsWith(QStringLiteral("[INFO] Конфигурация успешно загружена: ")));
    }

    void file_token_needs_no_storage()
    {
        ScratchLog log;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"token": "old-file-token"})");
        f.close();

        KeychainSecretStore store;
        QCOMPARE(load_config(path, store)["token"], Json("old-file-token"));
        QCOMPARE(log.messages().size(), 1);   // only the loaded-configuration line
    }

    void save_writes_the_file_and_logs_the_storage_failure()
    {
        ScratchLog log;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        KeychainSecretStore store;
        AgentConfig record = default_config();
        save_config(record, {{"token", "token-without-keyring-31337"}, {"printer_name", "P"}, {"autostart", true}},
                    path, store);

        QCOMPARE(record["token"], Json("token-without-keyring-31337"));
        const QByteArray saved = read_file(path);
        QVERIFY(saved.contains("\"printer_name\": \"P\""));
        QVERIFY(!saved.contains("token"));
        const QStringList messages = log.messages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0], QStringLiteral("[INFO] Новая конфигурация успешно сохранена в файл: ") + path);
        QVERIFY2(messages[1].startsWith(QStringLiteral("[ERROR] Ошибка сохранения конфига: secret storage: ")),
                 qPrintable(messages[1]));
        QVERIFY(!read_file(log.path()).contains("token-without-keyring-31337"));
    }

    // A token still in an old file leaves it only once the secret storage
    // has it. With no storage the new settings are saved all the same; the
    // file keeps the token while the user still uses it, and drops an old one
    // the user has replaced (the new one never goes into the file).
    void migration_saves_the_settings_when_the_storage_fails_data()
    {
        QTest::addColumn<QString>("saved_token");
        QTest::addColumn<bool>("kept");
        QTest::newRow("same token: kept in the file") << "old-file-token-5521" << true;
        QTest::newRow("new token: the old one leaves the file") << "NEWTOKEN-5522" << false;
    }

    void migration_saves_the_settings_when_the_storage_fails()
    {
        QFETCH(QString, saved_token);
        QFETCH(bool, kept);
        ScratchLog log;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        const QByteArray old_file = R"({"token": "old-file-token-5521", "printer_name": "Old_Printer", "extra": [1]})";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(old_file);
        }
        KeychainSecretStore store;
        AgentConfig record = load_config(path, store);
        save_config(record, {{"token", saved_token.toStdString()}, {"printer_name", "Zebra_ZD421"}, {"autostart", true}},
                    path, store);

        QCOMPARE(record["printer_name"], Json("Zebra_ZD421"));   // the held record keeps the new values
        const Json on_disk = Json::parse(read_file(path).toStdString());
        QCOMPARE(on_disk["printer_name"], Json("Zebra_ZD421"));
        QCOMPARE(on_disk["autostart"], Json(true));
        QCOMPARE(on_disk["extra"], Json::parse("[1]"));
        QCOMPARE(on_disk.contains("token"), kept);
        if (kept)
            QCOMPARE(on_disk["token"], Json("old-file-token-5521"));
        QVERIFY(!read_file(path).contains("NEWTOKEN"));
        const QStringList messages = log.messages();
        QCOMPARE(messages.size(), 3);
        QVERIFY2(messages[1].startsWith(QStringLiteral("[ERROR] Ошибка сохранения конфига: secret storage: ")),
                 qPrintable(messages[1]));
        QVERIFY2(messages[1].contains(kept ? QStringLiteral("токен остаётся в config.json") : QStringLiteral("прежний токен удалён")),
                 qPrintable(messages[1]));
        QCOMPARE(messages[2], QStringLiteral("[INFO] Новая конфигурация успешно сохранена в файл: ") + path);
        QVERIFY(!read_file(log.path()).contains("old-file-token-5521"));
        QVERIFY(!read_file(log.path()).contains("NEWTOKEN"));

        // The next start finds the printer chosen, and the token only where it was kept.
        const AgentConfig again = load_config(path, store);
        QCOMPARE(again["printer_name"], Json("Zebra_ZD421"));
        QCOMPARE(again["token"], Json(kept ? "old-file-token-5521" : ""));
    }
};

QTEST_GUILESS_MAIN(TestConfigNoSecretService)
#include "test_config_no_secret_service.moc"
