#include "os/desktop.h"

#include <cstdlib>

std::string Desktop::preview_path() const
{
    return "/tmp/last_sticker.png";
}

std::string Desktop::own_preview_path() const
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/last_sticker.png";
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] == '/' ? home : "") + "/.cache/zelvik-agent/last_sticker.png";
}

// lpstat answers at once when CUPS is there and promptly fails when it is
// not; a dead print server must not freeze the settings dialog forever.
int Desktop::lpstat_timeout_ms() const
{
    return 10000;
}

bool Desktop::start_detached(const std::string& program, const std::vector<std::string>& args, std::string* error)
{
    return start_detached_process(program, args, error);
}

Desktop& current_desktop()
{
    static Desktop platform;
    Desktop* d = ScopedDesktop::active();
    return d ? *d : platform;
}
