// The agent of src/main.cpp with the bench's hooks, for the burst, growth and
// reconnect figures only (start-up and memory use the unchanged main):
//   ZELVIK_BENCH_RECONNECT_MS  reconnect delay instead of the protocol's 5 s
//   ZELVIK_BENCH_PREVIEW       preview file instead of /tmp/last_sticker.png
//   ZELVIK_BENCH_PRINT_RECORD  after every print a line "<epoch s> <md5 of the preview file>"
#include "agent.h"
#include "app_constants.h"
#include "config.h"
#include "log.h"
#include "printer_service.h"

#include <QCryptographicHash>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv)
{
    try {
        init_paths();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Zelvik Agent: cannot prepare the configuration folder: %s\n", e.what());
        return 1;
    }
    QString error;
    if (!log_open(LOG_FILE_PATH, &error)) {
        std::fprintf(stderr, "Zelvik Agent: cannot open the log %s: %s\n",
                     qPrintable(LOG_FILE_PATH), qPrintable(error));
        return 1;
    }
    install_last_resort_handler();

    AgentOptions options;
    if (const char* ms = std::getenv("ZELVIK_BENCH_RECONNECT_MS"))
        options.ws.reconnect_delay_ms = std::atoi(ms);
    if (const char* preview = std::getenv("ZELVIK_BENCH_PREVIEW"))
        PrinterService::set_preview_path(QString::fromLocal8Bit(preview));
    const char* record_path = std::getenv("ZELVIK_BENCH_PRINT_RECORD");

    try {
        ZelvikAgent agent(argc, argv, options);
        QFile record;
        if (record_path && agent.ws_thread) {
            record.setFileName(QString::fromLocal8Bit(record_path));
            if (!record.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
                return 1;
            // Queued after the agent's own handler, so it runs right after each print.
            QObject::connect(agent.ws_thread.get(), &WebSocketClientThread::print_signal, &agent, [&record](const Json&) {
                QFile preview(PrinterService::preview_path());
                const QByteArray png = preview.open(QIODevice::ReadOnly) ? preview.readAll() : QByteArray();
                const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
                record.write(QByteArray::number(now, 'f', 6) + ' '
                             + QCryptographicHash::hash(png, QCryptographicHash::Md5).toHex() + '\n');
            }, Qt::QueuedConnection);
        }
        agent.run();
    } catch (...) {
        handle_exception(current_exception_details());
        return 1;
    }
}
