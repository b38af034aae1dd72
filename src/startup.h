#pragma once
// The process's start-up, shared by the agent's entry point and the
// bench/soak builds that only change the agent's options.
#include "agent.h"

#include <functional>

// Notes whether standard output leads anywhere, fixes the configuration and
// log paths, claims the one-agent-per-user lock (a second agent ends here),
// opens the log (and, without a standard output, agent-console.log for the
// console lines), installs the last-resort handler, constructs the
// controller and runs it. `before_run`
// (tools only) sees the constructed agent before its event loop starts.
// Answers the exit status when start-up fails; otherwise the process ends
// inside ZelvikAgent::run.
int agent_main(int argc, char** argv, AgentOptions options = {},
               const std::function<void(ZelvikAgent&)>& before_run = {});
