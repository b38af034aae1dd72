#pragma once
// The tray menu, top to bottom: each item's objectName (empty: a separator)
// and whether it can be chosen. The agent builds its menu in this order and
// names its actions so; tests find items by name, and the tests that drive
// the menu with the keyboard work the keys out from here
// (scripts/lib/tray-menu.sh holds the same list for the shell checks).
#include <QByteArray>
#include <QStringList>

#include <iterator>

struct TrayMenuItem {
    const char* name;
    bool enabled;
};

inline constexpr TrayMenuItem TRAY_MENU[] = {
    {"status_action", false},
    {"", false},
    {"settings_action", true},
    {"quit_action", true},
};

// The keys that choose the item `name` in a menu just opened (nothing
// selected: "Up" goes to the last item that can be chosen, separators and
// disabled items are passed over), then "Return". Empty for an unknown name
// or one that cannot be chosen.
inline QStringList tray_menu_keys(const char* name)
{
    QStringList keys;
    bool found = false;
    for (auto it = std::rbegin(TRAY_MENU); it != std::rend(TRAY_MENU) && !found; ++it) {
        if (!it->enabled || !*it->name)
            continue;
        keys << QStringLiteral("Up");
        found = QByteArray(it->name) == QByteArray(name);
    }
    if (!found)
        return {};
    keys << QStringLiteral("Return");
    return keys;
}
