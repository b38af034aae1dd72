// A Secret Service that never answers: the session bus address points at a
// socket of this test that accepts connections and says nothing. Every call
// must end at the store's time limit and count as a failure.
#include "config.h"
#include "secret_store.h"
#include "test_support.h"

#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QtTest>

class TestSecretStoreHung : public QObject {
    Q_OBJECT

private:
    QTemporaryDir _bus_dir;
    QLocalServer _silent_bus;

private Q_SLOTS:
    void initTestCase()
    {
        const QString socket = _bus_dir.filePath(QStringLiteral("bus"));
        QVERIFY2(_silent_bus.listen(socket), qPrintable(_silent_bus.errorString()));
        // Read by the bus library on its first connection, which has not happened yet.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.toUtf8());
    }

    void every_call_ends_at_the_time_limit()
    {
        KeychainSecretStore store(300);
        QString token, error;
        QCOMPARE(store.read_token(&token, &error), SecretStore::ReadStatus::failed);
        QVERIFY2(error.contains(QStringLiteral("no answer within 0.3 s")), qPrintable(error));
        // The first job is still pending inside the library; later calls are
        // bounded all the same.
        error.clear();
        QVERIFY(!store.write_token(QStringLiteral("t"), &error));
        QVERIFY2(error.contains(QStringLiteral("no answer within 0.3 s")), qPrintable(error));
    }

    void load_and_save_go_on_after_the_time_limit()
    {
        ScratchLog log;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        KeychainSecretStore store(300);

        AgentConfig record = load_config(path, store);
        QCOMPARE(record, default_config());
        save_config(record, {{"token", "token-hung-2718"}, {"printer_name", "P"}, {"autostart", false}}, path, store);
        QCOMPARE(record["token"], Json("token-hung-2718"));
        QVERIFY(QFile::exists(path));

        const QStringList messages = log.messages();
        QCOMPARE(messages.size(), 3);
        QVERIFY2(messages[0].startsWith(QStringLiteral("[ERROR] Ошибка чтения конфига: secret storage: no answer")),
                 qPrintable(messages[0]));
        QVERIFY(messages[1].startsWith(QStringLiteral("[INFO] Новая конфигурация успешно сохранена в файл: ")));
        QVERIFY2(messages[2].startsWith(QStringLiteral("[ERROR] Ошибка сохранения конфига: secret storage: no answer")),
                 qPrintable(messages[2]));
    }

    // The secret write times out while the user replaces an old file's token.
    void migration_keeps_the_file_after_the_time_limit()
    {
        ScratchLog log;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.json"));
        const QByteArray old_file = R"({"token": "old-file-token-hung-99", "printer_name": "P"})";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(old_file);
        }
        KeychainSecretStore store(300);
        AgentConfig record = load_config(path, store);
        save_config(record, {{"token", "new-token-hung-77"}, {"printer_name", "P"}, {"autostart", false}}, path, store);

        // The other settings are saved, and the file holds the new token in
        // place of the old one until the storage answers.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray saved = f.readAll();
        QVERIFY2(saved.contains("\"token\": \"new-token-hung-77\"") && !saved.contains("old-file-token-hung-99"), saved.constData());
        QVERIFY(saved.contains("\"printer_name\": \"P\""));
        const QStringList messages = log.messages();
        QCOMPARE(messages.size(), 3);
        QVERIFY(messages[1].startsWith(QStringLiteral("[INFO] Новая конфигурация успешно сохранена в файл: ")));
        QVERIFY2(messages[2].startsWith(QStringLiteral("[ERROR] Ошибка сохранения конфига: secret storage: no answer")),
                 qPrintable(messages[2]));
        QVERIFY(messages[2].contains(QStringLiteral("токен сохранён в config.json")));
    }
};

QTEST_GUILESS_MAIN(TestSecretStoreHung)
#include "test_secret_store_hung.moc"
