#pragma once
// Text from outside (server messages, file contents, error texts of
// libraries, printer names) inside a log record or a console line. Qt-free:
// the Windows print code uses it too.
#include <string>
#include <string_view>

// The UTF-8 text with every control character escaped, so it stays on one
// line and nothing in it can pass for a record of its own: "\n", "\r", "\t",
// others as "\u001b"; C1 controls and the Unicode line and paragraph
// separators too ("\u0085", "\u2028"). Backslashes stay as they are: printer
// names such as "\\server\queue" stay readable. Bytes that are not valid
// UTF-8 pass through.
std::string one_line(std::string_view utf8);
