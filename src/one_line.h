#pragma once
// Text from outside (server messages, file contents, error texts of
// libraries, printer names) inside a log record or a console line. Qt-free:
// the Windows print code uses it too.
#include <cstddef>
#include <string>
#include <string_view>

// The UTF-8 text with every control character escaped, so it stays on one
// line and nothing in it can pass for a record of its own: "\n", "\r", "\t",
// others as "\u001b"; C1 controls and the Unicode line and paragraph
// separators too ("\u0085", "\u2028"). Backslashes stay as they are: printer
// names such as "\\server\queue" stay readable. Bytes that are not valid
// UTF-8 pass through. Only the first ONE_LINE_MAX_BYTES bytes of the text are
// quoted (cut at a character's start), followed by
// " … (ещё {n} байт не показано)": one message from outside must not add
// megabytes to a log that is never rotated, nor take a gigabyte to escape.
constexpr std::size_t ONE_LINE_MAX_BYTES = 4096;
std::string one_line(std::string_view utf8);
