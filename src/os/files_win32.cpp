#include "os/files.h"
#include "os/wide.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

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

int open_private_append(const std::string& path, std::string* error)
{
    // %LOCALAPPDATA% is readable by its user (and administrators) only, and
    // no one else can plant a link there.
    const int fd = _wopen(widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        *error = path + ": " + win32_error_text(_doserrno);
        return -1;
    }
    return fd;
}
