// A small program that opens a log the agent's way, installs the agent's
// last-resort hooks, logs one line and then dies in the way it is told:
//   zelvik_crash_child <log path> <mode>
#include "label_server.h"
#include "log.h"
#include "websocket_client.h"

#include <QCoreApplication>
#include <QTimer>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#define NO_SANITIZE __attribute__((noinline, no_sanitize("address", "undefined")))

namespace {

NO_SANITIZE void write_to_bad_address()
{
    // Through a volatile value: the compiler cannot see the address, so it
    // neither warns about it nor drops the store.
    volatile std::uintptr_t address = 0x10;
    volatile int* p = reinterpret_cast<volatile int*>(address);
    *p = 1;
}

NO_SANITIZE int divide(volatile int a, volatile int b) { return a / b; }

NO_SANITIZE int recurse(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    // Never true before the stack is gone; it keeps the recursion from being
    // provably endless, which the compiler would rightly warn about.
    if (depth < 0)
        return 0;
    return recurse(depth + 1) + frame[0];
}

// A read past the end of a file mapped in memory: a real SIGBUS.
NO_SANITIZE int read_truncated_mapping(const char* dir)
{
    std::string path = std::string(dir) + "/mapped.bin";
    FILE* f = std::fopen(path.c_str(), "w+");
    if (!f)
        return -1;
    std::fwrite(std::string(8192, 'x').data(), 1, 8192, f);
    std::fflush(f);
    auto* bytes = static_cast<volatile char*>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fileno(f), 0));
    if (ftruncate(fileno(f), 0) != 0)
        return -1;
    return bytes[4096];
}

// Reaching std::terminate is the point: neither compiler may warn of it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexceptions"
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
#endif
void throw_through_noexcept(int kind) noexcept
{
    if (kind == 0)
        throw std::runtime_error("сбой разбора этикетки");
    if (kind == 2)   // an exception text from outside that tries to start a record
        throw std::runtime_error("x\n2020-01-01 00:00:00,000 [INFO] подделка\u2028y");
    throw 42;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#else
#pragma GCC diagnostic pop
#endif

// The agent's connection thread, linked to a label server in this process,
// overflows its stack while it handles a print command: its clock (the one
// seam it has for tests) recurses without end.
int overflow_connection_thread(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    LabelServer server;
    const QString certs = QStringLiteral(ZELVIK_TEST_CERTS);
    if (!server.listen(certs + QStringLiteral("/server.pem"), certs + QStringLiteral("/server.key"))) {
        std::fprintf(stderr, "label server: %s\n", qPrintable(server.error_string()));
        return 2;
    }
    WebSocketClientThread connection(server.base_url(), QStringLiteral("crash-token"));
    WsOptions options;
    options.trusted_roots_path = certs + QStringLiteral("/ca.pem");
    options.clock = [] { return static_cast<double>(recurse(0)); };
    connection.set_options(options);
    QObject::connect(&server, &LabelServer::connected_signal, &server,
                     [&server] { server.send_print(QByteArray("label")); });
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(3); });
    connection.start();
    const int status = app.exec();
    connection.stop();
    connection.wait();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: zelvik_crash_child <log path> <mode>\n");
        return 2;
    }
    QString error;
    if (!log_open(QString::fromLocal8Bit(argv[1]), &error)) {
        std::fprintf(stderr, "cannot open the log: %s\n", qPrintable(error));
        return 2;
    }
    install_last_resort_handler();
    log_info(QStringLiteral("до сбоя"));

    const std::string mode = argv[2];
    std::string dir = argv[1];
    dir = dir.substr(0, dir.rfind('/'));
    if (mode == "segv")
        write_to_bad_address();
    else if (mode == "abort")
        std::abort();
    else if (mode == "fpe")
        return divide(1, 0);
    else if (mode == "trap")
        __builtin_trap();
    else if (mode == "bus")
        return read_truncated_mapping(dir.c_str());
    else if (mode == "stack_overflow")
        return recurse(0);
    else if (mode == "connection_stack_overflow")
        overflow_connection_thread(argc, argv);
    else if (mode == "thread_segv")
        std::thread(write_to_bad_address).join();
    else if (mode == "terminate_exception")
        throw_through_noexcept(0);
    else if (mode == "terminate_unknown")
        throw_through_noexcept(1);
    else if (mode == "terminate_forged")
        throw_through_noexcept(2);
    else if (mode == "terminate_plain")
        std::terminate();
    std::fprintf(stderr, "still alive after mode %s\n", mode.c_str());
    return 3;
}
