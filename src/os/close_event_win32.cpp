#include "os/close_request.h"

#include "os/wide.h"

#include <windows.h>

// Per user session ("Local\"); the installer's script (packaging/windows)
// names the same event.
namespace {
const wchar_t* const CLOSE_REQUEST_EVENT = L"Local\\ZelvikAgent.Close";
}

void* create_close_event(std::string* error)
{
    // Auto-reset: each SetEvent by the installer wakes one agent. The agent
    // is alone in the session (the one-agent claim comes first), so the
    // name must be new: whoever made it before is not an agent.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, CLOSE_REQUEST_EVENT);
    const DWORD code = GetLastError();
    const std::string name = narrow(CLOSE_REQUEST_EVENT);
    if (!event) {
        *error = name + ": "
                 + (code == ERROR_INVALID_HANDLE ? std::string("the name is held by an object that is not an event")
                                                 : win32_error_text(code));
        return nullptr;
    }
    if (code == ERROR_ALREADY_EXISTS) {
        CloseHandle(event);
        *error = name + ": the event was created by another program";
        return nullptr;
    }
    return event;
}
