// The floor of the memory and start-up figures: a bare Qt tray program with a
// 32x32 icon and a menu, nothing else. Its circle is pure red (#FF0000), the
// colour the agent's disconnected icon shows, so both are seen the same way.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setBrush(QColor(255, 0, 0));
    painter.setPen(QColor(255, 255, 255));
    painter.drawEllipse(2, 2, 28, 28);
    painter.end();

    QMenu menu;
    QAction* status = menu.addAction(QStringLiteral("Status"));
    status->setEnabled(false);
    menu.addSeparator();
    QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app, &QApplication::quit);

    QSystemTrayIcon tray;
    tray.setIcon(QIcon(pixmap));
    tray.setToolTip(QStringLiteral("bare tray"));
    tray.setContextMenu(&menu);
    tray.show();
    return app.exec();
}
