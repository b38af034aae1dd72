#include "settings_gui.h"

#include "autostart.h"
#include "printer_service.h"
#include "token_check.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

SettingsDialog::SettingsDialog(const AgentConfig& current_config, const QString& version, QWidget* parent)
    : SettingsDialog(current_config, ProvisionedSettings{}, version, parent)
{
}

SettingsDialog::SettingsDialog(const AgentConfig& current_config, const ProvisionedSettings& provisioned_settings,
                               const QString& version, QWidget* parent)
    : QDialog(parent)
    , config(current_config)
    , provisioned(provisioned_settings)
    , app_version(version)
{
    setWindowTitle(QStringLiteral("Zelvik Agent \u2014 Настройки"));
    setFixedSize(450, 260);
    _init_ui();
}

void SettingsDialog::_init_ui()
{
    auto* layout = new QVBoxLayout;

    layout->addWidget(new QLabel(QStringLiteral("API Токен упаковщика:")));
    token_input = new QLineEdit;
    _token_provisioned = token_is_provisioned(config, provisioned);
    if (_token_provisioned)
        token_input->setPlaceholderText(QStringLiteral("Задан администратором"));
    else
        token_input->setText(config_token(config));
    token_input->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    layout->addWidget(token_input);

    layout->addWidget(new QLabel(QStringLiteral("Принтер по умолчанию (58x40):")));
    printer_combo = new QComboBox;
    printer_combo->setEditable(false);
    const QStringList printers = PrinterService::get_printers();
    printer_combo->addItems(printers);
    // The held name when listed (exact, case-sensitive). Otherwise the
    // system's default printer: the first listed printer on Windows is often
    // a fax or print-to-file one, whose dialog would open inside every label's
    // print. Else the first name stays current.
    const QString held = effective_printer_name(config, provisioned);
    const QString system_default = printers.contains(held) ? QString() : PrinterService::get_default_printer();
    printer_combo->setCurrentText(printers.contains(held) ? held : system_default);
    layout->addWidget(printer_combo);

    autostart_checkbox = new QCheckBox(QStringLiteral("Запускать вместе с Windows"));
    // Set for every user by the administrator (the machine's Run key): the
    // agent starts at logon anyway, and a value of the user's own would
    // start a second one, so the box is not the user's to change.
    _machine_autostart = AutostartManager::is_machine_autostart_enabled();
    if (_machine_autostart) {
        autostart_checkbox->setText(QStringLiteral("Автозапуск для всех пользователей задан администратором"));
        autostart_checkbox->setToolTip(QStringLiteral("Запускать вместе с Windows: задано администратором для всех пользователей"));
        autostart_checkbox->setChecked(true);
        autostart_checkbox->setEnabled(false);
    } else {
        autostart_checkbox->setChecked(AutostartManager::is_autostart_enabled());
    }
    layout->addWidget(autostart_checkbox);

    auto* version_label = new QLabel(QStringLiteral("Версия приложения: v%1").arg(app_version));
    version_label->setStyleSheet(QStringLiteral("color: gray; font-size: 11px;"));
    layout->addWidget(version_label);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel_button = new QPushButton(QStringLiteral("Отмена"));
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel_button);
    auto* save_button = new QPushButton(QStringLiteral("Сохранить"));
    connect(save_button, &QPushButton::clicked, this, &SettingsDialog::_save_settings);
    // Enter saves: otherwise the dialog makes the first button, "Отмена", the
    // default, and a token typed and confirmed with Enter would be dropped.
    save_button->setDefault(true);
    buttons->addWidget(save_button);
    layout->addLayout(buttons);

    setLayout(layout);
}

void SettingsDialog::_save_settings()
{
    if (_saved)
        return;

    const QString token = token_input->text().trimmed();
    const QString printer = printer_combo->currentText();
    const bool autostart = autostart_checkbox->isChecked();

    if (token.isEmpty() && !_token_provisioned) {
        QMessageBox::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Пожалуйста, укажите API Токен."));
        return;
    }
    // Pasted text can carry control characters; such a token is never sent.
    const QString unusable = token.isEmpty() ? QString() : token_unusable_reason(token);
    if (!unusable.isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Ошибка"),
                             QStringLiteral("Токен непригоден: %1. Введите токен заново.").arg(unusable));
        return;
    }
    _saved = true;

    // Applied on every save; a failure is reported by the manager itself and
    // does not stop the save.
    // Under the machine's value the user's own is never added, and one
    // naming this program is removed.
    if (_machine_autostart)
        AutostartManager::remove_user_duplicate();
    else
        AutostartManager::set_autostart(autostart);

    Json new_config = {
        {"token", to_std(token)},
        {"printer_name", to_std(printer)},
        {"autostart", autostart},
    };
    // Left empty under the administrator's token: that one stays in use and
    // nothing is stored. The administrator's printer left selected is not
    // made the user's own, so a later change of it still reaches this user.
    if (token.isEmpty())
        new_config.erase("token");
    if (printer_is_provisioned(config, provisioned) && printer == *provisioned.printer_name)
        new_config["printer_name"] = "";
    Q_EMIT settings_saved_signal(new_config);
    accept();
}
