#pragma once
// Start with Windows: one value under the current user's Run key; an
// administrator may also set one for every user under the machine's Run key
// (the installer writes it). Qt-free: the mingw cross-build runs exactly this
// code under Wine.
#include <string>

// Name of the registry value.
inline constexpr char APP_NAME[] = "ZelvikAgent";
// The Run key below HKEY_CURRENT_USER, and below HKEY_LOCAL_MACHINE (64-bit view).
inline constexpr char RUN_KEY[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class AutostartManager {
public:
    AutostartManager() = delete;
    // yes: add or replace the value; no: remove it. Answers whether that was done.
    static bool set_autostart(bool enable);
    // Whether the value exists.
    static bool is_autostart_enabled();
    // Whether the machine's Run key holds the value (any type): the agent
    // then starts for every user at logon, whatever the user's own choice.
    static bool is_machine_autostart_enabled();
    // With the machine's value set, the user's own value naming this program
    // would start a second agent at each logon: it is removed. Answers
    // whether it was (false when there is nothing of the kind, or on failure).
    static bool remove_user_duplicate();
    // Whether a Run value's data names the file `exe`: quotes and blanks
    // around it trimmed, compared as Windows compares file names (case
    // ignored, Latin and Cyrillic letters).
    static bool names_program(const std::string& data, const std::string& exe);
};
