#pragma once
// The controller's private handlers, called the way the connection thread's
// signals, the tray menu and the settings dialog call them, so a test needs
// no server, click or dialog to reach them (ZelvikAgent befriends this).
#include "agent.h"

struct AgentTestAccess {
    static QIcon get_app_icon(ZelvikAgent& agent, const QString& status_color)
    {
        return agent._get_app_icon(status_color);
    }
    static void start_websocket(ZelvikAgent& agent) { agent._start_websocket(); }
    static void on_ws_connected(ZelvikAgent& agent) { agent._on_ws_connected(); }
    static void on_ws_disconnected(ZelvikAgent& agent) { agent._on_ws_disconnected(); }
    static void on_print_request(ZelvikAgent& agent, const Json& data) { agent._on_print_request(data); }
    static void on_update_available(ZelvikAgent& agent, const Json& data) { agent._on_update_available(data); }
    static void open_settings(ZelvikAgent& agent) { agent._open_settings(); }
    static void on_settings_saved(ZelvikAgent& agent, const Json& new_config) { agent._on_settings_saved(new_config); }
    static void exit_app(ZelvikAgent& agent) { agent._exit_app(); }
};
