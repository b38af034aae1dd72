#include "os/close_request.h"

#include <QObject>
#include <QWinEventNotifier>

#include <windows.h>

// Per user session ("Local\"); the installer's script (packaging/windows)
// names the same event.
namespace {
const wchar_t* const CLOSE_REQUEST_EVENT = L"Local\\ZelvikAgent.Close";
}

bool watch_close_requests(QObject* owner, std::function<void()> on_close)
{
    // Auto-reset: each SetEvent by the installer wakes one agent, so a second
    // agent of the same session gets the next one.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, CLOSE_REQUEST_EVENT);
    if (!event)
        return false;
    auto* notifier = new QWinEventNotifier(event, owner);
    QObject::connect(notifier, &QWinEventNotifier::activated, owner, [on_close = std::move(on_close)] { on_close(); });
    QObject::connect(notifier, &QObject::destroyed, [event] { CloseHandle(event); });
    return true;
}
