# shellcheck shell=bash
# The tray menu, top to bottom, as in src/tray_menu.h (test_agent checks the
# two agree): each item's objectName, "-" for a separator, ":off" for an item
# that cannot be chosen.
TRAY_MENU=(status_action:off - settings_action quit_action)

# tray_menu_keys <objectName>: the keys that choose that item in a menu just
# opened ("Up" to the last item that can be chosen, separators and disabled
# items passed over), then "Return".
tray_menu_keys() {
    local keys=() i item
    for ((i = ${#TRAY_MENU[@]} - 1; i >= 0; i--)); do
        item="${TRAY_MENU[$i]}"
        [ "$item" = - ] && continue
        [[ "$item" == *:off ]] && continue
        keys+=(Up)
        if [ "$item" = "$1" ]; then
            echo "${keys[*]} Return"
            return 0
        fi
    done
    echo "tray_menu_keys: no item \"$1\" to choose" >&2
    return 1
}
