// Crash records on Linux: sigaction handlers for the fatal signals and a
// std::terminate handler. Inside a signal handler only async-signal-safe calls
// are made: clock_gettime, write, syscall, sigaction, raise, backtrace after it
// has been warmed up at install time (its first call may load libgcc).
#include "os/crash_log.h"
#include "os/crash_log_line.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

const char* const CRASH_LOG_MESSAGE = "Аварийное завершение процесса:";

namespace {

std::atomic<int> g_fd{-1};
// Seconds east of UTC, taken when the log file is set: a signal handler
// cannot ask the time-zone database.
std::atomic<long> g_utc_offset{0};
// 0: no crash yet; 1: the first fatal event owns the record.
std::atomic<int> g_claimed{0};
std::atomic<bool> g_written{false};
std::atomic<bool> g_installed{false};
std::terminate_handler g_previous_terminate = nullptr;

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int MAX_FRAMES = 64;

// The handler must still run when the stack itself has overflowed: it runs on
// a stack of its own, room for the record's buffers and the trace.
constexpr std::size_t ALT_STACK_SIZE = 64 * 1024;
alignas(16) char g_alt_stack[ALT_STACK_SIZE];

void write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void write_line(int fd, const CrashLine& line) { write_all(fd, line.text, line.size); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long days, long long* year, unsigned* month, unsigned* day)
{
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<long long>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

// "YYYY-MM-DD HH:MM:SS,mmm" in local time, as the log writer stamps its records.
void put_stamp(CrashLine& line)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + g_utc_offset.load();
    long long days = local / 86400;
    long long secs = local % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    long long year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, &year, &month, &day);
    line.put_digits(static_cast<unsigned long long>(year), 4);
    line.put("-");
    line.put_digits(month, 2);
    line.put("-");
    line.put_digits(day, 2);
    line.put(" ");
    line.put_digits(static_cast<unsigned long long>(secs / 3600), 2);
    line.put(":");
    line.put_digits(static_cast<unsigned long long>(secs / 60 % 60), 2);
    line.put(":");
    line.put_digits(static_cast<unsigned long long>(secs % 60), 2);
    line.put(",");
    line.put_digits(static_cast<unsigned long long>(now.tv_nsec / 1000000), 3);
}

void put_thread(CrashLine& line)
{
    const long tid = syscall(SYS_gettid);
    line.put("поток ");
    line.put_number(tid);
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0]) {
        line.put(" «");
        line.put(name);
        line.put("»");
    }
    if (tid == getpid())
        line.put(" (главный)");
}

// The chain of calls, outermost first, as the log writer lays out failure
// details. This function and the hook that called it are left out: never
// inlined, so that is always two frames.
__attribute__((noinline)) void write_trace(int fd)
{
    const int skip = 2;
    void* frames[MAX_FRAMES];
    const int n = backtrace(frames, MAX_FRAMES);
    write_all(fd, "Traceback (most recent call last):\n", std::strlen("Traceback (most recent call last):\n"));
    for (int i = n - 1; i >= skip; --i) {
        write_all(fd, "  ", 2);
        backtrace_symbols_fd(&frames[i], 1, fd);
    }
}

const char* signal_name(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
    }
}

const char* signal_meaning(int sig)
{
    switch (sig) {
    case SIGSEGV: return "обращение к недопустимой памяти";
    case SIGABRT: return "аварийный останов (abort)";
    case SIGBUS: return "ошибка шины";
    case SIGFPE: return "арифметическая ошибка";
    case SIGILL: return "недопустимая инструкция";
    default: return "фатальный сигнал";
    }
}

// A second fatal event while the first is still being recorded waits a
// little for the record to be finished, then dies: never a hang.
void wait_for_record()
{
    for (int i = 0; i < 200 && !g_written.load(); ++i) {
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void die_with(int sig)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    // The signal is blocked while its handler runs, so this one stays pending
    // and is delivered with the default action as the handler returns; a
    // fault is also simply raised again by the faulting instruction.
    raise(sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void*)
{
    const int saved_errno = errno;
    if (g_claimed.exchange(1) == 0) {
        const int fd = g_fd.load();
        if (fd >= 0) {
            CrashLine line;
            put_stamp(line);
            line.put(" [ERROR] ");
            line.put(CRASH_LOG_MESSAGE);
            line.put(" сигнал ");
            line.put(signal_name(sig));
            line.put(" (");
            line.put_number(sig);
            line.put(")");
            if (info && info->si_code > 0 && sig != SIGABRT) {
                // Raised by the kernel for a fault: the address is the one touched.
                line.put(", адрес ");
                line.put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
            } else if (info && info->si_code <= 0 && info->si_pid != getpid()) {
                line.put(", отправлен процессом ");
                line.put_number(info->si_pid);
            }
            line.put(", ");
            put_thread(line);
            line.end("\n");
            // The message line first, whole: it survives even if the trace fails.
            write_line(fd, line);
            write_trace(fd);
            CrashLine last;
            last.put(signal_name(sig));
            last.put(": ");
            last.put(signal_meaning(sig));
            last.end("\n");
            write_line(fd, last);
        }
        g_written.store(true);
    } else {
        wait_for_record();
    }
    errno = saved_errno;
    die_with(sig);
}

// Runs outside any signal handler, so it may allocate; it still writes with
// write(2) on its own descriptor and takes no lock of the log writer, which
// the terminating thread may hold.
void on_terminate()
{
    if (g_claimed.exchange(1) == 0) {
        const int fd = g_fd.load();
        if (fd >= 0) {
            write_line(fd, terminate_head(put_stamp, put_thread, "\n"));
            write_trace(fd);
            const std::string last = terminate_exception_line("\n");
            write_all(fd, last.data(), last.size());
        }
        g_written.store(true);
    } else {
        wait_for_record();
    }
    // The default handler still reports on standard error and aborts; the
    // SIGABRT that follows finds the record written and adds none.
    if (g_previous_terminate)
        g_previous_terminate();
    std::abort();
}

long local_utc_offset()
{
    const time_t now = time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local))
        return 0;
    return local.tm_gmtoff;
}

} // namespace

void crash_log_set_file(const std::string& utf8_path)
{
    g_utc_offset.store(local_utc_offset());
    const int fd = utf8_path.empty() ? -1 : ::open(utf8_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const int old = g_fd.exchange(fd);
    if (old >= 0)
        ::close(old);
}

CrashLogThreadStack::CrashLogThreadStack()
{
    // One inaccessible page below it: a handler that outgrew even this stack
    // dies at once instead of writing over memory next to it.
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
    void* area = mmap(nullptr, guard + ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                      -1, 0);
    if (area == MAP_FAILED)
        return;   // no room: the thread runs as it would without
    mprotect(area, guard, PROT_NONE);
    stack_t alt{};
    alt.ss_sp = static_cast<char*>(area) + guard;
    alt.ss_size = ALT_STACK_SIZE;
    stack_t previous{};
    if (sigaltstack(&alt, &previous) != 0) {
        munmap(area, guard + ALT_STACK_SIZE);
        return;
    }
    _stack = area;
    _previous_stack = previous.ss_sp;
    _previous_size = previous.ss_size;
    _previous_flags = previous.ss_flags;
}

CrashLogThreadStack::~CrashLogThreadStack()
{
    if (!_stack)
        return;
    // The previous stack comes back (a sanitizer's, say, which it frees
    // itself when the thread ends); ours is freed only once no longer in use.
    stack_t previous{};
    previous.ss_sp = _previous_stack;
    previous.ss_size = static_cast<std::size_t>(_previous_size);
    previous.ss_flags = (_previous_flags & SS_DISABLE) ? SS_DISABLE : 0;
    if (sigaltstack(&previous, nullptr) != 0)
        return;
    const long page = sysconf(_SC_PAGESIZE);
    munmap(_stack, (page > 0 ? static_cast<std::size_t>(page) : 4096) + ALT_STACK_SIZE);
}

void install_crash_log()
{
    if (g_installed.exchange(true))
        return;
    g_utc_offset.store(local_utc_offset());

    // Loads the unwinder now, outside any signal handler.
    void* warm[2];
    backtrace(warm, 2);

    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof(g_alt_stack);
    sigaltstack(&alt, nullptr);

    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : FATAL_SIGNALS)
        sigaction(sig, &action, nullptr);

    g_previous_terminate = std::set_terminate(on_terminate);
}
