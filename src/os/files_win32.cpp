#include "os/files.h"
#include "os/wide.h"

#include <windows.h>

namespace {
bool fail(std::string* error, const std::string& path, const char* step)
{
    *error = path + ": " + step + ": " + win32_error_text(GetLastError());
    return false;
}
}

bool write_file_no_follow(const std::string& path, const std::string& data, std::string* error)
{
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target;
    // finding one is then refused before anything is written.
    const std::wstring wide = widen(path);
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail(error, path, "CreateFile");
    auto close_and_fail = [&](const char* step) {
        const DWORD code = GetLastError();
        CloseHandle(file);
        SetLastError(code);
        return fail(error, path, step);
    };
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info))
        return close_and_fail("GetFileInformationByHandle");
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return close_and_fail("not a regular file");
    }
    if (!SetEndOfFile(file))
        return close_and_fail("SetEndOfFile");
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, p, chunk, &written, nullptr))
            return close_and_fail("WriteFile");
        p += written;
        left -= written;
    }
    if (!CloseHandle(file))
        return fail(error, path, "CloseHandle");
    return true;
}
