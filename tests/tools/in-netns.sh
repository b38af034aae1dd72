#!/usr/bin/env bash
# in-netns.sh <command> [args...]: runs the command in a private network
# namespace with only its own loopback up, so a test may drop packets with
# nftables there without touching the machine's own network or firewall.
set -euo pipefail
command -v unshare >/dev/null || { echo "in-netns.sh: unshare (util-linux) is missing" >&2; exit 1; }
command -v ip >/dev/null || { echo "in-netns.sh: ip (iproute2) is missing" >&2; exit 1; }
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' in-netns "$@"
