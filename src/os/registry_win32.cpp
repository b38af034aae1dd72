#include "os/registry.h"
#include "os/wide.h"

#include <windows.h>

namespace {

HKEY as_hkey(RegKey key)
{
    return reinterpret_cast<HKEY>(key);
}

REGSAM access_mask(RegAccess access)
{
    return access == RegAccess::set_value ? KEY_SET_VALUE : KEY_READ;
}

// The wide-character functions throughout, so a path with Cyrillic letters is
// stored intact whatever the system's ANSI code page is.
class Win32Registry : public Registry {
public:
    long open_current_user_key(const std::string& subkey, RegAccess access, RegKey* key) override
    {
        HKEY opened = nullptr;
        const LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, access_mask(access), &opened);
        *key = rc == ERROR_SUCCESS ? reinterpret_cast<RegKey>(opened) : 0;
        return rc;
    }

    long open_local_machine_key(const std::string& subkey, RegAccess access, RegKey* key) override
    {
        // A 32-bit build would otherwise be sent to WOW6432Node, where
        // deployment tools do not write.
        HKEY opened = nullptr;
        const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(subkey).c_str(), 0,
                                         access_mask(access) | KEY_WOW64_64KEY, &opened);
        *key = rc == ERROR_SUCCESS ? reinterpret_cast<RegKey>(opened) : 0;
        return rc;
    }

    long read_string_value(RegKey key, const std::string& name, std::string* out) override
    {
        const std::wstring wide_name = widen(name);
        DWORD type = 0;
        DWORD bytes = 0;
        LSTATUS rc = RegQueryValueExW(as_hkey(key), wide_name.c_str(), nullptr, &type, nullptr, &bytes);
        if (rc != ERROR_SUCCESS)
            return rc;
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            return ERROR_UNSUPPORTED_TYPE;
        if (bytes > REG_STRING_MAX_BYTES)
            return ERROR_MORE_DATA;
        // One character more than asked for: the stored data need not end in a null.
        std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        rc = RegQueryValueExW(as_hkey(key), wide_name.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(text.data()), &got);
        if (rc != ERROR_SUCCESS)
            return rc;   // ERROR_MORE_DATA when it grew in between: not read half
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            return ERROR_UNSUPPORTED_TYPE;
        text.resize(got / sizeof(wchar_t));
        const std::size_t end = text.find(L'\0');
        if (end != std::wstring::npos)
            text.resize(end);
        *out = narrow(text);
        return ERROR_SUCCESS;
    }

    long read_dword_value(RegKey key, const std::string& name, std::uint32_t* out) override
    {
        DWORD type = 0;
        DWORD value = 0;
        DWORD bytes = sizeof(value);
        const LSTATUS rc = RegQueryValueExW(as_hkey(key), widen(name).c_str(), nullptr, &type,
                                            reinterpret_cast<BYTE*>(&value), &bytes);
        // A longer value of another type answers ERROR_MORE_DATA with its type set.
        if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && (type != REG_DWORD || bytes != sizeof(value)))
            return ERROR_UNSUPPORTED_TYPE;
        if (rc != ERROR_SUCCESS)
            return rc;
        *out = value;
        return ERROR_SUCCESS;
    }

    long set_string_value(RegKey key, const std::string& name, const std::string& data) override
    {
        const std::wstring text = widen(data);
        // REG_SZ data is stored with its terminating null: the size counts it.
        const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
        return RegSetValueExW(as_hkey(key), widen(name).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(text.c_str()), bytes);
    }

    long delete_value(RegKey key, const std::string& name) override
    {
        return RegDeleteValueW(as_hkey(key), widen(name).c_str());
    }

    long query_value(RegKey key, const std::string& name) override
    {
        // Only existence matters: no type, data or size is asked for.
        return RegQueryValueExW(as_hkey(key), widen(name).c_str(), nullptr, nullptr, nullptr, nullptr);
    }

    long close_key(RegKey key) override
    {
        return RegCloseKey(as_hkey(key));
    }

    std::string error_text(long code) const override
    {
        return win32_error_text(static_cast<unsigned long>(code));
    }
};

} // namespace

Registry& platform_registry()
{
    static Win32Registry registry;
    return registry;
}
