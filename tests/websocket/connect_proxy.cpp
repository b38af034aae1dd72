/*
 * Plays an HTTP CONNECT proxy on the loopback address, driven by socket signals, and records when
 * each request came and how it was answered. An accepted connection first collects bytes until a
 * request head is complete; the mode then decides between a refusal, a login demand and a tunnel.
 * Once the server side connects, the same connection switches from parsing to relaying bytes both
 * ways. Client records live until the destructor, which is why the signal handlers can hold plain
 * pointers to them.
 */
#include "connect_proxy.h"

#include <QTcpSocket>

const QByteArray ConnectProxy::FORBIDDEN =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
    "denied by the test\n";
const QByteArray ConnectProxy::LOGIN_REQUIRED =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"zelvik-test\"\r\n"
    "Content-Length: 0\r\n\r\n";
const QByteArray ConnectProxy::ESTABLISHED = "HTTP/1.1 200 Connection established\r\n\r\n";
const QByteArray ConnectProxy::BAD_GATEWAY =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The socket pointers turn null when Qt deletes a socket, so they are tested before use. A set
// `up` with `tunnel` still false means the server connection is pending.
struct ConnectProxy::Client {
    int id = 0;
    QPointer<QTcpSocket> down;   // the agent's side
    QPointer<QTcpSocket> up;     // the server's side, once a tunnel is asked for
    QByteArray buffer;           // what came from the agent before the tunnel
    bool tunnel = false;
    bool hung = false;
};

ConnectProxy::ConnectProxy(QObject* parent)
    : QObject(parent)
{
    _clock.start();
    connect(&_server, &QTcpServer::newConnection, this, [this] { _accept(); });
}

ConnectProxy::~ConnectProxy()
{
    _server.close();
    // Aborting a connected socket emits disconnected at once, which runs _drop on this client, so
    // the record is deleted only after both aborts.
    for (Client* c : _clients) {
        if (c->down)
            c->down->abort();
        if (c->up)
            c->up->abort();
        delete c;
    }
}

bool ConnectProxy::listen()
{
    // Port 0 lets the system pick a free port, so ask for url() only after listening.
    return _server.listen(QHostAddress::LocalHost, 0);
}

QString ConnectProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void ConnectProxy::set_login(const QString& user, const QString& password)
{
    // User "u" with password "p" gives "Basic dTpw"; the request's header value must equal this
    // string exactly.
    _login = "Basic " + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

void ConnectProxy::hang()
{
    // Only clients with an established tunnel freeze; later connections are served as usual, and a
    // frozen one stays frozen.
    for (Client* c : _clients)
        c->hung = c->hung || c->tunnel;
}

void ConnectProxy::_accept()
{
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto* c = new Client;
        c->id = ++_connection_count;
        c->down = socket;
        _accepted_ms << _clock.elapsed();
        _clients << c;
        connect(socket, &QTcpSocket::readyRead, this, [this, c] {
            if (c->tunnel)
                _relay(c->down, c->up, c);
            else
                _read_request(c);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, c] { _drop(c); });
    }
}

void ConnectProxy::_read_request(Client* c)
{
    c->buffer += c->down->readAll();
    // Handles several heads that arrived together and leaves a partial one in the buffer for the
    // next read. It stops once `up` is set, because bytes after an accepted CONNECT belong to the
    // tunnel and must not be parsed as a request.
    for (qsizetype end; !c->tunnel && c->up.isNull() && (end = c->buffer.indexOf("\r\n\r\n")) >= 0;) {
        Request r;
        r.connection = c->id;
        r.head = c->buffer.left(end + 4);
        c->buffer.remove(0, end + 4);
        r.received_ms = _clock.elapsed();
        const QList<QByteArray> first = r.head.left(r.head.indexOf("\r\n")).split(' ');
        // "CONNECT localhost:8443 HTTP/1.1" yields "localhost:8443"; any other method or shape
        // leaves the target empty and is answered with 502.
        r.target = first.size() == 3 && first.at(0) == "CONNECT" ? first.at(1) : QByteArray();
        QByteArray authorization;
        for (const QByteArray& line : r.head.split('\n')) {
            // Header names are matched without regard to case, but the value keeps its case
            // because Base64 depends on it.
            if (line.toLower().startsWith("proxy-authorization:"))
                authorization = line.mid(line.indexOf(':') + 1).trimmed();
        }
        _requests << r;
        // Later steps use the index, not a reference, since the list may grow and move while a
        // tunnel is still connecting.
        const int index = int(_requests.size()) - 1;
        if (r.target.isEmpty()) {
            _answer(c, index, BAD_GATEWAY, true);
            return;
        }
        if (_mode == Mode::Forbid) {
            _answer(c, index, FORBIDDEN, true);
            return;
        }
        // With no login set, this mode turns down every request, whatever it carries.
        if (_mode == Mode::AskLogin && (_login.isEmpty() || authorization != _login)) {
            _answer(c, index, LOGIN_REQUIRED, false);   // the client may ask again on this connection
            continue;
        }
        _open_tunnel(c, index);
    }
}

void ConnectProxy::_answer(Client* c, int request, const QByteArray& answer, bool close)
{
    _requests[request].answered_ms = _clock.elapsed();
    // The status code follows the nine characters of "HTTP/1.1 ", so LOGIN_REQUIRED records 407.
    // It is recorded even if the agent has already gone.
    _requests[request].status = answer.mid(9, 3).toInt();
    if (!c->down)
        return;
    c->down->write(answer);
    // Unlike abort(), this sends the pending answer before closing.
    if (close)
        c->down->disconnectFromHost();
}

void ConnectProxy::_open_tunnel(Client* c, int request)
{
    const QByteArray target = _requests.at(request).target;
    const qsizetype colon = target.lastIndexOf(':');
    const QByteArray host = target.left(colon);
    const quint16 port = static_cast<quint16>(target.mid(colon + 1).toUInt());
    QHostAddress address;
    // No name lookup takes place: apart from "localhost", only a literal address is accepted, and
    // other hosts get 502.
    if (host == "localhost")
        address = QHostAddress::LocalHost;
    else if (!address.setAddress(QString::fromLatin1(host))) {
        _answer(c, request, BAD_GATEWAY, true);
        return;
    }
    auto* up = new QTcpSocket(this);
    // Set before connecting, so that _read_request only buffers what the agent sends in the
    // meantime.
    c->up = up;
    if (!up->bind(_outgoing)) {
        _answer(c, request, BAD_GATEWAY, true);
        return;
    }
    connect(up, &QTcpSocket::connected, this, [this, c, request] {
        // The 200 answer has to be queued before any server bytes are relayed, and the buffered
        // agent bytes go out ahead of newer ones, so both streams keep their order.
        _answer(c, request, ESTABLISHED, false);
        c->tunnel = true;
        if (!c->buffer.isEmpty() && c->up)
            c->up->write(c->buffer);
        c->buffer.clear();
        _relay(c->down, c->up, c);
    });
    connect(up, &QTcpSocket::readyRead, this, [this, c] { _relay(c->up, c->down, c); });
    connect(up, &QTcpSocket::errorOccurred, this, [this, c, request] {
        // A status of 0 means not answered yet; this keeps a failure from sending a second answer.
        if (!c->tunnel && _requests.at(request).status == 0)
            _answer(c, request, BAD_GATEWAY, true);
    });
    connect(up, &QTcpSocket::disconnected, this, [this, c] { _drop(c); });
    up->connectToHost(address, port);
}

void ConnectProxy::_relay(QTcpSocket* from, QTcpSocket* to, const Client* c)
{
    // A hung client's bytes stay unread and its sockets open, so the peer sees silence rather than
    // a closed connection.
    if (c->hung || !from || !to || !c->tunnel)
        return;
    const QByteArray bytes = from->readAll();
    if (!bytes.isEmpty())
        to->write(bytes);
}

void ConnectProxy::_drop(Client* c)
{
    if (c->hung)
        return;   // a hung proxy notices nothing
    // When one side ends, the other is closed too. That close triggers this method again, and the
    // state checks make the repeat harmless.
    if (c->down && c->down->state() == QAbstractSocket::ConnectedState)
        c->down->disconnectFromHost();
    if (c->up && c->up->state() == QAbstractSocket::ConnectedState)
        c->up->disconnectFromHost();
}
