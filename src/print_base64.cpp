#include "print_base64.h"

namespace {

int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

bool decode_base64(const std::string& text, QByteArray* out, QString* error)
{
    // Groups of four alphabet characters; the last group may be completed by
    // "=" ("xx==" or "xxx="). Wrong padding: a group with a single data
    // character, a short last group without its "=", more "=" than the group
    // needs, "=" in a full group, and data after "=".
    const qsizetype size = qsizetype(text.size());
    QByteArray bytes;
    bytes.reserve(size * 3 / 4 + 3);
    quint32 acc = 0;
    int in_group = 0;    // data characters of the current group
    int padding = 0;     // "=" seen so far
    for (qsizetype i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[size_t(i)]);
        if (c > 0x7F) {
            *error = QStringLiteral("invalid Base64: non-ASCII character at position %1").arg(i);
            return false;
        }
        if (c == '=') {
            ++padding;
            if (in_group < 2 || in_group + padding > 4) {
                *error = QStringLiteral("invalid Base64: wrong padding at position %1").arg(i);
                return false;
            }
            continue;
        }
        const int v = base64_value(c);
        if (v < 0)
            continue;   // line breaks, blanks and other characters outside the alphabet
        if (padding > 0) {
            *error = QStringLiteral("invalid Base64: data after padding at position %1").arg(i);
            return false;
        }
        acc = (acc << 6) | quint32(v);
        if (++in_group == 4) {
            bytes.append(char((acc >> 16) & 0xFF));
            bytes.append(char((acc >> 8) & 0xFF));
            bytes.append(char(acc & 0xFF));
            acc = 0;
            in_group = 0;
        }
    }
    if (in_group != 0) {
        if (in_group + padding != 4) {
            *error = in_group == 1 || padding > 0
                ? QStringLiteral("invalid Base64: wrong padding")
                : QStringLiteral("invalid Base64: incomplete last group (%1 characters)").arg(in_group);
            return false;
        }
        if (in_group == 2) {
            bytes.append(char((acc >> 4) & 0xFF));
        } else {
            bytes.append(char((acc >> 10) & 0xFF));
            bytes.append(char((acc >> 2) & 0xFF));
        }
    } else if (padding > 0) {
        *error = QStringLiteral("invalid Base64: wrong padding");
        return false;
    }
    *out = bytes;
    return true;
}
