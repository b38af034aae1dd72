// The floor of the start-up figures: a bare Qt tray program with a 32x32 icon
// and a menu, nothing else.
#include "floor_tray.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMenu menu;
    QSystemTrayIcon tray;
    bench::show_floor_tray(app, menu, tray, QStringLiteral("bare tray"));
    return app.exec();
}
