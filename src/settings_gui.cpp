#include "settings_gui.h"
// STUB: replaced by the settings work.
SettingsDialog::SettingsDialog(const AgentConfig& current_config, const QString& version, QWidget* parent)
    : QDialog(parent), config(current_config), app_version(version) {}
void SettingsDialog::_init_ui() {}
void SettingsDialog::_save_settings() {}
