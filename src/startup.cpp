#include "startup.h"

#include "app_constants.h"
#include "config.h"
#include "log.h"
#include "os/instance.h"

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

} // namespace

int agent_main(int argc, char** argv, AgentOptions options, const std::function<void(ZelvikAgent&)>& before_run)
{
    // Before the log exists a failure can only go to standard error.
    try {
        init_paths();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Zelvik Agent: cannot prepare the configuration folder: %s\n", e.what());
        return 1;
    }
    // Before anything is opened: a second agent touches no file and no token.
    std::string claim_error;
    const InstanceClaim claim = claim_single_instance(
        QFileInfo(CONFIG_PATH).absolutePath().toStdString(), &claim_error);
    if (claim == InstanceClaim::already_running)
        return tell_already_running(argc, argv);
    QString error;
    if (!log_open(LOG_FILE_PATH, &error)) {
        std::fprintf(stderr, "Zelvik Agent: cannot open the log %s: %s\n",
                     qPrintable(LOG_FILE_PATH), qPrintable(error));
        return 1;
    }
    install_last_resort_handler();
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
    return 1;
}
