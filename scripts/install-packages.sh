#!/usr/bin/env bash
# Installs those of the named Debian packages that are missing, after one
# apt-get update, in one apt-get call; does nothing when all of them are
# there. apt's output goes to a log that is shown only when it fails. Another
# apt or dpkg that holds the package system's lock (an unattended upgrade,
# another install) is waited for, up to ten minutes.
#
#   bash scripts/install-packages.sh PACKAGE...
set -euo pipefail

missing=()
for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -gt 0 ] || exit 0

log=$(mktemp "${TMPDIR:-/tmp}/install-packages.XXXXXX")
trap 'rm -f "$log"' EXIT
fail() {
    cat "$log" >&2
    echo "install-packages.sh: $1 (apt's output above)" >&2
    exit 1
}
lock_timeout=600
echo "install-packages.sh: installing ${missing[*]}"
# apt-get update takes the lists' lock, which DPkg::Lock::Timeout does not
# cover: a held lock is tried again every ten seconds.
for ((waited = 0; ; waited += 10)); do
    apt-get -o DPkg::Lock::Timeout=$lock_timeout update >"$log" 2>&1 && break
    grep -qi 'could not get lock' "$log" && [ $waited -lt $lock_timeout ] || fail "apt-get update failed"
    sleep 10
done
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=$lock_timeout "${missing[@]}" >>"$log" 2>&1 ||
    fail "apt-get install failed"
