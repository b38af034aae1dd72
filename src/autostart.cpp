#include "autostart.h"

#include "exception_text.h"
#include "os/console.h"
#include "os/platform.h"
#include "os/registry.h"

#include <cstddef>
#include <exception>
#include <string>

namespace {

const std::string LINE_NOT_WINDOWS = "[Autostart] Управление автозапуском поддерживается только для Windows.";
const std::string LINE_ENABLED = "[Autostart] Автозапуск включен: ";
const std::string LINE_DISABLED = "[Autostart] Автозапуск отключен.";
const std::string LINE_WRITE_ERROR = "[Autostart] Ошибка изменения реестра: ";
const std::string LINE_READ_ERROR = "[Autostart] Ошибка чтения реестра: ";
const std::string LINE_DUPLICATE_REMOVED =
    "[Autostart] Автозапуск для всех пользователей задан администратором: значение пользователя удалено: ";

bool on_windows()
{
    return current_os() == Os::windows;
}

// The Run key while it is open; closes it on every way out, failures included.
class OpenRunKey {
public:
    explicit OpenRunKey(Registry& registry) : _registry(registry) {}
    ~OpenRunKey() { close(); }
    OpenRunKey(const OpenRunKey&) = delete;
    OpenRunKey& operator=(const OpenRunKey&) = delete;

    // The current user's Run key, or the machine's.
    long open(RegAccess access, bool machine = false)
    {
        const long rc = machine ? _registry.open_local_machine_key(RUN_KEY, access, &_key)
                                : _registry.open_current_user_key(RUN_KEY, access, &_key);
        _open = rc == WIN_ERROR_SUCCESS;
        return rc;
    }
    RegKey key() const { return _key; }
    void close()
    {
        if (_open) {
            _open = false;
            _registry.close_key(_key);
        }
    }

private:
    Registry& _registry;
    RegKey _key = 0;
    bool _open = false;
};

// Whether the user's (or the machine's) Run key holds the value: any type
// and data count. A missing key or value is simply no; any other failure is
// reported as well.
bool value_exists(bool machine)
{
    Registry& registry = current_registry();
    OpenRunKey run_key(registry);
    long rc = run_key.open(RegAccess::read, machine);
    if (rc == WIN_ERROR_SUCCESS) {
        rc = registry.query_value(run_key.key(), APP_NAME);
        run_key.close();
    }
    if (rc == WIN_ERROR_SUCCESS)
        return true;
    if (rc != WIN_ERROR_FILE_NOT_FOUND)
        console_line(LINE_READ_ERROR + registry.error_text(rc));
    return false;
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A path as Windows compares file names, for the letters paths here hold:
// Latin and Cyrillic capitals folded to small ones, "/" read as "\". Other
// bytes (longer sequences, broken UTF-8) are kept as they are.
std::string folded_path(const std::string& path)
{
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        const auto b0 = static_cast<unsigned char>(path[i]);
        if (b0 < 0x80) {
            char c = static_cast<char>(b0);
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            out += c == '/' ? '\\' : c;
            ++i;
            continue;
        }
        if ((b0 & 0xE0) == 0xC0 && i + 1 < path.size()
            && (static_cast<unsigned char>(path[i + 1]) & 0xC0) == 0x80) {
            char32_t c = static_cast<char32_t>(((b0 & 0x1F) << 6) | (static_cast<unsigned char>(path[i + 1]) & 0x3F));
            if (c >= 0x0410 && c <= 0x042F)
                c += 0x20;   // А..Я
            else if (c >= 0x0400 && c <= 0x040F)
                c += 0x50;   // Ѐ..Џ, Ё among them
            append_utf8(out, c);
            i += 2;
            continue;
        }
        out += path[i++];
    }
    return out;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

} // namespace

bool AutostartManager::names_program(const std::string& data, const std::string& exe)
{
    std::string path = trimmed(data);
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = trimmed(path.substr(1, path.size() - 2));
    return !exe.empty() && !path.empty() && folded_path(path) == folded_path(exe);
}

bool AutostartManager::set_autostart(bool enable)
{
    if (!on_windows()) {
        console_line(LINE_NOT_WINDOWS);
        return false;
    }
    try {
        Registry& registry = current_registry();
        std::string command_line;
        if (enable) {
            const std::string path = executable_path();
            // An entry of just "" would start nothing at log-on: refuse it
            // rather than report success.
            if (path.empty()) {
                console_line(LINE_WRITE_ERROR + "не удалось определить путь к исполняемому файлу");
                return false;
            }
            command_line = "\"" + path + "\"";
        }

        OpenRunKey run_key(registry);
        long rc = run_key.open(RegAccess::set_value);   // the same access to add and to remove
        if (rc != WIN_ERROR_SUCCESS) {
            console_line(LINE_WRITE_ERROR + registry.error_text(rc));
            return false;
        }

        if (enable) {
            rc = registry.set_string_value(run_key.key(), APP_NAME, command_line);
            run_key.close();
            if (rc != WIN_ERROR_SUCCESS) {
                console_line(LINE_WRITE_ERROR + registry.error_text(rc));
                return false;
            }
            console_line(LINE_ENABLED + command_line);
            return true;
        }

        rc = registry.delete_value(run_key.key(), APP_NAME);
        run_key.close();
        if (rc == WIN_ERROR_SUCCESS) {
            console_line(LINE_DISABLED);
            return true;
        }
        if (rc == WIN_ERROR_FILE_NOT_FOUND)   // nothing to remove: already off
            return true;
        console_line(LINE_WRITE_ERROR + registry.error_text(rc));
        return false;
    } catch (...) {
        console_line(LINE_WRITE_ERROR + current_exception_description());
        return false;
    }
}

namespace {

// Whether the Run value exists (the machine's or the user's); a read that
// fails says so on the console and counts as absent.
bool value_exists_or_absent(bool machine)
{
    if (!on_windows())
        return false;
    try {
        return value_exists(machine);
    } catch (...) {
        console_line(LINE_READ_ERROR + current_exception_description());
        return false;
    }
}

} // namespace

bool AutostartManager::is_autostart_enabled()
{
    return value_exists_or_absent(false);
}

bool AutostartManager::is_machine_autostart_enabled()
{
    return value_exists_or_absent(true);
}

bool AutostartManager::remove_user_duplicate()
{
    if (!on_windows())
        return false;
    try {
        if (!value_exists(true))
            return false;
        Registry& registry = current_registry();
        std::string data;
        {
            OpenRunKey run_key(registry);
            long rc = run_key.open(RegAccess::read);
            if (rc == WIN_ERROR_SUCCESS)
                rc = registry.read_string_value(run_key.key(), APP_NAME, &data);
            // No value, or one of another type, which names no program.
            if (rc == WIN_ERROR_FILE_NOT_FOUND || rc == WIN_ERROR_UNSUPPORTED_TYPE)
                return false;
            if (rc != WIN_ERROR_SUCCESS) {
                console_line(LINE_READ_ERROR + registry.error_text(rc));
                return false;
            }
        }
        // A value starting another copy of the agent is the user's own business.
        if (!names_program(data, executable_path()))
            return false;
        OpenRunKey run_key(registry);
        long rc = run_key.open(RegAccess::set_value);
        if (rc == WIN_ERROR_SUCCESS) {
            rc = registry.delete_value(run_key.key(), APP_NAME);
            run_key.close();
        }
        if (rc == WIN_ERROR_SUCCESS) {
            console_line(LINE_DUPLICATE_REMOVED + data);
            return true;
        }
        if (rc != WIN_ERROR_FILE_NOT_FOUND)   // gone meanwhile: nothing left to do
            console_line(LINE_WRITE_ERROR + registry.error_text(rc));
        return false;
    } catch (...) {
        console_line(LINE_WRITE_ERROR + current_exception_description());
        return false;
    }
}
