#pragma once
// An in-memory HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE (two separate trees)
// for tests on any system: keys hold named
// values (type + bytes), faults can be injected, and every call is recorded so
// a test can see which access was asked for and that each key was closed.
// It answers with the same Win32 codes as the real registry. Qt-free.
#include "os/registry.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Value types as Windows numbers them (REG_SZ, REG_DWORD); own names so this
// header can sit beside <windows.h>.
constexpr unsigned long SIM_REG_SZ = 1;
constexpr unsigned long SIM_REG_EXPAND_SZ = 2;
constexpr unsigned long SIM_REG_BINARY = 3;
constexpr unsigned long SIM_REG_DWORD = 4;
constexpr unsigned long SIM_REG_MULTI_SZ = 7;

constexpr long WIN_ERROR_INVALID_HANDLE = 6;

struct SimRegValue {
    unsigned long type = SIM_REG_SZ;
    std::string data;   // REG_SZ/REG_EXPAND_SZ: the UTF-8 text as given; other types: raw bytes

    // A REG_DWORD of `value`, stored little-endian as Windows does.
    static SimRegValue dword(std::uint32_t value);
};

class SimulatedRegistry : public Registry {
public:
    enum class Op { open, set, remove, query, read_string, read_dword, close };
    enum class Hive { current_user, local_machine };

    struct Call {
        Op op;
        std::string target;   // open: the subkey; otherwise the value name
        RegAccess access = RegAccess::read;   // open only
        long result = 0;
        Hive hive = Hive::current_user;       // open only
    };

    // --- Registry ---
    long open_current_user_key(const std::string& subkey, RegAccess access, RegKey* key) override;
    long open_local_machine_key(const std::string& subkey, RegAccess access, RegKey* key) override;
    long set_string_value(RegKey key, const std::string& name, const std::string& data) override;
    long delete_value(RegKey key, const std::string& name) override;
    long query_value(RegKey key, const std::string& name) override;
    long read_string_value(RegKey key, const std::string& name, std::string* out) override;
    long read_dword_value(RegKey key, const std::string& name, std::uint32_t* out) override;
    long close_key(RegKey key) override;
    std::string error_text(long code) const override;

    // --- Arranging the state (not recorded); the current user's tree unless told ---
    void create_key(const std::string& subkey, Hive hive = Hive::current_user);
    void remove_key(const std::string& subkey, Hive hive = Hive::current_user);
    void put_value(const std::string& subkey, const std::string& name, SimRegValue value,
                   Hive hive = Hive::current_user);

    // --- Faults ---
    // Opening with this access answers `code` (e.g. access denied), in either tree.
    void fail_open(RegAccess access, long code = WIN_ERROR_ACCESS_DENIED);
    // Every call of this operation (set, remove, query, read_…) answers `code`.
    void fail(Op op, long code = WIN_ERROR_ACCESS_DENIED);

    // --- Looking at it ---
    bool has_key(const std::string& subkey, Hive hive = Hive::current_user) const;
    std::optional<SimRegValue> value(const std::string& subkey, const std::string& name,
                                     Hive hive = Hive::current_user) const;
    const std::vector<Call>& calls() const { return _calls; }
    // The calls in a compact form, e.g. "open set_value 0", "set ZelvikAgent 0", "close 0";
    // an opening in the machine's tree reads "open hklm read 0".
    std::vector<std::string> trace() const;
    // Keys opened and not yet closed.
    int open_keys() const { return static_cast<int>(_handles.size()); }
    void clear_calls() { _calls.clear(); }

private:
    struct Handle {
        Hive hive;
        std::string subkey;
        RegAccess access;
    };
    // Key and value names compare without regard to ASCII case, as in Windows.
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using Values = std::map<std::string, SimRegValue, NoCase>;
    using Keys = std::map<std::string, Values, NoCase>;

    long _record(Op op, const std::string& target, long result, RegAccess access = RegAccess::read,
                 Hive hive = Hive::current_user);
    const Handle* _handle(RegKey key) const;
    long _open(Hive hive, const std::string& subkey, RegAccess access, RegKey* key);
    // The value a read handle names, or the code the read answers.
    long _readable(Op op, RegKey key, const std::string& name, const SimRegValue** found);

    std::map<Hive, Keys> _keys;
    std::map<RegKey, Handle> _handles;
    RegKey _next_handle = 0x100;
    std::map<RegAccess, long> _open_faults;
    std::map<Op, long> _op_faults;
    std::vector<Call> _calls;
};
