#include "config.h"
// STUB: replaced by the configuration work.
#include "app_constants.h"
#include "secret_store.h"
const QString TOKEN_MASK = QStringLiteral("***");
QString get_config_path() { return {}; }
void init_paths() {}
AgentConfig default_config() { return AgentConfig{{"token", ""}, {"printer_name", ""}, {"autostart", false}}; }
AgentConfig load_config(const QString&, SecretStore&) { return default_config(); }
void save_config(AgentConfig&, const Json&, const QString&, SecretStore&) {}
std::string config_file_text(const AgentConfig&) { return {}; }
QString config_for_log(const AgentConfig&) { return {}; }
