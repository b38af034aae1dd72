// One received text through _handle_message of a connection thread that is
// never started: every message kind, and the duplicate filter on a fake
// clock. The signals are connected directly, so what a message emits is seen
// at once and compared with what the protocol asks for.
#include "fuzz_support.h"
#include "websocket_client.h"

#include <QCryptographicHash>

#include <memory>
#include <vector>

namespace {

enum class Kind { none, print, update };

struct Expected {
    Kind kind = Kind::none;
    Json data;   // what print_signal / update_signal carries
};

// The protocol, restated independently of the code under test.
Expected expected_for(const QByteArray& bytes)
{
    Expected e;
    Json message;
    try {
        message = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const Json::exception&) {
        return e;   // invalid JSON (or a number out of range): logged, nothing emitted
    }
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
        thread._handle_message(text);
        const std::size_t want_prints = expected.kind == Kind::print ? print_counts[i] : 0;
        const std::size_t want_updates = expected.kind == Kind::update ? i + 1 : 0;
        FUZZ_CHECK(prints.size() == want_prints, QString::fromUtf8(bytes));
        FUZZ_CHECK(updates.size() == want_updates, QString::fromUtf8(bytes));
    }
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
