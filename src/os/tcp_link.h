#pragma once
// A bound on how long the system keeps a TCP connection whose sent data is
// never acknowledged: without it a dead path (sleep, Wi-Fi change, a NAT that
// forgot the flow) keeps the connection "open" for a quarter of an hour while
// the agent's pings pile up unacknowledged. Qt offers no such socket option,
// so it is set on the native socket. Qt-free.
#include <cstdint>
#include <string>

// Linux: TCP_USER_TIMEOUT (milliseconds); Windows: TCP_MAXRT (whole seconds,
// rounded up). Answers false with the system's description in *error when the
// system refuses the option.
bool set_unacknowledged_limit(std::intptr_t socket, int milliseconds, std::string* error);
