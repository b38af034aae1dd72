/*
 * Gathers the settings an administrator provides for the machine and decides when they apply.
 * read_provisioned_settings picks one source by operating system, the registry or a JSON file, and
 * fills a ProvisionedSettings whose fields stay unset unless a usable value was found. Reasons for
 * not using something are collected as texts, which ProvisionedSettingsReader logs without
 * repeating them on each read. The functions at the end combine the result with the user's own
 * configuration, which wins wherever it is not empty.
 */
#include "policy.h"

#include "log.h"
#include "os/platform.h"
#include "os/policy_source.h"
#include "os/registry.h"
#include "outside_json.h"

#include <exception>
#include <string_view>

const QString POLICY_KEY_TEXT = QStringLiteral("HKLM\\") + QString::fromLatin1(POLICY_KEY);

namespace {

// Turns empty text into "not set", so has_value() alone tells whether something is provisioned.
// The *_is_provisioned functions rely on this: a token of "" must not count as one.
std::optional<QString> text_or_none(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// The system's error texts end in a full stop of their own.
QString clause(const std::string& text)
{
    // Trimming comes first: in "Denied.\r\n" the line break would hide the full stop from the loop
    // below.
    QString out = QString::fromStdString(text).trimmed();
    while (out.endsWith(QLatin1Char('.')))
        out.chop(1);
    return out;
}

QString unused_member(const char* name, const QString& where, const QString& why)
{
    // One arg() call with three texts substitutes them in a single pass, so a "%1" inside a path
    // or reason is left as it is. Chained calls would replace it.
    return QStringLiteral("Настройка администратора %1 из %2 не используется: %3.")
        .arg(QString::fromLatin1(name), where, why);
}

void from_file(ProvisionedSettings* out, QStringList* problems)
{
    const std::string path = policy_file_path();
    const QString where = QString::fromStdString(path);
    const QString refused = QStringLiteral("Настройки администратора из %1 не используются: %2.");
    std::string text;
    std::string why;
    switch (read_policy_file(path, &text, &why)) {
    case PolicyFileStatus::missing:
        return;
    case PolicyFileStatus::refused:
        problems->append(refused.arg(where, clause(why)));
        return;
    case PolicyFileStatus::read:
        break;
    }

    // Windows tools write a byte-order mark; it says nothing here.
    std::string_view body(text);
    // substr() on a shorter text returns what there is, so an empty file gets past this line and
    // is refused by the parser instead.
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        body.remove_prefix(3);
    // No read_members list is passed, so a number beyond the range of a double refuses the whole
    // file, even in a member that is not used here.
    Json parsed;
    try {
        // The error names a place, never the text: the file holds the token.
        parsed = parse_outside_json(body);
    } catch (const std::exception& e) {
        problems->append(refused.arg(where, QStringLiteral("это не JSON (%1)").arg(QString::fromUtf8(e.what()))));
        return;
    }
    // find() on an array or a plain value just reports nothing found, so without this check a file
    // holding [1] would be ignored without a word.
    if (!parsed.is_object()) {
        problems->append(refused.arg(
            where, QStringLiteral("в файле %1, а не объект").arg(QString::fromLatin1(parsed.type_name()))));
        return;
    }

    // An absent member and an explicit null both mean "not set" and are not reported. For a wrong
    // type the message names the type only, so a token written as a number does not reach the log.
    const auto text_member = [&](const char* name) -> std::optional<QString> {
        const auto it = parsed.find(name);
        if (it == parsed.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string()) {
            problems->append(unused_member(name, where, QStringLiteral("ожидается текст, а не %1")
                                                            .arg(QString::fromLatin1(it->type_name()))));
            return std::nullopt;
        }
        return to_qstring(it->get<std::string>());
    };
    // A token of blanks only ends up unset, while a printer name keeps its blanks and is dropped
    // only when empty.
    if (auto token = text_member("token"))
        out->token = text_or_none(token->trimmed());
    if (auto printer = text_member("printer_name"))
        out->printer_name = text_or_none(*printer);

    // Accepts true, false, 0 and 1. Both 2 and 1.0 are reported and leave the field unset; the
    // latter is a floating-point number, not an integer.
    const auto autostart = parsed.find("autostart");
    if (autostart != parsed.end() && !autostart->is_null()) {
        // 0 and 1 as well: the registry's value is a number.
        if (autostart->is_boolean())
            out->autostart = autostart->get<bool>();
        else if (autostart->is_number_integer() && (*autostart == 0 || *autostart == 1))
            out->autostart = *autostart == 1;
        else
            problems->append(unused_member("autostart", where, QStringLiteral("ожидается true или false, а не %1")
                                                                   .arg(to_qstring(json_value_text(*autostart)))));
    }
}

void from_registry(ProvisionedSettings* out, QStringList* problems)
{
    Registry& registry = current_registry();
    RegKey key = 0;
    // A missing key is the ordinary unmanaged machine and is not reported. Both early returns come
    // before a key is open, so they have nothing to close.
    const long rc = registry.open_local_machine_key(POLICY_KEY, RegAccess::read, &key);
    if (rc == WIN_ERROR_FILE_NOT_FOUND)
        return;
    if (rc != WIN_ERROR_SUCCESS) {
        problems->append(QStringLiteral("Настройки администратора из %1 не прочитаны: %2.")
                             .arg(POLICY_KEY_TEXT, clause(registry.error_text(rc))));
        return;
    }
    // A missing value is silent, and another error costs only that value: the reads after it still
    // take place.
    const auto failed = [&](const char* name, long code) {
        if (code != WIN_ERROR_FILE_NOT_FOUND)
            problems->append(unused_member(name, POLICY_KEY_TEXT, clause(registry.error_text(code))));
    };
    std::string text;
    long value_rc = registry.read_string_value(key, POLICY_VALUE_TOKEN, &text);
    if (value_rc == WIN_ERROR_SUCCESS)
        out->token = text_or_none(QString::fromStdString(text).trimmed());
    else
        failed(POLICY_VALUE_TOKEN, value_rc);
    value_rc = registry.read_string_value(key, POLICY_VALUE_PRINTER, &text);
    if (value_rc == WIN_ERROR_SUCCESS)
        out->printer_name = text_or_none(QString::fromStdString(text));
    else
        failed(POLICY_VALUE_PRINTER, value_rc);
    // Any non-zero number means on. A stored 0 sets the field to false, which differs from leaving
    // it unset.
    std::uint32_t flag = 0;
    value_rc = registry.read_dword_value(key, POLICY_VALUE_AUTOSTART, &flag);
    if (value_rc == WIN_ERROR_SUCCESS)
        out->autostart = flag != 0;
    else
        failed(POLICY_VALUE_AUTOSTART, value_rc);
    // Reached on every path once the key is open; a return added above would have to close it too.
    registry.close_key(key);
}

} // namespace

ProvisionedSettings read_provisioned_settings(QStringList* problems)
{
    ProvisionedSettings settings;
    switch (current_os()) {
    case Os::windows:
        from_registry(&settings, problems);
        break;
    case Os::linux_os:
        from_file(&settings, problems);
        break;
    case Os::other:
        break;
    }
    return settings;
}

ProvisionedSettings ProvisionedSettingsReader::read()
{
    QStringList problems;
    ProvisionedSettings settings = read_provisioned_settings(&problems);
    // Compared by full text, so the same setting failing for a new reason is logged again.
    for (const QString& p : problems) {
        if (!_reported.contains(p))
            log_warning(one_line(p));
    }
    // Replaced, not merged, so a problem that went away is forgotten. Reads finding A, then A and
    // B, then B, then A log A, B, nothing, and A again.
    _reported = problems;
    return settings;
}

QString effective_token(const AgentConfig& config, const ProvisionedSettings& provisioned)
{
    const QString own = config_token(config);
    return own.isEmpty() ? provisioned.token.value_or(QString()) : own;
}

// Must test the same condition as effective_token, so that it is true just when the
// administrator's token is the one returned there.
bool token_is_provisioned(const AgentConfig& config, const ProvisionedSettings& provisioned)
{
    return config_token(config).isEmpty() && provisioned.token.has_value();
}

QString effective_printer_name(const AgentConfig& config, const ProvisionedSettings& provisioned)
{
    const QString own = config_printer_name(config);
    return own.isEmpty() ? provisioned.printer_name.value_or(QString()) : own;
}

bool printer_is_provisioned(const AgentConfig& config, const ProvisionedSettings& provisioned)
{
    return config_printer_name(config).isEmpty() && provisioned.printer_name.has_value();
}

QString provisioned_in_use_text(const AgentConfig& config, const ProvisionedSettings& provisioned)
{
    QStringList used;
    if (token_is_provisioned(config, provisioned))
        used << QStringLiteral("токен ") + TOKEN_MASK;
    // Dereferencing printer_name relies on printer_is_provisioned having checked that it is set.
    // With a user's own token and a provisioned printer, only the printer is listed.
    if (printer_is_provisioned(config, provisioned))
        used << QStringLiteral("принтер: ") + *provisioned.printer_name;
    if (used.isEmpty())
        return {};
    return QStringLiteral("Используются настройки администратора: ") + used.join(QStringLiteral(", "));
}
