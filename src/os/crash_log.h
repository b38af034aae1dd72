#pragma once
// Crash records: when the process dies of a fatal signal (SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE, SIGILL), an unhandled structured exception (Windows) or
// std::terminate, one ERROR record in the log's own format is appended to
// agent.log before the process ends, so a crash on a workstation can be
// diagnosed from the log. The process still dies as it would have: the signal
// is raised again with its default action (exit status and core dumps as
// before), the default terminate handler still runs.
//
// Qt-free on purpose: a dying process can rely on nothing but the system
// calls, so the record is formatted by hand into fixed buffers and written
// with one write to a descriptor opened beforehand.
#include <string>

// Where crash records go: the file is opened once more for appending, on a
// descriptor of its own (nothing of the log writer is touched by a dying
// process). An empty path closes it: records then go nowhere. Also updates the
// local-time offset used for the record's time stamp.
void crash_log_set_file(const std::string& utf8_path);

// Installs the hooks, once per process (later calls do nothing). Safe to call
// before or after crash_log_set_file.
void install_crash_log();

// Gives the calling thread room of its own for the crash hooks while the
// object lives, so a stack overflow on that thread still leaves its record
// (the hooks cannot run on the stack that overflowed). install_crash_log
// gives its own thread such room for good; every other thread that runs the
// agent's code holds one of these for as long as it runs.
class CrashLogThreadStack {
public:
    CrashLogThreadStack();
    ~CrashLogThreadStack();
    CrashLogThreadStack(const CrashLogThreadStack&) = delete;
    CrashLogThreadStack& operator=(const CrashLogThreadStack&) = delete;

private:
    void* _stack = nullptr;
    void* _previous_stack = nullptr;
    unsigned long long _previous_size = 0;
    int _previous_flags = 0;
};

// Message text that starts every crash record (after "[ERROR] ").
extern const char* const CRASH_LOG_MESSAGE;
