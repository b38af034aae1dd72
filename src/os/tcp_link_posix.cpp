/*
 * Sets the limit per connection, on a socket that already exists.
 */
#include "os/tcp_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

bool set_unacknowledged_limit(std::intptr_t socket, int milliseconds, std::string* error)
{
#ifdef TCP_USER_TIMEOUT
    // Zero and negative limits both become 0, which leaves the timeout to the system's default.
    const unsigned int value = milliseconds > 0 ? static_cast<unsigned int>(milliseconds) : 0u;
    if (setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) == 0)
        return true;
    *error = std::strerror(errno);
    return false;
#else
    (void)socket;
    (void)milliseconds;
    *error = "TCP_USER_TIMEOUT is not available on this system";
    return false;
#endif
}
