#pragma once
// A local server of the agent protocol (WebSocket over TLS) for tests, the
// end-to-end run and the demo. It records what the agent sends and sends what
// it is told to; it is the server side, so it may show the token.
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QWebSocketProtocol>

#include <functional>

class QSslSocket;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

// One accepted WebSocket connection.
struct LabelConnection {
    int id = 0;
    QByteArray request;          // the request target exactly as sent: path and query
    double connected_at = 0.0;   // seconds since the epoch
    double disconnected_at = 0.0;
    bool open = false;
    quint16 peer_port = 0;       // the agent's side of the TCP connection
    bool hung = false;           // see LabelServer::hang
};

// One text message received from the agent.
struct LabelMessage {
    int connection = 0;
    QString text;
    double time = 0.0;           // arrival, seconds since the epoch
};

class LabelServer : public QObject {
    Q_OBJECT
public:
    explicit LabelServer(QObject* parent = nullptr);
    ~LabelServer() override;

    // Listens with the given PEM certificate (chain) and key; port 0 picks a free one.
    bool listen(const QString& cert_path, const QString& key_path, quint16 port = 0,
                const QHostAddress& address = QHostAddress::LocalHost);
    QString error_string() const { return _error; }
    quint16 port() const;
    // "wss://<host>:<port>" for the agent's base address.
    QString base_url(const QString& host = QStringLiteral("localhost")) const;

    QList<LabelConnection> connections() const { return _connections; }
    QList<LabelMessage> messages() const { return _messages; }
    QStringList message_texts() const;
    int open_count() const;
    void clear_records();

    // Each sends to every open connection and answers how many it reached.
    int send_text(const QString& text);
    int send_binary(const QByteArray& bytes);
    int send_pong();
    int send_update(const QString& latest_version);
    int send_print(const QByteArray& image, int copies = 1, const QString& printer = QString());

    // The exact texts the server sends.
    static QString pong_message();
    static QString update_message(const QString& latest_version);
    static QString print_message(const QByteArray& image, int copies = 1, const QString& printer = QString());

    // A server that answers every ping with "pong" (as a live server may), or
    // one that never answers (the protocol allows both).
    void set_auto_pong(bool on) { _auto_pong = on; }
    // The server process hangs on this connection (0: every open one): it
    // takes nothing from it and sends nothing to it any more, while its
    // system still accepts the bytes and new connections are served.
    void hang(int id = 0);

    // Closing handshake with the given code and reason, on every open connection.
    // Any code a server may send (e.g. 4000), not only the named ones.
    void close_all(int code = QWebSocketProtocol::CloseCodeNormal,
                   const QString& reason = QString());
    // Drops every open connection without a closing handshake.
    void drop_all();
    // Stops listening and drops every connection.
    void shut_down();

Q_SIGNALS:
    void connected_signal(int id, const QByteArray& request);
    void message_signal(int id, const QString& text, double time);
    void disconnected_signal(int id);

private:
    class Listener;
    Listener* _listener = nullptr;
    QWebSocketServer* _ws_server = nullptr;
    QSslConfiguration _tls;
    QString _error;
    bool _auto_pong = false;
    QMap<QTcpSocket*, QByteArray> _requests;     // raw request target per TLS socket
    QMap<QString, QByteArray> _request_by_peer;  // "address:port" of the peer → request target
    QList<LabelConnection> _connections;
    QList<LabelMessage> _messages;
    QMap<int, QPointer<QWebSocket>> _sockets;

    void _incoming(qintptr descriptor);
    void _peek_request(QSslSocket* socket);
    void _on_new_connection();
    LabelConnection* _record(int id);
    // Each open connection that is not hung: `send`, then flushed; how many.
    int _send_to_open(const std::function<void(QWebSocket&)>& send);
};

// A TCP server that accepts and never answers: an opening handshake to it
// stays pending until the client gives up.
class SilentServer : public QTcpServer {
    Q_OBJECT
public:
    explicit SilentServer(QObject* parent = nullptr);
    bool listen_local(quint16 port = 0);
    int accepted() const { return _accepted; }
    void drop_all();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    int _accepted = 0;
    QList<QPointer<QTcpSocket>> _sockets;
};

double label_server_now();
