/*
 * Turns the named close event into a callback on the event loop, through a Qt notifier.
 */
#include "os/close_request.h"

#include <QObject>
#include <QWinEventNotifier>

#include <windows.h>

bool watch_close_requests(QObject* owner, std::function<void()> on_close, std::string* error)
{
    HANDLE event = static_cast<HANDLE>(create_close_event(error));
    if (!event)
        return false;
    auto* notifier = new QWinEventNotifier(event, owner);
    QObject::connect(notifier, &QWinEventNotifier::activated, owner, [on_close = std::move(on_close)] { on_close(); });
    // The notifier is the owner's child, so the handle closes when the owner goes.
    QObject::connect(notifier, &QObject::destroyed, [event] { CloseHandle(event); });
    return true;
}
