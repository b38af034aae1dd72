#pragma once
#include "config.h"
#include "policy.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;

// The settings dialog: API token, default printer, start with Windows.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(const AgentConfig& current_config, const QString& version, QWidget* parent = nullptr);
    // With the administrator's settings in use beside the user's own.
    SettingsDialog(const AgentConfig& current_config, const ProvisionedSettings& provisioned, const QString& version,
                   QWidget* parent = nullptr);

    AgentConfig config;
    ProvisionedSettings provisioned;
    QString app_version;
    QLineEdit* token_input = nullptr;
    QComboBox* printer_combo = nullptr;
    QCheckBox* autostart_checkbox = nullptr;

    void _init_ui();
    void _save_settings();

Q_SIGNALS:
    void settings_saved_signal(Json new_config);

private:
    // Set once a save has got past the token check: the signal goes out at
    // most once, even if "Сохранить" is clicked again while the controller's
    // handler still runs (it may wait on the secret storage in an event loop).
    bool _saved = false;
    // The token in use is the administrator's: the field stays empty (it is
    // never shown, not even masked), and an empty field keeps it in use.
    bool _token_provisioned = false;
    // The machine's Run key starts the agent for every user: the box shows
    // that, disabled, and a save leaves the user's Run value out.
    bool _machine_autostart = false;
};
