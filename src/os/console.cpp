#include "os/console.h"

#include "one_line.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mutex;
ConsoleSink g_sink;
}

void console_line(const std::string& utf8_line)
{
    // The lines carry printer names, registry and spooler error texts: one
    // line each, whatever those hold.
    std::string line = one_line(utf8_line);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_sink) {
        g_sink(line);
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void set_console_sink(ConsoleSink sink)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = std::move(sink);
}

void printer_service_line(const std::string& utf8_text)
{
    console_line("[PrinterService] " + utf8_text);
}
