#include "os/proxy.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>

namespace {

// The head of a proxy's answer that is looked at; a status line longer
// than STATUS_LIMIT is cut there.
constexpr qint64 HEAD_LIMIT = 8192;
constexpr int STATUS_LIMIT = 200;

// The address as given, with whatever stands between the user's name and
// the "@" replaced: for an address that could not be read as a URL.
QString masked_address(const QString& text)
{
    const int scheme_end = text.indexOf(QLatin1String("://"));
    const int start = scheme_end >= 0 ? scheme_end + 3 : 0;
    const int at = text.lastIndexOf(QLatin1Char('@'));
    if (at < start)
        return text;
    const int colon = text.indexOf(QLatin1Char(':'), start);
    if (colon < 0 || colon > at)
        return text;
    return text.left(colon) + QStringLiteral(":***") + text.mid(at);
}

// A host name or address as compared: lower case, without brackets and a final dot.
QString plain_host(QString host)
{
    host = host.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

bool entry_matches(QString entry, const QString& host, quint16 port)
{
    if (entry == QLatin1String("*"))
        return true;
    // ":port" at the end: "[v6]:443", "name:443", "10.1.2.3:443" (an IPv6
    // address without brackets holds several colons and has no port).
    int entry_port = -1;
    const int colon = entry.lastIndexOf(QLatin1Char(':'));
    if (colon > 0 && (entry.startsWith(QLatin1Char('[')) ? entry.at(colon - 1) == QLatin1Char(']')
                                                          : entry.count(QLatin1Char(':')) == 1)) {
        bool ok = false;
        entry_port = entry.mid(colon + 1).toInt(&ok);
        if (!ok)
            return false;
        entry.truncate(colon);
    }
    if (entry_port >= 0 && entry_port != port)
        return false;
    entry = plain_host(entry);
    if (entry.startsWith(QLatin1String("*.")))
        entry.remove(0, 1);
    if (entry.isEmpty())
        return false;

    QHostAddress host_address;
    if (host_address.setAddress(host)) {
        if (entry.contains(QLatin1Char('/'))) {
            const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(entry);
            return subnet.second >= 0 && host_address.isInSubnet(subnet);
        }
        QHostAddress entry_address;
        return entry_address.setAddress(entry) && entry_address.isEqual(host_address);
    }
    if (entry.startsWith(QLatin1Char('.')))
        entry.remove(0, 1);
    return host == entry || host.endsWith(QLatin1Char('.') + entry);
}

} // namespace

ProxyChoice proxy_from_url(const QString& url_text, const QString& setting)
{
    ProxyChoice choice;
    const QString given = url_text.trimmed();
    if (given.isEmpty())
        return choice;
    const QUrl url(given.contains(QLatin1String("://")) ? given : QStringLiteral("http://") + given);
    if (!url.isValid() || url.host().isEmpty()) {
        choice.error = QStringLiteral("адрес прокси в %1 не разобран: %2").arg(setting, masked_address(given));
        return choice;
    }
    const QString scheme = url.scheme().toLower();
    QNetworkProxy proxy;
    if (scheme == QLatin1String("http")) {
        proxy = QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), static_cast<quint16>(url.port(80)));
    } else if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h")) {
        proxy = QNetworkProxy(QNetworkProxy::Socks5Proxy, url.host(), static_cast<quint16>(url.port(1080)));
        if (scheme == QLatin1String("socks5"))   // the agent resolves the name, the proxy gets the address
            proxy.setCapabilities(proxy.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
    } else {
        choice.error = QStringLiteral("прокси %1 из %2 не поддерживается: годятся http://, socks5:// и socks5h://")
                           .arg(masked_address(given), setting);
        return choice;
    }
    proxy.setUser(url.userName(QUrl::FullyDecoded));
    proxy.setPassword(url.password(QUrl::FullyDecoded));
    choice.proxy = proxy;
    choice.shown = proxy_shown(proxy);
    return choice;
}

bool no_proxy_matches(const QString& no_proxy, const QString& host, quint16 port)
{
    const QString name = plain_host(host);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    for (const QString& entry : no_proxy.split(separators, Qt::SkipEmptyParts))
        if (entry_matches(entry.toLower(), name, port))
            return true;
    return false;
}

QString proxy_shown(const QNetworkProxy& proxy)
{
    QString scheme;
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::HttpCachingProxy:
        scheme = QStringLiteral("http");
        break;
    case QNetworkProxy::Socks5Proxy:
        scheme = (proxy.capabilities() & QNetworkProxy::HostNameLookupCapability) ? QStringLiteral("socks5h")
                                                                                 : QStringLiteral("socks5");
        break;
    case QNetworkProxy::FtpCachingProxy:
        scheme = QStringLiteral("ftp");
        break;
    case QNetworkProxy::NoProxy:
    case QNetworkProxy::DefaultProxy:
        return QString();
    }
    QString text = scheme + QStringLiteral("://");
    if (!proxy.user().isEmpty())
        text += proxy.user() + (proxy.password().isEmpty() ? QString() : QStringLiteral(":***")) + QLatin1Char('@');
    const QString host = proxy.hostName();
    text += host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return text + QLatin1Char(':') + QString::number(proxy.port());
}

ProxyAnswer read_proxy_answer(const QByteArray& head)
{
    ProxyAnswer answer;
    if (!head.startsWith("HTTP/"))
        return answer;
    const qsizetype end = head.indexOf("\r\n\r\n");
    const QList<QByteArray> lines = (end >= 0 ? head.left(end) : head).split('\n');
    answer.status_line = QString::fromLatin1(lines.first().trimmed()).left(STATUS_LIMIT);
    const QList<QByteArray> parts = lines.first().simplified().split(' ');
    if (parts.size() >= 2)
        answer.code = parts.at(1).toInt();
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "proxy-authenticate")
            continue;
        const QByteArray value = line.mid(colon + 1).trimmed();
        const qsizetype space = value.indexOf(' ');
        const QString scheme = QString::fromLatin1(space < 0 ? value : value.left(space)).left(40);
        if (!scheme.isEmpty() && !answer.auth_schemes.contains(scheme, Qt::CaseInsensitive))
            answer.auth_schemes << scheme;
    }
    return answer;
}

HttpProxyLink find_http_proxy_link(QAbstractSocket* tls_socket)
{
    for (QObject* engine : tls_socket->findChildren<QObject*>()) {
        if (qstrcmp(engine->metaObject()->className(), "QHttpSocketEngine") != 0)
            continue;
        const QList<QTcpSocket*> sockets = engine->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly);
        if (sockets.size() != 1)
            return {};
        return {engine, sockets.first()};
    }
    return {};
}

QMetaObject::Connection watch_proxy_answer(const HttpProxyLink& link, QObject* context,
                                           std::function<void(const QByteArray& head)> seen)
{
    // The engine reads the answer as soon as its socket says readyRead.
    // Connected again after a watcher, it still reads every byte; the
    // watcher only peeks first.
    if (!link.socket || link.engine->metaObject()->indexOfSlot("slotSocketReadNotification()") < 0
        || !QObject::disconnect(link.socket, SIGNAL(readyRead()), link.engine, SLOT(slotSocketReadNotification())))
        return {};
    QTcpSocket* socket = link.socket;
    QMetaObject::Connection watch = QObject::connect(socket, &QIODevice::readyRead, context, [socket, seen] {
        const QByteArray head = socket->peek(HEAD_LIMIT);
        if (head.startsWith("HTTP/"))
            seen(head);
    }, Qt::DirectConnection);
    QObject::connect(socket, SIGNAL(readyRead()), link.engine, SLOT(slotSocketReadNotification()), Qt::DirectConnection);
    return watch;
}
