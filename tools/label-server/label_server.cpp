/*
 * Runs a local secure WebSocket server that logs what clients send and lets the caller push label
 * events at them or break their connections. A raw TCP descriptor is wrapped in a TLS socket, its
 * request target is peeked at, and the socket then goes to a plain QWebSocketServer for the
 * WebSocket upgrade. From there each client has an integer id that ties its record in _connections
 * to its live socket in _sockets; the record outlives the socket. Everything is driven by Qt
 * signals, so an event loop has to run after listen(). A second, simpler server accepts TCP
 * connections and never answers.
 */
#include "label_server.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <nlohmann/json.hpp>

#include <chrono>

namespace {

using OrderedJson = nlohmann::ordered_json;

// ordered_json keeps keys in insertion order, so the text begins with whichever key was set first.
QString to_text(const OrderedJson& j)
{
    const std::string s = j.dump();
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// nlohmann's dump() throws on strings that are not valid UTF-8, so Qt text is converted here
// before it goes into a JSON value.
std::string utf8(const QString& s)
{
    return s.toUtf8().toStdString();
}

QString peer_key(const QHostAddress& address, quint16 port)
{
    return address.toString() + QLatin1Char(':') + QString::number(port);
}

} // namespace

// Wall-clock seconds since the Unix epoch with a fractional part. A clock adjustment between two
// stamps distorts their difference.
double label_server_now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// TLS is done here rather than by QWebSocketServer's secure mode so that each
// accepted socket gets TCP_NODELAY (the secure mode leaves Nagle on, which
// costs ~40 ms per connect) and so that the raw request line can be read.
class LabelServer::Listener : public QTcpServer {
public:
    explicit Listener(LabelServer* owner) : QTcpServer(owner), _owner(owner) {}

protected:
    // Takes the descriptor before QTcpServer makes a socket of its own, so nothing is queued as a
    // pending connection on the listener.
    void incomingConnection(qintptr descriptor) override { _owner->_incoming(descriptor); }

private:
    LabelServer* _owner;
};

LabelServer::LabelServer(QObject* parent)
    : QObject(parent)
{
}

// Aborting the sockets here lets the disconnected handlers run while _connections and _sockets
// still exist; they are gone by the time QObject deletes its children.
LabelServer::~LabelServer()
{
    shut_down();
}

// Loads the PEM files, then starts listening. On failure it returns false and leaves the reason in
// _error. Port 0 lets the system choose a free port, which port() then reports.
bool LabelServer::listen(const QString& cert_path, const QString& key_path, quint16 port, const QHostAddress& address)
{
    QFile cert_file(cert_path);
    QFile key_file(key_path);
    if (!cert_file.open(QIODevice::ReadOnly)) {
        _error = QStringLiteral("cannot read certificate %1: %2").arg(cert_path, cert_file.errorString());
        return false;
    }
    if (!key_file.open(QIODevice::ReadOnly)) {
        _error = QStringLiteral("cannot read key %1: %2").arg(key_path, key_file.errorString());
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(cert_file.readAll(), QSsl::Pem);
    // The key is parsed as RSA, so a key of another type comes out null and is rejected below.
    const QSslKey key(key_file.readAll(), QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || key.isNull()) {
        _error = QStringLiteral("certificate or key is not valid PEM");
        return false;
    }
    _tls = QSslConfiguration::defaultConfiguration();
    _tls.setLocalCertificateChain(chain);
    _tls.setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    _tls.setPeerVerifyMode(QSslSocket::VerifyNone);

    // This server never listens itself. It is only fed sockets that are already encrypted, hence
    // the non-secure mode.
    _ws_server = new QWebSocketServer(QStringLiteral("zelvik-label-server"), QWebSocketServer::NonSecureMode, this);
    connect(_ws_server, &QWebSocketServer::newConnection, this, &LabelServer::_on_new_connection);
    _listener = new Listener(this);
    if (!_listener->listen(address, port)) {
        _error = _listener->errorString();
        return false;
    }
    return true;
}

quint16 LabelServer::port() const
{
    return _listener ? _listener->serverPort() : 0;
}

QString LabelServer::base_url(const QString& host) const
{
    return QStringLiteral("wss://%1:%2").arg(host).arg(port());
}

void LabelServer::_incoming(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket->setSslConfiguration(_tls);
    // Connected before the WebSocket server's own handler, so the request line
    // is peeked at before anything reads it.
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { _peek_request(socket); });
    // Decrypted data may already be waiting at this point, so the request is peeked at once more
    // before the WebSocket server consumes it.
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        _peek_request(socket);
        _ws_server->handleConnection(socket);
    });
    // A client that gives up during the TLS handshake (wrong CA, wrong name).
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        // The map is keyed by pointer, so a stale entry could match a new socket allocated at the
        // same address and suppress its peek.
        _requests.remove(socket);
        if (!socket->isEncrypted())
            socket->deleteLater();
    });
    socket->startServerEncryption();
}

// Stores the request target once per socket. It may run several times: until the first line is
// complete it returns without storing anything, and the next readyRead tries again. Because it
// peeks, the bytes stay in place for the WebSocket handshake.
void LabelServer::_peek_request(QSslSocket* socket)
{
    if (_requests.contains(socket) || !socket->isEncrypted())
        return;
    const QByteArray head = socket->peek(16384);
    const int end = head.indexOf("\r\n");
    if (end < 0)
        return;
    // "GET <target> HTTP/1.1"
    const QByteArray line = head.left(end);
    const int first = line.indexOf(' ');
    const int last = line.lastIndexOf(' ');
    // For "GET /ws?x=1 HTTP/1.1" the spaces are at 3 and 11, so mid(4, 7) yields "/ws?x=1". A line
    // without two spaces is kept whole.
    const QByteArray target = (first >= 0 && last > first) ? line.mid(first + 1, last - first - 1) : line;
    _requests.insert(socket, target);
    _request_by_peer.insert(peer_key(socket->peerAddress(), socket->peerPort()), target);
}

void LabelServer::_on_new_connection()
{
    // One signal may stand for several waiting clients, so the queue is drained.
    while (QWebSocket* ws = _ws_server->nextPendingConnection()) {
        ws->setParent(this);
        LabelConnection record;
        // Ids start at 1, which leaves 0 free to mean "all" in hang(). They stay unique only as
        // long as records are never removed from _connections.
        record.id = _connections.size() + 1;
        // take() also removes the entry, so a later client reusing the same port cannot inherit
        // this target. With no entry the request is empty.
        record.request = _request_by_peer.take(peer_key(ws->peerAddress(), ws->peerPort()));
        record.connected_at = label_server_now();
        record.open = true;
        record.peer_port = ws->peerPort();
        _connections << record;
        _sockets.insert(record.id, ws);
        // The handlers capture the id and look the record up each time, because appending to
        // _connections can move its elements.
        const int id = record.id;
        connect(ws, &QWebSocket::textMessageReceived, this, [this, id, ws](const QString& text) {
            // A hung client's message is dropped before it is logged, signalled or answered.
            const LabelConnection* c = _record(id);
            if (c && c->hung)
                return;
            const double t = label_server_now();
            _messages << LabelMessage{id, text, t};
            Q_EMIT message_signal(id, text, t);
            // The match is exact, including the space after the colon: {"event":"ping"} is logged
            // but gets no automatic pong.
            if (_auto_pong && text == QLatin1String("{\"event\": \"ping\"}")) {
                ws->sendTextMessage(pong_message());
                ws->flush();
            }
        });
        connect(ws, &QWebSocket::disconnected, this, [this, id, ws] {
            if (LabelConnection* c = _record(id)) {
                c->open = false;
                c->disconnected_at = label_server_now();
            }
            _sockets.remove(id);
            ws->deleteLater();
            Q_EMIT disconnected_signal(id);
        });
        // Emitted last, so a directly connected slot finds the record and socket in place and can
        // send at once.
        Q_EMIT connected_signal(id, record.request);
    }
}

// Returns null for an unknown id. Use the pointer right away, since the next accepted client may
// invalidate it.
LabelConnection* LabelServer::_record(int id)
{
    for (LabelConnection& c : _connections)
        if (c.id == id)
            return &c;
    return nullptr;
}

QStringList LabelServer::message_texts() const
{
    QStringList out;
    for (const LabelMessage& m : _messages)
        out << m.text;
    return out;
}

int LabelServer::open_count() const
{
    int n = 0;
    for (const LabelConnection& c : _connections)
        n += c.open ? 1 : 0;
    return n;
}

// Clears only the messages. The connection records stay, as new ids are derived from their count.
void LabelServer::clear_records()
{
    _messages.clear();
}

// Makes open connections go quiet without closing them: their input is ignored and sends skip
// them. An id of 0 hits every open connection, while clients that connect later are unaffected.
void LabelServer::hang(int id)
{
    for (LabelConnection& c : _connections)
        if (c.open && (id == 0 || c.id == id))
            c.hung = true;
}

// Returns how many clients the message was written to, leaving out hung ones and those not in the
// connected state. The count does not prove that they received it.
int LabelServer::_send_to_open(const std::function<void(QWebSocket&)>& send)
{
    int n = 0;
    for (auto it = _sockets.cbegin(); it != _sockets.cend(); ++it) {
        const QPointer<QWebSocket>& ws = it.value();
        const LabelConnection* c = _record(it.key());
        if (c && c->hung)
            continue;
        if (ws && ws->state() == QAbstractSocket::ConnectedState) {
            send(*ws);
            ws->flush();
            ++n;
        }
    }
    return n;
}

int LabelServer::send_text(const QString& text)
{
    return _send_to_open([&](QWebSocket& ws) { ws.sendTextMessage(text); });
}

int LabelServer::send_binary(const QByteArray& bytes)
{
    return _send_to_open([&](QWebSocket& ws) { ws.sendBinaryMessage(bytes); });
}

QString LabelServer::pong_message()
{
    return QStringLiteral("{\"event\": \"pong\"}");
}

QString LabelServer::update_message(const QString& latest_version)
{
    OrderedJson j;
    j["event"] = "update_available";
    j["data"]["latest_version"] = utf8(latest_version);
    return to_text(j);
}

// The image travels as base64 text inside the JSON, four characters for every three bytes, so 300
// bytes become 400 characters.
QString LabelServer::print_message(const QByteArray& image, int copies, const QString& printer)
{
    OrderedJson j;
    j["event"] = "print_sticker";
    j["data"]["sticker_base64"] = image.toBase64().toStdString();
    j["data"]["copies"] = copies;
    j["data"]["printer_name"] = utf8(printer);
    return to_text(j);
}

int LabelServer::send_pong() { return send_text(pong_message()); }
int LabelServer::send_update(const QString& latest_version) { return send_text(update_message(latest_version)); }
int LabelServer::send_print(const QByteArray& image, int copies, const QString& printer)
{
    return send_text(print_message(image, copies, printer));
}

// Starts an orderly WebSocket close with the given code and reason, for hung clients too.
void LabelServer::close_all(int code, const QString& reason)
{
    for (const QPointer<QWebSocket>& ws : _sockets.values())
        if (ws)
            ws->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

void LabelServer::drop_all()
{
    // values() returns a copy, which matters because abort() can run the disconnected handler, and
    // that removes the entry from _sockets during the loop.
    for (const QPointer<QWebSocket>& ws : _sockets.values())
        if (ws)
            ws->abort();
}

void LabelServer::shut_down()
{
    // Listening stops first so that no new client is accepted while the existing ones are dropped.
    // The listener is null if listen() never got that far.
    if (_listener)
        _listener->close();
    drop_all();
}

SilentServer::SilentServer(QObject* parent)
    : QTcpServer(parent)
{
}

bool SilentServer::listen_local(quint16 port)
{
    return listen(QHostAddress::LocalHost, port);
}

// Keeps the connection open but never reads from it or writes to it, so a client waiting for a TLS
// or HTTP reply gets none.
void SilentServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++_accepted;
    _sockets << socket;
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

// Sockets that have already disconnected and been deleted show up as null QPointers and are
// skipped. The _accepted count is left as it is.
void SilentServer::drop_all()
{
    for (const QPointer<QTcpSocket>& s : std::as_const(_sockets))
        if (s)
            s->abort();
    _sockets.clear();
}
