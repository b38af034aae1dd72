#include "websocket_client.h"

#include "config.h"
#include "log.h"
#include "os/crash_log.h"
#include "os/platform.h"
#include "os/proxy.h"
#include "os/tcp_link.h"
#include "os/tls_layer.h"
#include "outside_json.h"
#include "resources.h"
#include "server_address.h"
#include "tls_trust.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QMetaEnum>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace {

const QString LOG_PREFIX = QStringLiteral("[WebSocket] ");

// "20", "1.5": a limit in seconds as the log says it.
QString seconds_text(int ms)
{
    return ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(ms / 1000.0, 'f', 1);
}

QString socket_error_kind(QAbstractSocket::SocketError error)
{
    const char* key = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
    return QStringLiteral("QAbstractSocket::") + QLatin1String(key ? key : "UnknownSocketError");
}

} // namespace

const QString WebSocketClientThread::PING_TEXT = QStringLiteral("{\"event\": \"ping\"}");

// The connection thread's tasks: the connect/receive loop and the ping task,
// driven by the socket's signals and timers on the thread's own event loop.
class WsWorker : public QObject {
    Q_OBJECT
public:
    WsWorker(WebSocketClientThread* owner, QEventLoop* loop)
        : _t(owner), _loop(loop)
    {
        for (QTimer* timer : {&_open_timer, &_ping_timer, &_close_timer, &_wait_timer, &_pong_timer}) {
            timer->setSingleShot(true);
            // Coarse timers may fire up to 5 % early; the protocol's 5 s and 20 s are minimums.
            timer->setTimerType(Qt::PreciseTimer);
        }
        connect(&_open_timer, &QTimer::timeout, this, [this] {
            _opening_failed(failure_details(QStringLiteral("TimeoutError"),
                                            _proxy_failure_text(QStringLiteral("время открытия соединения истекло (%1 мс)")
                                                                    .arg(_t->_options.open_timeout_ms))));
        });
        connect(&_ping_timer, &QTimer::timeout, this, [this] { _ping_send(); });
        connect(&_close_timer, &QTimer::timeout, this, [this] { _close_timed_out(); });
        connect(&_wait_timer, &QTimer::timeout, this, [this] { _ws_loop(); });
        connect(&_pong_timer, &QTimer::timeout, this, [this] {
            _give_up(QStringLiteral("Сервер не ответил на ping за %1 с (до этого отвечал): соединение считается потерянным.")
                         .arg(seconds_text(_opt().pong_timeout_ms)));
        });
    }

    ~WsWorker() override { _dispose_socket(); }

    // The connect/receive loop: the run flag decides at the start of every attempt.
    void _ws_loop()
    {
        if (!_t->_is_running) {
            _phase = Phase::Finished;
            _loop->quit();
            return;
        }
        _attempt();
    }

    // Queued from stop(): a pending opening or receive ends now.
    Q_INVOKABLE void request_stop()
    {
        if (_phase == Phase::Connecting)
            _opening_interrupted();
        else if (_phase == Phase::Connected)
            _end_receive(End::Stopped);
        // Closing and the reconnect wait run to their end; the flag is read after them.
    }

    // Queued from check_link(): the next ping now, its schedule from this send.
    Q_INVOKABLE void check_now()
    {
        if (_phase != Phase::Connected || !_ping_active)
            return;
        _ping_timer.stop();
        _ping_send();
    }

private:
    enum class Phase { Idle, Connecting, Connected, Closing, Waiting, Finished };
    enum class End { Clean, Stopped, ClosedByServer, Failed, GaveUp };

    WebSocketClientThread* _t;
    QEventLoop* _loop;
    Phase _phase = Phase::Idle;
    QWebSocket* _socket = nullptr;
    QTimer _open_timer, _ping_timer, _close_timer, _wait_timer;
    QTimer _pong_timer;   // runs from a ping until the server is heard from

    // Facts of the current connection, gathered from the socket's signals.
    bool _closing_by_us = false;
    bool _close_frame_received = false;
    // A number, not QWebSocketProtocol::CloseCode: servers send codes such as
    // 4000 that the enumeration has no value for.
    int _close_code = QWebSocketProtocol::CloseCodeNormal;
    QString _close_reason;
    bool _have_error = false;
    QAbstractSocket::SocketError _error = QAbstractSocket::UnknownSocketError;
    QString _error_text;
    QStringList _ssl_errors;
    QList<QSslCertificate> _roots;   // the shipped roots of this attempt
    // The proxy of this attempt, as records show it (empty: none); its last
    // answer to CONNECT (head), whether its tunnel stands, the server's host:port.
    QString _proxy_shown;
    bool _proxy_has_user = false;
    QByteArray _proxy_answer;
    bool _tunnel_up = false;
    QString _target;
    QMetaObject::Connection _proxy_answer_watch;
    quint64 _attempt_count = 0;   // tells a late report of an earlier attempt's link from this one's
    bool _ping_active = false;
    // The server's "pong" is evidence only where this connection's server
    // gives it: a server may never answer pings, and is then not watched.
    bool _answers_pings = false;
    bool _ping_unanswered = false;
    End _end = End::Clean;
    FailureDetails _end_failure;

    const WsOptions& _opt() const { return _t->_options; }

    void _attempt()
    {
        _phase = Phase::Connecting;
        ++_attempt_count;
        const QString url = WebSocketClientThread::build_connection_url(_t->server_url, _t->token, _t->version);
        const QUrl address = wire_url(url);
        // The system's proxy for this server, asked with its host and port
        // only (never the path or the query with the token).
        ProxyChoice proxy;
        if (url.startsWith(QLatin1String("wss://")) && address.isValid())
            proxy = system_proxy_for(address.host(), static_cast<quint16>(address.port(443)));
        QString attempt = QStringLiteral("Попытка установить соединение с: %1")
                              .arg(WebSocketClientThread::masked_connection_url(_t->server_url, _t->token, _t->version));
        if (!proxy.shown.isEmpty())
            attempt += QStringLiteral(" через прокси ") + proxy.shown;
        log_info(LOG_PREFIX + attempt);

        // The token travels in the query: never over a link without TLS.
        if (!url.startsWith(QLatin1String("wss://"))) {
            _attempt_failed(failure_details(QStringLiteral("InsecureAddressError"),
                                            QStringLiteral("адрес без TLS не открывается: токен ушёл бы открытым текстом")));
            return;
        }
        QSslConfiguration tls;
        FailureDetails failure;
        const QString roots = _opt().trusted_roots_path.isEmpty() ? trusted_roots_path() : _opt().trusted_roots_path;
        if (!make_tls_configuration(roots, &tls, &failure)) {
            _attempt_failed(failure);
            return;
        }
        if (!address.isValid()) {
            _attempt_failed(failure_details(QStringLiteral("InvalidAddressError"),
                                            QStringLiteral("недопустимый адрес: %1").arg(address.errorString())));
            return;
        }
        if (!proxy.error.isEmpty()) {
            _attempt_failed(failure_details(QStringLiteral("ProxySettingError"), proxy.error));
            return;
        }

        _reset_connection_facts();
        _proxy_shown = proxy.shown;
        _proxy_has_user = !proxy.proxy.user().isEmpty();
        _target = address.host() + QLatin1Char(':') + QString::number(address.port(443));
        _roots = tls.caCertificates();
        const QList<QSslCertificate> also_trusted = current_tls_layer().also_trusted();
        if (!also_trusted.isEmpty())
            tls.setCaCertificates(_roots + also_trusted);
        _socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        _socket->setSslConfiguration(tls);
        // NoProxy when none: Qt's application-wide proxy is never consulted.
        _socket->setProxy(proxy.proxy);
        const qint64 limit = qBound<qint64>(1, _opt().max_message_bytes, QWebSocket::maxIncomingMessageSize());
        _socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(limit));
        _socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(qMin<qint64>(limit, QWebSocket::maxIncomingFrameSize())));
        connect(_socket, &QWebSocket::connected, this, [this] { _on_connected(); });
        connect(_socket, &QWebSocket::disconnected, this, [this] { _on_disconnected(); });
        connect(_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError e) { _on_error(e); });
        connect(_socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            for (const QSslError& e : errors)
                _ssl_errors << e.errorString();
        });
        connect(_socket, &QWebSocket::aboutToClose, this, [this] {
            // Sent by QWebSocket as it answers the server's close frame (or
            // sends its own); only the former is a close by the server.
            if (!_closing_by_us && !_close_frame_received) {
                _close_frame_received = true;
                _close_code = static_cast<int>(_socket->closeCode());
                _close_reason = _socket->closeReason();
            }
        });
        connect(_socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) { _on_text(text); });
        connect(_socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) { _on_binary(bytes); });
        _open_timer.start(qMax(0, _opt().open_timeout_ms));
        _socket->open(address);
        // A synchronous failure was handled inside open(): then nothing is left to do.
        if (_phase != Phase::Connecting || !_socket)
            return;
        // The chain is checked as soon as TLS is up, before the opening
        // request (with the token in its query) leaves: the request is only
        // queued on the TLS socket when `encrypted` is emitted, and a refusal
        // here drops it with the socket. The TLS socket is the WebSocket's
        // child; where a Qt does not make it so, _on_connected checks.
        if (auto* tls_socket = _socket->findChild<QSslSocket*>()) {
            connect(tls_socket, &QSslSocket::encrypted, this, [this, tls_socket] {
                _check_peer_chain(tls_socket->peerCertificateChain());
            }, Qt::DirectConnection);
            connect(tls_socket, &QSslSocket::connected, this, [this, tls_socket] {
                // Through a proxy: its tunnel stands, the TLS handshake starts
                // now, and the descriptor is that of the link to the proxy.
                _tunnel_up = true;
                QObject::disconnect(_proxy_answer_watch);
                _limit_unacknowledged(tls_socket->socketDescriptor());
            }, Qt::DirectConnection);
            if (proxy.proxy.type() == QNetworkProxy::HttpProxy)
                _watch_http_proxy(find_http_proxy_link(tls_socket));
        }
    }

    // The handshake passed, possibly on a root the system trusts but the agent
    // does not ship (Qt for Windows before 6.5.2 with schannel ignored the
    // configured CA list): such a server is refused like a failed handshake.
    // Where the backend keeps to the shipped list itself, its verdict stands:
    // a second look at the chain as sent proves nothing and could only
    // refuse good servers (a cross-signed extra certificate last).
    bool _check_peer_chain(const QList<QSslCertificate>& chain)
    {
        if (_phase != Phase::Connecting)
            return true;
        const TlsLayer& layer = current_tls_layer();
        if (layer.keeps_to_ca_list(QSslSocket::activeBackend())
            || path_ends_in_shipped_key(layer.verified_path(chain), _roots))
            return true;
        _opening_failed(failure_details(socket_error_kind(QAbstractSocket::SslHandshakeFailedError),
                                        QStringLiteral("цепочка сертификатов сервера не ведёт к поставляемым корневым сертификатам")));
        return false;
    }

    // The link to an HTTP proxy: its answer to CONNECT is kept for the record
    // of a refusal. Once the tunnel stands, Qt's engine passes on every
    // failure of that link but one: the system's limit on unacknowledged
    // data (it takes that error for a slow read), after which the tunnel is
    // dead but the socket above would only learn it at its next write, as an
    // "Unknown error". So that limit is watched here, as on a direct link.
    void _watch_http_proxy(const HttpProxyLink& link)
    {
        _proxy_answer_watch = watch_proxy_answer(link, this, [this](const QByteArray& head) { _proxy_answer = head; });
        if (!link.socket)
            return;
        // Queued: the engine's socket is inside its own signal, and giving up ends it.
        const quint64 attempt = _attempt_count;
        connect(link.socket, &QAbstractSocket::errorOccurred, this, [this, attempt](QAbstractSocket::SocketError e) {
            if (e == QAbstractSocket::SocketTimeoutError && _attempt_count == attempt && _opt().unacked_limit_ms > 0)
                _give_up(_unacknowledged_text());
        }, Qt::QueuedConnection);
    }

    QString _unacknowledged_text() const
    {
        return QStringLiteral("Сервер не подтвердил полученные данные за %1 с: соединение считается потерянным.")
            .arg(seconds_text(_opt().unacked_limit_ms));
    }

    // The system ends the connection once sent data stays unacknowledged past
    // the limit: the pings then find a dead path within a minute, also where
    // the server never answers them. Without it the link still works, found
    // dead only when the system gives up on its own.
    void _limit_unacknowledged(qintptr descriptor)
    {
        if (_opt().unacked_limit_ms <= 0 || descriptor < 0)
            return;
        std::string error;
        if (set_unacknowledged_limit(static_cast<std::intptr_t>(descriptor), _opt().unacked_limit_ms, &error)
            || _t->_unacked_limit_warned)
            return;
        _t->_unacked_limit_warned = true;
        log_warning(LOG_PREFIX + QStringLiteral("Не удалось ограничить ожидание подтверждения данных, "
                                                "потеря связи может быть замечена позже: %1")
                        .arg(one_line(QString::fromStdString(error))));
    }

    void _reset_connection_facts()
    {
        _closing_by_us = false;
        _close_frame_received = false;
        _close_code = QWebSocketProtocol::CloseCodeNormal;
        _close_reason.clear();
        _have_error = false;
        _error = QAbstractSocket::UnknownSocketError;
        _error_text.clear();
        _ssl_errors.clear();
        _end = End::Clean;
        _end_failure = FailureDetails();
        _answers_pings = false;
        _ping_unanswered = false;
        _proxy_answer.clear();
        _tunnel_up = false;
    }

    FailureDetails _socket_failure(const QString& fallback_kind, const QString& fallback_text) const
    {
        if (!_have_error && _ssl_errors.isEmpty())
            return failure_details(fallback_kind, _proxy_failure_text(fallback_text));
        QString text = _have_error ? _error_text : fallback_text;
        QStringList extra;
        for (const QString& e : _ssl_errors)
            if (e != text && !extra.contains(e))
                extra << e;
        if (!extra.isEmpty())
            text += QStringLiteral(" (%1)").arg(extra.join(QStringLiteral("; ")));
        return failure_details(_have_error ? socket_error_kind(_error) : fallback_kind, _proxy_failure_text(text));
    }

    // Before a proxy's tunnel stands, a failure is the proxy's: its answer
    // when it gave one other than 2xx (Qt's own text names only a class of
    // refusal), else what Qt says of the link to it. A user and password
    // never show (ProxyChoice::shown). Other texts pass unchanged.
    QString _proxy_failure_text(const QString& text) const
    {
        if (_proxy_shown.isEmpty() || _tunnel_up)
            return text;
        const ProxyAnswer answer = read_proxy_answer(_proxy_answer);
        if (answer.code == 0 || (answer.code >= 200 && answer.code < 300))
            return QStringLiteral("прокси %1: %2").arg(_proxy_shown, text);
        QString refused = QStringLiteral("прокси %1 отказал в соединении с %2: %3")
                              .arg(_proxy_shown, _target, answer.status_line);
        if (answer.code == 407) {
            QStringList notes;
            if (!answer.auth_schemes.isEmpty())
                notes << QStringLiteral("вход: ") + answer.auth_schemes.join(QStringLiteral(", "));
            notes << (_proxy_has_user ? QStringLiteral("имя и пароль из адреса прокси не приняты")
                                      : QStringLiteral("имя и пароль не заданы"));
            refused += QStringLiteral(" (%1)").arg(notes.join(QStringLiteral("; ")));
        }
        return refused;
    }

    void _on_error(QAbstractSocket::SocketError e)
    {
        if (!_have_error) {
            _have_error = true;
            _error = e;
            _error_text = _socket ? _socket->errorString() : QString();
        }
        if (_phase == Phase::Connecting)
            _opening_failed(_socket_failure(QString(), QString()));
        // While connected the end comes with `disconnected`, which follows.
    }

    void _on_connected()
    {
        if (_phase != Phase::Connecting)
            return;
        if (!_t->_is_running) {
            // A stop that raced the end of the handshake: the opening counts as interrupted.
            _opening_interrupted();
            return;
        }
        if (!_check_peer_chain(_socket->sslConfiguration().peerCertificateChain()))
            return;
        _open_timer.stop();
        _phase = Phase::Connected;
        log_info(LOG_PREFIX + QStringLiteral("Соединение успешно установлено."));
        Q_EMIT _t->connected_signal();
        _ping_worker();
    }

    void _on_disconnected()
    {
        if (_phase == Phase::Connecting) {
            if (!_proxy_shown.isEmpty() && !_tunnel_up && !_have_error) {
                // Where the link to a proxy fails or it refuses, Qt says
                // "disconnected" just before the error that says why: that
                // error is waited for (the record then names it).
                const quint64 attempt = _attempt_count;
                QMetaObject::invokeMethod(this, [this, attempt] {
                    if (_attempt_count == attempt)
                        _opening_failed(_socket_failure(QStringLiteral("ConnectionClosedError"),
                                                        QStringLiteral("соединение закрыто до завершения открытия")));
                }, Qt::QueuedConnection);
                return;
            }
            _opening_failed(_socket_failure(QStringLiteral("ConnectionClosedError"),
                                            QStringLiteral("соединение закрыто до завершения открытия")));
        } else if (_phase == Phase::Connected) {
            if (_close_frame_received && _is_protocol_fault(_close_code)) {
                // QWebSocket closes with these codes itself when what arrived breaks
                // the protocol or the size limit (and a server uses them to blame us):
                // a failure of the connection, not a server's decision to close it.
                QString text = QStringLiteral("соединение закрыто с кодом %1").arg(_close_code);
                if (!_close_reason.isEmpty())
                    text += QStringLiteral(": ") + _close_reason;
                _end_failure = failure_details(QStringLiteral("WebSocketProtocolError"), text);
                _end_receive(End::Failed);
            } else if (_have_error && _error == QAbstractSocket::SocketTimeoutError && _opt().unacked_limit_ms > 0) {
                // The system gave up on unacknowledged data: the limit set above.
                _give_up(_unacknowledged_text());
            } else if (_close_frame_received && !_have_error_beyond_close()) {
                const bool normal = _close_code == QWebSocketProtocol::CloseCodeNormal
                    || _close_code == QWebSocketProtocol::CloseCodeGoingAway;
                _end_receive(normal ? End::Clean : End::ClosedByServer);
            } else {
                _end_failure = _socket_failure(QStringLiteral("ConnectionLostError"),
                                               QStringLiteral("соединение прервано без закрытия"));
                _end_receive(End::Failed);
            }
        } else if (_phase == Phase::Closing) {
            _closed();
        }
    }

    static bool _is_protocol_fault(int code)
    {
        return code == QWebSocketProtocol::CloseCodeProtocolError
            || code == QWebSocketProtocol::CloseCodeWrongDatatype
            || code == QWebSocketProtocol::CloseCodeTooMuchData;
    }

    // After the closing handshake the server ends the TCP connection, which
    // QAbstractSocket reports as RemoteHostClosedError: that is part of a close.
    bool _have_error_beyond_close() const
    {
        return _have_error && _error != QAbstractSocket::RemoteHostClosedError;
    }

    void _on_text(const QString& text)
    {
        if (_phase != Phase::Connected)
            return;
        if (!_t->_is_running) {
            _end_receive(End::Stopped);
            return;
        }
        const bool pong = _t->_handle_message(text) == WebSocketClientThread::MessageKind::pong;
        if (_phase == Phase::Connected)
            _heard_from_server(pong);
    }

    // Any message is a sign of life; a "pong" after a ping also says that this
    // server answers pings, so from now on its silence after one is a signal.
    void _heard_from_server(bool pong)
    {
        _pong_timer.stop();
        if (pong && _ping_unanswered)
            _answers_pings = true;
        if (pong)
            _ping_unanswered = false;
    }

    void _on_binary(const QByteArray& bytes)
    {
        if (_phase != Phase::Connected)
            return;
        if (!_t->_is_running) {
            _end_receive(End::Stopped);
            return;
        }
        const QString record = LOG_PREFIX + QStringLiteral("Получено двоичное сообщение (%1 байт): не входит в протокол, пропущено.")
                                                .arg(bytes.size());
        if (_t->_budget().admit(RecordBudget::binary_message, RecordBudget::record_bytes(record)))
            log_warning(record);
        _heard_from_server(false);
    }

    void _opening_failed(const FailureDetails& failure)
    {
        if (_phase != Phase::Connecting)
            return;
        _open_timer.stop();
        _dispose_socket();
        _attempt_failed(failure);
    }

    // A stop during the opening: no handshake wait, no connected_signal, no
    // error line; the attempt ends with its disconnected_signal.
    void _opening_interrupted()
    {
        _open_timer.stop();
        _dispose_socket();
        _phase = Phase::Closing;
        Q_EMIT _t->disconnected_signal();
        _after_attempt();
    }

    // The receive loop ends: cancel the ping task, report, close the connection.
    void _end_receive(End how)
    {
        if (_phase != Phase::Connected)
            return;
        _phase = Phase::Closing;
        _end = how;
        if (how == End::ClosedByServer) {
            QString reason = QStringLiteral("код %1").arg(_close_code);
            if (!_close_reason.isEmpty())
                reason += QStringLiteral(": ") + _close_reason;
            log_warning(LOG_PREFIX + QStringLiteral("Соединение закрыто сервером: %1").arg(one_line(reason)));
        }
        _ping_cancel();
        Q_EMIT _t->disconnected_signal();
        if (!_socket || _socket->state() == QAbstractSocket::UnconnectedState) {
            _closed();
            return;
        }
        _closing_by_us = true;
        _close_timer.start(qMax(0, _opt().close_timeout_ms));
        _socket->close(QWebSocketProtocol::CloseCodeNormal);
    }

    // The agent gives up on a dead link: one WARNING record that says why, then
    // the usual end of a connection with one disconnected_signal. Nothing is
    // sent over it any more (a close frame would only wait for its own limit).
    void _give_up(const QString& why)
    {
        if (_phase != Phase::Connected)
            return;
        log_warning(LOG_PREFIX + why);
        _phase = Phase::Closing;
        _end = End::GaveUp;
        _ping_cancel();
        Q_EMIT _t->disconnected_signal();
        _closed();
    }

    // The closing did not complete within its limit (the server takes nothing
    // more, so neither the close frame nor the end of the link gets through):
    // closing the connection failed. The link is dropped and the attempt ends
    // as a failed one, unless it failed already; that failure is reported.
    void _close_timed_out()
    {
        if (_phase != Phase::Closing)
            return;
        if (_end != End::Failed) {
            _end = End::Failed;
            _end_failure = failure_details(QStringLiteral("TimeoutError"),
                                           QStringLiteral("закрытие соединения не завершилось за %1 мс")
                                               .arg(_opt().close_timeout_ms));
        }
        _closed();
    }

    // The connection is closed.
    void _closed()
    {
        if (_phase != Phase::Closing)
            return;
        _close_timer.stop();
        _dispose_socket();
        if (_end == End::Failed)
            _attempt_failed(_end_failure);
        else
            _after_attempt();
    }

    // A failed attempt.
    void _attempt_failed(const FailureDetails& failure)
    {
        log_error_details(LOG_PREFIX + QStringLiteral("Ошибка подключения к серверу: %1").arg(one_line(failure.description)), failure);
        Q_EMIT _t->disconnected_signal();
        _after_attempt();
    }

    // The reconnect wait, skipped once the thread is being stopped.
    void _after_attempt()
    {
        if (_t->_is_running) {
            _phase = Phase::Waiting;
            _wait_timer.start(qMax(0, _opt().reconnect_delay_ms));
        } else {
            _ws_loop();
        }
    }

    void _dispose_socket()
    {
        if (!_socket)
            return;
        QWebSocket* socket = _socket;
        _socket = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }

    // The ping task of the open connection: the flag is read before every wait.
    void _ping_worker()
    {
        _ping_active = true;
        _ping_wait();
    }

    void _ping_wait()
    {
        if (!_t->_is_running) {
            _ping_active = false;
            return;
        }
        _ping_timer.start(qMax(0, _opt().ping_interval_ms));
    }

    void _ping_send()
    {
        if (!_ping_active || _phase != Phase::Connected || !_socket)
            return;
        QString error;
        if (_socket->state() != QAbstractSocket::ConnectedState) {
            error = QStringLiteral("соединение не открыто");
        } else {
            const qint64 sent = _socket->sendTextMessage(WebSocketClientThread::PING_TEXT);
            if (sent != WebSocketClientThread::PING_TEXT.toUtf8().size())
                error = _socket->errorString().isEmpty() ? QStringLiteral("сообщение не отправлено") : _socket->errorString();
        }
        if (!error.isEmpty()) {
            log_error(LOG_PREFIX + QStringLiteral("Ошибка отправки ping пакета: %1").arg(one_line(error)));
            _ping_active = false;
            return;
        }
        _ping_unanswered = true;
        // Started by the first unanswered ping only: later pings must not push it back.
        if (_answers_pings && !_pong_timer.isActive())
            _pong_timer.start(qMax(0, _opt().pong_timeout_ms));
        _ping_wait();
    }

    void _ping_cancel()
    {
        _ping_timer.stop();
        _pong_timer.stop();
        _ping_active = false;
    }
};

WebSocketClientThread::WebSocketClientThread(const QString& server_url_, const QString& token_, const QString& version_, QObject* parent)
    : QThread(parent), server_url(server_url_), token(token_), version(version_)
{
}

WebSocketClientThread::~WebSocketClientThread()
{
    // The owner stops and waits; this only keeps a forgotten running thread
    // from being destroyed under its own feet.
    if (isRunning()) {
        stop();
        wait();
    }
}

void WebSocketClientThread::set_options(const WsOptions& options)
{
    _options = options;
}

void WebSocketClientThread::stop()
{
    std::lock_guard<std::mutex> lock(_worker_mutex);
    _is_running = false;
    // Invoked by name: the queued call then carries no data built by this
    // thread for the worker to read, only Qt's own event (also what keeps
    // ThreadSanitizer, blind to Qt's locks, from seeing a race here).
    if (auto* worker = static_cast<WsWorker*>(_worker))
        QMetaObject::invokeMethod(worker, "request_stop", Qt::QueuedConnection);
}

void WebSocketClientThread::check_link()
{
    std::lock_guard<std::mutex> lock(_worker_mutex);
    if (auto* worker = static_cast<WsWorker*>(_worker))
        QMetaObject::invokeMethod(worker, "check_now", Qt::QueuedConnection);
}

QString WebSocketClientThread::build_connection_url(const QString& server_url, const QString& token, const QString& version)
{
    return normalised_server_base(server_url) + QStringLiteral("?token=") + token + QStringLiteral("&version=") + version;
}

QString WebSocketClientThread::masked_connection_url(const QString& server_url, const QString& /*token*/, const QString& version)
{
    return normalised_server_base(server_url) + QStringLiteral("?token=") + TOKEN_MASK + QStringLiteral("&version=") + version;
}

namespace {

// The `data` member: an empty object when absent; anything but an object is
// a handling failure, since the consumers read members from it. Moved out of
// the message, which is not read afterwards: a label's image is not copied.
Json data_member(Json& message)
{
    const auto it = message.find("data");
    if (it == message.end())
        return Json::object();
    if (!it->is_object())
        throw std::invalid_argument(std::string("поле data не является JSON-объектом: ") + it->type_name());
    return std::move(*it);
}

// A label refused because too many wait already, with its copies and printer
// as the receipt would name them (the settings' printer is the main thread's
// to know).
QString print_refused_text(const Json& data, const PrintBacklog& backlog)
{
    const Json copies = data.contains("copies") ? data["copies"] : Json(1);
    const Json printer = data.contains("printer_name") ? data["printer_name"] : Json();
    const bool given = !printer.is_null() && !(printer.is_string() && printer.get_ref<const std::string&>().empty());
    return QStringLiteral("Этикетка не напечатана: уже ждут печати %1 заданий (не более %2 заданий и %3 МиБ), "
                          "новые не принимаются. Копий: %4, Принтер: %5")
        .arg(backlog.waiting())
        .arg(backlog.max_requests())
        .arg(backlog.max_bytes() / (1024 * 1024))
        .arg(one_line(to_qstring(json_value_text(copies))),
             given ? one_line(to_qstring(json_value_text(printer))) : QStringLiteral("из настроек"));
}

} // namespace

WebSocketClientThread::MessageKind WebSocketClientThread::_handle_message(const QString& text)
{
    try {
        const QByteArray bytes = text.toUtf8();
        Json message;
        try {
            // Only `event` and `data` are read: a number beyond a double in
            // any other member does not cost the message.
            static const std::vector<std::string_view> READ_MEMBERS = {"event", "data"};
            message = parse_outside_json(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                         &READ_MEMBERS);
        } catch (const JsonInputError& e) {
            if (e.kind != JsonInputError::Kind::syntax)
                throw;   // valid JSON the agent does not take: a handling failure
            const QString record = LOG_PREFIX + QStringLiteral("Получен невалидный JSON: %1").arg(one_line(text));
            if (_budget().admit(RecordBudget::invalid_json, RecordBudget::record_bytes(record)))
                log_error(record);
            return MessageKind::other;
        }
        if (!message.is_object())
            throw std::invalid_argument(std::string("сообщение не является JSON-объектом: ") + message.type_name());
        const auto it = message.find("event");
        const Json event = it != message.end() ? *it : Json();
        if (event == "pong")
            return MessageKind::pong;
        if (event == "print_sticker") {
            Json data = data_member(message);
            // The whole text as received: another member or other spacing is another command.
            const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
            const double now = _now();
            if (digest == last_cmd_hash && now - last_cmd_time < _options.duplicate_window_s) {
                const QString record = LOG_PREFIX + QStringLiteral("Пропущено дублирующее задание печати (< 1000мс)");
                if (_budget().admit(RecordBudget::duplicate, RecordBudget::record_bytes(record)))
                    log_info(record);
                return MessageKind::other;
            }
            // Refused, it is not the last command: a re-send may find room.
            if (_options.print_backlog && !_options.print_backlog->try_add(data)) {
                const QString record = LOG_PREFIX + print_refused_text(data, *_options.print_backlog);
                if (_budget().admit(RecordBudget::print_refused, RecordBudget::record_bytes(record)))
                    log_error(record);
                return MessageKind::other;
            }
            last_cmd_hash = digest;
            last_cmd_time = now;
            Q_EMIT print_signal(std::move(data));
            return MessageKind::other;
        }
        if (event == "update_available")
            Q_EMIT update_signal(data_member(message));
    } catch (...) {
        const FailureDetails details = current_exception_details();
        const QString record = LOG_PREFIX + QStringLiteral("Ошибка обработки входящего сообщения: %1").arg(one_line(details.description));
        if (_budget().admit(RecordBudget::message_error, RecordBudget::record_bytes(record, &details)))
            log_error_details(record, details);
    }
    return MessageKind::other;
}

void WebSocketClientThread::run()
{
    const CrashLogThreadStack crash_stack;   // a stack overflow here still leaves its crash record
    try {
        if (!_is_running)
            return;
        QEventLoop loop;
        WsWorker worker(this, &loop);
        {
            std::lock_guard<std::mutex> lock(_worker_mutex);
            _worker = &worker;
        }
        // Cleared before the worker dies, also when a failure escapes.
        struct Unregister {
            WebSocketClientThread* t;
            ~Unregister()
            {
                std::lock_guard<std::mutex> lock(t->_worker_mutex);
                t->_worker = nullptr;
            }
        } unregister{this};
        QMetaObject::invokeMethod(&worker, [&worker] { worker._ws_loop(); }, Qt::QueuedConnection);
        loop.exec();
    } catch (...) {
        handle_exception(current_exception_details());
    }
}

double WebSocketClientThread::_now() const
{
    if (_options.clock)
        return _options.clock();
    // Monotonic: a wall clock stepped back (NTP, a manual change) would
    // otherwise hold every re-send of a label inside the window for as long
    // as the step.
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

#include "websocket_client.moc"
