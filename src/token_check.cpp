#include "token_check.h"

#include <QStringDecoder>

namespace {

// Undecodable bytes, and a surrogate outside a pair (which would not survive
// the token's way into UTF-8), become U+FFFD.
QString decode(QStringDecoder::Encoding encoding, const QByteArray& bytes)
{
    QStringDecoder decoder(encoding, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (text.at(i).isSurrogate()) {
            text[i] = QChar::ReplacementCharacter;
        }
    }
    return text;
}

bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool is_unusable(char32_t c)
{
    return is_control(c) || c == 0xFFFD;
}

// How many characters of the text no token holds (after decode(), every
// surrogate left is in a pair).
qsizetype unusable_count(const QString& text)
{
    qsizetype n = 0;
    for (const QChar c : text)
        n += is_unusable(c.unicode()) ? 1 : 0;
    return n;
}

qsizetype control_count(const QString& text)
{
    qsizetype n = 0;
    for (const QChar c : text)
        n += is_control(c.unicode()) ? 1 : 0;
    return n;
}

QString code_point(char32_t c)
{
    return QStringLiteral("U+") + QString::number(static_cast<uint>(c), 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

} // namespace

QString token_from_secret(const QByteArray& secret)
{
    if (secret.startsWith("\xFF\xFE") && secret.size() % 2 == 0)
        return decode(QStringDecoder::Utf16LE, secret.mid(2));
    const QString utf8 = decode(QStringDecoder::Utf8, secret);
    if (secret.size() % 2 != 0)
        return utf8;
    // Bytes that are merely not UTF-8 stay so (and are refused), rather
    // than pass as some other script's letters.
    if (control_count(utf8) == 0)
        return utf8;
    const QString utf16 = decode(QStringDecoder::Utf16LE, secret);
    return unusable_count(utf16) < unusable_count(utf8) ? utf16 : utf8;
}

QString token_unusable_reason(const QString& token)
{
    qsizetype position = 0;
    for (qsizetype i = 0; i < token.size(); ++i) {
        ++position;
        const QChar c = token.at(i);
        if (c.isHighSurrogate() && i + 1 < token.size() && token.at(i + 1).isLowSurrogate()) {
            ++i;   // a pair: one character, never a control one
            continue;
        }
        const char32_t code = c.unicode();
        if (c.isSurrogate())
            return QStringLiteral("он содержит непарный суррогат %1 в позиции %2").arg(code_point(code)).arg(position);
        if (is_control(code))
            return QStringLiteral("он содержит управляющий символ %1 в позиции %2").arg(code_point(code)).arg(position);
        if (code == 0xFFFD)
            return QStringLiteral("он содержит нечитаемые байты (U+FFFD) в позиции %1").arg(position);
    }
    return {};
}
