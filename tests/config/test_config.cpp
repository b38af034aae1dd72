// "config.json" and the token's entry in the real Secret Service: loading,
// saving, member order, the exact file layout and every failure path.
#include "app_constants.h"
#include "config.h"
#include "os/platform.h"
#include "secret_store.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

namespace {

// Runs load_config, save_config and move_file_token on a config.json in a scratch folder, with the
// token's entry in the keyring as the second place a token can live. main() calls init_paths()
// before the application object exists and keeps the results in g_pre_app for the path test.
// Before each test row init() makes a new folder and log and empties the keyring entry, which is
// the state all rows share. A test then writes the file, makes its calls and compares the held
// record, the file's bytes, the keyring and the log.
const QByteArray NL = PLATFORM_NEWLINE;

// What start-up saw, gathered in main() before the application object exists.
struct PreAppFacts {
    QString xdg_config_home;
    QString config_path;
    QString log_path;
    // Empty when init_paths() returned normally, otherwise the text of its exception. The paths
    // mean something only while this is empty.
    QString error;
};
PreAppFacts g_pre_app;


// Lists the names in the record's own iteration order, so one comparison checks the order and also
// that no member is missing or extra.
QStringList keys(const Json& record)
{
    QStringList out;
    for (const auto& item : record.items())
        out << to_qstring(item.key());
    return out;
}

// Layout text with the platform's line breaks.
QByteArray lines(const QByteArray& text)
{
    // The expected text has to use bare "\n": a "\r\n" already in it would have its "\n" replaced
    // as well.
    QByteArray out = text;
    out.replace("\n", NL);
    return out;
}

// Counts the calls that reach the real store behind it.
class CountingStore : public SecretStore {
public:
    explicit CountingStore(SecretStore& inner) : _inner(inner) {}
    ReadStatus read_token(QString* token, QString* error) override
    {
        // Counted before the call is passed on, so a call that fails in the inner store counts
        // too.
        ++reads;
        return _inner.read_token(token, error);
    }
    bool write_token(const QString& token, QString* error) override
    {
        ++writes;
        return _inner.write_token(token, error);
    }
    int reads = 0;
    int writes = 0;

private:
    // Borrowed, not owned: the wrapped store must outlive this object.
    SecretStore& _inner;
};

// The real keyring for reading, while every write is refused (a locked
// collection, a store that went away after start-up).
class WriteRefusingStore : public SecretStore {
public:
    explicit WriteRefusingStore(SecretStore& inner) : _inner(inner) {}
    ReadStatus read_token(QString* token, QString* error) override { return _inner.read_token(token, error); }
    // Never reaches the inner store, so the keyring keeps its earlier token. The reason is written
    // without a null check, so callers must pass a valid error pointer.
    bool write_token(const QString&, QString* error) override
    {
        *error = QStringLiteral("secret storage: the collection is locked");
        return false;
    }

private:
    SecretStore& _inner;
};


} // namespace

// Qt Test runs the private slots, feeding each test the rows of the slot with its name plus
// "_data" and calling init() and cleanup() around every row. The underscore helpers sit outside
// the slots section so that they are not run as tests.
class TestConfig : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<ScratchLog> _log;
    // The real Secret Service answers in milliseconds; the bound only keeps
    // a broken session from hanging the suite.
    KeychainSecretStore _keyring{10000};
    QString _path;

    // QVERIFY2 returns only from this helper. If the write fails, the test is marked as failed but
    // its body carries on.
    void _store(const QString& token)
    {
        QString error;
        QVERIFY2(_keyring.write_token(token, &error), qPrintable(error));
    }
    // Reads through a store object of its own, so the answer does not rest on anything _keyring
    // may hold. An absent entry gives nullopt, which stays distinct from an empty token.
    std::optional<QString> _stored()
    {
        QString token, error;
        KeychainSecretStore fresh(10000);
        const auto status = fresh.read_token(&token, &error);
        // The QVERIFY macros return without a value and cannot be used in a function that has a
        // result, so a failed read ends the whole run here.
        if (status == SecretStore::ReadStatus::failed)
            qFatal("keyring read failed: %s", qPrintable(error));
        if (status == SecretStore::ReadStatus::not_found)
            return std::nullopt;
        return token;
    }
    // The raw file, for checks that a secret appears nowhere in the log, including outside the
    // parsed messages.
    QByteArray _log_bytes() const { return read_file(_log->path()); }

private Q_SLOTS:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        _log = std::make_unique<ScratchLog>();
        _path = _dir->filePath(QStringLiteral("config.json"));
        QString error;
        // The removal has to succeed when there is no entry as well, because several tests never
        // store a token.
        QVERIFY2(_keyring.remove_token(&error), qPrintable(error));
    }

    // The keyring entry is left alone here, and the next init() removes it.
    void cleanup()
    {
        _log.reset();
        _dir.reset();
    }

    // Checks values captured in main(), not a new lookup. With a scratch folder /tmp/x the
    // expected file is /tmp/x/missing/parents/xdg/config.json, and no folder on that path below
    // /tmp/x existed before init_paths().
    void config_path_is_the_toolkit_folder_itself()
    {
        QVERIFY2(g_pre_app.error.isEmpty(), qPrintable(g_pre_app.error));
        // No application or organisation folder below the toolkit's answer.
        QCOMPARE(g_pre_app.config_path, g_pre_app.xdg_config_home + QStringLiteral("/config.json"));
        QCOMPARE(g_pre_app.log_path, g_pre_app.xdg_config_home + QStringLiteral("/agent.log"));
        QVERIFY(QFileInfo(g_pre_app.xdg_config_home).isDir());   // created with its missing parents
    }

    void config_path_that_cannot_be_made_throws()
    {
        // A regular file stands where a parent folder is needed, so the folder below it cannot be
        // created. The exception has to name that path.
        const QString blocker = _dir->filePath(QStringLiteral("a-file"));
        write_file(blocker, "x");
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", (blocker + QStringLiteral("/config")).toUtf8());
        bool thrown = false;
        try {
            get_config_path();
        } catch (const std::runtime_error& e) {
            thrown = true;
            QVERIFY(QString::fromUtf8(e.what()).contains(blocker));
        }
        // The variable is put back before the flag is checked, so a call that wrongly returns
        // without throwing does not leave later tests with the blocked path.
        qputenv("XDG_CONFIG_HOME", saved);
        QVERIFY(thrown);
    }

    // A missing file is the normal first start and not a read error: no record is logged, and
    // loading does not create the file.
    void first_run_gives_defaults_and_logs_nothing()
    {
        const AgentConfig record = load_config(_path, _keyring);
        QCOMPARE(keys(record), (QStringList{"token", "printer_name", "autostart"}));
        QCOMPARE(record, default_config());
        QCOMPARE(_log->lines(), QStringList());
        QVERIFY(!QFileInfo::exists(_path));
    }

    void member_order_survives_load_and_save()
    {
        write_file(_path, R"({"autostart": true, "printer_name": "Label-1",
            "extra": {"ratio": 2.0, "list": [], "obj": {}, "nums": [1, "два"]}})");
        AgentConfig record = load_config(_path, _keyring);
        // The file has autostart before printer_name, yet the record starts with the three default
        // members in their default order. Members the defaults lack follow after them.
        QCOMPARE(keys(record), (QStringList{"token", "printer_name", "autostart", "extra"}));
        QCOMPARE(_log->messages(), QStringList{
            QStringLiteral(R"([INFO] Конфигурация успешно загружена: {"token":"","printer_name":"Label-1",)"
                           R"("autostart":true,"extra":{"ratio":2.0,"list":[],"obj":{},"nums":[1,"два"]}})")});

        const Json new_config = {{"token", "tok-member-order"}, {"printer_name", "Label-2"},
                                 {"autostart", false}, {"added", 1}};
        // The save merges: known names get new values in their old places, "extra" stays although
        // new_config lacks it, and "added" goes to the end.
        save_config(record, new_config, _path, _keyring);
        QCOMPARE(keys(record), (QStringList{"token", "printer_name", "autostart", "extra", "added"}));
        // The token is in the record but not in the file, because the keyring took it. The layout
        // puts each item of a filled list on its own line, keeps empty containers as [] and {},
        // and writes 2.0 with its fraction.
        QCOMPARE(read_file(_path), lines("{\n"
                                         "    \"printer_name\": \"Label-2\",\n"
                                         "    \"autostart\": false,\n"
                                         "    \"extra\": {\n"
                                         "        \"ratio\": 2.0,\n"
                                         "        \"list\": [],\n"
                                         "        \"obj\": {},\n"
                                         "        \"nums\": [\n"
                                         "            1,\n"
                                         "            \"два\"\n"
                                         "        ]\n"
                                         "    },\n"
                                         "    \"added\": 1\n"
                                         "}"));
        QCOMPARE(_log->messages().last(),
                 QStringLiteral("[INFO] Новая конфигурация успешно сохранена в файл: ") + _path);
        QCOMPARE(_stored(), std::optional<QString>(QStringLiteral("tok-member-order")));
    }

    void unexpected_types_in_known_members_are_kept()
    {
        write_file(_path, R"({"printer_name": 5, "autostart": "yes"})");
        AgentConfig record = load_config(_path, _keyring);
        QCOMPARE(record["printer_name"], Json(5));
        QCOMPARE(record["autostart"], Json("yes"));
        // An empty change alters nothing in the record, so the file shows what loading kept: 5 and
        // "yes" come back with their own types. The empty token is not written out.
        save_config(record, Json::object(), _path, _keyring);
        QCOMPARE(read_file(_path), lines("{\n    \"printer_name\": 5,\n    \"autostart\": \"yes\"\n}"));
    }

    void unreadable_file_gives_defaults_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("is_directory");
        QTest::addColumn<QString>("reason");   // part of the error text, empty: any

        QTest::newRow("not JSON") << QByteArray(R"({"printer_name": "P",)") << false << QString();
        // The object before the stray "x" is complete, so this row fails if the reader stops at
        // the closing brace and accepts what it has.
        QTest::newRow("trailing text") << QByteArray(R"({"printer_name": "P"} x)") << false << QString();
        // What follows the mark is valid JSON, so the mark alone has to cause the refusal.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"printer_name\": \"P\"}") << false
                                         << QStringLiteral("byte order mark");
        QTest::newRow("invalid UTF-8") << QByteArray("{\"printer_name\": \"\xFF\"}") << false << QString();
        // From here to the null row the text is valid JSON but no object, and the error has to
        // name the type that was found.
        QTest::newRow("array") << QByteArray(R"([{"printer_name": "P"}])") << false << QStringLiteral("array");
        QTest::newRow("number") << QByteArray("42") << false << QStringLiteral("number");
        QTest::newRow("text") << QByteArray(R"("printer")") << false << QStringLiteral("string");
        QTest::newRow("null") << QByteArray("null") << false << QStringLiteral("null");
        // Differs from a missing file: that gives the defaults silently, while an empty one is
        // logged as an error.
        QTest::newRow("empty file") << QByteArray() << false << QString();
        // Deep enough to overflow the stack when written back out.
        QTest::newRow("nested 200000 deep")
            << QByteArray("{\"x\": ") + QByteArray(200000, '[') + QByteArray(200000, ']') + "}" << false
            << QStringLiteral("nested deeper");
        QTest::newRow("a directory") << QByteArray() << true << QString();
    }

    void unreadable_file_gives_defaults()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, is_directory);
        QFETCH(QString, reason);
        if (is_directory)
            QVERIFY(QDir().mkdir(_path));
        else
            write_file(_path, content);
        _store(QStringLiteral("token-from-keyring"));

        const AgentConfig record = load_config(_path, _keyring);

        // Nothing of the file is taken; the token still comes from the keyring.
        AgentConfig expected = default_config();
        // Only the token may differ from the defaults. A printer name of "P" in the record would
        // mean that part of a refused file was used.
        expected["token"] = "token-from-keyring";
        QCOMPARE(record, expected);
        const QStringList messages = _log->messages();
        QCOMPARE(messages.size(), 1);
        const QString prefix = QStringLiteral("[ERROR] Ошибка чтения конфига: ");
        // The size check demands some cause after the prefix, which covers the rows that expect no
        // particular wording.
        QVERIFY2(messages[0].startsWith(prefix) && messages[0].size() > prefix.size(), qPrintable(messages[0]));
        if (!reason.isEmpty())
            QVERIFY2(messages[0].contains(reason), qPrintable(messages[0]));
        // Loading must not repair or replace what it could not read: the directory stays a
        // directory and the content keeps every byte.
        if (is_directory)
            QVERIFY(QFileInfo(_path).isDir());
        else
            QCOMPARE(read_file(_path), content);
    }

    void read_error_never_quotes_the_file_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("where");   // the position the line names
        // The text has 30 bytes and the error is at its end, so the column named is 31, one past
        // the last byte.
        QTest::newRow("token cut off") << QByteArray("{\"token\": \"tok-cut-SECRET-7731") << "line 1, column 31";
        QTest::newRow("line break in the token") << QByteArray("{\"token\": \"tok-SECRET\n-7731\"}") << "line 1, column 22";
        QTest::newRow("CR LF in the token") << QByteArray("{\n  \"token\": \"tok-SECRET\r\n-7731\"}") << "line 2, column 23";
        // The backslash is at column 22, but the position named is that of the letter after it,
        // which makes the escape invalid.
        QTest::newRow("bad escape in the token") << QByteArray("{\"token\": \"tok-SECRET\\q-7731\"}") << "line 1, column 23";
        QTest::newRow("bad UTF-8 in the token") << QByteArray("{\"token\": \"tok-SECRET\xFF-7731\"}") << "line 1, column 22";
        QTest::newRow("garbage after the token") << QByteArray("{\"token\": \"tok-SECRET-7731\" SECRET}") << "line 1, column 29";
        // The position is where the number starts. 1e400 is well-formed JSON but too large for a
        // double.
        QTest::newRow("huge number") << QByteArray("{\"token\": \"tok-SECRET-7731\", \"n\": 1e400}") << "line 1, column 35";
    }

    // The reading error says where and what kind of error, never what the
    // file holds: a damaged token would otherwise stand in the log in clear.
    void read_error_never_quotes_the_file()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, where);
        write_file(_path, content);
        const AgentConfig record = load_config(_path, _keyring);
        QCOMPARE(record["printer_name"], Json(""));
        const QStringList messages = _log->messages();
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith(QStringLiteral("[ERROR] Ошибка чтения конфига: ")), qPrintable(messages[0]));
        QVERIFY2(messages[0].contains(where), qPrintable(messages[0]));
        const QByteArray logged = _log_bytes();
        // The three fragments cover the start, middle and end of the test tokens, so even a
        // partial quote of one is caught.
        QVERIFY2(!logged.contains("SECRET") && !logged.contains("7731") && !logged.contains("tok-"), logged.constData());
        // One physical line: a line break inside the damaged token must not split the record.
        QCOMPARE(_log->lines().size(), 1);
        QCOMPARE(read_file(_path), content);
    }

    void server_url_is_dropped_on_load_and_save()
    {
        // (An ordinary literal: a raw one with "//" inside confuses moc.)
        write_file(_path, "{\"server_url\": \"wss://old.example/ws/agent\", \"printer_name\": \"P\", \"tail\": 1}");
        // The address is gone as soon as the file is loaded, so neither the record nor the logged
        // configuration shows it, while the unknown member "tail" is kept.
        AgentConfig record = load_config(_path, _keyring);
        QCOMPARE(keys(record), (QStringList{"token", "printer_name", "autostart", "tail"}));
        QVERIFY(!_log_bytes().contains("server_url"));

        // Even a new configuration that carries one does not bring it back.
        save_config(record, {{"token", "t-server-url"}, {"server_url", "wss://x.example/ws/agent"}}, _path, _keyring);
        QVERIFY(!record.contains("server_url"));
        QCOMPARE(read_file(_path),
                 lines("{\n    \"printer_name\": \"P\",\n    \"autostart\": false,\n    \"tail\": 1\n}"));
    }

    void file_token_wins_then_moves_to_keyring()
    {
        const QByteArray file_token = "token-from-old-file-4711";
        _store(QStringLiteral("token-in-keyring"));
        write_file(_path, R"({"token": ")" + file_token + R"(", "printer_name": "P"})");

        CountingStore store(_keyring);
        AgentConfig record = load_config(_path, store);
        // Zero reads show that a token in the file settles the matter without asking the keyring,
        // which holds a different one here.
        QCOMPARE(store.reads, 0);
        QCOMPARE(record["token"], Json(file_token.toStdString()));
        QCOMPARE(_log->messages(), QStringList{
            QStringLiteral(R"([INFO] Конфигурация успешно загружена: {"token":"***","printer_name":"P","autostart":false})")});

        // The values are the same as those loaded, yet the save still moves the token: one write
        // to the store, and the file is written again without the member.
        save_config(record, {{"token", file_token.toStdString()}, {"printer_name", "P"}, {"autostart", false}},
                    _path, store);
        QCOMPARE(store.writes, 1);
        QCOMPARE(_stored(), std::optional<QString>(QString::fromLatin1(file_token)));
        const QByteArray saved = read_file(_path);
        QVERIFY(!Json::parse(saved.toStdString()).contains("token"));
        QVERIFY(!saved.contains(file_token));
        QVERIFY(!_log_bytes().contains(file_token));
        // Moving the token out of the file must not empty the held record, which still carries it.
        QCOMPARE(record["token"], Json(file_token.toStdString()));
    }

    // A token the store refuses stays where older versions kept it, so the
    // next start uses it and not the older one still in the keyring; the
    // first save the store accepts moves it out of the file.
    void refused_token_survives_a_restart_data()
    {
        QTest::addColumn<QByteArray>("file_before");
        QTest::newRow("no token in the file") << QByteArray(R"({"printer_name": "P", "extra": 1})");
        QTest::newRow("an older token in the file") << QByteArray(R"({"token": "older-file-token-61", "printer_name": "P", "extra": 1})");
    }

    void refused_token_survives_a_restart()
    {
        QFETCH(QByteArray, file_before);
        write_file(_path, file_before);
        _store(QStringLiteral("older-keyring-token-60"));
        const std::string typed = "typed-token-SECRET-62";

        // Reads pass through and only writes fail. The first row therefore loads the older keyring
        // token and the second the older file token, and the typed one has to replace either.
        WriteRefusingStore refusing(_keyring);
        AgentConfig record = load_config(_path, refusing);
        save_config(record, {{"token", typed}, {"printer_name", "P2"}, {"autostart", false}}, _path, refusing);

        QCOMPARE(record["token"], Json(typed));
        const Json on_disk = Json::parse(read_file(_path).toStdString());
        QCOMPARE(on_disk["token"], Json(typed));
        QCOMPARE(on_disk["printer_name"], Json("P2"));
        QCOMPARE(on_disk["extra"], Json(1));
#ifndef Q_OS_WIN
        // Readable by the user only while it holds the token.
        const QFileDevice::Permissions perms = QFileInfo(_path).permissions();
        // The owner and user bits are masked off and the rest must be zero, so mode 0600 passes
        // while 0640 fails on the group's read bit. Qt reports the current user's rights in bits
        // of their own, hence both pairs.
        QCOMPARE(perms & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::Permissions());
#endif
        // One record has to carry both facts: why the store refused, and that the token went into
        // config.json instead.
        const QStringList errors = _log->messages().filter(QStringLiteral("[ERROR] Ошибка сохранения конфига: "));
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains(QStringLiteral("the collection is locked"))
                     && errors[0].contains(QStringLiteral("токен сохранён в config.json")),
                 qPrintable(errors[0]));
        QVERIFY(!_log_bytes().contains("SECRET"));

        // The next start connects with the typed token, not the keyring's older one.
        AgentConfig restarted = load_config(_path, _keyring);
        // The keyring still holds older-keyring-token-60 here, so this passes only because the
        // file's token comes first.
        QCOMPARE(restarted["token"], Json(typed));

        // The first save the store accepts takes the token out of the file.
        save_config(restarted, Json::object(), _path, _keyring);
        QCOMPARE(_stored(), std::optional<QString>(QString::fromStdString(typed)));
        const QByteArray after = read_file(_path);
        QVERIFY2(!Json::parse(after.toStdString()).contains("token"), after.constData());
        QVERIFY(!_log_bytes().contains("SECRET"));
    }

    // At start a token the file still holds goes to the store, new home
    // first; what the store refuses stays in the file, byte for byte.
    void file_token_moves_at_start_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("held_from_file");   // false: the held token is another
        QTest::addColumn<bool>("store_takes");
        QTest::addColumn<int>("outcome");
        const QByteArray with = R"({"token": "file-token-SECRET-77", "printer_name": "P", "extra": [1]})";
        QTest::newRow("the store takes it") << with << true << true << int(TokenMove::moved);
        QTest::newRow("the store refuses it") << with << true << false << int(TokenMove::kept);
        // With no token in the file the held one is the typed token, and that must not be taken
        // for something to move.
        QTest::newRow("no token in the file") << QByteArray(R"({"printer_name": "P"})") << false << true
                                              << int(TokenMove::nothing);
        // The held token differs from the file's. Moving the file's would put a token the program
        // does not hold into the keyring, so nothing is written.
        QTest::newRow("the file holds another token") << with << false << true << int(TokenMove::nothing);
    }

    void file_token_moves_at_start()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, held_from_file);
        QFETCH(bool, store_takes);
        QFETCH(int, outcome);
        write_file(_path, file);
        _store(QStringLiteral("keyring-token-SECRET-78"));
        // The file's token becomes the held one where there is one. The rows with held_from_file
        // false then replace it, which makes the held token and the file disagree.
        AgentConfig held = load_config(_path, _keyring);
        if (!held_from_file)
            held["token"] = "typed-token-SECRET-79";

        CountingStore counting(_keyring);
        WriteRefusingStore refusing(_keyring);
        // The cast gives both branches the common base type. Without it the conditional would have
        // two unrelated classes and would not compile.
        SecretStore& store = store_takes ? static_cast<SecretStore&>(counting) : refusing;
        QCOMPARE(int(move_file_token(held, _path, store)), outcome);

        const QByteArray after = read_file(_path);
        // Skips the first message, which is load_config's own record, so only what move_file_token
        // logged remains.
        const QStringList records = _log->messages().mid(1);
        if (outcome == int(TokenMove::moved)) {
            QCOMPARE(_stored(), std::optional<QString>(QStringLiteral("file-token-SECRET-77")));
            const Json on_disk = Json::parse(after.toStdString());
            QVERIFY2(!on_disk.contains("token"), after.constData());
            QCOMPARE(on_disk["printer_name"], Json("P"));
            QCOMPARE(on_disk["extra"], Json::array({1}));
            QCOMPARE(records, QStringList{QStringLiteral("[INFO] Токен перенесён из config.json в хранилище секретов.")});
        } else {
            // The bytes are compared, not the parsed values, so even rewriting the same content in
            // another layout would fail.
            QCOMPARE(after, file);
            QCOMPARE(_stored(), std::optional<QString>(QStringLiteral("keyring-token-SECRET-78")));
            if (outcome == int(TokenMove::kept))
                QCOMPARE(records, QStringList{QStringLiteral("[WARNING] Токен остаётся в config.json: хранилище "
                                                             "секретов его не приняло: secret storage: the collection is locked")});
            else
                QCOMPARE(counting.writes, 0);
        }
        QVERIFY(!_log_bytes().contains("SECRET"));
    }

    void stored_token_fills_an_empty_one_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty token") << QByteArray(R"({"token": "", "printer_name": "P"})");
        QTest::newRow("null token") << QByteArray(R"({"token": null, "printer_name": "P"})");
        // A token of the wrong type counts as no token and is filled from the keyring, unlike
        // printer_name and autostart, whose unexpected types are kept.
        QTest::newRow("number token") << QByteArray(R"({"token": 42, "printer_name": "P"})");
        QTest::newRow("no token member") << QByteArray(R"({"printer_name": "P"})");
    }

    void stored_token_fills_an_empty_one()
    {
        QFETCH(QByteArray, content);
        write_file(_path, content);
        _store(QStringLiteral("token-from-keyring-0815"));
        const AgentConfig record = load_config(_path, _keyring);
        QCOMPARE(keys(record), (QStringList{"token", "printer_name", "autostart"}));
        QCOMPARE(record["token"], Json("token-from-keyring-0815"));
        // The token shows as *** although it came from the keyring, so the masking does not depend
        // on where it was read.
        QCOMPARE(_log->messages(), QStringList{
            QStringLiteral(R"([INFO] Конфигурация успешно загружена: {"token":"***","printer_name":"P","autostart":false})")});
        QVERIFY(!_log_bytes().contains("token-from-keyring-0815"));
    }

    // JSON's own escaping leaves DEL, C1 controls (NEL) and U+2028/U+2029 as
    // they are; in the record they are escaped too, so a printer name from
    // the file can never start a forged record.
    void loaded_line_escapes_line_breaking_characters()
    {
        write_file(_path, R"({"printer_name": "A\u2028B\u0085C\u007fD\u2029E\u001bF"})");
        const AgentConfig record = load_config(_path, _keyring);
        QCOMPARE(record["printer_name"], Json("A\u2028B\u0085C\u007fD\u2029E\u001bF"));
        QCOMPARE(_log->messages(), QStringList{QStringLiteral(
            R"([INFO] Конфигурация успешно загружена: {"token":"","printer_name":"A\u2028B\u0085C\u007fD\u2029E\u001bF","autostart":false})")});
        QCOMPARE(_log->lines().size(), 1);
    }

    void cyrillic_printer_name_is_written_as_characters()
    {
        const std::string name = "Принтер \"Этикетки\" 58×40\tA\\B";
        AgentConfig record = default_config();
        // The name mixes characters JSON must escape (quotes, a tab, a backslash) with Cyrillic
        // and ×, which must stay as they are. The token goes to the keyring and so is absent from
        // the expected text.
        save_config(record, {{"token", "t-cyrillic"}, {"printer_name", name}, {"autostart", true}}, _path, _keyring);
        // Exact bytes: the layout, the escapes JSON needs and nothing else,
        // no line break after the closing brace.
        QCOMPARE(read_file(_path),
                 lines("{\n    \"printer_name\": \"Принтер \\\"Этикетки\\\" 58×40\\tA\\\\B\",\n"
                       "    \"autostart\": true\n}"));
        // Reading the file back must give the same name, so the escapes written undo exactly.
        QCOMPARE(load_config(_path, _keyring)["printer_name"], Json(name));
    }

    void failed_save_keeps_everything_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("parent is a regular file") << 0;
        QTest::newRow("config.json is a directory") << 1;
        QTest::newRow("write fails part-way") << 2;
        // A file small enough to stay in the write buffer until the save
        // commits, refused there (a full disk does the same).
        QTest::newRow("buffered write refused at its flush") << 3;
    }

    void failed_save_keeps_everything()
    {
        QFETCH(int, kind);
        const QByteArray old_text = lines("{\n    \"printer_name\": \"old\",\n    \"autostart\": false\n}");
        QString path = _path;
        if (kind == 0) {
            // A file cannot contain another, so nothing can be opened or created at this path.
            write_file(_dir->filePath(QStringLiteral("not-a-dir")), "x");
            path = _dir->filePath(QStringLiteral("not-a-dir/config.json"));
        } else if (kind == 1) {
            QVERIFY(QDir().mkdir(path));
        } else {
            write_file(path, old_text);
        }
        _store(QStringLiteral("previous-token"));

        AgentConfig record = default_config();
        record["printer_name"] = "old";
        // Larger than the file size limit, so the write breaks off in the middle.
        const std::string long_name(kind == 3 ? 4000 : 300 * 1024, 'N');
        const Json new_config = {{"token", "new-token-5150"}, {"printer_name", long_name}, {"autostart", true}};
        {
            // Optional, so kinds 0 and 1 run with no limit, and the block ends the limit before
            // the results are read. Kind 2 writes over 307200 bytes against a limit of 131072 and
            // breaks off during the write. Kind 3 writes just over 4000 against 2048.
            std::optional<FileSizeLimit> limit;
            if (kind == 2)
                limit.emplace(128 * 1024);
            if (kind == 3)
                limit.emplace(2048);   // room for the log's record, not for the file
            save_config(record, new_config, path, _keyring);
        }

        const QStringList messages = _log->messages();
        // The record was built from default_config() without a load, so the save's error is the
        // only message expected.
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith(QStringLiteral("[ERROR] Ошибка сохранения конфига: ")), qPrintable(messages[0]));
        // The held record has the new values; neither file nor keyring does.
        QCOMPARE(record["token"], Json("new-token-5150"));
        QCOMPARE(record["printer_name"], Json(long_name));
        QCOMPARE(record["autostart"], Json(true));
        // The new token must not stay in the keyring when the file could not be saved, or the next
        // start would pair it with the old settings.
        QCOMPARE(_stored(), std::optional<QString>(QStringLiteral("previous-token")));
        if (kind == 1)
            QVERIFY(QFileInfo(path).isDir());
        // Only kinds 2 and 3 began with a readable config.json. The listing includes hidden files,
        // so a temporary file with a dotted name is found too.
        if (kind >= 2) {
            QCOMPARE(read_file(path), old_text);
            // No half-written temporary file is left beside it.
            QCOMPARE(QDir(_dir->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"config.json"});
        }
    }
};

// Written out in place of a QTEST macro, which would create the application object before the test
// could resolve the paths. The scratch folder is local to main(), so it still exists when the path
// test checks it.
int main(int argc, char** argv)
{
    // Start-up resolves the folder before any application object exists; do
    // the same here, in a scratch XDG folder whose parents are missing.
    QTemporaryDir scratch;
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    g_pre_app.xdg_config_home = scratch.filePath(QStringLiteral("missing/parents/xdg"));
    qputenv("XDG_CONFIG_HOME", g_pre_app.xdg_config_home.toUtf8());
    try {
        init_paths();
    } catch (const std::exception& e) {
        // Kept for the path test to report, so a failure here shows up as a failed test and the
        // others still run.
        g_pre_app.error = QString::fromUtf8(e.what());
    }
    g_pre_app.config_path = CONFIG_PATH;
    g_pre_app.log_path = LOG_FILE_PATH;
    // Restored before the application object and the tests start. A variable that was unset
    // becomes empty, which the XDG rules treat the same way.
    qputenv("XDG_CONFIG_HOME", saved);

    QCoreApplication app(argc, argv);
    TestConfig test;
    // The result is the number of failed tests, so the exit code is zero only when none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_config.moc"
