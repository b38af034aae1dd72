/*
 * Answers registry calls from two in-memory trees, one per hive, and logs each open, value call
 * and close with its result. Opening a key hands out a numbered handle that remembers the hive,
 * the subkey path and the access asked for. The value calls look that handle up, check its access,
 * then an injected fault, and only then turn to the stored values. The arranging and inspecting
 * methods work on the trees directly and are not logged. Nothing here locks, so threads must not
 * share an object without their own locking.
 */
#include "registry_sim.h"

#include <algorithm>
#include <cctype>

namespace {

const char* access_name(RegAccess access)
{
    return access == RegAccess::set_value ? "set_value" : "read";
}

const char* op_name(SimulatedRegistry::Op op)
{
    switch (op) {
    case SimulatedRegistry::Op::open: return "open";
    case SimulatedRegistry::Op::set: return "set";
    case SimulatedRegistry::Op::remove: return "delete";
    case SimulatedRegistry::Op::query: return "query";
    case SimulatedRegistry::Op::read_string: return "read_string";
    case SimulatedRegistry::Op::read_dword: return "read_dword";
    case SimulatedRegistry::Op::close: return "close";
    }
    return "?";
}

// Bytes the text takes as UTF-16, as Windows stores it (with its null).
unsigned long utf16_bytes(const std::string& utf8)
{
    // Starts at one for the terminating null. "aя" gives 1 + 1 + 1 = 3 units, 6 bytes; a lone
    // four-byte character counts twice at its lead byte and also gives 3 units, 6 bytes.
    unsigned long units = 1;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80)
            ++units;          // a character begins
        if ((c & 0xF8) == 0xF0)
            ++units;          // beyond the BMP: a surrogate pair
    }
    return units * 2;
}

} // namespace

// Byte i takes the eight bits from 8 * i up, whatever the host's byte order: 0x01020304 is stored
// as 04 03 02 01.
SimRegValue SimRegValue::dword(std::uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return SimRegValue{SIM_REG_DWORD, bytes};
}

bool SimulatedRegistry::NoCase::operator()(const std::string& a, const std::string& b) const
{
    // tolower is undefined for a negative char other than EOF, hence the unsigned parameters.
    // Neither "Run" nor "RUN" sorts before the other, which makes them one map key.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

// Hands the result back so that callers can log and return in one statement.
long SimulatedRegistry::_record(Op op, const std::string& target, long result, RegAccess access, Hive hive)
{
    _calls.push_back(Call{op, target, access, result, hive});
    return result;
}

const SimulatedRegistry::Handle* SimulatedRegistry::_handle(RegKey key) const
{
    auto it = _handles.find(key);
    return it == _handles.end() ? nullptr : &it->second;
}

// The key is zeroed first, so a failed open leaves 0, which is never a handle because numbering
// starts at 0x100. An injected fault wins over a missing subkey. Opening does not create a key.
long SimulatedRegistry::_open(Hive hive, const std::string& subkey, RegAccess access, RegKey* key)
{
    *key = 0;
    auto fault = _open_faults.find(access);
    if (fault != _open_faults.end())
        return _record(Op::open, subkey, fault->second, access, hive);
    if (!_keys[hive].count(subkey))
        return _record(Op::open, subkey, WIN_ERROR_FILE_NOT_FOUND, access, hive);
    *key = _next_handle++;
    _handles[*key] = Handle{hive, subkey, access};
    return _record(Op::open, subkey, WIN_ERROR_SUCCESS, access, hive);
}

long SimulatedRegistry::open_current_user_key(const std::string& subkey, RegAccess access, RegKey* key)
{
    return _open(Hive::current_user, subkey, access, key);
}

long SimulatedRegistry::open_local_machine_key(const std::string& subkey, RegAccess access, RegKey* key)
{
    return _open(Hive::local_machine, subkey, access, key);
}

// Windows checks the handle's access first: writing needs KEY_SET_VALUE,
// querying needs KEY_QUERY_VALUE (part of KEY_READ).
long SimulatedRegistry::set_string_value(RegKey key, const std::string& name, const std::string& data)
{
    // The order decides which code wins: a bad handle, then the wrong access, then an injected
    // fault.
    const Handle* h = _handle(key);
    if (!h)
        return _record(Op::set, name, WIN_ERROR_INVALID_HANDLE);
    if (h->access != RegAccess::set_value)
        return _record(Op::set, name, WIN_ERROR_ACCESS_DENIED);
    auto fault = _op_faults.find(Op::set);
    if (fault != _op_faults.end())
        return _record(Op::set, name, fault->second);
    // The handle holds the key's path, not a pointer, so a key removed meanwhile leaves nothing
    // dangling.
    auto& values = _keys[h->hive][h->subkey];
    // emplace leaves an existing entry as it is, so without the erase the old data would stay.
    values.erase(name);   // a replaced value takes the new name's spelling too
    values.emplace(name, SimRegValue{SIM_REG_SZ, data});
    return _record(Op::set, name, WIN_ERROR_SUCCESS);
}

long SimulatedRegistry::delete_value(RegKey key, const std::string& name)
{
    const Handle* h = _handle(key);
    if (!h)
        return _record(Op::remove, name, WIN_ERROR_INVALID_HANDLE);
    if (h->access != RegAccess::set_value)
        return _record(Op::remove, name, WIN_ERROR_ACCESS_DENIED);
    auto fault = _op_faults.find(Op::remove);
    if (fault != _op_faults.end())
        return _record(Op::remove, name, fault->second);
    auto& values = _keys[h->hive][h->subkey];
    if (!values.erase(name))
        return _record(Op::remove, name, WIN_ERROR_FILE_NOT_FOUND);
    return _record(Op::remove, name, WIN_ERROR_SUCCESS);
}

long SimulatedRegistry::query_value(RegKey key, const std::string& name)
{
    const Handle* h = _handle(key);
    if (!h)
        return _record(Op::query, name, WIN_ERROR_INVALID_HANDLE);
    if (h->access != RegAccess::read)
        return _record(Op::query, name, WIN_ERROR_ACCESS_DENIED);
    auto fault = _op_faults.find(Op::query);
    if (fault != _op_faults.end())
        return _record(Op::query, name, fault->second);
    const auto& values = _keys[h->hive][h->subkey];
    return _record(Op::query, name, values.count(name) ? WIN_ERROR_SUCCESS : WIN_ERROR_FILE_NOT_FOUND);
}

// Makes the checks both typed reads share, without recording: the callers still have the type and
// size to check, and log one call with the final code. The found pointer is set only on success
// and leads into the map, so it must be used before the value is replaced or removed.
long SimulatedRegistry::_readable(Op op, RegKey key, const std::string& name, const SimRegValue** found)
{
    *found = nullptr;
    const Handle* h = _handle(key);
    if (!h)
        return WIN_ERROR_INVALID_HANDLE;
    if (h->access != RegAccess::read)
        return WIN_ERROR_ACCESS_DENIED;
    auto fault = _op_faults.find(op);
    if (fault != _op_faults.end())
        return fault->second;
    const auto& values = _keys[h->hive][h->subkey];
    auto it = values.find(name);
    if (it == values.end())
        return WIN_ERROR_FILE_NOT_FOUND;
    *found = &it->second;
    return WIN_ERROR_SUCCESS;
}

long SimulatedRegistry::read_string_value(RegKey key, const std::string& name, std::string* out)
{
    const SimRegValue* v = nullptr;
    long rc = _readable(Op::read_string, key, name, &v);
    // v is null unless rc is success, so each step tests rc before it touches v.
    if (rc == WIN_ERROR_SUCCESS && v->type != SIM_REG_SZ && v->type != SIM_REG_EXPAND_SZ)
        rc = WIN_ERROR_UNSUPPORTED_TYPE;
    // Measures the whole stored text, including anything past an embedded null, before the copy
    // below cuts it. A text of exactly the limit passes.
    if (rc == WIN_ERROR_SUCCESS && utf16_bytes(v->data) > REG_STRING_MAX_BYTES)
        rc = WIN_ERROR_MORE_DATA;
    if (rc == WIN_ERROR_SUCCESS)
        *out = v->data.substr(0, v->data.find('\0'));   // a string ends at its first null
    return _record(Op::read_string, name, rc);
}

long SimulatedRegistry::read_dword_value(RegKey key, const std::string& name, std::uint32_t* out)
{
    const SimRegValue* v = nullptr;
    long rc = _readable(Op::read_dword, key, name, &v);
    if (rc == WIN_ERROR_SUCCESS && (v->type != SIM_REG_DWORD || v->data.size() != 4))
        rc = WIN_ERROR_UNSUPPORTED_TYPE;
    if (rc == WIN_ERROR_SUCCESS) {
        std::uint32_t value = 0;
        // Goes from the highest byte down: 04 03 02 01 builds 0x01, 0x0102, 0x010203, 0x01020304.
        // The cast keeps a byte such as 0xFF from sign-extending over the others.
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char>(v->data[static_cast<std::size_t>(i)]);
        *out = value;
    }
    return _record(Op::read_dword, name, rc);
}

// Handle numbers are not reused, so a second close of the same key answers invalid handle.
// Injected faults are not consulted here.
long SimulatedRegistry::close_key(RegKey key)
{
    if (!_handles.erase(key))
        return _record(Op::close, {}, WIN_ERROR_INVALID_HANDLE);
    return _record(Op::close, {}, WIN_ERROR_SUCCESS);
}

std::string SimulatedRegistry::error_text(long code) const
{
    const char* text = "Win32 error";
    switch (code) {
    case WIN_ERROR_SUCCESS: text = "The operation completed successfully."; break;
    case WIN_ERROR_FILE_NOT_FOUND: text = "The system cannot find the file specified."; break;
    case WIN_ERROR_ACCESS_DENIED: text = "Access is denied."; break;
    case WIN_ERROR_INVALID_HANDLE: text = "The handle is invalid."; break;
    case WIN_ERROR_MORE_DATA: text = "More data is available."; break;
    case WIN_ERROR_UNSUPPORTED_TYPE: text = "Data of this type is not supported."; break;
    default: break;
    }
    // Gives "(6) The handle is invalid.", for example; a code not listed above gives "(1234) Win32
    // error".
    return "(" + std::to_string(code) + ") " + text;
}

void SimulatedRegistry::create_key(const std::string& subkey, Hive hive)
{
    // Indexing is enough to create the key; one that exists keeps its values.
    _keys[hive][subkey];
}

void SimulatedRegistry::remove_key(const std::string& subkey, Hive hive)
{
    _keys[hive].erase(subkey);
}

void SimulatedRegistry::put_value(const std::string& subkey, const std::string& name, SimRegValue value, Hive hive)
{
    auto& values = _keys[hive][subkey];
    values.erase(name);
    values.emplace(name, std::move(value));
}

// The fault stays for later opens with this access; another call replaces the code.
void SimulatedRegistry::fail_open(RegAccess access, long code)
{
    _open_faults[access] = code;
}

void SimulatedRegistry::fail(Op op, long code)
{
    _op_faults[op] = code;
}

bool SimulatedRegistry::has_key(const std::string& subkey, Hive hive) const
{
    auto tree = _keys.find(hive);
    return tree != _keys.end() && tree->second.count(subkey) != 0;
}

// Uses find at each level, since indexing would add entries and a const map does not allow it. An
// empty result does not tell a missing key from a missing value.
std::optional<SimRegValue> SimulatedRegistry::value(const std::string& subkey, const std::string& name, Hive hive) const
{
    auto tree = _keys.find(hive);
    if (tree == _keys.end())
        return std::nullopt;
    auto key = tree->second.find(subkey);
    if (key == tree->second.end())
        return std::nullopt;
    auto it = key->second.find(name);
    if (it == key->second.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> SimulatedRegistry::trace() const
{
    std::vector<std::string> out;
    for (const Call& c : _calls) {
        std::string line = op_name(c.op);
        // An open shows its access in place of the subkey; a close has no target, so a refused one
        // reads "close 6".
        if (c.op == Op::open)
            line += std::string(c.hive == Hive::local_machine ? " hklm " : " ") + access_name(c.access);
        else if (c.op != Op::close)
            line += " " + c.target;
        line += " " + std::to_string(c.result);
        out.push_back(line);
    }
    return out;
}
