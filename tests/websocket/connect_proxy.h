#pragma once
// A small HTTP CONNECT proxy of the tests' own, on loopback, on the thread
// that creates it: it answers each CONNECT with 200 and relays both ways,
// refuses it with 403, or asks for a login with 407 (keeping the connection,
// as proxies do) and lets in the one Basic login it is told of. It reaches
// the server from an address of its own (127.0.0.2 by default), so that a
// test in a private network namespace can drop every other way there.
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;

class ConnectProxy : public QObject {
    Q_OBJECT
public:
    enum class Mode { Tunnel, Forbid, AskLogin };

    // The exact answers it gives.
    static const QByteArray FORBIDDEN;        // 403, with a body, then the connection is closed
    static const QByteArray LOGIN_REQUIRED;   // 407 with "Proxy-Authenticate: Basic realm=…", kept open
    static const QByteArray ESTABLISHED;      // 200
    static const QByteArray BAD_GATEWAY;      // 502: the server could not be reached

    explicit ConnectProxy(QObject* parent = nullptr);
    ~ConnectProxy() override;

    bool listen();   // 127.0.0.1, a free port
    quint16 port() const { return _server.serverPort(); }
    QString url() const;   // "http://127.0.0.1:<port>"

    void set_mode(Mode mode) { _mode = mode; }
    // With AskLogin, this Basic login gets its tunnel.
    void set_login(const QString& user, const QString& password);
    void set_outgoing_address(const QHostAddress& address) { _outgoing = address; }
    // The tunnels that stand now stop passing anything either way (they stay
    // open; later ones work).
    void hang();

    struct Request {
        int connection = 0;        // 1, 2, … in the order the proxy accepted them
        QByteArray head;           // the request's head as received
        QByteArray target;         // "host:port" of the CONNECT line
        qint64 received_ms = 0;    // on this proxy's clock
        qint64 answered_ms = -1;
        int status = 0;            // the answer's status code, 0 before it
    };
    QList<Request> requests() const { return _requests; }
    int connections() const { return _connection_count; }
    qint64 accepted_ms(int connection) const { return _accepted_ms.value(connection - 1, -1); }
    qint64 now_ms() const { return _clock.elapsed(); }

private:
    struct Client;
    QTcpServer _server;
    Mode _mode = Mode::Tunnel;
    QByteArray _login;   // "Basic <base64>" or empty
    QHostAddress _outgoing{QStringLiteral("127.0.0.2")};
    QElapsedTimer _clock;
    QList<Request> _requests;
    QList<qint64> _accepted_ms;
    int _connection_count = 0;
    QList<Client*> _clients;

    void _accept();
    void _read_request(Client* c);
    void _answer(Client* c, int request, const QByteArray& answer, bool close);
    void _open_tunnel(Client* c, int request);
    void _relay(QTcpSocket* from, QTcpSocket* to, const Client* c);
    void _drop(Client* c);
};
