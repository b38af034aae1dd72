// No Secret Service at all (the bus address leads nowhere): the
// configuration still loads and saves, each storage failure is one ERROR
// line, and nothing waits for the storage's time limit.
#include "config.h"
#include "secret_store.h"
#include "test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {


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

    // The typed token is kept where the next start finds it: with no
    // storage, in config.json (readable by the user only), never in the log.
    void save_keeps_the_refused_token_in_the_file()
    {
        ScratchLog log;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        KeychainSecretStore store;
        AgentConfig record = default_config();
        const TokenSaved saved_to = save_config(
            record, {{"token", "token-without-keyring-31337"}, {"printer_name", "P"}, {"autostart", true}}, path, store);

        QCOMPARE(saved_to, TokenSaved::in_file);
        QCOMPARE(record["token"], Json("token-without-keyring-31337"));
        const Json on_disk = Json::parse(read_file(path).toStdString());
        QCOMPARE(on_disk["printer_name"], Json("P"));
        QCOMPARE(on_disk["token"], Json("token-without-keyring-31337"));
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        const QStringList messages = log.messages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0], QStringLiteral("[INFO] Новая конфигурация успешно сохранена в файл: ") + path);
        QVERIFY2(messages[1].startsWith(QStringLiteral("[ERROR] Ошибка сохранения конфига: secret storage: "))
                     && messages[1].endsWith(QStringLiteral(" (токен сохранён в config.json до успешной записи в хранилище секретов)")),
                 qPrintable(messages[1]));
        QVERIFY(!read_file(log.path()).contains("token-without-keyring-31337"));
        QCOMPARE(load_config(path, store)["token"], Json("token-without-keyring-31337"));
    }

    // A token still in an old file leaves it only once the secret storage
    // has it. With no storage the new settings are saved all the same, and
    // the file holds the token the user now uses: the same one, or the new
    // one in place of the old.
    void migration_saves_the_settings_when_the_storage_fails_data()
    {
        QTest::addColumn<QString>("saved_token");
        QTest::newRow("same token: kept in the file") << "old-file-token-5521";
        QTest::newRow("new token: it replaces the old one in the file") << "NEWTOKEN-5522";
    }

    void migration_saves_the_settings_when_the_storage_fails()
    {
        QFETCH(QString, saved_token);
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
        QCOMPARE(save_config(record, {{"token", saved_token.toStdString()}, {"printer_name", "Zebra_ZD421"}, {"autostart", true}},
                             path, store),
                 TokenSaved::in_file);

        QCOMPARE(record["printer_name"], Json("Zebra_ZD421"));   // the held record keeps the new values
        const Json on_disk = Json::parse(read_file(path).toStdString());
        QCOMPARE(on_disk["printer_name"], Json("Zebra_ZD421"));
        QCOMPARE(on_disk["autostart"], Json(true));
        QCOMPARE(on_disk["extra"], Json::parse("[1]"));
        QCOMPARE(on_disk["token"], Json(saved_token.toStdString()));
        const QStringList messages = log.messages();
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages[1], QStringLiteral("[INFO] Новая конфигурация успешно сохранена в файл: ") + path);
        QVERIFY2(messages[2].startsWith(QStringLiteral("[ERROR] Ошибка сохранения конфига: secret storage: ")),
                 qPrintable(messages[2]));
        QVERIFY2(messages[2].contains(QStringLiteral("токен сохранён в config.json")), qPrintable(messages[2]));
        QVERIFY(!read_file(log.path()).contains("old-file-token-5521"));
        QVERIFY(!read_file(log.path()).contains("NEWTOKEN"));

        // The next start finds the printer chosen and the token the user typed.
        const AgentConfig again = load_config(path, store);
        QCOMPARE(again["printer_name"], Json("Zebra_ZD421"));
        QCOMPARE(again["token"], Json(saved_token.toStdString()));
    }
};

QTEST_GUILESS_MAIN(TestConfigNoSecretService)
#include "test_config_no_secret_service.moc"
