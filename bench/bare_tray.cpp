// The floor of the start-up figures: a bare Qt tray program with a 32x32 icon
// and a menu, nothing else. `--quit-when FILE` (the Windows bench under Wine,
// which has no other clean way to end it) quits once that file exists.
#include "floor_tray.h"

#include <QFileInfo>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMenu menu;
    QSystemTrayIcon tray;
    bench::show_floor_tray(app, menu, tray, QStringLiteral("bare tray"));
    QTimer quit_watch;
    const QStringList args = QCoreApplication::arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--quit-when"));
    if (at > 0 && at + 1 < args.size()) {
        const QString file = args.at(at + 1);
        QObject::connect(&quit_watch, &QTimer::timeout, &app, [file] {
            if (QFileInfo::exists(file))
                QCoreApplication::quit();
        });
        quit_watch.start(200);
    }
    return app.exec();
}
