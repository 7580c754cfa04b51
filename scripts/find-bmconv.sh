# Sourced by the scripts that run a built BMCONV:
#
#   find_bmconv BUILD CALLER
#
# sets `bmconv` to the absolute path of BUILD/bmconv/BMCONV, or ends the
# script with status 2 and a message from CALLER when there is none.
find_bmconv() {
    local build=$1 caller=$2
    bmconv=$(cd "$build" 2>/dev/null && pwd)/bmconv/BMCONV
    if [ ! -x "$bmconv" ]; then
        echo "$caller: no BMCONV in $build/bmconv; build it first" >&2
        exit 2
    fi
}
