#pragma once
// Configuration record, "config.json" and the token's secret storage.
#include "json.h"

#include <QString>

class SecretStore;

// The configuration record: token, printer_name, autostart first, then any
// other members of the file in the file's order.
using AgentConfig = Json;

// Resolves the configuration directory (QStandardPaths::AppConfigLocation,
// else ~/.zelvik), creates it and returns the path of "config.json".
// Call it before the application object exists: once one exists, the
// toolkit appends the application's name to the folder. Throws
// std::runtime_error when the folder cannot be created.
QString get_config_path();

// Sets CONFIG_PATH and LOG_FILE_PATH (start-up step 1 and 2).
void init_paths();

AgentConfig default_config();

// The text members as the agent uses them: empty when absent or not text
// (a token of any other kind counts as no token).
QString config_token(const AgentConfig& record);
QString config_printer_name(const AgentConfig& record);

// What _load_config of the controller does, on an explicit path and store.
// Never throws; failures are logged and leave the defaults.
AgentConfig load_config(const QString& config_path, SecretStore& store);

// Where a save left the held token.
enum class TokenSaved {
    no_token,   // the record holds none: nothing to store
    in_store,   // the secret storage holds it
    in_file,    // the storage refused it: config.json keeps it (readable by the
                // user only) until a later save's write to the storage succeeds
    nowhere,    // config.json could not be written: only the held record has it
};

// What _save_config of the controller does: merges new_config into held and
// stores it. Never throws; failures are logged.
TokenSaved save_config(AgentConfig& held, const Json& new_config, const QString& config_path, SecretStore& store);

// A token config.json still holds (a save the secret storage refused, or an
// older version's file) goes to the storage: written there first, then the
// file rewritten without it. Nothing is done unless the file holds the very
// token in use. Never throws; the outcome is logged.
enum class TokenMove { nothing, moved, kept };
TokenMove move_file_token(const AgentConfig& held, const QString& config_path, SecretStore& store);

// The exact text written to "config.json" for a record (without its token,
// unless keep_token: a token the secret storage has refused).
// Throws the JSON library's type_error on text that is not valid UTF-8.
std::string config_file_text(const AgentConfig& record, bool keep_token = false);

// The record as shown in the loaded-configuration line, token masked.
QString config_for_log(const AgentConfig& record);

// Stands for the token's value wherever a line would show it.
extern const QString TOKEN_MASK;
