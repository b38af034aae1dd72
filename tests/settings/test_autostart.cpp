// Start with Windows on the simulated registry: every branch of the algorithm
// and of the failure table, with the exact console lines and registry calls.
#include "autostart.h"
#include "os/platform.h"
#include "registry_sim.h"
#include "test_support.h"

#include <QtTest>

#include <memory>
#include <optional>

namespace {

// The exact console lines. ENABLED and REMOVED are followed by the command as stored, quotes
// included, and the two error prefixes by one of the system texts below.
const QString NOT_WINDOWS = QStringLiteral("[Autostart] Управление автозапуском поддерживается только для Windows.");
const QString ENABLED = QStringLiteral("[Autostart] Автозапуск включен: ");
const QString DISABLED = QStringLiteral("[Autostart] Автозапуск отключен.");
const QString WRITE_ERROR = QStringLiteral("[Autostart] Ошибка изменения реестра: ");
const QString READ_ERROR = QStringLiteral("[Autostart] Ошибка чтения реестра: ");
const QString REMOVED =
    QStringLiteral("[Autostart] Автозапуск для всех пользователей задан администратором: значение пользователя удалено: ");
// The numbers in these texts, 2 and 5, are the same codes that end the failing entries of the
// registry trace, such as "open set_value 2".
const QString NOT_FOUND = QStringLiteral("(2) The system cannot find the file specified.");
const QString DENIED = QStringLiteral("(5) Access is denied.");

const QString PLAIN_EXE = QStringLiteral("C:\\Zelvik\\ZelvikAgent.exe");
const QString SPACED_EXE = QStringLiteral("C:\\Program Files\\Zelvik Agent\\ZelvikAgent.exe");
const QString CYRILLIC_EXE = QStringLiteral("C:\\Users\\Пользователь\\Рабочий стол\\Зелвик\\ZelvikAgent.exe");
// The command of a different program, with an argument. It shows whether a value was replaced,
// kept or wrongly taken for this program.
const std::string OLD_DATA = "\"D:\\old place\\agent.exe\" --minimized";

// The form in which the path is stored. Without the quotes Windows could end the program name at
// the first blank and read C:\Program Files\... as C:\Program.
QString quoted(const QString& path)
{
    return QLatin1Char('"') + path + QLatin1Char('"');
}

QStringList to_list(const std::vector<std::string>& v)
{
    QStringList out;
    for (const auto& s : v)
        out << QString::fromStdString(s);
    return out;
}

// What the Run key holds under APP_NAME: "absent", "dword" or "sz:<data>".
QString value_state(const SimulatedRegistry& reg)
{
    // Without a hive this reads the user's value, not the machine's. windows() calls it before
    // comparing the trace, so this lookup must not be recorded there.
    auto v = reg.value(RUN_KEY, APP_NAME);
    if (!v)
        return QStringLiteral("absent");
    if (v->type == SIM_REG_DWORD)
        return QStringLiteral("dword");
    // The length is passed explicitly, so the data is not cut at a zero byte: a terminator stored
    // by mistake would show up in the comparison.
    if (v->type == SIM_REG_SZ)
        return QStringLiteral("sz:") + QString::fromUtf8(v->data.data(), static_cast<qsizetype>(v->data.size()));
    return QStringLiteral("type:%1").arg(v->type);
}

} // namespace

// Each test prepares a simulated registry, calls AutostartManager under a chosen system name and
// program path, and checks the answer, the console lines, the value left behind and the registry
// calls. The registry is new for each data row, so an injected fault lasts for one row only. It
// starts without a Run key; the tests create the key where they need it.
class TestAutostart : public QObject {
    Q_OBJECT

    std::unique_ptr<SimulatedRegistry> _reg;
    // Must end before _reg is freed, because it makes that object the current registry. init() and
    // cleanup() keep this order.
    std::optional<ScopedRegistry> _reg_scope;

private Q_SLOTS:
    void init()
    {
        _reg = std::make_unique<SimulatedRegistry>();
        _reg_scope.emplace(_reg.get());
    }

    void cleanup()
    {
        _reg_scope.reset();
        _reg.reset();
    }

    void windows_data()
    {
        QTest::addColumn<QString>("setup");    // run | run+sz | run+dword | nokey
        // The two open faults are separate because the code opens the key with different rights:
        // set_value to enable or disable, read to query.
        QTest::addColumn<QString>("fault");    // "" | open_set | open_read | set | delete | query
        QTest::addColumn<QString>("action");   // enable | disable | query
        QTest::addColumn<QString>("exe");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("after");    // value_state afterwards
        QTest::addColumn<QStringList>("calls");

        const QString old_sz = QStringLiteral("sz:") + QString::fromStdString(OLD_DATA);
        // Each entry is the operation, what it was applied to and the resulting code, where 0 is
        // success. A key that was opened must be closed again, so each of these lists ends with a
        // close.
        const QStringList set_ok{"open set_value 0", "set ZelvikAgent 0", "close 0"};
        const QStringList delete_ok{"open set_value 0", "delete ZelvikAgent 0", "close 0"};
        const QStringList query_ok{"open read 0", "query ZelvikAgent 0", "close 0"};

        QTest::newRow("enable: new value") << "run" << "" << "enable" << PLAIN_EXE << true
            << QStringList{ENABLED + quoted(PLAIN_EXE)} << "sz:" + quoted(PLAIN_EXE) << set_ok;
        QTest::newRow("enable: replaces other data") << "run+sz" << "" << "enable" << PLAIN_EXE << true
            << QStringList{ENABLED + quoted(PLAIN_EXE)} << "sz:" + quoted(PLAIN_EXE) << set_ok;
        // The old type must not survive: a DWORD is replaced by a text value, not filled with new
        // data under its former type.
        QTest::newRow("enable: replaces a DWORD") << "run+dword" << "" << "enable" << PLAIN_EXE << true
            << QStringList{ENABLED + quoted(PLAIN_EXE)} << "sz:" + quoted(PLAIN_EXE) << set_ok;
        QTest::newRow("enable: path with spaces") << "run" << "" << "enable" << SPACED_EXE << true
            << QStringList{ENABLED + quoted(SPACED_EXE)} << "sz:" + quoted(SPACED_EXE) << set_ok;
        QTest::newRow("enable: Cyrillic path") << "run" << "" << "enable" << CYRILLIC_EXE << true
            << QStringList{ENABLED + quoted(CYRILLIC_EXE)} << "sz:" + quoted(CYRILLIC_EXE) << set_ok;

        QTest::newRow("disable: existing value") << "run+sz" << "" << "disable" << PLAIN_EXE << true
            << QStringList{DISABLED} << "absent" << delete_ok;
        QTest::newRow("disable: existing DWORD") << "run+dword" << "" << "disable" << PLAIN_EXE << true
            << QStringList{DISABLED} << "absent" << delete_ok;
        // Deleting a value that is not there returns 2, and this counts as success without a line,
        // since autostart is off either way. The key is still closed.
        QTest::newRow("disable: no value, silent") << "run" << "" << "disable" << PLAIN_EXE << true
            << QStringList{} << "absent" << QStringList{"open set_value 0", "delete ZelvikAgent 2", "close 0"};

        // A missing key is an error when enabling, as the code does not create it. The next row
        // treats disabling the same way, unlike a missing value in an existing key.
        QTest::newRow("enable: Run key missing") << "nokey" << "" << "enable" << PLAIN_EXE << false
            << QStringList{WRITE_ERROR + NOT_FOUND} << "absent" << QStringList{"open set_value 2"};
        QTest::newRow("disable: Run key missing") << "nokey" << "" << "disable" << PLAIN_EXE << false
            << QStringList{WRITE_ERROR + NOT_FOUND} << "absent" << QStringList{"open set_value 2"};
        QTest::newRow("enable: open denied") << "run+sz" << "open_set" << "enable" << PLAIN_EXE << false
            << QStringList{WRITE_ERROR + DENIED} << old_sz << QStringList{"open set_value 5"};
        // The failed write must leave the old data as it was, and the key is closed although the
        // operation failed. When the open itself is denied, nothing is left to close.
        QTest::newRow("enable: write denied") << "run+sz" << "set" << "enable" << PLAIN_EXE << false
            << QStringList{WRITE_ERROR + DENIED} << old_sz
            << QStringList{"open set_value 0", "set ZelvikAgent 5", "close 0"};
        QTest::newRow("disable: open denied") << "run+sz" << "open_set" << "disable" << PLAIN_EXE << false
            << QStringList{WRITE_ERROR + DENIED} << old_sz << QStringList{"open set_value 5"};
        QTest::newRow("disable: delete denied") << "run+sz" << "delete" << "disable" << PLAIN_EXE << false
            << QStringList{WRITE_ERROR + DENIED} << old_sz
            << QStringList{"open set_value 0", "delete ZelvikAgent 5", "close 0"};

        QTest::newRow("query: value present") << "run+sz" << "" << "query" << PLAIN_EXE << true
            << QStringList{} << old_sz << query_ok;
        // Only the presence of the value counts, not its type or content. The rows with OLD_DATA
        // also answer yes, although that names another program.
        QTest::newRow("query: DWORD counts as on") << "run+dword" << "" << "query" << PLAIN_EXE << true
            << QStringList{} << "dword" << query_ok;
        QTest::newRow("query: no value") << "run" << "" << "query" << PLAIN_EXE << false
            << QStringList{} << "absent" << QStringList{"open read 0", "query ZelvikAgent 2", "close 0"};
        // A missing key or value is a plain no, without a line. Only a real failure such as denied
        // access, in the rows below, is reported, and the answer is then no as well.
        QTest::newRow("query: Run key missing") << "nokey" << "" << "query" << PLAIN_EXE << false
            << QStringList{} << "absent" << QStringList{"open read 2"};
        QTest::newRow("query: open denied") << "run+sz" << "open_read" << "query" << PLAIN_EXE << false
            << QStringList{READ_ERROR + DENIED} << old_sz << QStringList{"open read 5"};
        QTest::newRow("query: query denied") << "run+sz" << "query" << "query" << PLAIN_EXE << false
            << QStringList{READ_ERROR + DENIED} << old_sz
            << QStringList{"open read 0", "query ZelvikAgent 5", "close 0"};
    }

    void windows()
    {
        QFETCH(QString, setup);
        QFETCH(QString, fault);
        QFETCH(QString, action);
        QFETCH(QString, exe);
        QFETCH(bool, answer);
        QFETCH(QStringList, lines);
        QFETCH(QString, after);
        QFETCH(QStringList, calls);

        if (setup != QLatin1String("nokey"))
            _reg->create_key(RUN_KEY);
        if (setup == QLatin1String("run+sz"))
            _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_SZ, OLD_DATA});
        // The number 1 as four little-endian bytes. The length 4 is needed because a string built
        // from the literal alone would end at the first zero byte.
        if (setup == QLatin1String("run+dword"))
            _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_DWORD, std::string("\x01\x00\x00\x00", 4)});
        if (fault == QLatin1String("open_set"))
            _reg->fail_open(RegAccess::set_value);
        else if (fault == QLatin1String("open_read"))
            _reg->fail_open(RegAccess::read);
        else if (fault == QLatin1String("set"))
            _reg->fail(SimulatedRegistry::Op::set);
        else if (fault == QLatin1String("delete"))
            _reg->fail(SimulatedRegistry::Op::remove);
        else if (fault == QLatin1String("query"))
            _reg->fail(SimulatedRegistry::Op::query);
        // The path is replaced for this row, so the stored command does not depend on where the
        // test program lies.
        const ScopedExecutablePath agent(exe.toStdString());

        ScopedOsName os("Windows");
        ConsoleCapture console;
        bool result = false;
        if (action == QLatin1String("enable"))
            result = AutostartManager::set_autostart(true);
        else if (action == QLatin1String("disable"))
            result = AutostartManager::set_autostart(false);
        else
            result = AutostartManager::is_autostart_enabled();

        QCOMPARE(result, answer);
        QCOMPARE(console.lines(), lines);
        QCOMPARE(value_state(*_reg), after);
        // The trace shows what the end state cannot, for instance that a denied open is not
        // followed by an attempt to write.
        QCOMPARE(to_list(_reg->trace()), calls);
        // No path may leave a key open, including those on which setting, deleting or querying
        // failed.
        QCOMPARE(_reg->open_keys(), 0);
        // The Run key is only ever opened, never created.
        QCOMPARE(_reg->has_key(RUN_KEY), setup != QLatin1String("nokey"));
    }

    // A second enable rewrites the value with the current path and says so again.
    void enable_twice_rewrites()
    {
        _reg->create_key(RUN_KEY);
        ScopedOsName os("Windows");
        ConsoleCapture console;

        std::optional<ScopedExecutablePath> agent;
        agent.emplace(PLAIN_EXE.toStdString());
        QVERIFY(AutostartManager::set_autostart(true));
        agent.emplace(SPACED_EXE.toStdString());   // the agent was moved
        QVERIFY(AutostartManager::set_autostart(true));

        QCOMPARE(console.lines(), (QStringList{ENABLED + quoted(PLAIN_EXE), ENABLED + quoted(SPACED_EXE)}));
        QCOMPARE(value_state(*_reg), "sz:" + quoted(SPACED_EXE));
        QVERIFY(AutostartManager::is_autostart_enabled());
        QCOMPARE(_reg->open_keys(), 0);
    }

    void names_program_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("exe");
        QTest::addColumn<bool>("names");
        QTest::newRow("quoted, as written") << quoted(SPACED_EXE) << SPACED_EXE << true;
        // Quotes are optional, and blanks around the command are ignored, here a space before and
        // a tab after.
        QTest::newRow("unquoted, blanks around") << " " + PLAIN_EXE + "\t" << PLAIN_EXE << true;
        QTest::newRow("other case of Latin letters")
            << quoted(QStringLiteral("c:\\program files\\ZELVIK AGENT\\zelvikagent.EXE")) << SPACED_EXE << true;
        // Case must be ignored beyond the Latin letters, and / counts as \. A comparison that
        // folds only ASCII would fail on this folder.
        QTest::newRow("other case of Cyrillic letters, forward slashes")
            << quoted(QStringLiteral("C:/Users/ПОЛЬЗОВАТЕЛЬ/рабочий стол/ЗЕЛВИК/ZelvikAgent.exe")) << CYRILLIC_EXE << true;
        QTest::newRow("another folder") << QString::fromStdString(OLD_DATA) << PLAIN_EXE << false;
        // The whole command has to be the program's path. An added argument makes it a different
        // command, so remove_user_duplicate() would leave such a value alone.
        QTest::newRow("this program with an argument") << quoted(PLAIN_EXE) + " --minimized" << PLAIN_EXE << false;
        QTest::newRow("a quote missing") << "\"" + PLAIN_EXE << PLAIN_EXE << false;
        QTest::newRow("empty data") << "\"\"" << PLAIN_EXE << false;
        // With an unknown path nothing matches, which keeps a value from being removed when the
        // program cannot tell its own place.
        QTest::newRow("path unknown") << quoted(PLAIN_EXE) << "" << false;
    }

    void names_program()
    {
        QFETCH(QString, data);
        QFETCH(QString, exe);
        QFETCH(bool, names);
        QCOMPARE(AutostartManager::names_program(data.toStdString(), exe.toStdString()), names);
    }

    // The machine's Run value and the user's own: the machine's is read like
    // the user's (any type counts); the user's is removed only when the
    // machine's is set and the user's names this very program.
    void machine_and_duplicate_data()
    {
        QTest::addColumn<QString>("machine");   // absent | sz | dword | nokey | denied
        QTest::addColumn<QString>("user");      // absent | this | this-other-case | other | dword
        QTest::addColumn<bool>("machine_on");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("after");

        const QString this_sz = "sz:" + quoted(SPACED_EXE);
        const QString other_sz = "sz:" + QString::fromStdString(OLD_DATA);
        const QString removed_line = REMOVED + quoted(SPACED_EXE);
        QTest::newRow("machine set, user's names this program") << "sz" << "this" << true << true
                                                                << QStringList{removed_line} << "absent";
        // The comparison ignores case, but the line shows the removed data as it was stored, in
        // its own spelling. It also shows that a DWORD for the machine counts as set.
        QTest::newRow("machine set as a DWORD, user's in other case") << "dword" << "this-other-case" << true << true
            << QStringList{REMOVED + QStringLiteral("\"c:\\program files\\zelvik agent\\ZELVIKAGENT.exe\"")} << "absent";
        QTest::newRow("machine set, user's names another program") << "sz" << "other" << true << false
                                                                   << QStringList{} << other_sz;
        QTest::newRow("machine set, user's a DWORD") << "sz" << "dword" << true << false << QStringList{} << "dword";
        QTest::newRow("machine set, no user's value") << "sz" << "absent" << true << false << QStringList{} << "absent";
        QTest::newRow("no machine value") << "absent" << "this" << false << false << QStringList{} << this_sz;
        QTest::newRow("no machine Run key") << "nokey" << "this" << false << false << QStringList{} << this_sz;
        // The same line twice: each of the two calls reads the machine's key for itself and
        // reports the failure. An unreadable key counts as not set, so the user's value stays.
        QTest::newRow("machine key unreadable") << "denied" << "this" << false << false
                                                << QStringList{READ_ERROR + DENIED, READ_ERROR + DENIED} << this_sz;
    }

    void machine_and_duplicate()
    {
        QFETCH(QString, machine);
        QFETCH(QString, user);
        QFETCH(bool, machine_on);
        QFETCH(bool, removed);
        QFETCH(QStringList, lines);
        QFETCH(QString, after);

        const auto hklm = SimulatedRegistry::Hive::local_machine;
        if (machine != QLatin1String("nokey"))
            _reg->create_key(RUN_KEY, hklm);
        // In the denied case the value exists, so the answer no can only come from the failed
        // reading and not from an absent value.
        if (machine == QLatin1String("sz") || machine == QLatin1String("denied"))
            _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_SZ, quoted(SPACED_EXE).toStdString()}, hklm);
        if (machine == QLatin1String("dword"))
            _reg->put_value(RUN_KEY, APP_NAME, SimRegValue::dword(1), hklm);
        _reg->create_key(RUN_KEY);
        if (user == QLatin1String("this"))
            _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_SZ, quoted(SPACED_EXE).toStdString()});
        if (user == QLatin1String("this-other-case"))
            _reg->put_value(RUN_KEY, APP_NAME,
                            SimRegValue{SIM_REG_SZ, "\"c:\\program files\\zelvik agent\\ZELVIKAGENT.exe\""});
        if (user == QLatin1String("other"))
            _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_SZ, OLD_DATA});
        if (user == QLatin1String("dword"))
            _reg->put_value(RUN_KEY, APP_NAME, SimRegValue::dword(1));
        // Refuses opening for reading only after the values are in place. Opening with set_value
        // stays possible, so a wrong removal would not be hidden by this fault.
        if (machine == QLatin1String("denied"))
            _reg->fail_open(RegAccess::read);
        const ScopedExecutablePath agent(SPACED_EXE.toStdString());

        ScopedOsName os("Windows");
        ConsoleCapture console;
        // Both operations run against the same registry, the query first, and the expected lines
        // cover the two together.
        QCOMPARE(AutostartManager::is_machine_autostart_enabled(), machine_on);
        QCOMPARE(AutostartManager::remove_user_duplicate(), removed);
        QCOMPARE(console.lines(), lines);
        QCOMPARE(value_state(*_reg), after);
        QCOMPARE(_reg->open_keys(), 0);
        // The machine's value is never touched.
        QCOMPARE(_reg->value(RUN_KEY, APP_NAME, hklm).has_value(), machine != "absent" && machine != "nokey");
        // The unchanged value alone would not reveal a delete that was tried and failed, or one
        // aimed at an absent value. Therefore the recorded calls are searched for any removal.
        if (!removed) {
            for (const auto& call : _reg->calls())
                QVERIFY(call.op != SimulatedRegistry::Op::remove);
        }
    }

    void other_systems_data()
    {
        QTest::addColumn<QString>("os");
        QTest::newRow("Linux") << "Linux";
        QTest::newRow("Darwin") << "Darwin";
        QTest::newRow("Plan9") << "Plan9";
    }

    // Elsewhere both operations answer no and leave the registry alone, even
    // one that holds a value.
    void other_systems()
    {
        QFETCH(QString, os);
        _reg->create_key(RUN_KEY);
        // A value is present, so that a no from the queries below comes from the system name and
        // not from an empty registry.
        _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_SZ, OLD_DATA});
        const ScopedExecutablePath agent(PLAIN_EXE.toStdString());

        ScopedOsName scoped(os.toStdString());
        ConsoleCapture console;
        QCOMPARE(AutostartManager::set_autostart(true), false);
        QCOMPARE(AutostartManager::set_autostart(false), false);
        // Both attempts to change the setting print the notice, one line each. The three calls
        // after clear() answer no in silence.
        QCOMPARE(console.lines(), (QStringList{NOT_WINDOWS, NOT_WINDOWS}));
        console.clear();
        QCOMPARE(AutostartManager::is_autostart_enabled(), false);
        QCOMPARE(AutostartManager::is_machine_autostart_enabled(), false);
        QCOMPARE(AutostartManager::remove_user_duplicate(), false);
        QCOMPARE(console.lines(), QStringList{});

        // Not even an open is allowed here, which is stricter than checking that the value is
        // unchanged.
        QVERIFY(_reg->calls().empty());
        QCOMPARE(value_state(*_reg), QStringLiteral("sz:") + QString::fromStdString(OLD_DATA));
    }
};

// Runs on a QCoreApplication, without a window system; nothing in these tests needs QtGui.
QTEST_GUILESS_MAIN(TestAutostart)
#include "test_autostart.moc"
