#include "agent.h"

#include "app_constants.h"
#include "log.h"
#include "os/close_request.h"
#include "os/memory.h"
#include "os/system_resume.h"
#include "outside_json.h"
#include "print_windows.h"
#include "printer_service.h"
#include "resources.h"
#include "secret_store.h"
#include "settings_gui.h"
#include "tls_trust.h"
#include "token_check.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include <cstdlib>

AgentApplication::AgentApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

bool AgentApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handle_exception(current_exception_details());
    }
    return false;
}

namespace {

// Quiet time after the last print before freed memory is handed back.
constexpr int MEMORY_RELEASE_DELAY_MS = 2000;

QString tooltip(const QString& state)
{
    return QStringLiteral("Zelvik Agent v%1 (%2)").arg(APP_VERSION, state);
}

} // namespace

ZelvikAgent::ZelvikAgent(int& argc, char** argv, AgentOptions options)
    : QObject(nullptr)
    , _options(std::move(options))
{
    qRegisterMetaType<Json>("Json");
    log_info(QStringLiteral("=== Zelvik Agent Запущен ==="));

    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        app = existing;
    } else {
        _own_app = std::make_unique<AgentApplication>(argc, argv);
        app = _own_app.get();
    }
    app->setQuitOnLastWindowClosed(false);
    _memory_timer.setSingleShot(true);
    _memory_timer.setInterval(MEMORY_RELEASE_DELAY_MS);
    connect(&_memory_timer, &QTimer::timeout, this, [] { release_free_memory(); });
    _job_watch.set_options(_options.job_watch);
    connect(&_job_watch, &PrintJobWatch::not_printed_signal, this, &ZelvikAgent::_on_label_not_printed);
    // One budget and one backlog for every connection thread the agent
    // starts: a thread replaced during a flood neither starts the bound
    // afresh nor loses count of the labels it handed over.
    if (!_options.ws.record_budget)
        _options.ws.record_budget = std::make_shared<RecordBudget>();
    if (!_options.ws.print_backlog)
        _options.ws.print_backlog = std::make_shared<PrintBacklog>();
    connect(_options.ws.print_backlog.get(), &PrintBacklog::refused_signal, this, &ZelvikAgent::_on_prints_refused,
            Qt::QueuedConnection);
    _budget_timer.setSingleShot(true);
    connect(&_budget_timer, &QTimer::timeout, this, [this] { _options.ws.record_budget->end_window_if_due(); });
    connect(_options.ws.record_budget.get(), &RecordBudget::left_out_signal, this, [this] {
        // A little after the window's end, so the budget sees it over.
        const double remaining = _options.ws.record_budget->window_remaining_s();
        _budget_timer.start(static_cast<int>(remaining * 1000) + 100);
    }, Qt::QueuedConnection);

    if (_options.secret_store) {
        _store = _options.secret_store;
    } else {
        _own_store = std::make_unique<KeychainSecretStore>(KeychainSecretStore::DEFAULT_TIMEOUT_MS,
                                                           KeychainSecretStore::ENTRY_KEY,
                                                           KeychainSecretStore::OLD_ENTRY_KEY, CONFIG_PATH);
        _store = _own_store.get();
    }

    // The icon goes up before the configuration is read: reading the token
    // waits on the secret storage, and the tray shows meanwhile. Nothing in
    // the tray's first state depends on the configuration.
    choose_tls_backend();   // before the connection thread makes the first TLS object
    _init_tray();
    // An installer about to replace or remove the program closes it the
    // same way as "Выход". A close event that cannot be had is said so: the
    // installer would then replace files under the running agent.
    std::string close_error;
    if (!watch_close_requests(this, [this] { _quit(QStringLiteral("Выход из приложения по запросу установщика.")); },
                              &close_error))
        log_warning(QStringLiteral("Запрос установщика на закрытие агента не будет принят: %1")
                        .arg(one_line(QString::fromStdString(close_error))));
    // A link that was open before a sleep is checked at once, not at the next ping.
    watch_system_resume(this, [this] { _on_system_resumed(); });
    config = _load_config();
    _provisioned = _policy_reader.read();
    const QString provisioned = provisioned_in_use_text(config, _provisioned);
    if (!provisioned.isEmpty())
        log_info(one_line(provisioned));
    _policy_timer.setInterval(_options.policy_check_interval_ms);
    connect(&_policy_timer, &QTimer::timeout, this, &ZelvikAgent::_check_provisioned);
    ws_thread.reset();
    _start_websocket();
    _update_policy_timer();
    QTimer::singleShot(0, this, &ZelvikAgent::_move_file_token);
}

ZelvikAgent::~ZelvikAgent()
{
    _stop_websocket();
    tray.reset();   // the tray uses the menu: it goes first
    _menu.reset();
}

void ZelvikAgent::run()
{
    const int status = exec();
    // The process ends here; take the thread, the tray and the application
    // object down in order first so nothing outlives what it uses.
    _stop_websocket();
    ws_thread.reset();
    tray.reset();
    _menu.reset();
    _own_app.reset();
    std::exit(status);
}

int ZelvikAgent::exec()
{
    return app->exec();
}

AgentConfig ZelvikAgent::_load_config()
{
    return load_config(CONFIG_PATH, *_store);
}

void ZelvikAgent::_save_config(const Json& new_config)
{
    // A token outside the secret storage is the packer's to know: in the
    // file it is readable to anyone who copies the file; nowhere, it is gone
    // at the next start.
    switch (save_config(config, new_config, CONFIG_PATH, *_store)) {
    case TokenSaved::in_file:
        _show_notice(QStringLiteral("Токен не сохранён в хранилище"),
                     QStringLiteral("Хранилище паролей недоступно: токен сохранён в файле настроек config.json "
                                    "без шифрования. Он будет перенесён в хранилище при следующем запуске агента "
                                    "или сохранении настроек."),
                     QSystemTrayIcon::Warning, 10000);
        break;
    case TokenSaved::nowhere:
        _show_notice(QStringLiteral("Настройки не сохранены"),
                     QStringLiteral("Не удалось записать config.json: после перезапуска агент вернётся к прежним "
                                    "настройкам и прежнему токену, новые придётся ввести снова."),
                     QSystemTrayIcon::Critical, 10000);
        break;
    case TokenSaved::no_token:
    case TokenSaved::in_store:
        break;
    }
}

QIcon ZelvikAgent::_get_app_icon(const QString& status_color)
{
    // A base that cannot be read (missing, damaged, or no ICO decoder in a
    // hand-made deployment) must still give an icon: with a null pixmap
    // Windows shows none and the agent would run invisibly.
    const QPixmap base(get_resource_path(QStringLiteral("src/favicon.ico")));
    if (!base.isNull()) {
        QPixmap pixmap = base.scaled(32, 32);
        QPainter painter(&pixmap);
        painter.setBrush(QColor(status_color));
        painter.setPen(QColor(QStringLiteral("white")));
        painter.drawEllipse(20, 20, 10, 10);
        painter.end();
        return QIcon(pixmap);
    }
    QPixmap pixmap(32, 32);
    pixmap.fill(QColor(QStringLiteral("transparent")));
    QPainter painter(&pixmap);
    painter.setBrush(QColor(status_color));
    painter.drawEllipse(2, 2, 28, 28);
    painter.end();
    return QIcon(pixmap);
}

void ZelvikAgent::_init_tray()
{
    tray = std::make_unique<QSystemTrayIcon>();
    tray->setIcon(_get_app_icon(QStringLiteral("red")));
    tray->setToolTip(tooltip(QStringLiteral("Отключен")));

    _menu = std::make_unique<QMenu>();
    // In the order and under the names of TRAY_MENU (tray_menu.h).
    status_action = _menu->addAction(QStringLiteral("Статус: Отключено"));
    status_action->setObjectName(QStringLiteral("status_action"));
    status_action->setEnabled(false);
    _menu->addSeparator();
    QAction* settings = _menu->addAction(QStringLiteral("Настройки"));
    settings->setObjectName(QStringLiteral("settings_action"));
    connect(settings, &QAction::triggered, this, &ZelvikAgent::_open_settings);
    QAction* quit = _menu->addAction(QStringLiteral("Выход"));
    quit->setObjectName(QStringLiteral("quit_action"));
    connect(quit, &QAction::triggered, this, &ZelvikAgent::_exit_app);
    tray->setContextMenu(_menu.get());
    tray->show();
}

void ZelvikAgent::_start_websocket()
{
    // The user's own token, else the one the administrator provisioned.
    const QString token = effective_token(config, _provisioned);
    if (token.isEmpty()) {
        log_warning(QStringLiteral("Запуск сокета пропущен: токен пуст."));
        _show_notice(QStringLiteral("Zelvik Agent"),
                     QStringLiteral("Токен не настроен! Откройте настройки и введите API Токен."),
                     QSystemTrayIcon::Warning, 5000);
        return;
    }
    // A token with control characters is never sent: the server would only
    // refuse it, and the packer would not learn why. Nothing connects until
    // a save hands over another one.
    const QString unusable = token_unusable_reason(token);
    if (!unusable.isEmpty()) {
        log_error(QStringLiteral("Сохранённый токен непригоден: %1 — откройте настройки и введите токен заново.")
                      .arg(unusable));
        _show_notice(QStringLiteral("Zelvik Agent"),
                     QStringLiteral("Сохранённый токен непригоден: %1. Откройте настройки и введите токен заново.")
                         .arg(unusable),
                     QSystemTrayIcon::Critical, 10000);
        // Nor does a connection made with an earlier token go on in its place.
        _stop_websocket();
        return;
    }
    if (ws_thread && ws_thread->isRunning())
        log_info(QStringLiteral("Остановка старого WebSocket потока..."));
    _stop_websocket();
    log_info(QStringLiteral("Запуск потока WebSocket к серверу: %1").arg(SERVER_URL));

    ws_thread = std::make_unique<WebSocketClientThread>(SERVER_URL, token, APP_VERSION);
    ws_thread->set_options(_options.ws);
    connect(ws_thread.get(), &WebSocketClientThread::connected_signal, this, &ZelvikAgent::_on_ws_connected, Qt::QueuedConnection);
    connect(ws_thread.get(), &WebSocketClientThread::disconnected_signal, this, &ZelvikAgent::_on_ws_disconnected, Qt::QueuedConnection);
    connect(ws_thread.get(), &WebSocketClientThread::print_signal, this, &ZelvikAgent::_on_print_request, Qt::QueuedConnection);
    connect(ws_thread.get(), &WebSocketClientThread::update_signal, this, &ZelvikAgent::_on_update_available, Qt::QueuedConnection);
    ws_thread->start();
}

void ZelvikAgent::_on_ws_connected()
{
    if (_quitting)
        return;
    log_info(QStringLiteral("WebSocket успешно подключен к серверу."));
    tray->setIcon(_get_app_icon(QStringLiteral("green")));
    status_action->setText(QStringLiteral("Статус: Подключено"));
    tray->setToolTip(tooltip(QStringLiteral("Активен")));
}

void ZelvikAgent::_on_ws_disconnected()
{
    if (_quitting)
        return;
    log_warning(QStringLiteral("WebSocket отключен от сервера."));
    tray->setIcon(_get_app_icon(QStringLiteral("red")));
    status_action->setText(QStringLiteral("Статус: Подключение..."));
    tray->setToolTip(tooltip(QStringLiteral("Переподключение")));
}

void ZelvikAgent::_on_print_request(const Json& data)
{
    _options.ws.print_backlog->take(data);
    _memory_timer.start();
    try {
        PrintRequest request = PrintRequest::from_data(data);
        Json& printer = request.printer_name;
        const bool given = !printer.is_null() && !(printer.is_string() && printer.get<std::string>().empty());
        if (!given) {
            printer = config.contains("printer_name") ? config["printer_name"] : Json("");
            // The user's own choice wins; without one, the administrator's.
            if (printer_is_provisioned(config, _provisioned))
                printer = to_std(*_provisioned.printer_name);
        }

        const QString received = QStringLiteral("Копий: %1, Принтер: %2")
                                     .arg(one_line(to_qstring(json_value_text(request.copies))),
                                          printer.is_null() ? QString() : one_line(to_qstring(json_value_text(printer))));
        if (_quitting) {
            // Handed over just before the quit: nothing will print it, and
            // the server does not send it again.
            log_warning(QStringLiteral("Этикетка не напечатана: агент закрывается. ") + received);
            return;
        }
        log_info(QStringLiteral("Получено задание на печать. ") + received);

        const Json& image = request.image;
        if (image.is_null() || (image.is_string() && image.get<std::string>().empty()))
            return;

        const PrintOutcome outcome = PrinterService::print(request);
        const QString not_ready = QString::fromStdString(outcome.not_ready);
        if (!not_ready.isEmpty()) {
            // Queued, but the packer must know at once that nothing comes out.
            const QString record = QStringLiteral("Принтер сейчас не печатает, этикетка ждёт в очереди: %1").arg(one_line(not_ready));
            if (_options.ws.record_budget->admit(RecordBudget::print_failure, RecordBudget::record_bytes(record)))
                log_warning(record);
            _show_notice(QStringLiteral("Принтер не печатает"),
                         QStringLiteral("%1. Этикетка напечатается, когда принтер будет готов.").arg(one_line(not_ready)),
                         QSystemTrayIcon::Warning, 5000);
        }
        if (outcome.sent) {
            // "Sent to the spooler"; whether it comes out the watch tells.
            log_info(QStringLiteral("Печать успешно выполнена."));
            _job_watch.watch(outcome.job.printer, outcome.job.id);
            return;
        }
    } catch (...) {
        // Printing reports its own failures; this only keeps a surprise from
        // escaping the handler. It ends like any other failed print.
    }
    const QString failed = QStringLiteral("Ошибка при печати этикетки.");
    if (_options.ws.record_budget->admit(RecordBudget::print_failure, RecordBudget::record_bytes(failed)))
        log_error(failed);
    _show_notice(QStringLiteral("Ошибка печати"), QStringLiteral("Не удалось отправить этикетку на принтер."),
                 QSystemTrayIcon::Critical, 3000);
}

void ZelvikAgent::_on_label_not_printed(const QString& printer, const QString& why)
{
    const QString what = QStringLiteral("%1: %2").arg(one_line(printer), one_line(why));
    log_warning(QStringLiteral("Этикетка не напечатана: %1").arg(what));
    _show_notice(QStringLiteral("Этикетка не напечатана"), what + QLatin1Char('.'), QSystemTrayIcon::Warning, 5000);
}

void ZelvikAgent::_on_prints_refused()
{
    if (_quitting)
        return;
    _show_notice(QStringLiteral("Этикетки не напечатаны"),
                 QStringLiteral("Сервер прислал больше этикеток, чем принтер успевает напечатать: часть из них "
                                "не напечатана (см. agent.log). Отправьте их на печать снова."),
                 QSystemTrayIcon::Critical, 10000);
}

void ZelvikAgent::_on_update_available(const Json& data)
{
    // A notice handed over at the quit: no balloon over a tray that is going away.
    if (_quitting)
        return;
    QString version = QStringLiteral("Неизвестно");
    if (data.is_object() && data.contains("latest_version") && !data["latest_version"].is_null())
        version = to_qstring(json_value_text(data["latest_version"]));
    log_info(QStringLiteral("Доступно обновление агента до версии: %1").arg(one_line(version)));
    _show_notice(QStringLiteral("Обновление Zelvik Agent"),
                 QStringLiteral("Доступна новая версия Zelvik Agent v%1!").arg(version),
                 QSystemTrayIcon::Information, 7000);
}

void ZelvikAgent::_open_settings()
{
    log_info(QStringLiteral("Открытие диалогового окна настроек."));
    SettingsDialog dialog(config, _provisioned, APP_VERSION);
    connect(&dialog, &SettingsDialog::settings_saved_signal, this, &ZelvikAgent::_on_settings_saved);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.exec();
}

void ZelvikAgent::_on_settings_saved(const Json& new_config)
{
    _save_config(new_config);
    _start_websocket();
    _update_policy_timer();
}

void ZelvikAgent::_exit_app()
{
    _quit(QStringLiteral("Выход из приложения по запросу пользователя."));
}

void ZelvikAgent::_quit(const QString& reason)
{
    log_info(reason);
    _stop_websocket();
    // The reports the thread queued before it ended would die with the event
    // loop; they are carried out now, a label among them logged as not printed.
    _quitting = true;
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    app->quit();
}

void ZelvikAgent::_move_file_token()
{
    if (!_quitting)
        move_file_token(config, CONFIG_PATH, *_store);
}

void ZelvikAgent::_on_system_resumed()
{
    log_info(QStringLiteral("Система вышла из спящего режима: проверка соединения с сервером."));
    if (ws_thread)
        ws_thread->check_link();
}

void ZelvikAgent::_stop_websocket()
{
    if (ws_thread) {
        ws_thread->stop();
        ws_thread->wait();
    }
}

void ZelvikAgent::_check_provisioned()
{
    if (_quitting)
        return;
    const QString before = effective_token(config, _provisioned);
    _provisioned = _policy_reader.read();
    const QString after = effective_token(config, _provisioned);
    if (after == before)
        return;
    if (before.isEmpty()) {
        log_info(QStringLiteral("Получен токен администратора: подключение к серверу."));
    } else if (after.isEmpty()) {
        // A start without a token leaves a running thread alone: this one
        // must not go on with a token the administrator took back.
        log_warning(QStringLiteral("Токен администратора удалён: соединение с сервером остановлено."));
        _stop_websocket();
    } else {
        log_info(QStringLiteral("Токен администратора изменён: переподключение к серверу."));
    }
    _start_websocket();
}

void ZelvikAgent::_update_policy_timer()
{
    if (!config_token(config).isEmpty())
        _policy_timer.stop();
    else if (!_policy_timer.isActive())
        _policy_timer.start();
}

void ZelvikAgent::_show_notice(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int msecs)
{
    tray->showMessage(title, text, icon, msecs);
    if (_options.notice_observer)
        _options.notice_observer(title, text, icon, msecs);
}
