#pragma once
// The agent controller: application object, held configuration, tray icon and
// the connection thread.
#include "config.h"
#include "policy.h"
#include "print_job_watch.h"
#include "websocket_client.h"

#include <QApplication>
#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class SecretStore;

// Every failure that escapes an event handler on the main thread ends here
// instead of ending the process.
class AgentApplication : public QApplication {
public:
    AgentApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

using NoticeObserver = std::function<void(const QString& title, const QString& text,
                                          QSystemTrayIcon::MessageIcon icon, int msecs)>;

// What tests and tools may change; a production agent uses the defaults.
struct AgentOptions {
    WsOptions ws;
    SecretStore* secret_store = nullptr;   // null: the platform's secret storage
    NoticeObserver notice_observer;        // also told of every balloon notice
    JobWatchOptions job_watch;             // how the Windows print jobs are followed
    // How often an agent without a token of the user's own asks again
    // whether an administrator has provisioned one.
    int policy_check_interval_ms = 60000;
};

class ZelvikAgent : public QObject {
    Q_OBJECT
public:
    // Creates the application object from the process's arguments (unless one
    // exists already, as in tests) and carries out the whole start-up.
    ZelvikAgent(int& argc, char** argv, AgentOptions options = {});
    ~ZelvikAgent() override;

    // Runs the event loop and ends the process with its result.
    [[noreturn]] void run();
    // Runs the event loop and returns its result (run() without the exit).
    int exec();

    QApplication* app = nullptr;
    AgentConfig config;
    std::unique_ptr<WebSocketClientThread> ws_thread;
    std::unique_ptr<QSystemTrayIcon> tray;
    QAction* status_action = nullptr;

    const PrintJobWatch& job_watch() const { return _job_watch; }

private:
    // Tests drive the handlers directly: no server, dialog or click needed
    // (tests/support/agent_test_access.h).
    friend struct AgentTestAccess;

    AgentConfig _load_config();
    void _save_config(const Json& new_config);
    QIcon _get_app_icon(const QString& status_color);
    void _init_tray();
    void _start_websocket();
    void _on_ws_connected();
    void _on_ws_disconnected();
    void _on_print_request(const Json& data);
    void _on_label_not_printed(const QString& printer, const QString& why);
    // The first label of a burst refused for a full backlog: one balloon.
    void _on_prints_refused();
    void _on_update_available(const Json& data);
    void _open_settings();
    void _on_settings_saved(const Json& new_config);
    void _exit_app();
    void _show_notice(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int msecs);
    void _quit(const QString& reason);
    void _on_system_resumed();
    // Asks the connection thread to end and waits for it (no thread: nothing).
    void _stop_websocket();
    // The timer's check: reads the administrator's settings again and
    // (re)connects or stops when the token in use changed with them.
    void _check_provisioned();
    // The check runs only while the user has no token of their own.
    void _update_policy_timer();
    // A token config.json still holds goes to the secret storage, asked only
    // once the connection has started: a storage that hangs delays no label.
    void _move_file_token();

    std::unique_ptr<QApplication> _own_app;
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<SecretStore> _own_store;
    SecretStore* _store = nullptr;
    AgentOptions _options;
    QTimer _memory_timer;   // gives a burst's freed memory back once the prints stop
    QTimer _budget_timer;   // the left-out records of a flood are told when its minute ends
    PrintJobWatch _job_watch;   // the labels' spooler jobs (Windows) until they leave the queue
    bool _quitting = false;     // the quit has begun: the thread's last reports change nothing
    // The administrator's settings, held beside `config` and never merged
    // into it, so no save can store them as the user's.
    ProvisionedSettings _provisioned;
    ProvisionedSettingsReader _policy_reader;
    QTimer _policy_timer;
};
