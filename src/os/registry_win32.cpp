#include "os/registry.h"
#include "os/wide.h"

#include <windows.h>

namespace {

HKEY as_hkey(RegKey key)
{
    return reinterpret_cast<HKEY>(key);
}

// The wide-character functions throughout, so a path with Cyrillic letters is
// stored intact whatever the system's ANSI code page is.
class Win32Registry : public Registry {
public:
    long open_current_user_key(const std::string& subkey, RegAccess access, RegKey* key) override
    {
        HKEY opened = nullptr;
        const REGSAM sam = access == RegAccess::set_value ? KEY_SET_VALUE : KEY_READ;
        const LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, widen(subkey).c_str(), 0, sam, &opened);
        *key = rc == ERROR_SUCCESS ? reinterpret_cast<RegKey>(opened) : 0;
        return rc;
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
