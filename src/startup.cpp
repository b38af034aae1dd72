#include "startup.h"

#include "app_constants.h"
#include "config.h"
#include "log.h"

#include <cstdio>
#include <exception>

int agent_main(int argc, char** argv, AgentOptions options, const std::function<void(ZelvikAgent&)>& before_run)
{
    // Before the log exists a failure can only go to standard error.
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

    try {
        ZelvikAgent agent(argc, argv, std::move(options));
        if (before_run)
            before_run(agent);
        agent.run();
    } catch (...) {
        handle_exception(current_exception_details());
    }
    return 1;
}
