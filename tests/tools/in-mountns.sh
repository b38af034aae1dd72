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
# Inside a chroot whose root is no mount point (a build root), the mounts
# cannot be made private; there the tmpfs is unmounted again before the
# namespace ends, so it is gone wherever it was seen.
propagation=private
unshare --mount --propagation private true 2>/dev/null || propagation=unchanged
status=0
unshare --mount --propagation "$propagation" -- bash -c '
    mount -t tmpfs -o "size=$1,mode=0700" zelvik-small "$2" || exit 1
    status=0
    ZELVIK_SMALL_FS="$2" "${@:3}" || status=$?
    umount "$2" || true
    exit "$status"' in-mountns "$size" "$dir" "$@" || status=$?
exit "$status"
