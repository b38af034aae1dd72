#pragma once
// The tray part of the floor programs: a 32x32 icon and a menu, nothing else.
// Its circle is pure red (#FF0000), the colour the agent's disconnected icon
// shows, so the driver sees every tray icon the same way.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace bench {

inline void show_floor_tray(QApplication& app, QMenu& menu, QSystemTrayIcon& tray, const QString& tooltip)
{
    app.setQuitOnLastWindowClosed(false);
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setBrush(QColor(255, 0, 0));
    painter.setPen(QColor(255, 255, 255));
    painter.drawEllipse(2, 2, 28, 28);
    painter.end();

    QAction* status = menu.addAction(QStringLiteral("Status"));
    status->setEnabled(false);
    menu.addSeparator();
    QObject::connect(menu.addAction(QStringLiteral("Quit")), &QAction::triggered, &app, &QApplication::quit);

    tray.setIcon(QIcon(pixmap));
    tray.setToolTip(tooltip);
    tray.setContextMenu(&menu);
    tray.show();
}

} // namespace bench
