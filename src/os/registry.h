#pragma once
// The few registry calls autostart and the administrator's settings need,
// behind an interface: the Win32 implementation on Windows, a simulated one in
// tests (tests/doubles). Qt-free.
#include "os/scoped_override.h"
#include <cstdint>
#include <string>

// Win32 error codes the logic tells apart (same values as Windows).
constexpr long WIN_ERROR_SUCCESS = 0;
constexpr long WIN_ERROR_FILE_NOT_FOUND = 2;
constexpr long WIN_ERROR_ACCESS_DENIED = 5;
constexpr long WIN_ERROR_MORE_DATA = 234;
// ERROR_UNSUPPORTED_TYPE, as RegGetValue answers for a value of another type.
constexpr long WIN_ERROR_UNSUPPORTED_TYPE = 1630;

// Longest string value read, in bytes of its UTF-16 data: what an
// administrator puts there is a token or a printer name, not a document.
constexpr unsigned long REG_STRING_MAX_BYTES = 16 * 1024;

enum class RegAccess { set_value, read };   // KEY_SET_VALUE, KEY_READ
using RegKey = std::uintptr_t;

class Registry {
public:
    virtual ~Registry() = default;
    // RegOpenKeyEx(HKEY_CURRENT_USER, subkey, 0, access, key); never creates the key.
    virtual long open_current_user_key(const std::string& subkey, RegAccess access, RegKey* key) = 0;
    // RegOpenKeyEx(HKEY_LOCAL_MACHINE, subkey, 0, access | KEY_WOW64_64KEY, key): the
    // machine's own view whatever the build's bitness; never creates the key.
    virtual long open_local_machine_key(const std::string& subkey, RegAccess access, RegKey* key) = 0;
    // RegSetValueEx(key, name, 0, REG_SZ, data with its terminating null); UTF-8 in, UTF-16 stored.
    virtual long set_string_value(RegKey key, const std::string& name, const std::string& data) = 0;
    // RegDeleteValue(key, name)
    virtual long delete_value(RegKey key, const std::string& name) = 0;
    // RegQueryValueEx(key, name, ...); type and data are not looked at.
    virtual long query_value(RegKey key, const std::string& name) = 0;
    // A REG_SZ or REG_EXPAND_SZ value (not expanded) as UTF-8, up to its first
    // null. Another type: WIN_ERROR_UNSUPPORTED_TYPE; longer than
    // REG_STRING_MAX_BYTES: WIN_ERROR_MORE_DATA. `out` is changed only on success.
    virtual long read_string_value(RegKey key, const std::string& name, std::string* out) = 0;
    // A REG_DWORD value; another type or size: WIN_ERROR_UNSUPPORTED_TYPE.
    virtual long read_dword_value(RegKey key, const std::string& name, std::uint32_t* out) = 0;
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
