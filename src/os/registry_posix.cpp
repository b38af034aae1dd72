#include "os/registry.h"

// No registry outside Windows: the autostart logic stops before it reaches
// it, unless a test puts its own registry in place. Every call is refused.

namespace {

constexpr long NOT_SUPPORTED = 50;   // ERROR_NOT_SUPPORTED

class UnsupportedRegistry : public Registry {
public:
    long open_current_user_key(const std::string&, RegAccess, RegKey*) override { return NOT_SUPPORTED; }
    // No machine key can hold anything here: the administrator's settings
    // are simply not there, which is no failure to report.
    long open_local_machine_key(const std::string&, RegAccess, RegKey* key) override
    {
        *key = 0;
        return WIN_ERROR_FILE_NOT_FOUND;
    }
    long set_string_value(RegKey, const std::string&, const std::string&) override { return NOT_SUPPORTED; }
    long delete_value(RegKey, const std::string&) override { return NOT_SUPPORTED; }
    long query_value(RegKey, const std::string&) override { return NOT_SUPPORTED; }
    long read_string_value(RegKey, const std::string&, std::string*) override { return NOT_SUPPORTED; }
    long read_dword_value(RegKey, const std::string&, std::uint32_t*) override { return NOT_SUPPORTED; }
    long close_key(RegKey) override { return NOT_SUPPORTED; }
    std::string error_text(long code) const override
    {
        return "(" + std::to_string(code) + ") not supported on this system";
    }
};

} // namespace

Registry& platform_registry()
{
    static UnsupportedRegistry none;
    return none;
}
