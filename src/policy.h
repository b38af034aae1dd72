#pragma once
// Settings an administrator provisions for every user of the machine: on
// Windows the policy key of the registry, on Linux a file only root can have
// written. They stand in where the user has saved nothing of their own, and
// never become the user's: not in config.json, not in the secret storage.
#include "config.h"
#include "os/policy_source.h"

#include <QString>
#include <QStringList>

#include <optional>

// "HKLM\SOFTWARE\Policies\Zelvik\Agent", as the records name it.
extern const QString POLICY_KEY_TEXT;

// An empty text counts as not provisioned.
struct ProvisionedSettings {
    std::optional<QString> token;          // trimmed, as a typed one is
    std::optional<QString> printer_name;
    std::optional<bool> autostart;         // the installer's to apply (the machine's Run key)
};

// Reads the platform's source once. Each reason a source or one of its
// values is not used goes to *problems as the text of a WARNING record
// (never quoting a value); nothing is logged here.
ProvisionedSettings read_provisioned_settings(QStringList* problems);

// read_provisioned_settings for a controller that asks again and again: a
// problem is logged once, and again only after it was gone for a read.
class ProvisionedSettingsReader {
public:
    ProvisionedSettings read();

private:
    QStringList _reported;
};

// What wins: the user's own non-empty value (secret storage or an older
// config.json for the token, config.json for the printer), else the
// administrator's, else empty (no token; the system's default printer).
QString effective_token(const AgentConfig& config, const ProvisionedSettings& provisioned);
bool token_is_provisioned(const AgentConfig& config, const ProvisionedSettings& provisioned);
QString effective_printer_name(const AgentConfig& config, const ProvisionedSettings& provisioned);
bool printer_is_provisioned(const AgentConfig& config, const ProvisionedSettings& provisioned);

// The message of the record that names the administrator's values in use,
// the token masked; empty when none is in use.
QString provisioned_in_use_text(const AgentConfig& config, const ProvisionedSettings& provisioned);
