#include "os/platform.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::string g_os_override;
std::string g_exe_override;
}

std::string os_name()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_os_override.empty())
            return g_os_override;
    }
    return real_os_name();
}

Os current_os()
{
    const std::string name = os_name();
    if (name == "Windows")
        return Os::windows;
    if (name == "Linux")
        return Os::linux_os;
    return Os::other;
}

void set_os_name_override(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_os_override = name;
}

std::string executable_path()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_exe_override.empty())
            return g_exe_override;
    }
    return real_executable_path();
}

void set_executable_path_override(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_exe_override = path;
}
