#pragma once
// The process's start-up, shared by the agent's entry point and the
// bench/soak builds that only change the agent's options.
#include "agent.h"

#include <functional>

// Fixes the configuration and log paths, opens the log, installs the
// last-resort handler, constructs the controller and runs it. `before_run`
// (tools only) sees the constructed agent before its event loop starts.
// Answers the exit status when start-up fails; otherwise the process ends
// inside ZelvikAgent::run.
int agent_main(int argc, char** argv, AgentOptions options = {},
               const std::function<void(ZelvikAgent&)>& before_run = {});
