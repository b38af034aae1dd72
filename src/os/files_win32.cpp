/*
 * Replaces files whole and opens append-only files on Windows. A replacement goes from a newly
 * created temporary file through the write loop and the close to the final move, and each failure
 * after creation deletes that temporary. Errors travel through the thread's last-error value,
 * which the failure helpers read for both the message and the caller's code.
 */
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

bool replace_file_whole(const std::string& path, const std::string& data, std::string* error, int* code)
{
    int ignored = 0;
    int& err = code ? *code : ignored;
    auto failed = [&](const char* step) {
        err = static_cast<int>(GetLastError());
        return fail(error, path, step);
    };
    // A new file beside the path (CREATE_NEW: never one that exists), then
    // moved over it: the earlier file stays whole until the new one is.
    const std::wstring target = widen(path);
    std::wstring temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        // With process 42 at tick 1000 the first suffix is ".42.1000.tmp"; if that name is taken
        // and the tick has not moved, the next is ".42.1001.tmp".
        temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetTickCount() + attempt)
               + L".tmp";
        file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a taken name is worth another try; any other error would repeat.
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (file == INVALID_HANDLE_VALUE)
        return failed("CreateFile");
    auto discard = [&](const char* step) {
        // CloseHandle and DeleteFileW may overwrite the last error, so the cause is saved first
        // and put back for failed() to read.
        const DWORD number = GetLastError();
        CloseHandle(file);
        DeleteFileW(temp.c_str());
        SetLastError(number);
        return failed(step);
    };
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // WriteFile counts in a DWORD, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes 1, 1 and 0.5.
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, p, chunk, &written, nullptr))
            return discard("WriteFile");
        p += written;
        left -= written;
    }
    // Must come before the move: the handle was opened without sharing, which would block the
    // rename.
    if (!CloseHandle(file)) {
        const DWORD number = GetLastError();
        DeleteFileW(temp.c_str());
        SetLastError(number);
        return failed("CloseHandle");
    }
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD number = GetLastError();
        DeleteFileW(temp.c_str());
        SetLastError(number);
        return failed("MoveFileEx");
    }
    err = 0;
    return true;
}

// Binary mode keeps the C runtime from expanding line ends, so a written "\r\n" does not become
// "\r\r\n".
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

bool path_names_open_file(const std::string&, int)
{
    return true;
}
