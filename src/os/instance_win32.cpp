#include "os/instance.h"

#include "os/wide.h"

#include <windows.h>

InstanceClaim claim_single_instance(const std::string&, std::string* error)
{
    // Held (never closed) for the life of the process; Windows releases it
    // when the process ends, also when it dies.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\ZelvikAgent.Instance");
    const DWORD code = GetLastError();
    if (!mutex) {
        // Another program's object of the same name (not a mutex) or no
        // rights to it: both mean something holds the name.
        if (code == ERROR_ACCESS_DENIED)
            return InstanceClaim::already_running;
        *error = win32_error_text(code);
        return InstanceClaim::unavailable;
    }
    return code == ERROR_ALREADY_EXISTS ? InstanceClaim::already_running : InstanceClaim::claimed;
}
