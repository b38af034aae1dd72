// One received text through _handle_message of a connection thread that is
// never started: every message kind, and the duplicate filter on a fake
// clock. The signals are connected directly, so what a message emits is seen
// at once and compared with what the protocol asks for.
#include "fuzz_support.h"
#include "outside_json.h"
#include "websocket_client.h"
#include "ws_thread_test_access.h"

#include <QCryptographicHash>

#include <memory>
#include <vector>

namespace {

enum class Kind { none, print, update, unknown };

struct Expected {
    Kind kind = Kind::none;
    Json data;   // what print_signal / update_signal carries
};

// Walks the text with the library's event parser (which does not recurse)
// and notes the deepest nesting and why it stopped, if it did.
struct DepthProbe : nlohmann::json_sax<Json> {
    int depth = 0;
    int deepest = 0;
    int error_id = 0;   // the library's id of the error that stopped it; 0: none
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { deepest = std::max(deepest, ++depth); return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { --depth; return true; }
    bool start_array(std::size_t) override { deepest = std::max(deepest, ++depth); return true; }
    bool end_array() override { --depth; return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override
    {
        error_id = e.id;
        return false;
    }
};

// The protocol, restated independently of the code under test.
Expected expected_for(const QByteArray& bytes)
{
    Expected e;
    DepthProbe probe;
    Json::sax_parse(bytes.constData(), bytes.constData() + bytes.size(), &probe);
    if (probe.error_id == 406) {
        // A number beyond a double: refused in `event` and `data`, taken as
        // null elsewhere. Not restated here; the other invariants still hold.
        e.kind = Kind::unknown;
        return e;
    }
    if (probe.error_id != 0 || probe.deepest > MAX_JSON_DEPTH)
        return e;   // invalid JSON, or nested too deep: logged, nothing emitted
    // Bounded depth: the library's recursion is safe from here on.
    const Json message = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    if (!message.is_object())
        return e;
    const auto event = message.find("event");
    if (event == message.end())
        return e;
    const auto data = message.find("data");
    if (data != message.end() && !data->is_object())
        return e;   // a failure of the handling step: logged, nothing emitted
    if (*event == "print_sticker")
        e.kind = Kind::print;
    else if (*event == "update_available")
        e.kind = Kind::update;
    e.data = data != message.end() ? *data : Json::object();
    return e;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The socket layer hands over text; invalid UTF-8 became U+FFFD there.
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QByteArray bytes = text.toUtf8();
    const Expected expected = expected_for(bytes);

    double now = 1'700'000'000.0;
    WebSocketClientThread thread(QStringLiteral("wss://localhost/ws/agent"), QStringLiteral("fuzz-token"));
    WsOptions options;
    options.clock = [&now] { return now; };
    thread.set_options(options);

    std::vector<Json> prints;
    std::vector<Json> updates;
    QObject::connect(&thread, &WebSocketClientThread::print_signal, &thread,
                     [&prints](Json d) { prints.push_back(std::move(d)); }, Qt::DirectConnection);
    QObject::connect(&thread, &WebSocketClientThread::update_signal, &thread,
                     [&updates](Json d) { updates.push_back(std::move(d)); }, Qt::DirectConnection);
    QObject::connect(&thread, &WebSocketClientThread::connected_signal, &thread,
                     [] { fuzz_fail("connected_signal from _handle_message"); }, Qt::DirectConnection);
    QObject::connect(&thread, &WebSocketClientThread::disconnected_signal, &thread,
                     [] { fuzz_fail("disconnected_signal from _handle_message"); }, Qt::DirectConnection);

    // The same text three times: at once, within the window, and exactly one
    // window after the accepted one. Only a print command is filtered.
    const double offsets[] = {0.0, 0.5, 1.0};
    const int print_counts[] = {1, 1, 2};
    for (int i = 0; i < 3; ++i) {
        now = 1'700'000'000.0 + offsets[i];
        WsThreadTestAccess::handle_message(thread, text);
        if (expected.kind == Kind::unknown) {
            FUZZ_CHECK(prints.size() <= 2 && updates.size() <= 3 && (prints.empty() || updates.empty()), QString::fromUtf8(bytes));
            continue;
        }
        const std::size_t want_prints = expected.kind == Kind::print ? print_counts[i] : 0;
        const std::size_t want_updates = expected.kind == Kind::update ? i + 1 : 0;
        FUZZ_CHECK(prints.size() == want_prints, QString::fromUtf8(bytes));
        FUZZ_CHECK(updates.size() == want_updates, QString::fromUtf8(bytes));
    }
    // Whatever the server sends, the log holds only the agent's records.
    static const QStringList MESSAGES = {
        QStringLiteral("[WebSocket] Получен невалидный JSON: "),
        QStringLiteral("[WebSocket] Ошибка обработки входящего сообщения: "),
        QStringLiteral("[WebSocket] Пропущено дублирующее задание печати (< 1000мс)"),
    };
    const QStringList secrets = bytes.contains("fuzz-token") ? QStringList() : QStringList{QStringLiteral("fuzz-token")};
    fuzz_check_log_lines(fuzz_take_log_lines(), MESSAGES, secrets, QString::fromUtf8(bytes));
    if (expected.kind == Kind::unknown)
        return 0;
    for (const Json& d : prints)
        FUZZ_CHECK(d == expected.data, to_qstring(d.dump(-1, ' ', false, Json::error_handler_t::replace)));
    for (const Json& d : updates)
        FUZZ_CHECK(d == expected.data, to_qstring(d.dump(-1, ' ', false, Json::error_handler_t::replace)));
    if (expected.kind == Kind::print) {
        const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
        FUZZ_CHECK(thread.last_cmd_hash == md5, thread.last_cmd_hash);
        FUZZ_CHECK(thread.last_cmd_time == now, QString::number(thread.last_cmd_time, 'f', 3));
    } else {
        FUZZ_CHECK(thread.last_cmd_hash.isEmpty(), thread.last_cmd_hash);
    }
    return 0;
}
