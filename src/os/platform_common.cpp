/*
 * Answers questions about the system from an override if one is set, else from the platform's real
 * implementation. The scoped classes install and remove the overrides, which are process-wide and
 * guarded by one mutex. Nested scopes must end in reverse order, or an older value returns too
 * early.
 */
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

ScopedOsName::ScopedOsName(const std::string& name)
    : _previous(name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // After the swap _previous holds the earlier override, empty if there was none, and the
    // destructor swaps it back.
    _previous.swap(g_os_override);
}

ScopedOsName::~ScopedOsName()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_os_override.swap(_previous);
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

ScopedExecutablePath::ScopedExecutablePath(const std::string& path)
    : _previous(path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    _previous.swap(g_exe_override);
}

ScopedExecutablePath::~ScopedExecutablePath()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_exe_override.swap(_previous);
}
