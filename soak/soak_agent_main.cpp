// The agent's start-up exactly as src/main.cpp does it, with the connection
// thread's timings shortened for the soak: a reconnect 100 ms after every loss
// instead of 5 s, and a ping every 250 ms instead of 20 s, so a thousand
// drops fit in minutes. Built only for the soak; the production agent has no
// way to change its timings.
#include "startup.h"

int main(int argc, char** argv)
{
    AgentOptions options;
    options.ws.reconnect_delay_ms = 100;
    options.ws.ping_interval_ms = 250;
    return agent_main(argc, argv, options);
}
