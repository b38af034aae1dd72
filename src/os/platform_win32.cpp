/*
 * Supplies the Windows answers about the running system, and the error texts that other Windows
 * code puts in its messages. Wide strings from the system pass through narrow() before they are
 * returned.
 */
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
        // A truncated path returns the full buffer size, so only a smaller count is complete; the
        // buffer grows 260, 520, 1040.
        if (n < buf.size())
            return narrow(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);   // path longer than the buffer: try again
    }
}

namespace {
bool handle_connected(DWORD which)
{
    const HANDLE h = GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}
}

bool standard_output_connected()
{
    return handle_connected(STD_OUTPUT_HANDLE);
}

bool standard_error_connected()
{
    return handle_connected(STD_ERROR_HANDLE);
}

std::string shipped_tls_backend()
{
    return "schannel";
}

std::string win32_error_text(unsigned long code)
{
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring msg = n && text ? std::wstring(text, n) : std::wstring();
    if (text)
        LocalFree(text);
    // System messages end in a line break, which would split the caller's one-line error.
    while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L' '))
        msg.pop_back();
    // The number stays even when no text is found: code 5 gives "(5) Access is denied." on an
    // English system.
    return "(" + std::to_string(code) + ") " + (msg.empty() ? std::string("Win32 error") : narrow(msg));
}
