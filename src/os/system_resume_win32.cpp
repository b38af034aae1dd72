#include "os/system_resume.h"

#include <QObject>

#include <windows.h>

namespace {

// winuser.h's values.
constexpr UINT ZELVIK_WM_POWERBROADCAST = 0x0218;
constexpr WPARAM ZELVIK_PBT_APMRESUMESUSPEND = 0x0007;     // resumed by the user
constexpr WPARAM ZELVIK_PBT_APMRESUMEAUTOMATIC = 0x0012;   // resumed, with or without a user
const wchar_t* const WINDOW_CLASS = L"ZelvikAgent.PowerWindow";

LRESULT CALLBACK power_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == ZELVIK_WM_POWERBROADCAST
        && (wparam == ZELVIK_PBT_APMRESUMEAUTOMATIC || wparam == ZELVIK_PBT_APMRESUMESUSPEND)) {
        auto* on_resume = reinterpret_cast<std::function<void()>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // Both arrive for one resume by a user; the check they start is cheap.
        if (on_resume && *on_resume)
            (*on_resume)();
        return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

bool watch_system_resume(QObject* owner, std::function<void()> on_resume)
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = power_window_proc;
    cls.hInstance = instance;
    cls.lpszClassName = WINDOW_CLASS;
    if (!RegisterClassExW(&cls) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    // A hidden top-level window: message-only windows (Qt's own) get no broadcasts.
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS, L"", WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, nullptr);
    if (!window)
        return false;
    auto* callback = new std::function<void()>(std::move(on_resume));
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(callback));
    QObject::connect(owner, &QObject::destroyed, [window, callback] {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
        delete callback;
    });
    return true;
}
