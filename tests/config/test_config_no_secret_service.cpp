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
    // has it: with no storage, the file stays as it was.
    void migration_keeps_the_file_when_the_storage_fails()
    {
        ScratchLog log;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        const QByteArray old_file = R"({"token": "old-file-token-5521", "printer_name": "P", "extra": [1]})";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(old_file);
        }
        KeychainSecretStore store;
        AgentConfig record = load_config(path, store);
        save_config(record, {{"token", "old-file-token-5521"}, {"printer_name", "Q"}, {"autostart", false}}, path, store);

        QCOMPARE(read_file(path), old_file);
        QCOMPARE(record["printer_name"], Json("Q"));   // the held record keeps the new values
        const QStringList messages = log.messages();
        QCOMPARE(messages.size(), 2);
        QVERIFY2(messages[1].startsWith(QStringLiteral("[ERROR] Ошибка сохранения конфига: secret storage: ")),
                 qPrintable(messages[1]));
        QVERIFY2(messages[1].contains(QStringLiteral("config.json не изменён")), qPrintable(messages[1]));
        QVERIFY(!read_file(log.path()).contains("old-file-token-5521"));

        // The next start still finds the token.
        QCOMPARE(load_config(path, store)["token"], Json("old-file-token-5521"));
    }
};

QTEST_GUILESS_MAIN(TestConfigNoSecretService)
#include "test_config_no_secret_service.moc"
