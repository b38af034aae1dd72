#pragma once
// Facts about the running system that the logic must be able to fake in
// tests: the operating system's name and the executable's full path.
#include <string>

// "Windows", "Linux" or the name of another system. Tests override it to drive
// each platform branch on Linux.
std::string os_name();

// Makes os_name() answer `name` while alive (empty: the real answer), then
// puts back whatever answered before, so a test that ends early leaves no
// other system behind.
class ScopedOsName {
public:
    explicit ScopedOsName(const std::string& name);
    ~ScopedOsName();
    ScopedOsName(const ScopedOsName&) = delete;
    ScopedOsName& operator=(const ScopedOsName&) = delete;

private:
    std::string _previous;
};

// The system as the logic branches on it, from os_name(): the one place the
// name is compared.
enum class Os { windows, linux_os, other };
Os current_os();

// The platform's line break in the files the agent writes (config.json,
// agent.log, the crash records).
#ifdef _WIN32
constexpr char PLATFORM_NEWLINE[] = "\r\n";
#else
constexpr char PLATFORM_NEWLINE[] = "\n";
#endif

// Full path of the running executable, UTF-8 (on Windows the module path).
std::string executable_path();

// Makes executable_path() answer `path` while alive (empty: the real answer),
// then puts back whatever answered before.
class ScopedExecutablePath {
public:
    explicit ScopedExecutablePath(const std::string& path);
    ~ScopedExecutablePath();
    ScopedExecutablePath(const ScopedExecutablePath&) = delete;
    ScopedExecutablePath& operator=(const ScopedExecutablePath&) = delete;

private:
    std::string _previous;
};

// Whether the process's standard output / standard error lead anywhere. A
// Windows GUI program started from the Start menu or the Run key has neither;
// the agent then keeps its console lines in a file and shows start-up
// failures in a message box. The first call must come before the process
// opens any file (agent_main makes it first).
bool standard_output_connected();
bool standard_error_connected();

// The TLS backend that ships with the agent on this system ("schannel" on
// Windows, "openssl" elsewhere).
std::string shipped_tls_backend();

// The real answers, one implementation per platform (platform_posix.cpp,
// platform_win32.cpp).
std::string real_os_name();
std::string real_executable_path();
