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
    case SimulatedRegistry::Op::close: return "close";
    }
    return "?";
}

} // namespace

bool SimulatedRegistry::NoCase::operator()(const std::string& a, const std::string& b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

long SimulatedRegistry::_record(Op op, const std::string& target, long result, RegAccess access)
{
    _calls.push_back(Call{op, target, access, result});
    return result;
}

const SimulatedRegistry::Handle* SimulatedRegistry::_handle(RegKey key) const
{
    auto it = _handles.find(key);
    return it == _handles.end() ? nullptr : &it->second;
}

long SimulatedRegistry::open_current_user_key(const std::string& subkey, RegAccess access, RegKey* key)
{
    *key = 0;
    auto fault = _open_faults.find(access);
    if (fault != _open_faults.end())
        return _record(Op::open, subkey, fault->second, access);
    if (!_keys.count(subkey))
        return _record(Op::open, subkey, WIN_ERROR_FILE_NOT_FOUND, access);
    *key = _next_handle++;
    _handles[*key] = Handle{subkey, access};
    return _record(Op::open, subkey, WIN_ERROR_SUCCESS, access);
}

// Windows checks the handle's access first: writing needs KEY_SET_VALUE,
// querying needs KEY_QUERY_VALUE (part of KEY_READ).
long SimulatedRegistry::set_string_value(RegKey key, const std::string& name, const std::string& data)
{
    const Handle* h = _handle(key);
    if (!h)
        return _record(Op::set, name, WIN_ERROR_INVALID_HANDLE);
    if (h->access != RegAccess::set_value)
        return _record(Op::set, name, WIN_ERROR_ACCESS_DENIED);
    auto fault = _op_faults.find(Op::set);
    if (fault != _op_faults.end())
        return _record(Op::set, name, fault->second);
    auto& values = _keys[h->subkey];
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
    auto& values = _keys[h->subkey];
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
    const auto& values = _keys[h->subkey];
    return _record(Op::query, name, values.count(name) ? WIN_ERROR_SUCCESS : WIN_ERROR_FILE_NOT_FOUND);
}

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
    default: break;
    }
    return "(" + std::to_string(code) + ") " + text;
}

void SimulatedRegistry::create_key(const std::string& subkey)
{
    _keys[subkey];
}

void SimulatedRegistry::remove_key(const std::string& subkey)
{
    _keys.erase(subkey);
}

void SimulatedRegistry::put_value(const std::string& subkey, const std::string& name, SimRegValue value)
{
    auto& values = _keys[subkey];
    values.erase(name);
    values.emplace(name, std::move(value));
}

void SimulatedRegistry::fail_open(RegAccess access, long code)
{
    _open_faults[access] = code;
}

void SimulatedRegistry::fail(Op op, long code)
{
    _op_faults[op] = code;
}

bool SimulatedRegistry::has_key(const std::string& subkey) const
{
    return _keys.count(subkey) != 0;
}

std::optional<SimRegValue> SimulatedRegistry::value(const std::string& subkey, const std::string& name) const
{
    auto key = _keys.find(subkey);
    if (key == _keys.end())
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
        if (c.op == Op::open)
            line += std::string(" ") + access_name(c.access);
        else if (c.op != Op::close)
            line += " " + c.target;
        line += " " + std::to_string(c.result);
        out.push_back(line);
    }
    return out;
}
