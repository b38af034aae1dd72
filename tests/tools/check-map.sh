#!/usr/bin/env bash
# check-map.sh <repository root> [page]: every backticked path on the
# architecture page exists in the tree, every backticked name is found in
# the code, and every test program and src/ file is named on the page, so
# the map cannot drift unnoticed. Prints each stale or missing entry.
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

# The page's lists are whole: every test program and every source file of
# src/ is named on it (a file by its path, its name, or a pattern such as
# `os/system_resume_*` or `config.*` among the backticked words).
mapfile -t words < <(grep -o '`[^`]*`' "$page" | sed 's/^`//; s/`$//' | sort -u)
named() {   # named <path under src> : the page names that file
    local rel="$1" base w
    base="${rel##*/}"
    for w in "${words[@]}"; do
        w="${w#src/}"
        [ "$w" = "$rel" ] || [ "$w" = "$base" ] && return 0
        if [[ "$w" == *'*'* ]]; then
            # shellcheck disable=SC2053
            [[ "$rel" == $w ]] || [[ "$base" == $w ]] && return 0
        fi
    done
    return 1
}
missing=0
while IFS= read -r f; do
    named "${f#src/}" && continue
    echo "not on the page: \`$f\`"
    missing=$((missing + 1))
done < <(find src -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
# A set of the words: a pipe into "grep -q" would fail under pipefail when
# grep stops reading early.
declare -A is_word=()
for w in "${words[@]}"; do is_word["$w"]=1; done
while IFS= read -r t; do
    [ -n "${is_word[$t]:-}" ] && continue
    echo "test not on the page: \`$t\`"
    missing=$((missing + 1))
done < <(sed -nE 's/^ *(zelvik_add_qtest|zelvik_add_desktop_test|add_test)\((NAME )?([a-z_0-9]+).*/\3/p' tests/*.cmake | sort -u)
echo "check-map: $checked paths and names on $(basename "$page"), $bad stale, $missing not named"
[ "$bad" -eq 0 ] && [ "$missing" -eq 0 ]
