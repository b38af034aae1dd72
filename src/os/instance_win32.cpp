#include "os/instance.h"

#include "os/wide.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace {

// The SID of the user this process runs as ("S-1-5-21-…"); empty on failure.
std::wstring user_sid(std::string* error)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        *error = "OpenProcessToken: " + win32_error_text(GetLastError());
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    std::wstring text;
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = sid;
            LocalFree(sid);
        }
    }
    if (text.empty())
        *error = "the user's SID: " + win32_error_text(GetLastError());
    CloseHandle(token);
    return text;
}

// The SID that owns a kernel object, as text; empty when it cannot be read.
std::wstring owner_of(HANDLE object)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd)
        != ERROR_SUCCESS)
        return {};
    std::wstring text;
    wchar_t* sid = nullptr;
    if (owner && ConvertSidToStringSidW(owner, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    LocalFree(sd);
    return text;
}

} // namespace

InstanceClaim claim_single_instance(const std::string&, std::string* error)
{
    // One agent per user, not per session: a console and a remote-desktop
    // session of the same user share %LOCALAPPDATA% (config.json, agent.log)
    // and the token. The name lives in the namespace all sessions share and
    // carries the user's SID; the mutex is created owned by that user and
    // open to that user only, elevated or not.
    const std::wstring sid = user_sid(error);
    if (sid.empty())
        return InstanceClaim::unavailable;
    const std::wstring name = L"Global\\ZelvikAgent.Instance." + sid;
    const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &sa.lpSecurityDescriptor, nullptr)) {
        *error = "security descriptor: " + win32_error_text(GetLastError());
        return InstanceClaim::unavailable;
    }
    // Held (never closed) for the life of the process; Windows releases it
    // when the process ends, also when it dies.
    HANDLE mutex = CreateMutexW(&sa, FALSE, name.c_str());
    DWORD code = GetLastError();
    LocalFree(sa.lpSecurityDescriptor);
    if (mutex && code != ERROR_ALREADY_EXISTS)
        return InstanceClaim::claimed;
    if (!mutex && code == ERROR_ACCESS_DENIED) {
        // An elevated agent's mutex carries a high integrity label: a normal
        // start may not take it, but may read whose it is.
        mutex = OpenMutexW(READ_CONTROL, FALSE, name.c_str());
        code = GetLastError();
    }
    if (!mutex) {
        *error = narrow(name) + ": "
                 + (code == ERROR_INVALID_HANDLE ? std::string("the name is held by an object that is not a mutex")
                                                 : win32_error_text(code));
        return InstanceClaim::unavailable;
    }
    // Only this user's own agent counts. Another account that took the name
    // first must not keep this user's agent from starting.
    const std::wstring owner = owner_of(mutex);
    CloseHandle(mutex);
    if (owner == sid)
        return InstanceClaim::already_running;
    *error = narrow(name) + ": the name is held by another account ("
             + (owner.empty() ? std::string("owner unknown") : narrow(owner)) + ")";
    return InstanceClaim::unavailable;
}
