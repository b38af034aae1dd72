// Saves the settings over and over, the way the controller does after the
// settings dialog: _on_settings_saved stores the record (config.json and the
// keyring) and restarts the connection thread. The soak kills it at random
// moments; config.json must then hold either the old or the new values.
// Each save alternates between two fixed sets of values (soak_values.h);
// the token is kept in memory.
// One line on standard output before and after every save.
#include "agent.h"
#include "agent_test_access.h"
#include "app_constants.h"
#include "config.h"
#include "log.h"
#include "memory_secret_store.h"
#include "secret_store.h"
#include "soak_values.h"

#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Unbuffered, so the driver sees each line even when the process is killed right after.
void say(const std::string& line)
{
    const std::string text = line + "\n";
    (void)::write(1, text.data(), text.size());
}

} // namespace

int main(int argc, char** argv)
{
    init_paths();
    QString error;
    if (!log_open(LOG_FILE_PATH, &error)) {
        std::fprintf(stderr, "cannot open the log: %s\n", qPrintable(error));
        return 1;
    }
    install_last_resort_handler();

    // The token goes to an in-memory store: the keyring's round trip would
    // take most of each save, and what a kill must never break is the file.
    MemorySecretStore store;
    AgentOptions options;
    options.secret_store = &store;
    options.ws.reconnect_delay_ms = 100;
    ZelvikAgent agent(argc, argv, options);
    for (long n = 0;; ++n) {
        const bool to_b = agent.config.value("printer_name", std::string()) != SOAK_PRINTER_B;
        say("saving " + std::to_string(n));
        AgentTestAccess::on_settings_saved(agent, to_b ? soak_new_config_b() : soak_new_config_a());
        say("saved " + std::to_string(n));
        QCoreApplication::processEvents();
    }
}
