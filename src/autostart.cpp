#include "autostart.h"

#include "exception_text.h"
#include "os/console.h"
#include "os/platform.h"
#include "os/registry.h"

#include <exception>
#include <string>

namespace {

const std::string LINE_NOT_WINDOWS = "[Autostart] Управление автозапуском поддерживается только для Windows.";
const std::string LINE_ENABLED = "[Autostart] Автозапуск включен: ";
const std::string LINE_DISABLED = "[Autostart] Автозапуск отключен.";
const std::string LINE_WRITE_ERROR = "[Autostart] Ошибка изменения реестра: ";
const std::string LINE_READ_ERROR = "[Autostart] Ошибка чтения реестра: ";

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

    long open(RegAccess access)
    {
        const long rc = _registry.open_current_user_key(RUN_KEY, access, &_key);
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

} // namespace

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

bool AutostartManager::is_autostart_enabled()
{
    if (!on_windows())
        return false;
    try {
        Registry& registry = current_registry();
        OpenRunKey run_key(registry);
        long rc = run_key.open(RegAccess::read);
        if (rc == WIN_ERROR_SUCCESS) {
            // Any value of that name counts as on, whatever its type and data.
            rc = registry.query_value(run_key.key(), APP_NAME);
            run_key.close();
        }
        if (rc == WIN_ERROR_SUCCESS)
            return true;
        if (rc != WIN_ERROR_FILE_NOT_FOUND)   // missing key or value: simply off
            console_line(LINE_READ_ERROR + registry.error_text(rc));
        return false;
    } catch (...) {
        console_line(LINE_READ_ERROR + current_exception_description());
        return false;
    }
}
