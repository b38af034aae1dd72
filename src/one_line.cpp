/*
 * Copies the text byte by byte into a new string, putting printable escapes in place of control
 * bytes and of the multi-byte separators. The length is capped first, so the work stays bounded
 * however long the input is.
 */
#include "one_line.h"

namespace {

void append_escape(std::string& out, unsigned code)
{
    static const char HEX[] = "0123456789abcdef";
    out += "\\u";
    // Four hex digits, highest first: 0x1b gives 001b.
    for (int shift = 12; shift >= 0; shift -= 4)
        out += HEX[(code >> shift) & 0xF];
}

} // namespace

std::string one_line(std::string_view text)
{
    std::size_t cut = text.size();
    if (cut > ONE_LINE_MAX_BYTES) {
        cut = ONE_LINE_MAX_BYTES;
        // text[cut] is the first byte left out. While it is a continuation byte the cut moves
        // back, so a two-byte character starting at 4095 is dropped whole.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;   // not inside a character
    }
    const std::string_view utf8 = text.substr(0, cut);
    std::string out;
    out.reserve(utf8.size() + 48);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            append_escape(out, c);
        } else if (c == 0xC2 && i + 1 < utf8.size()
                   && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            // U+0080..U+009F, NEL among them.
            append_escape(out, static_cast<unsigned char>(utf8[i + 1]));
            ++i;
        } else if (c == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80
                   && (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 || static_cast<unsigned char>(utf8[i + 2]) == 0xA9)) {
            // For the bytes E2 80 A8 this is 0x2000 | 0x28, which is 0x2028.
            append_escape(out, 0x2000u | (static_cast<unsigned char>(utf8[i + 2]) - 0x80u));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (cut < text.size())
        out += " \u2026 (ещё " + std::to_string(text.size() - cut) + " байт не показано)";
    return out;
}
