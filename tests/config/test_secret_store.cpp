// The token's entry in the real Secret Service (gnome-keyring of the test's
// private session bus).
#include "secret_store.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// What the store answered before the application object existed.
struct PreAppFacts {
    // The defaults are the opposite of what the test expects, so without_application_fails_at_once
    // fails if main() did not fill them in.
    SecretStore::ReadStatus read_status = SecretStore::ReadStatus::found;
    QString read_error;
    bool write_ok = true;
    QString write_error;
};
// Written by main() before the test object exists and only read afterwards by the test.
PreAppFacts g_pre_app;
const QString PRE_APP_TOKEN = QStringLiteral("written-before-the-application");

// The entry as the desktop's own tool sees it.
QString secret_tool_lookup(const QString& key = KeychainSecretStore::ENTRY_KEY)
{
    // Runs a separate process, so the answer comes from the keyring itself and not from anything a
    // store object in this process remembers.
    QProcess p;
    p.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("server"),
                                            KeychainSecretStore::SERVICE_NAME, QStringLiteral("user"),
                                            key});
    // A timeout or non-zero exit yields a marker text instead of an empty string. It equals no
    // test token, so a comparison fails with the tool's own message in view.
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return QStringLiteral("<secret-tool failed: %1>").arg(QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

// Tests of KeychainSecretStore that share one keyring and therefore one entry. init() clears that
// entry before each test function and data row, so no test depends on what another one stored.
class TestSecretStore : public QObject {
    Q_OBJECT

private:
    // The limit is in milliseconds, here ten seconds for each call.
    KeychainSecretStore _store{10000};

private Q_SLOTS:
    // The check belongs here because initTestCase() runs before the first init(), whose removal
    // would wipe out the evidence.
    void initTestCase()
    {
        // The write tried before the application object existed stored nothing.
        QVERIFY(!secret_tool_lookup().contains(PRE_APP_TOKEN));
    }

    // Must succeed even when there is no entry, as on the first run with an empty keyring.
    void init()
    {
        QString error;
        QVERIFY2(_store.remove_token(&error), qPrintable(error));
    }

    void without_application_fails_at_once()
    {
        QCOMPARE(g_pre_app.read_status, SecretStore::ReadStatus::failed);
        QVERIFY(g_pre_app.read_error.contains(QStringLiteral("no application object")));
        QVERIFY(!g_pre_app.write_ok);
        QVERIFY(g_pre_app.write_error.contains(QStringLiteral("no application object")));
    }

    void missing_entry_is_not_found()
    {
        // Prefilled to show that not_found leaves the caller's string alone instead of clearing
        // it.
        QString token = QStringLiteral("untouched"), error;
        QCOMPARE(_store.read_token(&token, &error), SecretStore::ReadStatus::not_found);
        QCOMPARE(token, QStringLiteral("untouched"));
        QVERIFY(error.isEmpty());
        // Removing what is not there is no failure either.
        QVERIFY2(_store.remove_token(&error), qPrintable(error));
    }

    void written_token_is_read_back_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("plain") << QStringLiteral("a1b2c3d4e5f6");
        QTest::newRow("non-ASCII and blanks") << QStringLiteral("ключ с пробелами \"и\" кавычками ✓");
        QTest::newRow("long") << QString(4096, QLatin1Char('z'));
    }

    void written_token_is_read_back()
    {
        QFETCH(QString, token);
        QString error;
        // The placeholder makes the next write an overwrite, so the test also fails if a second
        // write is ignored or adds a rival entry that is found first.
        QVERIFY2(_store.write_token(QStringLiteral("to-be-replaced"), &error), qPrintable(error));
        QVERIFY2(_store.write_token(token, &error), qPrintable(error));

        // A second store object has seen neither write, so it has to fetch the value from the
        // keyring.
        KeychainSecretStore fresh(10000);
        QString read;
        QCOMPARE(fresh.read_token(&read, &error), SecretStore::ReadStatus::found);
        QCOMPARE(read, token);
        QCOMPARE(secret_tool_lookup(), token);
    }

    void old_entry_moves_only_beside_config_json_data()
    {
        QTest::addColumn<bool>("config_json");
        QTest::newRow("config.json there: ours, moved") << true;
        QTest::newRow("no config.json: another program's, left alone") << false;
    }

    void old_entry_moves_only_beside_config_json()
    {
        // The Windows naming over this keyring: the entry under the bare key
        // moves to the service-prefixed one on the first read, where this
        // user's config.json exists (earlier versions always wrote one).
        QFETCH(bool, config_json);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString config_path = dir.filePath(QStringLiteral("config.json"));
        // Only the file's presence varies between the rows; its content is an empty JSON object.
        if (config_json) {
            QFile file(config_path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{}");
        }
        const QString new_key = QStringLiteral("Zelvik Agent/api_token");
        // Takes the new key, then the old key, then the path whose file permits the move. Its old
        // key is the one _store writes under, so _store plays the earlier version.
        KeychainSecretStore moving(10000, new_key, KeychainSecretStore::ENTRY_KEY, config_path);
        QString error;
        // init() clears only the entry of _store, so a leftover under the new key has to go here.
        // Doing it before the write below means this removal cannot touch the token about to be
        // moved.
        QVERIFY2(moving.remove_token(&error), qPrintable(error));
        const QString token = QStringLiteral("moved-token-ё");
        QVERIFY2(_store.write_token(token, &error), qPrintable(error));

        QString read, old;
        if (config_json) {
            QCOMPARE(moving.read_token(&read, &error), SecretStore::ReadStatus::found);
            QCOMPARE(read, token);
            QCOMPARE(secret_tool_lookup(new_key), token);
            QCOMPARE(_store.read_token(&old, &error), SecretStore::ReadStatus::not_found);
        } else {
            QCOMPARE(moving.read_token(&read, &error), SecretStore::ReadStatus::not_found);
            QVERIFY(read.isEmpty());
            QVERIFY(error.isEmpty());
            QCOMPARE(_store.read_token(&old, &error), SecretStore::ReadStatus::found);
            QCOMPARE(old, token);
            // Reading again shows that the first read did not quietly copy the token to the new
            // key.
            QCOMPARE(moving.read_token(&read, &error), SecretStore::ReadStatus::not_found);
        }
        // Leaves nothing under the new key for later tests, since init() does not reach it.
        QVERIFY2(moving.remove_token(&error), qPrintable(error));
    }

    void token_is_nowhere_in_the_clear()
    {
        // Catches a plain-file fallback: nothing below HOME may hold the token
        // (the keyring's own files are encrypted).
        const QByteArray token = "clear-text-check-90210";
        QString error;
        QVERIFY2(_store.write_token(QString::fromLatin1(token), &error), qPrintable(error));
        // Hidden files are included because configuration and keyring data usually sit in dot
        // directories. Symbolic links are skipped, which keeps the walk from leaving HOME through
        // them.
        QDirIterator it(QDir::homePath(), QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        int files = 0;
        while (it.hasNext()) {
            QFile f(it.next());
            // Files above 4 MiB (4194304 bytes) and files that cannot be opened are passed over
            // and not counted.
            if (f.size() > 4 * 1024 * 1024 || !f.open(QIODevice::ReadOnly))
                continue;
            ++files;
            QVERIFY2(!f.readAll().contains(token), qPrintable(f.fileName()));
        }
        // Without this count an empty or wrong HOME would let the loop pass having searched
        // nothing.
        QVERIFY(files > 0);   // the keyring's files at least
    }
};

// Written by hand because the QTest main macros create the application object first, while two
// calls here have to run before it. The inner block also destroys that early store before the
// application is constructed.
int main(int argc, char** argv)
{
    {
        KeychainSecretStore store(10000);
        QString token;
        // Results are kept in g_pre_app because QCOMPARE and QVERIFY can report only once qExec()
        // is running.
        g_pre_app.read_status = store.read_token(&token, &g_pre_app.read_error);
        g_pre_app.write_ok = store.write_token(PRE_APP_TOKEN, &g_pre_app.write_error);
    }
    QCoreApplication app(argc, argv);
    TestSecretStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_secret_store.moc"
