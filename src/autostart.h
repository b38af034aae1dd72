#pragma once
// Start with Windows: one value under the current user's Run key. Qt-free:
// the mingw cross-build runs exactly this code under Wine.

// Name of the registry value.
inline constexpr char APP_NAME[] = "ZelvikAgent";
// The Run key below HKEY_CURRENT_USER.
inline constexpr char RUN_KEY[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class AutostartManager {
public:
    AutostartManager() = delete;
    // yes: add or replace the value; no: remove it. Answers whether that was done.
    static bool set_autostart(bool enable);
    // Whether the value exists.
    static bool is_autostart_enabled();
};
