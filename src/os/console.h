#pragma once
// Diagnostic lines of the service classes go to standard output, not to the
// log. One function writes them so tests can capture the exact lines.
#include <functional>
#include <string>

// Writes one UTF-8 line (a line break is added) to standard output and
// flushes. Control characters in it are escaped (one_line.h).
void console_line(const std::string& utf8_line);

// A line of label printing: "[PrinterService] " and the text. The one place
// that writes the prefix, for the Qt parts and the Qt-free Windows sequence.
void printer_service_line(const std::string& utf8_text);

// Replaces the destination of console_line; an empty function restores stdout.
using ConsoleSink = std::function<void(const std::string&)>;
void set_console_sink(ConsoleSink sink);
