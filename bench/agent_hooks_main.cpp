// The agent of src/main.cpp with the bench's hooks, for the burst, growth and
// reconnect figures only (start-up and memory use the unchanged main):
//   ZELVIK_BENCH_RECONNECT_MS  reconnect delay instead of the protocol's 5 s
//   ZELVIK_BENCH_PREVIEW       preview file instead of /tmp/last_sticker.png
//   ZELVIK_BENCH_PRINT_RECORD  after every print a line "<epoch s> <md5 of the preview file>"
//   ZELVIK_BENCH_BACKLOG       labels that may wait for the main thread instead of the agent's bound
//                              (the burst figure times 1,000 labels sent at once, all printed)
#include "os/desktop.h"
#include "scratch_desktop.h"
#include "startup.h"

#include <QCryptographicHash>
#include <QFile>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

int main(int argc, char** argv)
{
    AgentOptions options;
    if (const char* ms = std::getenv("ZELVIK_BENCH_RECONNECT_MS"))
        options.ws.reconnect_delay_ms = std::atoi(ms);
    if (const char* n = std::getenv("ZELVIK_BENCH_BACKLOG"))
        options.ws.print_backlog = std::make_shared<PrintBacklog>(std::atoi(n), PrintBacklog::MAX_BYTES);
    static ScratchDesktop desktop(Desktop().preview_path());
    static std::optional<ScopedDesktop> scratch;   // for the whole run: agent_main may end the process
    if (const char* preview = std::getenv("ZELVIK_BENCH_PREVIEW")) {
        desktop.preview = preview;
        scratch.emplace(&desktop);
    }
    const char* record_path = std::getenv("ZELVIK_BENCH_PRINT_RECORD");

    return agent_main(argc, argv, options, [record_path](ZelvikAgent& agent) {
        if (!record_path || !agent.ws_thread)
            return;
        auto record = std::make_shared<QFile>(QString::fromLocal8Bit(record_path));
        if (!record->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            throw std::runtime_error("cannot open the print record");
        // Queued after the agent's own handler, so it runs right after each print.
        QObject::connect(agent.ws_thread.get(), &WebSocketClientThread::print_signal, &agent, [record](const Json&) {
            QFile preview(QString::fromStdString(current_desktop().preview_path()));
            const QByteArray png = preview.open(QIODevice::ReadOnly) ? preview.readAll() : QByteArray();
            const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            record->write(QByteArray::number(now, 'f', 6) + ' '
                          + QCryptographicHash::hash(png, QCryptographicHash::Md5).toHex() + '\n');
        }, Qt::QueuedConnection);
    });
}
