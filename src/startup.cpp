#include "startup.h"

#include "app_constants.h"
#include "autostart.h"
#include "config.h"
#include "log.h"
#include "os/instance.h"
#include "os/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include <cstdio>
#include <exception>

namespace {

// A second start from the Start menu (Windows 11 hides new tray icons in the
// overflow) ends here: the packer learns where the running agent is.
int tell_already_running(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMessageBox box(QMessageBox::Information, QStringLiteral("Zelvik Agent"),
                    QStringLiteral("Zelvik Agent уже запущен. Его значок — в области уведомлений "
                                   "рядом с часами (в Windows 11 он может быть скрыт под стрелкой «^»)."),
                    QMessageBox::Ok);
    box.exec();
    return 0;
}

// A start-up failure goes to standard error; where that leads nowhere (a
// Windows GUI start) the packer would see nothing at all, so it is also shown.
int fail_start(int argc, char** argv, const QString& console_text, const QString& user_text)
{
    std::fprintf(stderr, "Zelvik Agent: %s\n", console_text.toLocal8Bit().constData());
    if (!standard_error_connected()) {
        QApplication app(argc, argv);
        QMessageBox::critical(nullptr, QStringLiteral("Zelvik Agent"), user_text);
    }
    return 1;
}

} // namespace

int agent_main(int argc, char** argv, AgentOptions options, const std::function<void(ZelvikAgent&)>& before_run)
{
    // First of all: where the console lines and start-up failures can go.
    const bool console_connected = standard_output_connected();
    // Before the log exists a failure can only go to standard error.
    try {
        init_paths();
    } catch (const std::exception& e) {
        const QString what = one_line(QString::fromLocal8Bit(e.what()));
        return fail_start(argc, argv, QStringLiteral("cannot prepare the configuration folder: %1").arg(what),
                          QStringLiteral("Zelvik Agent не запущен: не удалось подготовить папку настроек.\n%1").arg(what));
    }
    // Before anything is opened: a second agent touches no file and no token.
    std::string claim_error;
    const InstanceClaim claim = claim_single_instance(
        QFileInfo(CONFIG_PATH).absolutePath().toStdString(), &claim_error);
    if (claim == InstanceClaim::already_running) {
        // Both the machine's Run value and the user's own named this program:
        // the logon started two agents, and this is the second. It removes
        // the user's value (the cause) and ends without a word. The first
        // agent leaves that value alone: removed there, it could be gone
        // before this one looks, and the packer would get the box after all.
        if (AutostartManager::remove_user_duplicate())
            return 0;
        return tell_already_running(argc, argv);
    }
    QString error;
    if (!log_open(LOG_FILE_PATH, &error)) {
        return fail_start(argc, argv, QStringLiteral("cannot open the log %1: %2").arg(LOG_FILE_PATH, error),
                          QStringLiteral("Zelvik Agent не запущен: не удалось открыть журнал %1.\n%2").arg(QDir::toNativeSeparators(LOG_FILE_PATH), error));
    }
    // The console lines are the only place that says why a print failed;
    // without a standard output they are kept beside the log.
    QString console_error;
    const QString console_path = QFileInfo(LOG_FILE_PATH).dir().filePath(QStringLiteral("agent-console.log"));
    const bool console_lost = !console_connected && !console_file_open(console_path, &console_error);
    install_last_resort_handler();
    if (console_lost)
        log_warning(QStringLiteral("Не удалось открыть %1: %2").arg(console_path, one_line(console_error)));
    if (claim == InstanceClaim::unavailable)
        log_warning(QStringLiteral("Не удалось проверить, не запущен ли агент уже: %1").arg(one_line(QString::fromStdString(claim_error))));

    try {
        ZelvikAgent agent(argc, argv, std::move(options));
        if (before_run)
            before_run(agent);
        agent.run();
    } catch (...) {
        handle_exception(current_exception_details());
    }
    return fail_start(argc, argv, QStringLiteral("start-up failed, see %1").arg(LOG_FILE_PATH),
                      QStringLiteral("Zelvik Agent не запущен из-за ошибки. Подробности в журнале %1").arg(QDir::toNativeSeparators(LOG_FILE_PATH)));
}
