#!/bin/sh
# Runs a Windows program under wine:  wine-run.sh DEFAULT_PREFIX PROGRAM [ARGUMENT...]
#
# The wine prefix is $WINEPREFIX when that is set, else DEFAULT_PREFIX (in the
# build folder); never ~/.wine. Debian's wine64 lives in wine's own folder,
# not on PATH; $WINE may name another wine.
#
# The wine server and wine's helper programs outlive the program that first
# starts them and keep its standard handles open, so a caller that reads the
# program's output to its end (ctest) would wait for ever. They are started
# here first, with none of the caller's handles, once for all the programs
# that run in parallel; the server ends five minutes after its last client.
set -eu
export WINEPREFIX="${WINEPREFIX:-$1}"
shift
export WINEDEBUG="${WINEDEBUG:--all}"
# No offer to install Mono or Gecko when the prefix is made: nothing here
# needs them, and there is no one to answer.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

if [ -z "${WINE:-}" ]; then
    if [ -x /usr/lib/wine/wine64 ]; then
        WINE=/usr/lib/wine/wine64
    else
        WINE=$(command -v wine64 || command -v wine)
    fi
fi
wineserver="$(dirname "$WINE")/wineserver"
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

mkdir -p "$WINEPREFIX"
(
    flock 9
    # Exit status 0: no server was running, so this one is new.
    # The lock's descriptor stays here, or the server would hold the lock.
    if "$wineserver" -p300 </dev/null >/dev/null 2>&1 9>&-; then
        "$WINE" cmd /C exit </dev/null >/dev/null 2>&1 9>&- || true
    fi
) 9>"$WINEPREFIX/.start-lock"

exec "$WINE" "$@"
