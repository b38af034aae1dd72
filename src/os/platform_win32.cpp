#include "os/platform.h"
#include "os/wide.h"

#include <windows.h>

#include <vector>

std::string real_os_name()
{
    return "Windows";
}

std::string real_executable_path()
{
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return {};
        if (n < buf.size())
            return narrow(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);   // path longer than the buffer: try again
    }
}

std::string win32_error_text(unsigned long code)
{
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring msg = n && text ? std::wstring(text, n) : std::wstring();
    if (text)
        LocalFree(text);
    while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L' '))
        msg.pop_back();
    return "(" + std::to_string(code) + ") " + (msg.empty() ? std::string("Win32 error") : narrow(msg));
}
