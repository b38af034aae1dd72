// The agent's start-up exactly as src/main.cpp does it, with the connection
// thread's timings shortened for the soak: a reconnect 100 ms after every loss
// instead of 5 s, and a ping every 250 ms instead of 20 s, so a thousand
// drops fit in minutes. Built only for the soak; the production agent has no
// way to change its timings.
#include "agent.h"
#include "app_constants.h"
#include "config.h"
#include "log.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    try {
        init_paths();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Zelvik Agent: cannot prepare the configuration folder: %s\n", e.what());
        return 1;
    }
    QString error;
    if (!log_open(LOG_FILE_PATH, &error)) {
        std::fprintf(stderr, "Zelvik Agent: cannot open the log %s: %s\n",
                     qPrintable(LOG_FILE_PATH), qPrintable(error));
        return 1;
    }
    install_last_resort_handler();

    AgentOptions options;
    options.ws.reconnect_delay_ms = 100;
    options.ws.ping_interval_ms = 250;
    try {
        ZelvikAgent agent(argc, argv, options);
        agent.run();
    } catch (...) {
        handle_exception(current_exception_details());
        return 1;
    }
}
