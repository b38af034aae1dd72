#pragma once
// The few registry calls autostart needs, behind an interface: the Win32
// implementation on Windows, a simulated one in tests (tests/doubles). Qt-free.
#include "os/scoped_override.h"
#include <cstdint>
#include <string>

// Win32 error codes the logic tells apart (same values as Windows).
constexpr long WIN_ERROR_SUCCESS = 0;
constexpr long WIN_ERROR_FILE_NOT_FOUND = 2;
constexpr long WIN_ERROR_ACCESS_DENIED = 5;

enum class RegAccess { set_value, read };   // KEY_SET_VALUE, KEY_READ
using RegKey = std::uintptr_t;

class Registry {
public:
    virtual ~Registry() = default;
    // RegOpenKeyEx(HKEY_CURRENT_USER, subkey, 0, access, key); never creates the key.
    virtual long open_current_user_key(const std::string& subkey, RegAccess access, RegKey* key) = 0;
    // RegSetValueEx(key, name, 0, REG_SZ, data with its terminating null); UTF-8 in, UTF-16 stored.
    virtual long set_string_value(RegKey key, const std::string& name, const std::string& data) = 0;
    // RegDeleteValue(key, name)
    virtual long delete_value(RegKey key, const std::string& name) = 0;
    // RegQueryValueEx(key, name, ...); type and data are not looked at.
    virtual long query_value(RegKey key, const std::string& name) = 0;
    // RegCloseKey(key)
    virtual long close_key(RegKey key) = 0;
    // Description of an error code, e.g. "(5) Access is denied."
    virtual std::string error_text(long code) const = 0;
};

// The registry the logic uses: the override when set, else the platform's.
Registry& current_registry();
using ScopedRegistry = ScopedOverride<Registry>;
// Win32 on Windows; elsewhere one that refuses every call (never consulted there).
Registry& platform_registry();
