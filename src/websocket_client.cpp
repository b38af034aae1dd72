#include "websocket_client.h"
// STUB: replaced by the connection work.
WebSocketClientThread::WebSocketClientThread(const QString& server_url_, const QString& token_, const QString& version_, QObject* parent)
    : QThread(parent), server_url(server_url_), token(token_), version(version_) {}
WebSocketClientThread::~WebSocketClientThread() = default;
void WebSocketClientThread::set_options(const WsOptions& options) { _options = options; }
void WebSocketClientThread::stop() { _is_running = false; }
QString WebSocketClientThread::build_connection_url(const QString& s, const QString&, const QString&) { return s; }
QString WebSocketClientThread::masked_connection_url(const QString& s, const QString&, const QString&) { return s; }
void WebSocketClientThread::_handle_message(const QString&) {}
void WebSocketClientThread::run() {}
double WebSocketClientThread::_now() const { return 0; }
