#include "config.h"

#include "app_constants.h"
#include "log.h"
#include "os/platform.h"
#include "outside_json.h"
#include "secret_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>
#include <string_view>

const QString TOKEN_MASK = QStringLiteral("***");

namespace {

const QString CONFIG_READ_ERROR = QStringLiteral("Ошибка чтения конфига: ");
const QString CONFIG_SAVE_ERROR = QStringLiteral("Ошибка сохранения конфига: ");

// The JSON library prefixes its messages with an internal id
// ("[json.exception.parse_error.101] "); the log shows only the description.
QString describe(const std::exception& e)
{
    static const QRegularExpression prefix(QStringLiteral("^\\[json\\.exception\\.[a-z_]+\\.\\d+\\] "));
    return QString::fromUtf8(e.what()).remove(prefix);
}

QString text_member(const AgentConfig& record, const char* name)
{
    if (!record.is_object())
        return {};
    const auto it = record.find(name);
    if (it == record.end() || !it->is_string())
        return {};
    return to_qstring(it->get_ref<const std::string&>());
}

bool has_token(const AgentConfig& record)
{
    return !config_token(record).isEmpty();
}

// Reads and parses "config.json"; throws std::runtime_error (or the JSON
// library's parse error) with the reason.
Json read_config_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(to_std(file.errorString()));
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(to_std(file.errorString()));

    // The JSON library would skip a byte-order mark silently; the file is
    // defined as UTF-8 without one, so a marked file is not valid JSON.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        throw std::runtime_error("unexpected UTF-8 byte order mark at the start of the file");

    // Depth bounded (writing the record back recurses per level); the error
    // says where and what, never what the file holds: a cut-off token would
    // be quoted in clear otherwise.
    Json parsed = parse_outside_json(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (!parsed.is_object())
        throw std::runtime_error(std::string("the top level is ") + parsed.type_name() + ", not an object");
    return parsed;
}

// The token "config.json" still holds, as files of older versions do; empty
// when it holds none (or cannot be read).
std::string token_in_file(const QString& path)
{
    try {
        const Json file = read_config_file(path);
        return has_token(file) ? file["token"].get<std::string>() : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

// Each member of `from` replaces the member of the same name in its place;
// new members are appended in `from`'s order.
void merge_into(AgentConfig& record, const Json& from)
{
    for (const auto& item : from.items())
        record[item.key()] = item.value();
}

// Writes the record to "config.json" (with its token when keep_token); a
// failure is logged and answers false. Written beside the old file and
// renamed over it on commit: a failure or a kill part-way leaves the
// previous config.json whole.
bool write_config_file(const QString& path, const AgentConfig& record, bool keep_token)
{
    try {
        const std::string text = config_file_text(record, keep_token);
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error(to_std(file.errorString()));
        // A file with the token in clear is the user's alone, before a byte
        // of it is written (the folder on Windows is the user's already).
        if (keep_token && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            throw std::runtime_error(to_std(file.errorString()));
        const auto size = static_cast<qint64>(text.size());
        // A small write stays in the file's buffer, and the "no space" of
        // its flush inside commit() goes unnoticed there (Qt 6.4): the empty
        // temporary file would replace config.json. Flushed and checked first.
        if (file.write(text.data(), size) != size || !file.flush() || !file.commit())
            throw std::runtime_error(to_std(file.errorString()));
    } catch (const std::exception& e) {
        log_error(CONFIG_SAVE_ERROR + one_line(describe(e)));
        return false;
    }
    return true;
}

} // namespace

QString get_config_path()
{
    // Asked before any application object exists and with no application or
    // organisation name: installed copies rely on exactly this folder.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (dir.isEmpty())
        dir = QDir::home().filePath(QStringLiteral(".zelvik"));
    if (!QDir().mkpath(dir))
        throw std::runtime_error("cannot create the configuration folder " + to_std(QDir::toNativeSeparators(dir)));
    return QDir(dir).filePath(QStringLiteral("config.json"));
}

void init_paths()
{
    CONFIG_PATH = get_config_path();
    LOG_FILE_PATH = QFileInfo(CONFIG_PATH).dir().filePath(QStringLiteral("agent.log"));
}

QString config_token(const AgentConfig& record)
{
    return text_member(record, "token");
}

QString config_printer_name(const AgentConfig& record)
{
    return text_member(record, "printer_name");
}

AgentConfig default_config()
{
    AgentConfig record = AgentConfig::object();
    record["token"] = "";
    record["printer_name"] = "";
    record["autostart"] = false;
    return record;
}

AgentConfig load_config(const QString& config_path, SecretStore& store)
{
    AgentConfig record = default_config();

    bool file_read = false;
    const QFileInfo info(config_path);
    if (info.exists() || info.isSymLink()) {
        try {
            Json read = read_config_file(config_path);
            // The server address is built in; older files may still carry one.
            read.erase("server_url");
            merge_into(record, read);
            file_read = true;
        } catch (const std::exception& e) {
            log_error(CONFIG_READ_ERROR + one_line(describe(e)));
        }
    }

    // A token in the file is what older versions wrote: it wins, and the
    // secret storage is not asked.
    if (!has_token(record)) {
        QString token;
        QString error;
        switch (store.read_token(&token, &error)) {
        case SecretStore::ReadStatus::found:
            record["token"] = to_std(token);
            break;
        case SecretStore::ReadStatus::not_found:
            break;
        case SecretStore::ReadStatus::failed:
            log_error(CONFIG_READ_ERROR + one_line(error));
            break;
        }
    }

    if (file_read)
        // JSON leaves DEL, C1 controls and U+2028/U+2029 raw: the record's
        // own escaping keeps a name from the file from starting a line.
        log_info(QStringLiteral("Конфигурация успешно загружена: ") + one_line(config_for_log(record)));
    return record;
}

TokenSaved save_config(AgentConfig& held, const Json& new_config, const QString& config_path, SecretStore& store)
{
    if (!held.is_object())
        held = default_config();
    if (new_config.is_object())
        merge_into(held, new_config);
    held.erase("server_url");

    // A secret leaves its old home only after its new home has it, and a
    // token the user typed is kept somewhere that survives a restart: where
    // the secret storage refuses it, config.json keeps it (as older versions
    // did, readable by the user only) until a later save's write succeeds.
    // A token still in the file goes to the storage first, so it never
    // leaves the file before the storage has it.
    const bool has = has_token(held);
    const QString token = has ? to_qstring(held["token"].get<std::string>()) : QString();
    const bool migrating = has && !token_in_file(config_path).empty();
    bool refused = false;
    QString store_error;
    if (migrating)
        refused = !store.write_token(token, &store_error);

    // Unwritten, an older file's token would win at the next start even
    // where the storage took the new one.
    if (!write_config_file(config_path, held, refused))
        return TokenSaved::nowhere;
    log_info(QStringLiteral("Новая конфигурация успешно сохранена в файл: ") + config_path);

    // An empty token would wipe a stored one for nothing; the dialog never
    // hands one over.
    if (!has)
        return TokenSaved::no_token;
    if (!migrating) {
        refused = !store.write_token(token, &store_error);
        if (refused && !write_config_file(config_path, held, true)) {
            log_error(CONFIG_SAVE_ERROR + one_line(store_error)
                      + QStringLiteral(" (токен не сохранён ни в хранилище секретов, ни в config.json)"));
            return TokenSaved::nowhere;
        }
    }
    if (!refused)
        return TokenSaved::in_store;
    log_error(CONFIG_SAVE_ERROR + one_line(store_error)
              + QStringLiteral(" (токен сохранён в config.json до успешной записи в хранилище секретов)"));
    return TokenSaved::in_file;
}

TokenMove move_file_token(const AgentConfig& held, const QString& config_path, SecretStore& store)
{
    if (!has_token(held) || token_in_file(config_path) != held["token"].get<std::string>())
        return TokenMove::nothing;
    QString error;
    if (!store.write_token(to_qstring(held["token"].get<std::string>()), &error)) {
        log_warning(QStringLiteral("Токен остаётся в config.json: хранилище секретов его не приняло: ") + one_line(error));
        return TokenMove::kept;
    }
    // The storage has it now; a file that cannot be rewritten keeps its copy
    // (the same token), and the next start tries again.
    if (!write_config_file(config_path, held, false))
        return TokenMove::kept;
    log_info(QStringLiteral("Токен перенесён из config.json в хранилище секретов."));
    return TokenMove::moved;
}

std::string config_file_text(const AgentConfig& record, bool keep_token)
{
    Json file_record = record;
    if (file_record.is_object() && !keep_token)
        file_record.erase("token");
    std::string text = file_record.dump(4, ' ', /*ensure_ascii=*/false);
    // Line breaks inside values are escaped, so every '\n' here is a layout break.
    if (std::string_view(PLATFORM_NEWLINE) != "\n") {
        std::string converted;
        converted.reserve(text.size() + text.size() / 16);
        for (const char c : text) {
            if (c == '\n')
                converted += PLATFORM_NEWLINE;
            else
                converted += c;
        }
        text.swap(converted);
    }
    return text;
}

QString config_for_log(const AgentConfig& record)
{
    Json shown = record;
    if (shown.is_object() && shown.contains("token")) {
        Json& token = shown["token"];
        const bool empty = token.is_null() || (token.is_string() && token.get_ref<const std::string&>().empty());
        if (!empty)
            token = to_std(TOKEN_MASK);
    }
    return to_qstring(shown.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace));
}
