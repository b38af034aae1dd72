#pragma once
// One received text handed straight to a connection thread's handler, as its
// worker does, without a server or a running thread (WebSocketClientThread
// befriends this).
#include "websocket_client.h"

struct WsThreadTestAccess {
    // Answers whether the text was the server's "pong".
    static bool handle_message(WebSocketClientThread& thread, const QString& text)
    {
        return thread._handle_message(text) == WebSocketClientThread::MessageKind::pong;
    }
};
