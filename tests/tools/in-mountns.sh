#!/usr/bin/env bash
# in-mountns.sh <size> <command> [args...]: runs the command in a private mount
# namespace where a fresh tmpfs of <size> is mounted on a new folder, named in
# ZELVIK_SMALL_FS: a test may fill that file system without filling the
# machine's, and nothing outside the namespace sees the mount.
set -euo pipefail
command -v unshare >/dev/null || { echo "in-mountns.sh: unshare (util-linux) is missing" >&2; exit 1; }
size="$1"
shift
dir="$(mktemp -d "${TMPDIR:-/tmp}/zelvik-small-fs.XXXXXX")"
trap 'rmdir "$dir" 2>/dev/null || true' EXIT
status=0
unshare --mount --propagation private -- bash -c \
    'mount -t tmpfs -o "size=$1,mode=0700" zelvik-small "$2" && ZELVIK_SMALL_FS="$2" exec "${@:3}"' \
    in-mountns "$size" "$dir" "$@" || status=$?
exit "$status"
