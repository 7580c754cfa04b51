# Sourced by the check scripts: bmconv_path SCRIPT BUILD prints the path of
# the BMCONV built in the folder BUILD, or says that there is none and ends
# the script with status 2.
bmconv_path() {
    local path
    path=$(cd "$2" 2>/dev/null && pwd)/bmconv/BMCONV
    if [ ! -x "$path" ]; then
        echo "$1: no BMCONV in $2/bmconv; build it first" >&2
        exit 2
    fi
    echo "$path"
}
