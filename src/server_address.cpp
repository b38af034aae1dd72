/*
 * Stateless text conversions: one brings a server address to the WebSocket scheme and path, the
 * other escapes a complete address byte by byte before QUrl parses it.
 */
#include "server_address.h"

#include <QByteArray>

namespace {

const QString WS_PATH = QStringLiteral("/ws/agent");

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

QString normalised_server_base(const QString& server_url)
{
    QString url = server_url.trimmed();
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    // Exact, case-sensitive prefixes, first match wins.
    if (url.startsWith(QLatin1String("https://")))
        url = QStringLiteral("wss://") + url.mid(8);
    else if (url.startsWith(QLatin1String("http://")))
        url = QStringLiteral("ws://") + url.mid(7);
    else if (!url.startsWith(QLatin1String("ws://")) && !url.startsWith(QLatin1String("wss://")))
        url = QStringLiteral("wss://") + url;
    if (!url.endsWith(WS_PATH))
        url += WS_PATH;
    return url;
}

QUrl wire_url(const QString& url)
{
    const QByteArray in = url.toUtf8();
    QByteArray out;
    out.reserve(in.size() + 16);
    // A "%" stays only before two hex digits: "%41" passes unchanged, "5%&a" becomes "5%25&a", and
    // a "%" at the very end fails the length check first.
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c == '#')
            out += "%23";
        else if (c == '%' && !(i + 2 < in.size() && is_hex(in.at(i + 1)) && is_hex(in.at(i + 2))))
            out += "%25";
        else
            out += c;
    }
    return QUrl::fromEncoded(out, QUrl::TolerantMode);
}
