#include "os/instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

InstanceClaim claim_single_instance(const std::string& config_dir, std::string* error)
{
    const std::string path = config_dir + "/zelvik-agent.lock";
    // Kept open (never closed) for the life of the process: the kernel drops
    // the lock when the process ends, also when it dies.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return InstanceClaim::unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return InstanceClaim::claimed;
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK)
        return InstanceClaim::already_running;
    *error = path + ": " + std::strerror(code);
    return InstanceClaim::unavailable;
}
