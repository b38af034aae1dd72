// "config.json" as found on disk: loaded into the record, saved, and loaded
// again. Whatever the file holds, loading never fails hard, the record keeps
// its three members first, a token found reaches the secret storage with the
// save (and leaves the file), and what a save writes loads back equal.
#include "config.h"
#include "fuzz_support.h"
#include "memory_secret_store.h"
#include "secret_store.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace {

QString g_path;

QByteArray read_all(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fuzz_fail("reading the saved file", file.errorString());
    return file.readAll();
}

QString shown(const Json& j)
{
    return to_qstring(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void check_record_shape(const AgentConfig& record)
{
    FUZZ_CHECK(record.is_object() && record.size() >= 3, shown(record));
    auto it = record.items().begin();
    FUZZ_CHECK(it.key() == "token", shown(record));
    ++it;
    FUZZ_CHECK(it.key() == "printer_name", shown(record));
    ++it;
    FUZZ_CHECK(it.key() == "autostart", shown(record));
    FUZZ_CHECK(!record.contains("server_url"), shown(record));
}

// A token that is not text with something in it is not stored anywhere.
bool has_token(const AgentConfig& record)
{
    const auto it = record.find("token");
    return it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The text of the top-level "token" member as the file holds it, up to its
// closing quote, a backslash or the end of the file (a cut-off token
// included); empty when there is none. A small scan of its own: brackets
// and strings only. `closed`: the text ended at its closing quote.
QByteArray file_token(const QByteArray& bytes, bool* closed = nullptr)
{
    if (closed)
        *closed = false;
    int depth = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes.at(i);
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == '"') {
            const qsizetype start = i + 1;
            while (++i < bytes.size() && bytes.at(i) != '"')
                if (bytes.at(i) == '\\')
                    ++i;
            if (depth != 1 || bytes.mid(start, i - start) != "token")
                continue;
            qsizetype j = i + 1;
            while (j < bytes.size() && (bytes.at(j) == ' ' || bytes.at(j) == '\t' || bytes.at(j) == '\n' || bytes.at(j) == '\r' || bytes.at(j) == ':'))
                ++j;
            if (j >= bytes.size() || bytes.at(j) != '"')
                continue;
            qsizetype k = j + 1;
            while (k < bytes.size() && bytes.at(k) != '"' && bytes.at(k) != '\\')
                ++k;
            if (closed)
                *closed = k < bytes.size() && bytes.at(k) == '"';
            return bytes.mid(j + 1, k - j - 1);
        }
    }
    return {};
}

const QStringList CONFIG_MESSAGES = {
    QStringLiteral("Ошибка чтения конфига: "),
    QStringLiteral("Конфигурация успешно загружена: "),
    QStringLiteral("Новая конфигурация успешно сохранена в файл: "),
    QStringLiteral("Ошибка сохранения конфига: "),
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_init(argc, argv);
    g_path = QDir(fuzz_scratch_dir()).filePath(QStringLiteral("config.json"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        QFile file(g_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) != static_cast<qint64>(size))
            fuzz_fail("writing the input file", file.errorString());
    }
    // Half of the runs find a token in the secret storage.
    MemorySecretStore store;
    if (size % 2 == 1) {
        store.stored = QStringLiteral("stored-token");
        store.has_entry = true;
    }

    AgentConfig held = load_config(g_path, store);
    check_record_shape(held);

    // The log holds only the agent's records, and never the token: not the
    // file's (whole, cut off or broken by a line break) nor the stored one.
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QStringList secrets;
    for (const QByteArray& part : file_token(input).split('\n')) {
        const QByteArray piece = part.trimmed();
        // Long enough to be telling, and found nowhere else in the file.
        if (piece.size() >= 6 && input.count(piece) == 1 && !g_path.toUtf8().contains(piece))
            secrets << QString::fromUtf8(piece);
    }
    if (!input.contains("stored-token"))
        secrets << QStringLiteral("stored-token");
    const QStringList load_lines = fuzz_take_log_lines();
    fuzz_check_log_lines(load_lines, CONFIG_MESSAGES, secrets, QString::fromUtf8(input));
    // The token of a file the agent read, where the file spells it plainly
    // (no escape anywhere, so no second "token" in disguise): taken from the
    // input itself, not from what the loader made of it.
    bool closed = false;
    const QByteArray plain = file_token(input, &closed);
    const bool read_ok = std::any_of(load_lines.begin(), load_lines.end(), [](const QString& line) {
        return line.contains(QStringLiteral("Конфигурация успешно загружена: "));
    });
    const bool plain_token = read_ok && closed && !plain.isEmpty() && !input.contains('\\') && input.count("\"token\"") == 1;

    save_config(held, Json::object(), g_path, store);
    check_record_shape(held);
    const QByteArray written = read_all(g_path);
    // The token the record holds (read from the file or the storage) is in
    // the storage after the save, and only there.
    if (has_token(held))
        FUZZ_CHECK(store.has_entry && store.stored == QString::fromStdString(held["token"].get<std::string>()),
                   shown(held) + QStringLiteral("\nstored: ") + store.stored);
    // The file's token wins over the one stored before, and the save moves it.
    if (plain_token)
        FUZZ_CHECK(store.has_entry && store.stored == QString::fromUtf8(plain),
                   QStringLiteral("the file's token is not the stored one: ") + store.stored);
    const Json on_disk = Json::parse(written.constData(), written.constData() + written.size());
    FUZZ_CHECK(on_disk.is_object() && !on_disk.contains("token") && !on_disk.contains("server_url"), QString::fromUtf8(written));

    AgentConfig expected = held;
    if (!has_token(held))
        expected["token"] = "";
    MemorySecretStore reread_store = store;
    const AgentConfig reloaded = load_config(g_path, reread_store);
    FUZZ_CHECK(reloaded == expected, shown(held) + QStringLiteral("\n") + shown(reloaded));

    // Saving what was loaded back changes nothing on disk.
    AgentConfig again = reloaded;
    save_config(again, Json::object(), g_path, reread_store);
    FUZZ_CHECK(read_all(g_path) == written, QString::fromUtf8(read_all(g_path)));
    fuzz_check_log_lines(fuzz_take_log_lines(), CONFIG_MESSAGES, {}, QString::fromUtf8(input));
    return 0;
}
