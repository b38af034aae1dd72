// The administrator's settings: the Linux file's ownership and mode rule on
// real files, the Windows policy key on the simulated registry, what wins
// over the user's own values, and the token field of the dialog.
#include "app_constants.h"
#include "os/platform.h"
#include "os/policy_source.h"
#include "policy.h"
#include "registry_sim.h"
#include "settings_gui.h"
#include "spooler_sim.h"
#include "test_support.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Also spelled out in digits in the expected records ("uid 65534"), so the constant and those rows
// have to change together.
constexpr uid_t OTHER_USER = 65534;   // nobody

// The token carries a space on each side and the rows expect "adm-token-7", so each row that reads
// this content also checks that the value is trimmed.
const QByteArray GOOD = "{\"token\": \" adm-token-7 \", \"printer_name\": \"Склад-1\", \"autostart\": true}";

void require_root()
{
    if (::geteuid() != 0)
        QFAIL("only root can own the administrator's file and give files to another user: "
              "run the test suite as root, as CI does");
}

QString token_of(const ProvisionedSettings& s)
{
    return s.token.value_or(QStringLiteral("<none>"));
}

QString printer_of(const ProvisionedSettings& s)
{
    return s.printer_name.value_or(QStringLiteral("<none>"));
}

QString autostart_of(const ProvisionedSettings& s)
{
    return s.autostart ? (*s.autostart ? QStringLiteral("yes") : QStringLiteral("no")) : QStringLiteral("<none>");
}

// Searches all descendants of the dialog and returns the first button whose text is exactly equal.
// Qt keeps a mnemonic's ampersand in text(), so a label that gains one no longer matches.
QPushButton* button(QDialog& dialog, const QString& text)
{
    for (QPushButton* b : dialog.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name and "_data". Every test
// builds its scratch folder or simulated registry and spooler as locals, so no row depends on what
// an earlier one left behind.
class TestPolicy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // What is at the path decides whether the file is used at all; its
    // content decides which values are. %F stands for the file's path, %D
    // for its folder.
    void policy_file_data()
    {
        // Names the arrangement policy_file() builds on disk. The kinds differ in what stands at
        // the path, who owns it and how open its folder is.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("printer");
        QTest::addColumn<QString>("autostart");
        // The records expected, in order. One that ends in "*" is compared only up to the star,
        // for wording that comes from elsewhere, such as a parser's message.
        QTest::addColumn<QStringList>("problems");

        const QString refused = QStringLiteral("Настройки администратора из %F не используются: ");
        QTest::newRow("root's, 0644") << "file" << 0644 << GOOD << "adm-token-7" << "Склад-1" << "yes" << QStringList();
        QTest::newRow("root's, 0600") << "file" << 0600 << GOOD << "adm-token-7" << "Склад-1" << "yes" << QStringList();
        // In 0664 the group digit 6 is 4 + 2, read and write; 0644 leaves the group only the 4.
        // The write bit alone separates this row from the first one.
        QTest::newRow("group may write") << "file" << 0664 << GOOD << "<none>" << "<none>" << "<none>"
                                         << QStringList{refused + "файл может изменить не только root (права 0664)."};
        QTest::newRow("anyone may write") << "file" << 0666 << GOOD << "<none>" << "<none>" << "<none>"
                                          << QStringList{refused + "файл может изменить не только root (права 0666)."};
        // Mode and content are those of the accepted first row, so only the owner can be the
        // reason here.
        QTest::newRow("another user's") << "foreign" << 0644 << GOOD << "<none>" << "<none>" << "<none>"
                                        << QStringList{refused + "владелец файла не root (uid 65534)."};
        QTest::newRow("symbolic link") << "symlink" << 0644 << GOOD << "<none>" << "<none>" << "<none>"
                                       << QStringList{refused + "это символическая ссылка."};
        // The file itself is root's and 0644. Whoever may write to a folder can still rename or
        // replace the files in it, so the folder has to meet the same rule as the file.
        QTest::newRow("folder anyone may write") << "open folder" << 0644 << GOOD << "<none>" << "<none>" << "<none>"
                                                 << QStringList{refused + "папку %D может изменить не только root (права 0777)."};
        QTest::newRow("folder of another user") << "foreign folder" << 0644 << GOOD << "<none>" << "<none>" << "<none>"
                                                << QStringList{refused + "владелец папки %D не root (uid 65534)."};
        // The mode column has no effect for this kind: the folder is made by a plain mkdir and
        // never passes through make().
        QTest::newRow("a folder, not a file") << "directory" << 0755 << QByteArray() << "<none>" << "<none>" << "<none>"
                                              << QStringList{refused + "это не обычный файл."};
        // A file that does not exist is the normal state of a machine without an administrator's
        // settings: no values, and no problem to record. The same holds when its folder is missing
        // too.
        QTest::newRow("no file") << "missing" << 0644 << QByteArray() << "<none>" << "<none>" << "<none>" << QStringList();
        QTest::newRow("no folder") << "no folder" << 0644 << QByteArray() << "<none>" << "<none>" << "<none>" << QStringList();
        // Sound JSON with a usable token, so only the length can reject it: 21 bytes before the
        // filler, 65536 of filler and 2 after make 65559, which is 23 over 64 KiB (65536).
        QTest::newRow("too long") << "file" << 0644
                                  << QByteArray("{\"token\": \"t\", \"x\": \"") + QByteArray(64 * 1024, 'a') + "\"}"
                                  << "<none>" << "<none>" << "<none>" << QStringList{refused + "файл длиннее 64 КиБ."};
        // Cut off inside the token: the record must not quote it.
        QTest::newRow("not JSON") << "file" << 0644 << QByteArray("{\"token\": \"adm-tok") << "<none>" << "<none>"
                                  << "<none>" << QStringList{refused + "это не JSON (*"};
        // Parses without error, but the settings are members of an object, so the record names the
        // type found at the top level instead.
        QTest::newRow("an array") << "file" << 0644 << QByteArray("[1]") << "<none>" << "<none>" << "<none>"
                                  << QStringList{refused + "в файле array, а не объект."};
        // The three bytes EF BB BF that some editors put before UTF-8 text must not turn a good
        // file into "not JSON"; the values are the same as without them.
        QTest::newRow("byte-order mark") << "file" << 0644 << QByteArray("\xEF\xBB\xBF") + GOOD << "adm-token-7"
                                         << "Склад-1" << "yes" << QStringList();
        // Here the file is accepted and only single values are dropped: "P" survives between two
        // bad neighbours, and each of those gets its own record, token first.
        QTest::newRow("wrong types") << "file" << 0644 << QByteArray("{\"token\": 5, \"printer_name\": \"P\", \"autostart\": \"yes\"}")
                                     << "<none>" << "P" << "<none>"
                                     << QStringList{"Настройка администратора token из %F не используется: ожидается текст, а не number.",
                                                    "Настройка администратора autostart из %F не используется: ожидается true или false, а не yes."};
        // Three things pass without a record: a token of blanks trims to nothing and counts as not
        // given, the number 0 is taken as false, and the unknown member "other" is ignored.
        QTest::newRow("numbers as the flag, empty token") << "file" << 0644
                                                          << QByteArray("{\"token\": \"  \", \"autostart\": 0, \"other\": [1]}")
                                                          << "<none>" << "<none>" << "no" << QStringList();
    }

    // Builds the row's arrangement in a scratch folder, directs the policy lookup to it, reads
    // once, then compares the three values and the records.
    void policy_file()
    {
        QFETCH(QString, kind);
        QFETCH(int, mode);
        QFETCH(QByteArray, content);
        QFETCH(QString, token);
        QFETCH(QString, printer);
        QFETCH(QString, autostart);
        QFETCH(QStringList, problems);
        require_root();

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        // One level below the scratch folder, so that the rows about the folder can change its
        // mode or owner without touching the scratch folder that holds it.
        const QString folder = scratch.filePath(QStringLiteral("zelvik-agent"));
        const QString path = folder + QStringLiteral("/policy.json");
        if (kind != QLatin1String("no folder"))
            QVERIFY(QDir().mkdir(folder));
        // QTemporaryDir creates its folder for the owner alone. 0755 gives it the look of an
        // ordinary system folder, which others may enter but not write to.
        QVERIFY(::chmod(QFile::encodeName(scratch.path()).constData(), 0755) == 0);
        // The mode is set by chmod after writing because a new file's mode is cut by the umask.
        // With a umask of 022 a file created as 0666 ends up 0644, and the "anyone may write" row
        // would have nothing to refuse.
        const auto make = [&](const QString& p) {
            write_file(p, content);
            QVERIFY(::chmod(QFile::encodeName(p).constData(), static_cast<mode_t>(mode)) == 0);
        };
        // The two folder kinds also get a faultless file first; their folder is spoiled further
        // down, which leaves the folder as the only reason for a refusal.
        if (kind == QLatin1String("file") || kind == QLatin1String("open folder") || kind == QLatin1String("foreign folder"))
            make(path);
        if (kind == QLatin1String("foreign")) {
            make(path);
            QVERIFY(::chown(QFile::encodeName(path).constData(), OTHER_USER, OTHER_USER) == 0);
        }
        if (kind == QLatin1String("symlink")) {
            make(scratch.filePath(QStringLiteral("elsewhere.json")));   // itself root's and fine
            // QFile::link takes the target first and the name of the new link second, so the link
            // stands at the policy path and the good file elsewhere.
            QVERIFY(QFile::link(scratch.filePath(QStringLiteral("elsewhere.json")), path));
        }
        // chmod again rather than a mode given at creation, so the umask cannot take away the
        // write bits that the expected "0777" reports.
        if (kind == QLatin1String("open folder"))
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        // Only the folder changes hands; the file inside stays root's.
        if (kind == QLatin1String("foreign folder"))
            QVERIFY(::chown(QFile::encodeName(folder).constData(), OTHER_USER, OTHER_USER) == 0);
        if (kind == QLatin1String("directory"))
            QVERIFY(QDir().mkdir(path));

        // The system name makes the read go to the file and not to the registry. The location is
        // handed over by address, so it is declared before the object that takes it: locals are
        // destroyed in reverse order, and it outlives its user.
        const ScopedOsName linux_os("Linux");
        const PolicyFileLocation location{path.toStdString()};
        const ScopedPolicyFileLocation in_place(&location);
        QStringList seen;
        const ProvisionedSettings s = read_provisioned_settings(&seen);
        QCOMPARE(token_of(s), token);
        QCOMPARE(printer_of(s), printer);
        QCOMPARE(autostart_of(s), autostart);
        // Compared before the loop, since a mismatch ends the test here; without it seen.at(i)
        // could run past the end of a shorter list.
        QCOMPARE(seen.size(), problems.size());
        for (int i = 0; i < problems.size(); ++i) {
            QString expected = problems.at(i);
            // The scratch path differs from run to run, so the rows hold placeholders that are
            // filled in only now.
            expected.replace(QStringLiteral("%F"), path).replace(QStringLiteral("%D"), folder);
            if (expected.endsWith(QLatin1Char('*')))
                QVERIFY2(seen.at(i).startsWith(expected.chopped(1)), qPrintable(seen.at(i)));
            else
                QCOMPARE(seen.at(i), expected);
            // These seven letters begin both the full token "adm-token-7" and the one cut off in
            // the "not JSON" row, so one check covers a leak of either into any record.
            QVERIFY2(!seen.at(i).contains(QLatin1String("adm-tok")), qPrintable(seen.at(i)));
        }
    }

    // A problem is one WARNING while it lasts, however often the agent asks,
    // and a new one once it came back after being mended.
    void reader_warns_once_per_problem()
    {
        // The file has to belong to root here as well, or the read at 0644 would be refused for
        // its owner and never give the token.
        require_root();
        ScratchLog log;
        const QString path = QDir(log.dir()).filePath(QStringLiteral("policy.json"));
        const ScopedOsName linux_os("Linux");
        const PolicyFileLocation location{path.toStdString()};
        const ScopedPolicyFileLocation in_place(&location);
        write_file(path, GOOD);

        // One reader serves all four reads, because what it has already reported has to carry over
        // from one read to the next.
        ProvisionedSettingsReader reader;
        // The content is written once and stays good; only the mode changes between reads, which
        // makes the problem appear and disappear.
        const auto read_with_mode = [&](mode_t m) {
            ::chmod(QFile::encodeName(path).constData(), m);
            return reader.read();
        };
        // The four reads in turn: 0666 warns, 0666 again is silent, 0644 yields the token and ends
        // the problem, 0666 warns anew. That makes two equal records.
        QCOMPARE(token_of(read_with_mode(0666)), QStringLiteral("<none>"));
        read_with_mode(0666);
        QCOMPARE(token_of(read_with_mode(0644)), QStringLiteral("adm-token-7"));
        read_with_mode(0666);
        const QString warning = QStringLiteral("[WARNING] Настройки администратора из %1 не используются: "
                                               "файл может изменить не только root (права 0666).").arg(path);
        // The whole list is compared, so a third record of any kind fails the test. The extra
        // parentheses keep the preprocessor from splitting the braced list at its comma.
        QCOMPARE(log.messages(), (QStringList{warning, warning}));
    }

    // The policy key of the machine, never the user's key of the same name;
    // each value of a wrong type is named and the others still used.
    void policy_key_data()
    {
        // Selects the block in policy_key() that fills the registry; the empty string matches none
        // of them and leaves it without a policy key.
        QTest::addColumn<QString>("arrange");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("printer");
        QTest::addColumn<QString>("autostart");
        QTest::addColumn<QStringList>("problems");
        // Start of the records about a single value, with %1 for its name; a key that cannot be
        // read at all has a different text, without a value name.
        const QString unused = QStringLiteral("Настройка администратора %1 из HKLM\\SOFTWARE\\Policies\\Zelvik\\Agent не используется: ");
        QTest::newRow("no key") << "" << "<none>" << "<none>" << "<none>" << QStringList();
        QTest::newRow("all three") << "all" << "adm-token-7" << "Склад-1" << "yes" << QStringList();
        QTest::newRow("in the user's key only") << "user" << "<none>" << "<none>" << "<none>" << QStringList();
        // The expandable string comes back with %X% as written, not replaced from the environment.
        // The printer is stored as an empty string and counts as not given; the zero is a real
        // "no".
        QTest::newRow("an expandable string, a zero") << "expand" << "adm-%X%" << "<none>" << "no" << QStringList();
        // The token is stored as binary and the flag as the text "1". Neither is converted, while
        // the printer beside them is still used.
        QTest::newRow("wrong types") << "types" << "<none>" << "Склад-1" << "<none>"
                                     << QStringList{unused.arg("Token") + "(1630) Data of this type is not supported.",
                                                    unused.arg("Autostart") + "(1630) Data of this type is not supported."};
        QTest::newRow("too long") << "long" << "<none>" << "<none>" << "<none>"
                                  << QStringList{unused.arg("Token") + "(234) More data is available."};
        // One record for the whole key instead of one per value, since nothing below it could be
        // looked at. It differs from "no key", which is silent.
        QTest::newRow("key not readable") << "denied" << "<none>" << "<none>" << "<none>"
                                          << QStringList{"Настройки администратора из HKLM\\SOFTWARE\\Policies\\Zelvik\\Agent "
                                                         "не прочитаны: (5) Access is denied."};
    }

    // Fills a simulated registry as the row asks, reads the settings from it as on Windows, then
    // checks the values, the records and how the registry was used.
    void policy_key()
    {
        QFETCH(QString, arrange);
        QFETCH(QString, token);
        QFETCH(QString, printer);
        QFETCH(QString, autostart);
        QFETCH(QStringList, problems);
        SimulatedRegistry reg;
        const auto hklm = SimulatedRegistry::Hive::local_machine;
        if (arrange == QLatin1String("all")) {
            // Stored with a space before and a tab after, while the row expects the bare token:
            // values from the registry are trimmed like those from the file.
            reg.put_value(POLICY_KEY, "token", SimRegValue{SIM_REG_SZ, " adm-token-7\t"}, hklm);   // names in any case
            reg.put_value(POLICY_KEY, POLICY_VALUE_PRINTER, SimRegValue{SIM_REG_SZ, "Склад-1"}, hklm);
            reg.put_value(POLICY_KEY, POLICY_VALUE_AUTOSTART, SimRegValue::dword(1), hklm);
        }
        // Without a hive argument the value goes to the user's side. The machine's key is created
        // but left empty, so the read does find a key there and must still not fall back to the
        // user's.
        if (arrange == QLatin1String("user")) {
            reg.put_value(POLICY_KEY, POLICY_VALUE_TOKEN, SimRegValue{SIM_REG_SZ, "user-token"});
            reg.create_key(POLICY_KEY, hklm);
        }
        if (arrange == QLatin1String("expand")) {
            reg.put_value(POLICY_KEY, POLICY_VALUE_TOKEN, SimRegValue{SIM_REG_EXPAND_SZ, "adm-%X%"}, hklm);
            reg.put_value(POLICY_KEY, POLICY_VALUE_PRINTER, SimRegValue{SIM_REG_SZ, ""}, hklm);
            reg.put_value(POLICY_KEY, POLICY_VALUE_AUTOSTART, SimRegValue::dword(0), hklm);
        }
        if (arrange == QLatin1String("types")) {
            reg.put_value(POLICY_KEY, POLICY_VALUE_TOKEN, SimRegValue{SIM_REG_BINARY, "adm"}, hklm);
            reg.put_value(POLICY_KEY, POLICY_VALUE_PRINTER, SimRegValue{SIM_REG_SZ, "Склад-1"}, hklm);
            reg.put_value(POLICY_KEY, POLICY_VALUE_AUTOSTART, SimRegValue{SIM_REG_SZ, "1"}, hklm);
        }
        // At two bytes per character this many letters fill REG_STRING_MAX_BYTES by themselves,
        // which leaves no room for the terminating zero.
        if (arrange == QLatin1String("long"))
            reg.put_value(POLICY_KEY, POLICY_VALUE_TOKEN, SimRegValue{SIM_REG_SZ, std::string(REG_STRING_MAX_BYTES / 2, 'a')}, hklm);
        // The key has to exist, or the row would look like "no key"; it is the opening for reading
        // that fails.
        if (arrange == QLatin1String("denied")) {
            reg.create_key(POLICY_KEY, hklm);
            reg.fail_open(RegAccess::read);
        }

        const ScopedOsName windows("Windows");
        const ScopedRegistry in_place(&reg);
        QStringList seen;
        const ProvisionedSettings s = read_provisioned_settings(&seen);
        QCOMPARE(token_of(s), token);
        QCOMPARE(printer_of(s), printer);
        QCOMPARE(autostart_of(s), autostart);
        QCOMPARE(seen, problems);
        // Every key opened has to be closed again on each path, including the rows where a value
        // is refused or the key cannot be opened.
        QCOMPARE(reg.open_keys(), 0);
        // The policy key belongs to the administrator, so the agent may ask only for read access;
        // a request for more would be turned down for an ordinary user on a real machine.
        for (const auto& call : reg.calls())
            QVERIFY(call.op != SimulatedRegistry::Op::open || call.access == RegAccess::read);
    }

    // The user's own non-empty value wins, else the administrator's.
    void what_wins_data()
    {
        // An empty string in either of the user's columns means they have set nothing, which is
        // what lets the administrator's value through.
        QTest::addColumn<QString>("own_token");
        QTest::addColumn<QString>("own_printer");
        QTest::addColumn<QString>("adm_token");     // "-": none provisioned
        QTest::addColumn<QString>("adm_printer");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("printer");
        // What the agent says about the administrator's values in use; empty when none is. The
        // token appears only as ***, the printer by name.
        QTest::addColumn<QString>("record");
        QTest::newRow("nothing provisioned") << "own" << "P" << "-" << "-" << "own" << "P" << "";
        // The administrator has set both values, yet there is no record: it tells what is used,
        // not what is available.
        QTest::newRow("user's both win") << "own" << "P" << "adm" << "A" << "own" << "P" << "";
        QTest::newRow("none of the user's") << "" << "" << "adm" << "A" << "adm" << "A"
                                            << "Используются настройки администратора: токен ***, принтер: A";
        // Each value is decided on its own, so one configuration can mix the user's token with the
        // administrator's printer.
        QTest::newRow("own token, admin's printer") << "own" << "" << "adm" << "A" << "own" << "A"
                                                    << "Используются настройки администратора: принтер: A";
        QTest::newRow("admin's token, own printer") << "" << "P" << "adm" << "A" << "adm" << "P"
                                                    << "Используются настройки администратора: токен ***";
        QTest::newRow("no token anywhere") << "" << "" << "-" << "-" << "" << "" << "";
    }

    void what_wins()
    {
        QFETCH(QString, own_token);
        QFETCH(QString, own_printer);
        QFETCH(QString, adm_token);
        QFETCH(QString, adm_printer);
        QFETCH(QString, token);
        QFETCH(QString, printer);
        QFETCH(QString, record);
        AgentConfig config = default_config();
        config["token"] = own_token.toStdString();
        config["printer_name"] = own_printer.toStdString();
        ProvisionedSettings adm;
        // "-" leaves the optional unset, which is not the same as an administrator's value that is
        // present but empty.
        if (adm_token != QLatin1String("-"))
            adm.token = adm_token;
        if (adm_printer != QLatin1String("-"))
            adm.printer_name = adm_printer;
        QCOMPARE(effective_token(config, adm), token);
        // The expectation is worked out from the row: the token counts as provisioned only if the
        // user has none and the administrator gave one. In "no token anywhere" the second half
        // fails, so the answer is false.
        QCOMPARE(token_is_provisioned(config, adm), own_token.isEmpty() && adm.token.has_value());
        QCOMPARE(effective_printer_name(config, adm), printer);
        QCOMPARE(provisioned_in_use_text(config, adm), record);
    }

    // Under the administrator's token the field stays empty (never the token,
    // not even masked), a save with it empty keeps that token and stores
    // none; a typed token becomes the user's own.
    void dialog_token_field_data()
    {
        QTest::addColumn<QString>("own_token");
        QTest::addColumn<QString>("typed");       // "-": the field left as shown
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("placeholder");
        // Compared as text, so the order of the members and the absence of "token" count too. An
        // empty "token" member would not match the first row.
        QTest::addColumn<QString>("saved");       // the new configuration's members
        QTest::newRow("admin's, left empty") << "" << "-" << "" << "Задан администратором"
                                             << "{\"printer_name\":\"\",\"autostart\":false}";
        // The typed text has blanks around it and is saved as "mine-1". The field is shown empty
        // at first, with the placeholder as the only hint that a token exists.
        QTest::newRow("admin's, one typed") << "" << "  mine-1 " << "" << "Задан администратором"
                                            << "{\"token\":\"mine-1\",\"printer_name\":\"\",\"autostart\":false}";
        // With a token of the user's own the field shows it and the placeholder is empty, although
        // the administrator has set one as well.
        QTest::newRow("user's own") << "own-9" << "-" << "own-9" << ""
                                    << "{\"token\":\"own-9\",\"printer_name\":\"\",\"autostart\":false}";
    }

    // Opens the dialog on a simulated Windows workstation, checks what it shows, types if the row
    // says so, presses the save button and compares the configuration the dialog sends out.
    void dialog_token_field()
    {
        QFETCH(QString, own_token);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(QString, placeholder);
        QFETCH(QString, saved);
        // A workstation whose listed printers include the administrator's.
        const ScopedOsName windows("Windows");
        SimSpooler spooler;
        spooler.printers = {"Fax", "Склад-1", "Zebra"};
        // Different from the administrator's printer on purpose: if the dialog preselects
        // "Склад-1", that can only come from the administrator's settings.
        spooler.default_printer = "Zebra";
        const ScopedSpooler spooler_in_place(&spooler);
        SimulatedRegistry reg;
        const ScopedRegistry reg_in_place(&reg);
        const ScopedExecutablePath exe("C:\\Zelvik\\ZelvikAgent.exe");
        const ConsoleCapture console;

        AgentConfig config = default_config();
        config["token"] = own_token.toStdString();
        ProvisionedSettings adm;
        adm.token = QStringLiteral("adm-token-7");
        adm.printer_name = QStringLiteral("Склад-1");
        SettingsDialog dialog(config, adm, APP_VERSION);
        QCOMPARE(dialog.token_input->text(), shown);
        QCOMPARE(dialog.token_input->placeholderText(), placeholder);
        QCOMPARE(dialog.printer_combo->currentText(), QStringLiteral("Склад-1"));

        if (typed != QLatin1String("-"))
            dialog.token_input->setText(typed);
        // A spy records only what is emitted after it is attached, so it has to exist before the
        // click. click() runs the handler before it returns, and no waiting is needed.
        QSignalSpy spy(&dialog, &SettingsDialog::settings_saved_signal);
        button(dialog, QStringLiteral("Сохранить"))->click();
        // Exactly one signal per save; it also makes sure that at(0) below has an entry to read.
        QCOMPARE(spy.count(), 1);
        // The administrator's printer left selected follows the administrator.
        QCOMPARE(QString::fromStdString(spy.at(0).at(0).value<Json>().dump()), saved);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // A printer the user picks is theirs; one the administrator's beside it
    // is not in the list leaves the system's default preselected.
    void dialog_printer_choice()
    {
        const ScopedOsName windows("Windows");
        SimSpooler spooler;
        spooler.printers = {"Fax", "Склад-1", "Zebra"};
        spooler.default_printer = "Zebra";
        const ScopedSpooler spooler_in_place(&spooler);
        SimulatedRegistry reg;
        const ScopedRegistry reg_in_place(&reg);
        const ScopedExecutablePath exe("C:\\Zelvik\\ZelvikAgent.exe");
        const ConsoleCapture console;
        ProvisionedSettings adm;
        adm.token = QStringLiteral("adm-token-7");
        adm.printer_name = QStringLiteral("Склад-1");

        SettingsDialog picked(default_config(), adm, APP_VERSION);
        // "Fax" is neither the system's default nor the administrator's printer, so finding it in
        // the saved configuration proves that the user's choice was stored.
        picked.printer_combo->setCurrentText(QStringLiteral("Fax"));
        QSignalSpy spy(&picked, &SettingsDialog::settings_saved_signal);
        button(picked, QStringLiteral("Сохранить"))->click();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(QString::fromStdString(spy.at(0).at(0).value<Json>()["printer_name"].get<std::string>()),
                 QStringLiteral("Fax"));

        // A name missing from spooler.printers. The second dialog is built from the changed
        // settings and has to fall back to the default "Zebra", not to an empty choice or the
        // first entry, "Fax".
        adm.printer_name = QStringLiteral("Gone");
        SettingsDialog unlisted(default_config(), adm, APP_VERSION);
        QCOMPARE(unlisted.printer_combo->currentText(), QStringLiteral("Zebra"));
    }
};

// Supplies main() with the application object that the dialogs need. The class is declared in a
// .cpp file, so its moc output has to be included after it, at the end.
QTEST_MAIN(TestPolicy)
#include "test_policy.moc"
