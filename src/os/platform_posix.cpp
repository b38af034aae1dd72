#include "os/platform.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <vector>

std::string real_os_name()
{
    struct utsname u {};
    if (uname(&u) != 0)
        return "Unknown";
    return u.sysname;   // "Linux", "Darwin", "FreeBSD", ...
}

std::string real_executable_path()
{
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

namespace {

struct StandardStreams {
    bool output = false;
    bool error = false;
};

// Looked at once, before the process opens anything: a closed descriptor 1
// or 2 would otherwise be handed to the next file opened (the log, say), and
// every line meant for the console would land in that file. Closed ones are
// pointed at /dev/null.
const StandardStreams& standard_streams()
{
    static const StandardStreams streams = [] {
        StandardStreams s;
        s.output = fcntl(STDOUT_FILENO, F_GETFD) != -1;
        s.error = fcntl(STDERR_FILENO, F_GETFD) != -1;
        for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            if (fcntl(fd, F_GETFD) != -1)
                continue;
            const int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
        return s;
    }();
    return streams;
}

} // namespace

bool standard_output_connected()
{
    return standard_streams().output;
}

bool standard_error_connected()
{
    return standard_streams().error;
}

std::string shipped_tls_backend()
{
    return "openssl";
}
