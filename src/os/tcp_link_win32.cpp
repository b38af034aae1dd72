/*
 * Sets the limit per connection, converting milliseconds to the whole seconds Windows takes.
 */
#include "os/tcp_link.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "os/wide.h"

namespace {
// ws2ipdef.h's TCP_MAXRT: the longest a segment is retransmitted, in seconds.
constexpr int ZELVIK_TCP_MAXRT = 5;

} // namespace

bool set_unacknowledged_limit(std::intptr_t socket, int milliseconds, std::string* error)
{
    // Rounding up keeps a short limit from becoming 0: 1 ms gives 1 second, 1500 ms gives 2, 2000
    // ms stays 2.
    const DWORD seconds = milliseconds > 0 ? static_cast<DWORD>((milliseconds + 999) / 1000) : 0;
    if (setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, ZELVIK_TCP_MAXRT,
                   reinterpret_cast<const char*>(&seconds), sizeof seconds) == 0)
        return true;
    *error = win32_error_text(static_cast<unsigned long>(WSAGetLastError()));
    return false;
}
