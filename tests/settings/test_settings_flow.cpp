// The controller's side of the settings: opening the dialog, applying a save
// (configuration stored, connection restarted) and a cancel that does nothing.
// The connection thread gets a trusted-roots path that does not exist, so it
// never reaches any server; only its lifecycle matters here.
#include "agent.h"
#include "agent_fixture.h"
#include "agent_test_access.h"
#include "app_constants.h"
#include "secret_store.h"
#include "settings_gui.h"
#include "test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

const QString OPENING = QStringLiteral("[INFO] Открытие диалогового окна настроек.");
const QString STOPPING = QStringLiteral("[INFO] Остановка старого WebSocket потока...");

QString starting()
{
    return QStringLiteral("[INFO] Запуск потока WebSocket к серверу: ") + SERVER_URL;
}

QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Runs `act` on the settings dialog once it is the active modal window.
void when_dialog_shown(std::function<void(SettingsDialog*)> act)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        timer->stop();
        timer->deleteLater();
        act(dialog);
    });
    timer->start();
}

QPushButton* button(QWidget* dialog, const QString& text)
{
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

class TestSettingsFlow : public QObject {
    Q_OBJECT

    std::unique_ptr<AgentFixture> _fx;

    // No trusted roots: every attempt fails before it reaches the network.
    std::unique_ptr<ZelvikAgent> make_agent(const QString& token)
    {
        AgentOptions o = _fx->options();
        o.ws.trusted_roots_path = QDir(_fx->log.dir()).filePath(QStringLiteral("no-such-roots.pem"));
        return _fx->make_agent(token, o);
    }

    // The controller's records from `start` on; the connection thread's own
    // "[WebSocket] " records (its failing attempts) interleave freely.
    QStringList messages_after(int start) const
    {
        QStringList out;
        for (const QString& m : _fx->log.messages().mid(start))
            if (!m.contains(QLatin1String("] [WebSocket] ")))
                out << m;
        return out;
    }

private Q_SLOTS:
    void init()
    {
        _fx = std::make_unique<AgentFixture>();
    }

    void cleanup()
    {
        _fx.reset();
    }

    // Every save stores the values and restarts the connection, also when
    // nothing changed; the old thread has ended before the new one exists.
    void save_stores_and_restarts()
    {
        auto agent = make_agent(QString());
        QVERIFY(!agent->ws_thread);

        const Json values{{"token", "tok-1"}, {"printer_name", "Zebra"}, {"autostart", true}};
        int mark = _fx->log.messages().size();
        AgentTestAccess::on_settings_saved(*agent, values);

        QCOMPARE(agent->config["token"], Json("tok-1"));
        QCOMPARE(agent->config["printer_name"], Json("Zebra"));
        QCOMPARE(agent->config["autostart"], Json(true));
        QCOMPARE(_fx->store.stored, QStringLiteral("tok-1"));
        const QByteArray file = file_bytes(CONFIG_PATH);
        QVERIFY(file.contains("Zebra"));
        QVERIFY(!file.contains("tok-1"));
        QVERIFY(agent->ws_thread);
        QCOMPARE(agent->ws_thread->token, QStringLiteral("tok-1"));
        QVERIFY(messages_after(mark).contains(starting()));
        QVERIFY(!messages_after(mark).contains(STOPPING));

        bool old_finished = false;
        connect(agent->ws_thread.get(), &QThread::finished, agent.get(), [&] { old_finished = true; }, Qt::DirectConnection);
        QVERIFY(agent->ws_thread->isRunning());
        mark = _fx->log.messages().size();
        AgentTestAccess::on_settings_saved(*agent, values);

        QVERIFY(old_finished);
        QVERIFY(agent->ws_thread && agent->ws_thread->isRunning());
        QCOMPARE(agent->ws_thread->token, QStringLiteral("tok-1"));
        const QStringList after = messages_after(mark);
        const int stop_at = after.indexOf(STOPPING);
        const int start_at = after.indexOf(starting());
        QVERIFY2(stop_at >= 0 && start_at > stop_at, qPrintable(after.join(QLatin1Char('\n'))));
    }

    // Through the dialog: the held values are shown, the trimmed new token is
    // applied and the connection restarted while the dialog is still open.
    void open_and_save()
    {
        auto agent = make_agent(QStringLiteral("tok-0"));
        QVERIFY(agent->ws_thread);
        QString shown;
        Qt::WindowModality modality = Qt::NonModal;
        bool open_while_applied = false;
        when_dialog_shown([&](SettingsDialog* dialog) {
            shown = dialog->token_input->text();
            modality = dialog->windowModality();
            connect(dialog, &SettingsDialog::settings_saved_signal, dialog,
                    [&, dialog] { open_while_applied = dialog->isVisible(); });
            dialog->token_input->setText(QStringLiteral("  tok-2  "));
            button(dialog, QStringLiteral("Сохранить"))->click();
        });
        const int mark = _fx->log.messages().size();
        AgentTestAccess::open_settings(*agent);

        QCOMPARE(shown, QStringLiteral("tok-0"));
        QCOMPARE(modality, Qt::ApplicationModal);
        QVERIFY(open_while_applied);
        QCOMPARE(agent->config["token"], Json("tok-2"));
        QCOMPARE(_fx->store.stored, QStringLiteral("tok-2"));
        QCOMPARE(agent->ws_thread->token, QStringLiteral("tok-2"));
        const QStringList after = messages_after(mark);
        QCOMPARE(after.value(0), OPENING);
        const int stop_at = after.indexOf(STOPPING);
        QVERIFY2(stop_at > 0 && after.indexOf(starting()) > stop_at, qPrintable(after.join(QLatin1Char('\n'))));
        // The dialog is gone once the call returns.
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY(!qobject_cast<SettingsDialog*>(w));
    }

    // A cancelled dialog leaves the configuration, its file, the secret
    // storage and the connection as they were.
    void open_and_cancel()
    {
        auto agent = make_agent(QStringLiteral("tok-0"));
        const Json held = agent->config;
        const QByteArray file = file_bytes(CONFIG_PATH);
        WebSocketClientThread* thread = agent->ws_thread.get();
        when_dialog_shown([](SettingsDialog* dialog) {
            dialog->token_input->setText(QStringLiteral("other"));
            button(dialog, QStringLiteral("Отмена"))->click();
        });
        const int mark = _fx->log.messages().size();
        AgentTestAccess::open_settings(*agent);

        // Connection reports may be handled while the dialog is open; no
        // restart may happen.
        const QStringList after = messages_after(mark);
        QCOMPARE(after.value(0), OPENING);
        QVERIFY(!after.contains(STOPPING));
        QVERIFY(!after.contains(starting()));
        QCOMPARE(agent->config, held);
        QCOMPARE(file_bytes(CONFIG_PATH), file);
        QCOMPARE(_fx->store.stored, QStringLiteral("tok-0"));
        QCOMPARE(agent->ws_thread.get(), thread);
        QVERIFY(thread->isRunning());
    }

    // The secret store refuses the typed token: the packer is told, and the
    // next start connects with that token, not the older one the store holds.
    void refused_token_is_told_and_kept()
    {
        auto agent = make_agent(QStringLiteral("tok-older"));
        _fx->store.refuse_writes = true;
        _fx->notices.clear();

        AgentTestAccess::on_settings_saved(*agent, Json{{"token", "tok-typed"}, {"printer_name", ""}, {"autostart", false}});

        QCOMPARE(agent->ws_thread->token, QStringLiteral("tok-typed"));
        QCOMPARE(_fx->notices.size(), 1);
        QCOMPARE(_fx->notices[0].title, QStringLiteral("Токен не сохранён в хранилище"));
        QVERIFY2(_fx->notices[0].text.contains(QStringLiteral("config.json")), qPrintable(_fx->notices[0].text));
        QCOMPARE(_fx->notices[0].icon, QSystemTrayIcon::Warning);
        QCOMPARE(_fx->store.stored, QStringLiteral("tok-older"));
        agent.reset();

        auto restarted = make_agent(QStringLiteral("tok-older"));
        QCOMPARE(restarted->config["token"], Json("tok-typed"));
        QVERIFY(restarted->ws_thread);
        QCOMPARE(restarted->ws_thread->token, QStringLiteral("tok-typed"));
    }

    // The configuration file cannot be written: the new values are held all
    // the same and the connection restarts with the new token.
    void unwritable_config_still_restarts()
    {
        auto agent = make_agent(QStringLiteral("tok-0"));
        QFile blocker(QDir(_fx->log.dir()).filePath(QStringLiteral("not-a-dir")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        CONFIG_PATH = blocker.fileName() + QStringLiteral("/config.json");
        _fx->notices.clear();

        AgentTestAccess::on_settings_saved(*agent, Json{{"token", "tok-3"}, {"printer_name", ""}, {"autostart", false}});

        // The packer is told that this save will not outlive a restart.
        QCOMPARE(_fx->notices.size(), 1);
        QCOMPARE(_fx->notices[0].title, QStringLiteral("Настройки не сохранены"));
        QCOMPARE(_fx->notices[0].icon, QSystemTrayIcon::Critical);
        QCOMPARE(agent->config["token"], Json("tok-3"));
        QVERIFY(agent->ws_thread);
        QCOMPARE(agent->ws_thread->token, QStringLiteral("tok-3"));
        QVERIFY(agent->ws_thread->isRunning());
    }
};

QTEST_MAIN(TestSettingsFlow)
#include "test_settings_flow.moc"
