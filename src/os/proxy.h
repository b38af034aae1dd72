#pragma once
// The proxy the system names for the agent's link to the server.
//   Linux (proxy_posix.cpp): the environment, as curl reads it: https_proxy
//     (or HTTPS_PROXY), else all_proxy (or ALL_PROXY); a host that no_proxy
//     (or NO_PROXY) names goes straight. Qt's own reading on Debian goes
//     through libproxy, which knows no all_proxy and may ask the desktop's
//     settings or the network (WPAD) instead: it is not used.
//   Windows (proxy_win32.cpp): the system's settings as Qt reads them
//     (WinHTTP: the user's Internet settings with their auto-configuration
//     script or automatic detection, else the machine's `netsh winhttp` proxy).
// Shared pieces (proxy_common.cpp): reading a proxy address, matching
// no_proxy, the proxy as a record shows it, and the proxy's answer to CONNECT.
#include <QMetaObject>
#include <QNetworkProxy>
#include <QString>
#include <QStringList>

#include <functional>

class QAbstractSocket;
class QTcpSocket;

struct ProxyChoice {
    QNetworkProxy proxy{QNetworkProxy::NoProxy};   // NoProxy: straight to the server
    QString shown;   // the proxy as records show it ("http://user:***@host:3128"); empty when none
    QString error;   // not empty: the setting names a proxy the agent cannot use, and why
};

// The proxy for a TLS connection to host:port, read anew on every call
// (the connection thread asks before every attempt).
ProxyChoice system_proxy_for(const QString& host, quint16 port);

// A proxy address as the environment holds it: "http://[user[:password]@]host[:port]"
// (port 80 when absent), a bare "host:port" (HTTP), "socks5://…" (the agent
// resolves the server's name) or "socks5h://…" (the proxy does; both port
// 1080 when absent). A user and password travel to the proxy when it asks
// for them (Qt answers Basic, Digest and NTLM). Anything else, a TLS proxy
// ("https://") included, is an error that names `setting`.
ProxyChoice proxy_from_url(const QString& url, const QString& setting);

// Whether the no_proxy list names the host: entries separated by commas or
// white space; "*" names every host; "example.com" and ".example.com" name
// that domain and every name under it; an IP address names itself, an
// address with a prefix ("10.0.0.0/8") its network; ":port" after an entry
// limits it to that port. Letter case and a final dot do not matter.
bool no_proxy_matches(const QString& no_proxy, const QString& host, quint16 port);

// The proxy as records show it: scheme, user, host and port, the password
// (if any) as "***". Empty for NoProxy.
QString proxy_shown(const QNetworkProxy& proxy);

// What a record says of an HTTP proxy's answer to CONNECT (its head, as
// watch_proxy_answer hands it on).
struct ProxyAnswer {
    int code = 0;              // 0: not an HTTP answer
    QString status_line;       // "HTTP/1.1 403 Forbidden", at most 200 characters
    QStringList auth_schemes;  // the schemes a 407 offers ("Basic", "NTLM", …), each once
};
ProxyAnswer read_proxy_answer(const QByteArray& head);

// Qt's engine for HTTP proxies (QHttpSocketEngine) is not public: it is
// found by its class name among the children of a socket just told to
// connect through an HttpProxy, with the TCP socket of its own that carries
// everything to the proxy. Empty where not found (another Qt): then only
// Qt's own texts are known.
struct HttpProxyLink {
    QObject* engine = nullptr;
    QTcpSocket* socket = nullptr;
};
HttpProxyLink find_http_proxy_link(QAbstractSocket* tls_socket);

// Watches the proxy's answers to CONNECT on that link: `seen` receives the
// head of each, status line first, as it arrives and before the engine
// reads it. Qt reports only a class of refusal ("Proxy denied connection"
// for 403 and 405, "Authentication required" for 407), not the answer. An
// invalid connection where the link is not found; disconnect the answer
// once the tunnel stands.
QMetaObject::Connection watch_proxy_answer(const HttpProxyLink& link, QObject* context,
                                           std::function<void(const QByteArray& head)> seen);
