#!/usr/bin/env bash
# check-map.sh <repository root> [page]: every backticked path on the
# architecture page exists in the tree, and every backticked name is found in
# the code, so the map cannot drift unnoticed. Prints each stale entry.
set -uo pipefail
root="$1"
page="${2:-$root/docs/ARCHITECTURE.md}"
cd "$root" || exit 2
[ -s "$page" ] || { echo "no page at $page"; exit 2; }
code_dirs=(src tests tools bench soak fuzz scripts cmake packaging CMakeLists.txt)
bad=0
checked=0
# One token per line: the text between backticks (inline code only).
while IFS= read -r token; do
    t="${token%%(*}"          # a call: its name
    t="${t%:}"
    case "$t" in
        ''|-*|*' '*|*'"'*|*'…'*|*'{'*|*'='*|*'<'*|*'?'*|*'&'*|[0-9]*) continue ;;
    esac
    if [[ "$t" == */* || "$t" =~ \.(cpp|h|md|cmake|txt|sh|nsh|pem|ico|json|png)$ ]]; then
        [[ "$t" == /* || "$t" == *://* ]] && continue   # the user's machine or an address, not the tree
        checked=$((checked + 1))
        found=""
        if [[ "$t" == */* ]]; then
            # From the root, or from src/ and tests/ as the page writes them inside those.
            for base in . src tests; do
                compgen -G "$base/$t" >/dev/null && { found=1; break; }
            done
        else
            # A file name alone: a file of that name somewhere in the tree, or
            # one the code names (config.json, agent.log at run time).
            [ -n "$(find "${code_dirs[@]}" certs docs -name "$t" -print -quit 2>/dev/null)" ] && found=1
            [ -z "$found" ] && grep -rqF -- "$t" "${code_dirs[@]}" 2>/dev/null && found=1
        fi
        if [ -z "$found" ]; then
            echo "stale path: \`$token\`"
            bad=$((bad + 1))
        fi
    elif [[ "$t" =~ ^[A-Za-z_][A-Za-z0-9_:]*$ ]]; then
        checked=$((checked + 1))
        name="${t##*::}"
        owner="${t%%::*}"
        if ! grep -rqw -- "$name" "${code_dirs[@]}" 2>/dev/null \
            || { [ "$owner" != "$t" ] && [[ "$owner" != Q* ]] && ! grep -rqw -- "$owner" "${code_dirs[@]}" 2>/dev/null; }; then
            echo "stale name: \`$token\`"
            bad=$((bad + 1))
        fi
    fi
done < <(grep -o '`[^`]*`' "$page" | sed 's/^`//; s/`$//' | sort -u)
echo "check-map: $checked paths and names on $(basename "$page"), $bad stale"
[ "$bad" -eq 0 ]
