// The settings dialog on its own: what it shows, how it picks the printer and
// the autostart box, and what a save, a refused save and a cancel do. The
// Windows branch runs on the simulated spooler and registry.
#include "app_constants.h"
#include "autostart.h"
#include "os/platform.h"
#include "registry_sim.h"
#include "settings_gui.h"
#include "spooler_sim.h"
#include "test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

// Checks a settings dialog built from a config object, with a simulated registry, simulated
// spooler and captured console behind it. Before each test, fresh simulators are installed through
// scope objects; the test then picks an operating system and plants printers and registry values
// before constructing the dialog, because the constructor already reads them. Edits go in through
// the dialog's widgets, and a save or cancel is triggered by a click, a key or a direct call.
// Results are read back from the emitted settings object, the registry contents and call trace,
// the console lines and the dialog's result code.
const std::string EXE = "C:\\Program Files\\Zelvik Agent\\ZelvikAgent.exe";
// Spells out the same path as EXE once more, wrapped in the quotes that the registry value carries
// too; change both together or the save rows that expect this line fail.
const QString ENABLED_LINE = QStringLiteral("[Autostart] Автозапуск включен: \"C:\\Program Files\\Zelvik Agent\\ZelvikAgent.exe\"");

// Searches the dialog's child buttons for an exact caption and returns the first match. It gives
// nullptr when none matches, and callers click the result directly, so the caption passed in must
// exist.
QPushButton* button(QDialog& dialog, const QString& text)
{
    for (QPushButton* b : dialog.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Keeps the combo's own order, so comparing the result with a list checks the sorting as well as
// the contents.
QStringList items(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// What a message box showed before the test closed it.
struct SeenBox {
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Waits (in the box's own event loop) for a modal message box, records it
// and presses its OK button.
void close_message_box_when_shown(SeenBox* seen)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, seen] {
        // The cast gives null when no modal widget is up or when it is something other than a
        // message box; the timer then simply tries again 10 ms later.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Everything is copied out before the click, since the click ends the box and it may not
        // exist afterwards.
        seen->seen = true;
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->icon = box->icon();
        seen->buttons = box->standardButtons();
        // Relies on the box having an OK button; `button` returns null for a standard button that
        // was not added.
        box->button(QMessageBox::Ok)->click();
        timer->stop();
        // Deferred deletion, because this code runs inside the timer's own signal and deleting it
        // here directly would destroy the sender mid-emission.
        timer->deleteLater();
    });
    timer->start();
}

// Converts the simulator's call log to Qt strings so that QCOMPARE can print a mismatch. An entry
// ends in the result code of the call: "open read 0" succeeded, "open hklm read 2" found no such
// key.
QStringList trace(const SimulatedRegistry& reg)
{
    QStringList out;
    for (const auto& s : reg.trace())
        out << QString::fromStdString(s);
    return out;
}

// Lists the keys in the order the object iterates them, so a comparison with a fixed list catches
// extra, missing and reordered members alike.
QStringList members(const Json& object)
{
    QStringList out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out << QString::fromStdString(it.key());
    return out;
}

} // namespace

// Readable JSON in failure messages.
namespace nlohmann {
// Has to sit in the namespace of the JSON type, where Qt Test finds it by argument-dependent
// lookup. Qt Test releases the returned text with delete[], hence the copy made by qstrdup.
inline char* toString(const ordered_json& value)
{
    return qstrdup(value.dump().c_str());
}
}

// Qt Test runs each private slot as a test and feeds `name()` from the rows of `name_data()` where
// that exists. The simulators are rebuilt for each row, so rows cannot influence one another.
class TestSettingsDialog : public QObject {
    Q_OBJECT

    std::optional<ScopedOsName> _os;
    // The two simulators are owned here, while the scope objects below hold plain pointers to
    // them; a scope therefore has to end before its simulator does.
    std::unique_ptr<SimulatedRegistry> _reg;
    std::unique_ptr<SimSpooler> _spooler;
    std::optional<ScopedRegistry> _reg_scope;
    std::optional<ScopedSpooler> _spooler_scope;
    std::optional<ScopedExecutablePath> _exe_scope;
    std::unique_ptr<ConsoleCapture> _console;

    // A Windows workstation with these printers and, when `autostart_on`, the
    // Run value in place.
    void windows(const QStringList& printers, bool autostart_on = false)
    {
        _os.emplace("Windows");
        for (const QString& p : printers)
            _spooler->printers.push_back(p.toStdString());
        if (autostart_on)
            _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_SZ, "\"C:\\old\\ZelvikAgent.exe\""});
    }

    QString run_value() const
    {
        auto v = _reg->value(RUN_KEY, APP_NAME);
        return v ? QString::fromStdString(v->data) : QStringLiteral("<none>");
    }

private Q_SLOTS:
    // Creates the Run key for the user but not for the machine, so a test that needs the
    // machine-wide key adds it itself. The operating system is left unset here; each test chooses
    // it, directly or through `windows()`.
    void init()
    {
        _reg = std::make_unique<SimulatedRegistry>();
        _reg->create_key(RUN_KEY);
        _reg_scope.emplace(_reg.get());
        _spooler = std::make_unique<SimSpooler>();
        _spooler_scope.emplace(_spooler.get());
        _exe_scope.emplace(EXE);
        _console = std::make_unique<ConsoleCapture>();
    }

    // Runs after a failed test as well, so the replaced globals do not leak into the next one. The
    // order matters: the scopes go first, then the spooler and registry objects they point to.
    void cleanup()
    {
        _console.reset();
        _os.reset();
        _exe_scope.reset();
        _spooler_scope.reset();
        _reg_scope.reset();
        _spooler.reset();
        _reg.reset();
    }

    // Title, size, the seven rows in order with their texts and settings.
    void layout()
    {
        windows({"Office", "XP-365B", "Zebra"}, true);
        SettingsDialog dialog(Json{{"token", "secret-1"}, {"printer_name", "XP-365B"}, {"autostart", true}}, APP_VERSION);

        QCOMPARE(dialog.windowTitle(), QStringLiteral("Zelvik Agent \u2014 Настройки"));
        QCOMPARE(dialog.minimumSize(), QSize(450, 260));
        // Minimum and maximum being equal is what makes the window a fixed size.
        QCOMPARE(dialog.maximumSize(), QSize(450, 260));
        QVERIFY(!dialog.isVisible());   // built, not shown

        auto* root = qobject_cast<QVBoxLayout*>(dialog.layout());
        QVERIFY(root);
        QCOMPARE(root->count(), 7);

        auto* label1 = qobject_cast<QLabel*>(root->itemAt(0)->widget());
        QVERIFY(label1);
        QCOMPARE(label1->text(), QStringLiteral("API Токен упаковщика:"));

        // Compares pointers, which proves that the public member is the very widget placed in this
        // row and not another one that looks alike.
        QCOMPARE(root->itemAt(1)->widget(), dialog.token_input);
        QCOMPARE(dialog.token_input->text(), QStringLiteral("secret-1"));
        QCOMPARE(dialog.token_input->echoMode(), QLineEdit::PasswordEchoOnEdit);

        auto* label2 = qobject_cast<QLabel*>(root->itemAt(2)->widget());
        QVERIFY(label2);
        QCOMPARE(label2->text(), QStringLiteral("Принтер по умолчанию (58x40):"));

        QCOMPARE(root->itemAt(3)->widget(), dialog.printer_combo);
        QVERIFY(!dialog.printer_combo->isEditable());
        QCOMPARE(items(dialog.printer_combo), (QStringList{"Office", "XP-365B", "Zebra"}));
        // The saved name is the second of three printers, so the result cannot come from falling
        // back to the first entry.
        QCOMPARE(dialog.printer_combo->currentText(), QStringLiteral("XP-365B"));

        QCOMPARE(root->itemAt(4)->widget(), dialog.autostart_checkbox);
        QCOMPARE(dialog.autostart_checkbox->text(), QStringLiteral("Запускать вместе с Windows"));
        QVERIFY(dialog.autostart_checkbox->isChecked());

        auto* version = qobject_cast<QLabel*>(root->itemAt(5)->widget());
        QVERIFY(version);
        QCOMPARE(version->text(), QStringLiteral("Версия приложения: v") + APP_VERSION);
        QCOMPARE(version->styleSheet(), QStringLiteral("color: gray; font-size: 11px;"));

        auto* row = qobject_cast<QHBoxLayout*>(root->itemAt(6)->layout());
        QVERIFY(row);
        QCOMPARE(row->count(), 3);
        // The spacer in front takes up the spare width and pushes the two buttons to the right
        // edge.
        QVERIFY(row->itemAt(0)->spacerItem());
        auto* cancel = qobject_cast<QPushButton*>(row->itemAt(1)->widget());
        auto* save = qobject_cast<QPushButton*>(row->itemAt(2)->widget());
        QVERIFY(cancel && save);
        QCOMPARE(cancel->text(), QStringLiteral("Отмена"));
        QCOMPARE(save->text(), QStringLiteral("Сохранить"));
        QVERIFY(!cancel->isDefault());
        // The default button is the one Enter presses, so this property is what `enter_key`
        // depends on.
        QVERIFY(save->isDefault());

        // Building reads the registry once (the machine's Run key, absent
        // here, then the user's) and says nothing.
        QCOMPARE(_console->lines(), QStringList{});
        // The close at the end shows that the one key opened successfully is released again; the
        // failed machine open has nothing to close.
        QCOMPARE(trace(*_reg), (QStringList{"open hklm read 2", "open read 0", "query ZelvikAgent 0", "close 0"}));
        const auto names = _spooler->call_names();
        QCOMPARE(std::count(names.begin(), names.end(), "enum_printers"), 1);
    }

    // Only text is accepted as a token: the number 12345 and null both show an empty field, as a
    // missing member does. The blanks around " tok " stay visible, because trimming happens on
    // save and not on load.
    void token_field_data()
    {
        QTest::addColumn<Json>("config");
        QTest::addColumn<QString>("shown");
        QTest::newRow("token") << Json{{"token", " tok "}} << " tok ";
        QTest::newRow("absent") << Json{{"printer_name", "A"}} << "";
        QTest::newRow("not text") << Json{{"token", 12345}} << "";
        QTest::newRow("null") << Json{{"token", nullptr}} << "";
    }

    void token_field()
    {
        QFETCH(Json, config);
        QFETCH(QString, shown);
        windows({"A"});
        SettingsDialog dialog(config, APP_VERSION);
        QCOMPARE(dialog.token_input->text(), shown);
        // Even a config with an unusable token is kept unchanged, rather than being normalised
        // while the field is filled.
        QCOMPARE(dialog.config, config);   // held as given
    }

    // The rows spell out the order of preference: the saved name if it is listed, else the system
    // default if it is listed, else the first entry. With Fax, Microsoft Print to PDF and Zebra
    // listed and Zebra the default, a saved "Old printer" gives Zebra, while a saved "Fax" stays
    // Fax.
    void printer_choice_data()
    {
        QTest::addColumn<QStringList>("printers");
        QTest::addColumn<QString>("system_default");
        QTest::addColumn<Json>("saved");
        QTest::addColumn<QString>("current");

        const QStringList three{"Office", "XP-365B", "Zebra"};
        const QStringList with_fax{"Fax", "Microsoft Print to PDF", "Zebra"};
        QTest::newRow("saved present") << three << "" << Json("Zebra") << "Zebra";
        QTest::newRow("saved gone") << three << "" << Json("Old printer") << "Office";
        // Names are matched exactly: "zebra" does not select "Zebra", and with no system default
        // the choice falls to the first entry, Office.
        QTest::newRow("case differs") << three << "" << Json("zebra") << "Office";
        QTest::newRow("empty: system default") << three << "" << Json("") << "Office";
        // A null Json is the marker for "leave the member out of the config"; `printer_choice`
        // tests for it.
        QTest::newRow("absent") << three << "" << Json() << "Office";
        QTest::newRow("not text") << three << "" << Json(7) << "Office";
        QTest::newRow("no printers") << QStringList{} << "" << Json("Zebra") << "";
        // An untouched dialog must not save the fax printer listed first.
        QTest::newRow("empty, default listed") << with_fax << "Zebra" << Json("") << "Zebra";
        QTest::newRow("absent, default listed") << with_fax << "Zebra" << Json() << "Zebra";
        QTest::newRow("saved gone, default listed") << with_fax << "Zebra" << Json("Old printer") << "Zebra";
        QTest::newRow("saved present beats default") << with_fax << "Zebra" << Json("Fax") << "Fax";
        // A default that is not in the list is not added to it; the choice falls back to the first
        // entry, Fax.
        QTest::newRow("default not listed") << with_fax << "\\\\srv\\Gone" << Json("") << "Fax";
    }

    // The current item, and what a save without touching the box writes.
    void printer_choice()
    {
        QFETCH(QStringList, printers);
        QFETCH(QString, system_default);
        QFETCH(Json, saved);
        QFETCH(QString, current);
        windows(printers);
        // Set before the dialog is built, since the current entry is chosen during construction.
        _spooler->default_printer = system_default.toStdString();
        Json config{{"token", "t"}};
        if (!saved.is_null())
            config["printer_name"] = saved;

        SettingsDialog dialog(config, APP_VERSION);
        QCOMPARE(items(dialog.printer_combo), printers);
        QCOMPARE(dialog.printer_combo->currentText(), current);

        QSignalSpy spy(&dialog, &SettingsDialog::settings_saved_signal);
        dialog._save_settings();
        QCOMPARE(spy.count(), 1);
        // With no printers the current text is empty, so the member is still sent, as an empty
        // string.
        QCOMPARE(spy.at(0).at(0).value<Json>()["printer_name"], Json(current.toStdString()));
    }

    // A system that is neither Windows nor Linux lists no printers and cannot
    // autostart: the box is empty, and a ticked box still saves as yes.
    void other_system()
    {
        _os.emplace("Plan9");
        // This printer and the Run value below are bait: if the dialog consulted either simulator
        // on this system, the list would be non-empty or the box ticked.
        _spooler->printers = {"Not consulted"};
        _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_SZ, "\"x\""});
        SettingsDialog dialog(Json{{"token", "t"}, {"printer_name", "Not consulted"}, {"autostart", true}}, APP_VERSION);
        QCOMPARE(dialog.printer_combo->count(), 0);
        QCOMPARE(dialog.printer_combo->currentText(), QString());
        QVERIFY(!dialog.autostart_checkbox->isChecked());
        QCOMPARE(dialog.autostart_checkbox->text(), QStringLiteral("Запускать вместе с Windows"));

        QSignalSpy spy(&dialog, &SettingsDialog::settings_saved_signal);
        dialog.autostart_checkbox->setChecked(true);
        dialog._save_settings();
        // A single line means that reading the autostart state while building stayed silent, and
        // just the attempt to switch it on during the save was reported.
        QCOMPARE(_console->lines(),
                 QStringList{QStringLiteral("[Autostart] Управление автозапуском поддерживается только для Windows.")});
        QCOMPARE(spy.count(), 1);
        // Compares the whole object: the saved printer name is replaced by an empty string because
        // the list offers nothing to select.
        QCOMPARE(spy.at(0).at(0).value<Json>(), (Json{{"token", "t"}, {"printer_name", ""}, {"autostart", true}}));
        // Values planted by the test with `put_value` are not logged as calls, so an empty log
        // means the dialog itself left the registry alone.
        QVERIFY(_reg->calls().empty());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // On Linux without CUPS tools the list is the single preview printer.
    void linux_without_lpstat()
    {
        _os.emplace("Linux");
        QTemporaryDir empty_bin;
        const QByteArray old_path = qgetenv("PATH");
        // Points PATH at an empty directory so that no lpstat can be found, even on a machine that
        // has CUPS installed.
        qputenv("PATH", empty_bin.path().toUtf8());
        std::unique_ptr<SettingsDialog> dialog;
        dialog = std::make_unique<SettingsDialog>(Json{{"token", "t"}, {"printer_name", ""}}, APP_VERSION);
        // Restored before the first check, because a failing QCOMPARE returns from the function at
        // once and would leave the changed PATH to later tests. The printer list has already been
        // read by then.
        qputenv("PATH", old_path);

        QCOMPARE(items(dialog->printer_combo), QStringList{"Linux_Virtual_Preview"});
        QSignalSpy spy(dialog.get(), &SettingsDialog::settings_saved_signal);
        dialog->_save_settings();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<Json>()["printer_name"], Json("Linux_Virtual_Preview"));
    }

    // The box follows the registry and not the config, which says yes in each of these rows. Mere
    // presence of the value counts: a DWORD of four zero bytes ticks the box just as a string
    // does.
    void autostart_box_data()
    {
        QTest::addColumn<QString>("registry");   // sz | dword | none | nokey | denied
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("value present") << "sz" << true << QStringList{};
        QTest::newRow("value of another type") << "dword" << true << QStringList{};
        QTest::newRow("no value, config says yes") << "none" << false << QStringList{};
        QTest::newRow("no Run key") << "nokey" << false << QStringList{};
        // Both Run keys, the machine's and the user's, are unreadable.
        QTest::newRow("unreadable") << "denied" << false
            << QStringList{QStringLiteral("[Autostart] Ошибка чтения реестра: (5) Access is denied."),
                           QStringLiteral("[Autostart] Ошибка чтения реестра: (5) Access is denied.")};
    }

    void autostart_box()
    {
        QFETCH(QString, registry);
        QFETCH(bool, ticked);
        QFETCH(QStringList, lines);
        windows({"A"});
        if (registry == QLatin1String("sz"))
            _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_SZ, "\"C:\\other\\agent.exe\""});
        else if (registry == QLatin1String("dword"))
            _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_DWORD, std::string(4, '\0')});
        else if (registry == QLatin1String("nokey"))
            _reg->remove_key(RUN_KEY);
        else if (registry == QLatin1String("denied"))
            _reg->fail_open(RegAccess::read);

        // The autostart member is true throughout, so an unticked box in a row shows that the
        // config was not used as a fallback.
        SettingsDialog dialog(Json{{"token", "t"}, {"autostart", true}}, APP_VERSION);
        QCOMPARE(dialog.autostart_checkbox->isChecked(), ticked);
        QCOMPARE(_console->lines(), lines);
        // Keys have to be closed on the failure paths too, not just when the value was read.
        QCOMPARE(_reg->open_keys(), 0);
    }

    // Whether the user's value is removed depends on what it names: the quoted path of this
    // program is deleted and reported with one console line, another program's path is kept
    // without a word.
    void machine_autostart_data()
    {
        QTest::addColumn<QString>("user_value");   // the user's own Run value, "" for none
        QTest::addColumn<QString>("value_after");
        QTest::addColumn<int>("lines");
        const QString this_exe = QString::fromStdString("\"" + EXE + "\"");
        QTest::newRow("no value of the user's: none added") << "" << "<none>" << 0;
        QTest::newRow("the user's names this program: removed") << this_exe << "<none>" << 1;
        QTest::newRow("the user's names another program: kept") << "\"C:\\other\\agent.exe\"" << "\"C:\\other\\agent.exe\"" << 0;
    }

    // Set for every user by the administrator: the box says so, ticked and
    // disabled; a save never adds the user's own value (a second agent at
    // each logon) and removes one naming this program.
    void machine_autostart()
    {
        QFETCH(QString, user_value);
        QFETCH(QString, value_after);
        QFETCH(int, lines);
        windows({"A"});
        const auto hklm = SimulatedRegistry::Hive::local_machine;
        _reg->create_key(RUN_KEY, hklm);
        _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_SZ, "\"" + EXE + "\""}, hklm);
        if (!user_value.isEmpty())
            _reg->put_value(RUN_KEY, APP_NAME, SimRegValue{SIM_REG_SZ, user_value.toStdString()});

        // The config says no while the machine-wide value says yes; the checks below show the
        // registry winning, both in the box and in the `autostart` member that is sent.
        SettingsDialog dialog(Json{{"token", "t"}, {"autostart", false}}, APP_VERSION);
        QVERIFY(dialog.autostart_checkbox->isChecked());
        QVERIFY(!dialog.autostart_checkbox->isEnabled());
        QCOMPARE(dialog.autostart_checkbox->text(), QStringLiteral("Автозапуск для всех пользователей задан администратором"));
        QSignalSpy spy(&dialog, &SettingsDialog::settings_saved_signal);
        dialog._save_settings();

        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<Json>()["autostart"], Json(true));
        QCOMPARE(run_value(), value_after);
        QCOMPARE(_console->lines().size(), lines);
        // Looks at the logged operations and not just the final value, so a value written and then
        // deleted again would also be caught.
        for (const auto& call : _reg->calls())
            QVERIFY(call.op != SimulatedRegistry::Op::set);
        // The machine-wide value belongs to the administrator; a user's save must leave it in
        // place.
        QVERIFY(_reg->value(RUN_KEY, APP_NAME, hklm).has_value());
        QCOMPARE(_reg->open_keys(), 0);
    }

    // Each row is an opening state, the edits, and the outcome. In "untouched ticked: rewritten"
    // the value starts as the path under C:\old and ends as the quoted EXE, so saving with the box
    // ticked also repairs a stale path. With the box clear the value is removed, and a console
    // line appears only if there was one to remove.
    void save_data()
    {
        QTest::addColumn<bool>("registered");   // Run value there when the dialog opens
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("tick");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("value_after");
        QTest::addColumn<QStringList>("lines");

        const QString quoted_exe = QString::fromStdString("\"" + EXE + "\"");
        QTest::newRow("tick: value written") << false << "abc" << true << "abc" << quoted_exe << QStringList{ENABLED_LINE};
        QTest::newRow("untouched ticked: rewritten") << true << "abc" << true << "abc" << quoted_exe << QStringList{ENABLED_LINE};
        QTest::newRow("untick: value removed") << true << "abc" << false << "abc" << "<none>"
            << QStringList{QStringLiteral("[Autostart] Автозапуск отключен.")};
        QTest::newRow("untouched clear: silent removal") << false << "abc" << false << "abc" << "<none>" << QStringList{};
        // Trimming touches the ends alone: " \t tok en-42 \n " becomes "tok en-42", with the inner
        // space kept.
        QTest::newRow("token trimmed") << false << " \t tok en-42 \n " << false << "tok en-42" << "<none>" << QStringList{};
        QTest::newRow("Cyrillic token") << false << "  токен  " << false << "токен" << "<none>" << QStringList{};
    }

    // A save applies the autostart choice, emits exactly once with exactly the
    // three members and closes the dialog as accepted.
    void save()
    {
        QFETCH(bool, registered);
        QFETCH(QString, typed);
        QFETCH(bool, tick);
        QFETCH(QString, token);
        QFETCH(QString, value_after);
        QFETCH(QStringList, lines);
        windows({"Office", "Zebra"}, registered);

        // The `extra` member is there to show that unknown config members are not passed on, and
        // the old token and printer differ from the edited ones so that stale values would be
        // noticed.
        SettingsDialog dialog(Json{{"token", "old"}, {"printer_name", "Office"}, {"autostart", false}, {"extra", 1}}, APP_VERSION);
        const Json held = dialog.config;
        QSignalSpy spy(&dialog, &SettingsDialog::settings_saved_signal);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.show();
        dialog.token_input->setText(typed);
        // The box is not editable, so this selects the entry with the matching text; a name
        // missing from the list would change nothing.
        dialog.printer_combo->setCurrentText(QStringLiteral("Zebra"));
        dialog.autostart_checkbox->setChecked(tick);
        // Drops the calls made while building, so the trace checked at the end starts with the
        // save.
        _reg->clear_calls();

        button(dialog, QStringLiteral("Сохранить"))->click();

        QCOMPARE(spy.count(), 1);
        const Json sent = spy.at(0).at(0).value<Json>();
        QCOMPARE(members(sent), (QStringList{"token", "printer_name", "autostart"}));
        QCOMPARE(sent["token"], Json(token.toStdString()));
        QCOMPARE(sent["printer_name"], Json("Zebra"));
        QCOMPARE(sent["autostart"], Json(tick));
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.config, held);   // the dialog never changes what it was given

        QCOMPARE(run_value(), value_after);
        QCOMPARE(_console->lines(), lines);
        // `value(0)` yields an empty string for an empty trace, so a save that skipped the
        // registry fails the comparison instead of reading out of range.
        QCOMPARE(trace(*_reg).value(0), QStringLiteral("open set_value 0"));
        QCOMPARE(_reg->open_keys(), 0);
    }

    // A failed registry change does not stop the save; the choice is still sent.
    void save_despite_registry_failure()
    {
        windows({"A"});
        // Without the Run key, opening it for writing fails with code 2, which is the error text
        // expected below.
        _reg->remove_key(RUN_KEY);
        SettingsDialog dialog(Json{{"token", "t"}}, APP_VERSION);
        QSignalSpy spy(&dialog, &SettingsDialog::settings_saved_signal);
        dialog.autostart_checkbox->setChecked(true);
        dialog._save_settings();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<Json>()["autostart"], Json(true));
        QCOMPARE(_console->lines(),
                 QStringList{QStringLiteral("[Autostart] Ошибка изменения реестра: (2) The system cannot find the file specified.")});
        // The save must not create the missing key as a way round the failure.
        QVERIFY(!_reg->has_key(RUN_KEY));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    // Positions in the message count from 1: in "ab", U+0001, "cd" the control character is third,
    // and a NUL after "abc" is fourth. White space alone gets the message for an empty token, as
    // nothing remains once it is trimmed.
    void refused_token_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("why");
        const QString empty = QStringLiteral("Пожалуйста, укажите API Токен.");
        QTest::newRow("empty") << "" << empty;
        QTest::newRow("white space only") << " \t  " << empty;
        // Such a token would never be sent: the agent would refuse it at every start.
        QTest::newRow("a control character inside")
            << "ab\x01" "cd" << "Токен непригоден: он содержит управляющий символ U+0001 в позиции 3. Введите токен заново.";
        // The NUL is appended as a QChar, since a plain character literal converted to QString
        // would end at it.
        QTest::newRow("a NUL last") << QStringLiteral("abc") + QChar(0)
                                    << "Токен непригоден: он содержит управляющий символ U+0000 в позиции 4. Введите токен заново.";
    }

    // Refused: the warning box, and nothing else happens; the dialog stays open
    // as the user left it.
    void refused_token()
    {
        QFETCH(QString, typed);
        QFETCH(QString, why);
        windows({"A"}, true);
        SettingsDialog dialog(Json{{"token", "old"}}, APP_VERSION);
        QSignalSpy spy(&dialog, &SettingsDialog::settings_saved_signal);
        // `finished` is emitted for acceptance and rejection alike, so one spy covers both ways of
        // closing.
        QSignalSpy finished(&dialog, &QDialog::finished);
        dialog.show();
        dialog.token_input->setText(typed);
        dialog.autostart_checkbox->setChecked(false);
        _reg->clear_calls();

        SeenBox box;
        // Armed first, because the click below does not return until the warning box has been
        // closed.
        close_message_box_when_shown(&box);
        button(dialog, QStringLiteral("Сохранить"))->click();

        QVERIFY(box.seen);
        QCOMPARE(box.title, QStringLiteral("Ошибка"));
        QCOMPARE(box.text, why);
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

        QCOMPARE(spy.count(), 0);
        QCOMPARE(finished.count(), 0);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.token_input->text(), typed);
        QVERIFY(!dialog.autostart_checkbox->isChecked());
        QVERIFY(_reg->calls().empty());
        // The box was unticked before the save, so the surviving value proves that the token is
        // checked before the autostart choice is applied.
        QCOMPARE(run_value(), QStringLiteral("\"C:\\old\\ZelvikAgent.exe\""));
        QCOMPARE(_console->lines(), QStringList{});

        // Correcting the token then saves normally.
        dialog.token_input->setText(QStringLiteral("fixed"));
        // A refused attempt must not count as the dialog's one permitted save, or this second
        // click would send nothing.
        button(dialog, QStringLiteral("Сохранить"))->click();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<Json>()["token"], Json("fixed"));
    }

    void cancel_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Отмена") << "button";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("close button") << "close";
    }

    // Every way of cancelling changes nothing anywhere, whatever was edited.
    void cancel()
    {
        QFETCH(QString, how);
        windows({"Office", "Zebra"}, true);
        SettingsDialog dialog(Json{{"token", "old"}, {"printer_name", "Office"}}, APP_VERSION);
        const Json held = dialog.config;
        QSignalSpy spy(&dialog, &SettingsDialog::settings_saved_signal);
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.token_input->setText(QStringLiteral("new"));
        dialog.printer_combo->setCurrentText(QStringLiteral("Zebra"));
        dialog.autostart_checkbox->setChecked(false);
        _reg->clear_calls();

        if (how == QLatin1String("button"))
            button(dialog, QStringLiteral("Отмена"))->click();
        else if (how == QLatin1String("escape"))
            QTest::keyClick(dialog.token_input, Qt::Key_Escape);
        else
            QVERIFY(dialog.close());

        // The window's close button must end in the same single `rejected` signal as the button
        // and Escape, so that listeners need handle just one kind of cancel.
        QCOMPARE(rejected.count(), 1);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(spy.count(), 0);
        QVERIFY(_reg->calls().empty());
        QCOMPARE(run_value(), QStringLiteral("\"C:\\old\\ZelvikAgent.exe\""));
        QCOMPARE(_console->lines(), QStringList{});
        QCOMPARE(dialog.config, held);
    }

    // The printer row checks that Enter reaches the default button when the focus is outside the
    // text field, and " new-token " that this route trims as the button does.
    void enter_key_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("focus");   // the widget that has the focus when Enter is pressed
        QTest::newRow("token typed") << " new-token " << "token";
        QTest::newRow("focus on the printer box") << "new-token" << "printer";
        QTest::newRow("empty token") << "" << "token";
        QTest::newRow("white space only") << "   " << "token";
    }

    // Enter saves as a click on "Сохранить" does: the typed token goes out,
    // an empty one gets the refusal box and the dialog stays open.
    void enter_key()
    {
        QFETCH(QString, typed);
        QFETCH(QString, focus);
        windows({"A"}, true);
        SettingsDialog dialog(Json{{"token", "old"}}, APP_VERSION);
        QSignalSpy spy(&dialog, &SettingsDialog::settings_saved_signal);
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.activateWindow();
        QWidget* target = focus == QLatin1String("token") ? static_cast<QWidget*>(dialog.token_input)
                                                          : static_cast<QWidget*>(dialog.printer_combo);
        // Enter is sent to this widget and has to travel from there to the dialog, which then
        // presses its default button.
        target->setFocus();
        dialog.token_input->setText(typed);

        SeenBox box;
        // Armed just for the rows that expect a refusal: the timer stops only once it has closed a
        // box, and it writes to the local `box`.
        if (typed.trimmed().isEmpty())
            close_message_box_when_shown(&box);
        QTest::keyClick(target, Qt::Key_Return);

        // Guards against Enter pressing "Отмена", which would close the dialog and lose the typed
        // token.
        QCOMPARE(rejected.count(), 0);
        if (typed.trimmed().isEmpty()) {
            QVERIFY(box.seen);
            QCOMPARE(box.text, QStringLiteral("Пожалуйста, укажите API Токен."));
            QCOMPARE(spy.count(), 0);
            QVERIFY(dialog.isVisible());
            QCOMPARE(dialog.token_input->text(), typed);
        } else {
            QCOMPARE(spy.count(), 1);
            QCOMPARE(spy.at(0).at(0).value<Json>()["token"], Json(to_std(typed.trimmed())));
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        }
    }

    // The signal goes out at most once per dialog, even when "Сохранить" is
    // clicked again while the controller's handler still runs.
    void save_reentered_during_handler()
    {
        windows({"A"});
        SettingsDialog dialog(Json{{"token", "t"}}, APP_VERSION);
        int emitted = 0;
        // The handler runs directly inside the emission, so its call to `_save_settings` starts
        // before the outer one has returned. Without a guard the two would call each other
        // endlessly.
        connect(&dialog, &SettingsDialog::settings_saved_signal, &dialog, [&] {
            ++emitted;
            dialog._save_settings();
        });
        dialog.show();
        _reg->clear_calls();
        dialog._save_settings();
        QCOMPARE(emitted, 1);
        // One open, delete and close in all: the nested call returns before it touches the
        // registry. The 2 after the delete means there was no value to remove, which is not
        // treated as an error.
        QCOMPARE(trace(*_reg), (QStringList{"open set_value 0", "delete ZelvikAgent 2", "close 0"}));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }
};

// Supplies a main function with the application object that widgets need. The moc include after it
// is required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"
