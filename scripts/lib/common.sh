# shellcheck shell=bash
# Shared by the scripts: project root, build folder, package groups, the
# configure and build steps.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

# project_version: the build's version, x.y.z from the project(... VERSION
# x.y.z ...) line of CMakeLists.txt. A tree configured without
# ZELVIK_PACKAGE_VERSION packs and reports this one, so the scripts name the
# installers and expect versions by it, never by a literal of their own.
project_version() {
    local v
    v="$(sed -n 's/^[[:space:]]*project([^)]*[[:space:]]VERSION[[:space:]]\+\([^[:space:])]*\).*/\1/p' "$ROOT/CMakeLists.txt")"
    if ! [[ "$v" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
        echo "project_version: no project(... VERSION <major>.<minor>.<patch> ...) line in $ROOT/CMakeLists.txt (found \"$v\")" >&2
        return 1
    fi
    echo "$v"
}

# next_patch_version <x.y.z>: x.y.(z+1), the upgrade that windows-build packs
# beside the build's own version and the Wine checks install over it.
next_patch_version() {
    [[ "$1" =~ ^([0-9]+\.[0-9]+)\.([0-9]+)$ ]] \
        || { echo "next_patch_version: \"$1\" is not <major>.<minor>.<patch>" >&2; return 1; }
    echo "${BASH_REMATCH[1]}.$((10#${BASH_REMATCH[2]} + 1))"
}

# need_deps <group>...: scripts/install-deps for those package groups, unless
# this run installed them already. The groups installed are exported in
# ZELVIK_DEPS_INSTALLED, so the scripts a run starts (scripts/test installs
# for all of them up front) skip the package check; run alone, each installs.
need_deps() {
    local g todo=()
    for g in "$@"; do
        [[ " ${ZELVIK_DEPS_INSTALLED:-} " == *" $g "* ]] || todo+=("$g")
    done
    [ ${#todo[@]} -eq 0 ] && return 0
    "$ROOT/scripts/install-deps" "${todo[@]}"
    export ZELVIK_DEPS_INSTALLED="${ZELVIK_DEPS_INSTALLED:+$ZELVIK_DEPS_INSTALLED }${todo[*]}"
}

# configure_tree <dir> [cmake args...]: configures without the status lines.
# CMake prints those alone on stdout (kept in <dir>/configure.log); its
# warnings and errors are on stderr and stay on screen. A failed configure
# shows the status lines too: they tell what was found before it stopped.
configure_tree() {
    local dir="$1"; shift
    mkdir -p "$dir"
    if ! cmake -S "$ROOT" -B "$dir" "$@" >"$dir/configure.log"; then
        tail -n 40 "$dir/configure.log" >&2
        echo "configuring $dir FAILED (log: $dir/configure.log)" >&2
        return 1
    fi
}

# build_quiet <dir> [cmake --build args...]: builds without the progress
# lines (kept in <dir>/build.log). Make passes the compiler's output on
# stderr, but Ninja prints it on stdout: warnings found in the log are shown
# afterwards, and a failed build shows the end of the log.
build_quiet() {
    local dir="$1"; shift
    if ! cmake --build "$dir" -j "$JOBS" "$@" >"$dir/build.log"; then
        tail -n 60 "$dir/build.log" >&2
        echo "building $dir FAILED (log: $dir/build.log)" >&2
        return 1
    fi
    grep -E -A3 'warning:|[Ww]arning \(|AutoMoc warning|AutoUic warning' "$dir/build.log" | head -n 60 >&2 || true
}

# build_tree <dir> [cmake args...]: configure (once) and build, showing the
# build's progress.
build_tree() {
    local dir="$1"; shift
    configure_tree "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$JOBS"
}

# wait_for <seconds> <command...>: polls the command until it succeeds.
wait_for() {
    local limit=$(( $1 * 10 )); shift
    local n=0
    until "$@" >/dev/null 2>&1; do
        n=$((n + 1))
        [ "$n" -lt "$limit" ] || return 1
        sleep 0.1
    done
}

# windows_qt_prefix: prints the prefix of a Qt for Windows (mingw-w64) to build
# the Windows agent against, or nothing when there is none. $ZELVIK_WINDOWS_QT
# names one ("none": behave as without one); else the toolkit beside the checkout is unpacked once into the
# cache (a stamp of the archive's checksum tells when to unpack it again).
windows_qt_prefix() {
    [ "${ZELVIK_WINDOWS_QT:-}" = none ] && return 0   # as on a machine without one
    if [ -n "${ZELVIK_WINDOWS_QT:-}" ]; then
        [ -f "$ZELVIK_WINDOWS_QT/lib/cmake/Qt6/Qt6Config.cmake" ] \
            || { echo "ZELVIK_WINDOWS_QT=$ZELVIK_WINDOWS_QT holds no Qt 6 (lib/cmake/Qt6)" >&2; return 1; }
        echo "$ZELVIK_WINDOWS_QT"
        return 0
    fi
    local archive
    archive="$(ls "$ROOT"/../shared/qt6-mingw/qt6-mingw-*.tar.xz 2>/dev/null | tail -n 1)"
    [ -n "$archive" ] || return 0
    local name cache sum
    name="$(basename "$archive" .tar.xz)"
    cache="${XDG_CACHE_HOME:-$HOME/.cache}/zelvik"
    sum="$(sha256sum "$archive" | cut -d' ' -f1)"
    if [ "$(cat "$cache/$name.stamp" 2>/dev/null)" != "$sum" ] || [ ! -d "$cache/$name" ]; then
        echo "== Unpacking $(basename "$archive") into $cache" >&2
        mkdir -p "$cache"
        rm -rf "${cache:?}/${name:?}" "$cache/$name.tmp" "$cache/$name.stamp"
        mkdir "$cache/$name.tmp"
        tar -xJf "$archive" -C "$cache/$name.tmp" || { echo "cannot unpack $archive" >&2; return 1; }
        [ -d "$cache/$name.tmp/$name" ] || { echo "$archive does not hold $name/" >&2; return 1; }
        mv "$cache/$name.tmp/$name" "$cache/$name"
        rmdir "$cache/$name.tmp"
        echo "$sum" >"$cache/$name.stamp"
    fi
    echo "$cache/$name"
}
