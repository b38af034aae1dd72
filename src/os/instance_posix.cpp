#include "os/instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

InstanceClaim claim_single_instance(const std::string& config_dir, std::string* error)
{
    const std::string path = config_dir + "/zelvik-agent.lock";
    // Kept open (never closed) for the life of the process: the kernel drops
    // the lock when the process ends, also when it dies. Read-only is enough
    // for flock; O_NONBLOCK keeps a FIFO at the path from blocking the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int code = errno;
        struct stat st {};
        if (code == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            *error = path + ": a symbolic link, not the agent's lock file";
        else if (code == EISDIR)
            *error = path + ": a directory, not the agent's lock file";
        else
            *error = path + ": " + std::strerror(code);
        return InstanceClaim::unavailable;
    }
    // Only a regular file of this user is the claim: a lock taken on anything
    // else (a directory, another user's file that they may hold locked) would
    // prove nothing, or keep this user's agent from ever starting.
    struct stat st {};
    const char* wrong = nullptr;
    if (::fstat(fd, &st) != 0)
        wrong = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        wrong = "not a regular file";
    else if (st.st_uid != ::geteuid())
        wrong = "owned by another user";
    if (wrong) {
        ::close(fd);
        *error = path + ": " + wrong + ", not the agent's lock file";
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
