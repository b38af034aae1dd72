#include "os/proxy.h"

#include <QNetworkProxyFactory>

// Qt asks WinHTTP: the user's Internet settings (a fixed proxy with its
// bypass list, an auto-configuration script, automatic detection), else the
// machine's `netsh winhttp` proxy. The query is a TCP tunnel for "https":
// a script is asked for https://host:port (as browsers ask for a wss://
// address) and a list's "https=" entry applies. It carries only the host and
// port, never the path or the query with the token.
ProxyChoice system_proxy_for(const QString& host, quint16 port)
{
    const QNetworkProxyQuery query(host, port, QStringLiteral("https"), QNetworkProxyQuery::TcpSocket);
    for (const QNetworkProxy& proxy : QNetworkProxyFactory::systemProxyForQuery(query)) {
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:   // "DIRECT", or the host is bypassed
            return ProxyChoice();
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::Socks5Proxy: {
            ProxyChoice choice;
            choice.proxy = proxy;
            choice.shown = proxy_shown(proxy);
            return choice;
        }
        default:   // a caching proxy carries no tunnel: the next one
            break;
        }
    }
    return ProxyChoice();
}
