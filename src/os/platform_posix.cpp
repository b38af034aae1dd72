#include "os/platform.h"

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
