#pragma once
// The connection thread: one WebSocket (TLS) link to the server, reconnecting
// 5 s after every loss, pinging every 20 s, handing print and update commands
// to the main thread through queued signals.
#include "app_constants.h"
#include "json.h"
#include "print_backlog.h"
#include "record_budget.h"

#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// Timings and environment of one connection thread. The defaults are the
// protocol's; tests shorten them.
struct WsOptions {
    int ping_interval_ms = 20000;
    int reconnect_delay_ms = 5000;
    int open_timeout_ms = 30000;             // opening handshake limit per attempt
    int close_timeout_ms = 2000;             // closing handshake limit, then the link is dropped
    // A dead link is given up within a minute: a server that has answered a
    // ping with "pong" on this connection and then answers nothing for this
    // long after a ping is taken as gone; sent data that the peer's system
    // does not acknowledge for unacked_limit_ms ends the connection (0: the
    // system's own limit, a quarter of an hour).
    int pong_timeout_ms = 20000;
    int unacked_limit_ms = 25000;
    double duplicate_window_s = 1.0;
    qint64 max_message_bytes = 16 * 1024 * 1024;
    std::function<double()> clock;           // monotonic seconds; empty: the system's steady clock
    QString trusted_roots_path;              // empty: the installed trusted-roots file
    // Shared with the main thread. No budget: one of the thread's own on its
    // clock. No backlog: print requests are handed over unbounded.
    std::shared_ptr<RecordBudget> record_budget;
    std::shared_ptr<PrintBacklog> print_backlog;
};

class WebSocketClientThread : public QThread {
    Q_OBJECT
public:
    // version: what the query's "version=" says; the agent's own unless given.
    WebSocketClientThread(const QString& server_url, const QString& token,
                          const QString& version = APP_VERSION, QObject* parent = nullptr);
    ~WebSocketClientThread() override;

    // Before start() only.
    void set_options(const WsOptions& options);

    // Clears the run flag, makes a pending opening handshake or receive end,
    // and returns at once.
    void stop();

    // Checks a connected link at once (a ping now, answered or acknowledged
    // within the limits above) instead of at the next ping: the system says
    // it resumed from sleep (Windows). Any thread; no effect while not
    // connected.
    void check_link();

    // The connection address: the normalised base address and the query
    // "?token=…&version=…" with the values as held.
    static QString build_connection_url(const QString& server_url, const QString& token, const QString& version);
    // The same address with the token's value masked, as logged.
    static QString masked_connection_url(const QString& server_url, const QString& token, const QString& version);

    const QString server_url;
    const QString token;
    const QString version;
    QString last_cmd_hash;
    double last_cmd_time = 0.0;

Q_SIGNALS:
    void connected_signal();
    void disconnected_signal();
    void print_signal(Json data);
    void update_signal(Json data);

public:
    // The exact text of the agent's ping.
    static const QString PING_TEXT;

protected:
    void run() override;

private:
    friend class WsWorker;
    // Tests hand received texts straight to _handle_message
    // (tests/support/ws_thread_test_access.h).
    friend struct WsThreadTestAccess;

    // Handles one received text (connection thread). Answers whether it was
    // the server's "pong", the link check's evidence.
    enum class MessageKind { other, pong };
    MessageKind _handle_message(const QString& text);

    std::atomic<bool> _is_running{true};
    WsOptions _options;
    // The worker lives on the connection thread while run() runs; stop() posts
    // to it under the mutex, run() clears it under the mutex before it dies.
    std::mutex _worker_mutex;
    QObject* _worker = nullptr;
    bool _unacked_limit_warned = false;   // connection thread only: said once per thread
    double _now() const;
    RecordBudget _own_budget{[this] { return _now(); }};
    // The records a received message causes are written within this budget.
    RecordBudget& _budget() { return _options.record_budget ? *_options.record_budget : _own_budget; }
};
