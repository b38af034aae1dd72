// Crash records on Windows: an unhandled-exception filter (access violations
// and every other structured exception nobody handles), the CRT's SIGABRT
// (abort) and a std::terminate handler. The filter answers
// EXCEPTION_CONTINUE_SEARCH, so Windows ends the process exactly as before
// (same exit code, error reporting and dumps unchanged).
#include "os/crash_log.h"
#include "os/crash_log_line.h"
#include "os/platform.h"
#include "os/wide.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

const char* const CRASH_LOG_MESSAGE = "Аварийное завершение процесса:";

namespace {

constexpr int MAX_FRAMES = 62;   // CaptureStackBackTrace's limit on older systems

std::atomic<HANDLE> g_file{INVALID_HANDLE_VALUE};
std::atomic<int> g_claimed{0};
std::atomic<bool> g_written{false};
std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

void write_all(const char* data, std::size_t size)
{
    const HANDLE file = g_file.load();
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr);
}

void write_line(const CrashLine& line) { write_all(line.text, line.size); }

void put_stamp(CrashLine& line)
{
    SYSTEMTIME t{};
    GetLocalTime(&t);
    line.put_digits(t.wYear, 4);
    line.put("-");
    line.put_digits(t.wMonth, 2);
    line.put("-");
    line.put_digits(t.wDay, 2);
    line.put(" ");
    line.put_digits(t.wHour, 2);
    line.put(":");
    line.put_digits(t.wMinute, 2);
    line.put(":");
    line.put_digits(t.wSecond, 2);
    line.put(",");
    line.put_digits(t.wMilliseconds, 3);
}

void put_thread(CrashLine& line)
{
    line.put("поток ");
    line.put_number(static_cast<long long>(GetCurrentThreadId()));
}

// Outermost call first, each frame as module+offset (what a symbol file
// needs). This function and the hook that called it are left out.
__declspec(noinline) void write_trace()
{
    const int skip = 2;
    void* frames[MAX_FRAMES];
    const USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip), MAX_FRAMES, frames, nullptr);
    CrashLine head;
    head.put("Traceback (most recent call last):");
    head.end(PLATFORM_NEWLINE);
    write_line(head);
    for (int i = static_cast<int>(n) - 1; i >= 0; --i) {
        if (!frames[i])
            continue;
        CrashLine frame;
        frame.put("  ");
        HMODULE module = nullptr;
        // The log is UTF-8: the wide path, converted on the stack (the ANSI
        // form would be the code page's, and the module's folder may hold
        // Cyrillic letters).
        wchar_t wide[MAX_PATH] = {};
        char path[MAX_PATH * 3] = {};
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(frames[i]), &module)
            && GetModuleFileNameW(module, wide, MAX_PATH) > 0
            && WideCharToMultiByte(CP_UTF8, 0, wide, -1, path, sizeof path, nullptr, nullptr) > 0) {
            frame.put(path);
            frame.put("+");
            frame.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]) - reinterpret_cast<std::uintptr_t>(module));
            frame.put(" ");
        }
        frame.put("[");
        frame.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
        frame.put("]");
        frame.end(PLATFORM_NEWLINE);
        write_line(frame);
    }
}

const char* exception_name(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    default: return "SEH";
    }
}

void wait_for_record()
{
    for (int i = 0; i < 200 && !g_written.load(); ++i)
        Sleep(10);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info)
{
    if (g_claimed.exchange(1) == 0) {
        const EXCEPTION_RECORD* record = info ? info->ExceptionRecord : nullptr;
        const DWORD code = record ? record->ExceptionCode : 0;
        CrashLine line;
        put_stamp(line);
        line.put(" [ERROR] ");
        line.put(CRASH_LOG_MESSAGE);
        line.put(" исключение ");
        line.put(exception_name(code));
        line.put(" (");
        line.put_hex(code);
        line.put("), адрес инструкции ");
        line.put_hex(record ? reinterpret_cast<std::uintptr_t>(record->ExceptionAddress) : 0);
        if (record && (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR)
            && record->NumberParameters >= 2) {
            line.put(record->ExceptionInformation[0] == 8 ? ", исполнение по адресу "
                     : record->ExceptionInformation[0] == 1 ? ", запись по адресу " : ", чтение по адресу ");
            line.put_hex(static_cast<std::uintptr_t>(record->ExceptionInformation[1]));
        }
        line.put(", ");
        put_thread(line);
        line.end(PLATFORM_NEWLINE);
        write_line(line);
        // A stack overflow leaves too little stack to walk it safely.
        if (code != EXCEPTION_STACK_OVERFLOW)
            write_trace();
        CrashLine last;
        last.put(exception_name(code));
        last.put(": необработанное структурное исключение");
        last.end(PLATFORM_NEWLINE);
        write_line(last);
        g_written.store(true);
    } else {
        wait_for_record();
    }
    return g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void on_abort_signal(int sig)
{
    if (g_claimed.exchange(1) == 0) {
        CrashLine line;
        put_stamp(line);
        line.put(" [ERROR] ");
        line.put(CRASH_LOG_MESSAGE);
        line.put(" сигнал SIGABRT (");
        line.put_number(sig);
        line.put("), ");
        put_thread(line);
        line.end(PLATFORM_NEWLINE);
        write_line(line);
        write_trace();
        CrashLine last;
        last.put("SIGABRT: аварийный останов (abort)");
        last.end(PLATFORM_NEWLINE);
        write_line(last);
        g_written.store(true);
    } else {
        wait_for_record();
    }
    // The CRT reset the handler to the default before calling this one;
    // returning lets abort() end the process with its usual exit code 3.
    std::signal(sig, SIG_DFL);
}

void on_terminate()
{
    if (g_claimed.exchange(1) == 0) {
        write_line(terminate_head(put_stamp, put_thread, PLATFORM_NEWLINE));
        write_trace();
        const std::string last = terminate_exception_line(PLATFORM_NEWLINE);
        write_all(last.data(), last.size());
        g_written.store(true);
    } else {
        wait_for_record();
    }
    if (g_previous_terminate)
        g_previous_terminate();
    std::abort();
}

} // namespace

void crash_log_set_file(const std::string& utf8_path)
{
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!utf8_path.empty()) {
        // FILE_APPEND_DATA alone: every write lands at the current end of the
        // file, beside the log writer's own handle.
        file = CreateFileW(widen(utf8_path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    const HANDLE old = g_file.exchange(file);
    if (old != INVALID_HANDLE_VALUE)
        CloseHandle(old);
}

namespace {
// After a stack overflow Windows runs the filter on what is left of the
// thread's stack: this much is kept back for it.
void keep_stack_for_crash_record()
{
    ULONG size = 64 * 1024;
    SetThreadStackGuarantee(&size);
}
} // namespace

// The guarantee lasts as long as the thread: nothing to give back.
CrashLogThreadStack::CrashLogThreadStack()
{
    keep_stack_for_crash_record();
}

CrashLogThreadStack::~CrashLogThreadStack() = default;

void install_crash_log()
{
    if (g_installed.exchange(true))
        return;
    keep_stack_for_crash_record();
    g_previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
    std::signal(SIGABRT, on_abort_signal);
    g_previous_terminate = std::set_terminate(on_terminate);
}
