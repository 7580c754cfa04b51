#!/bin/sh
# Fetches the source of a Debian package for this system's release and
# unpacks it into DEST/PACKAGE. Prints that folder (DEST/PACKAGE) on
# standard output; everything apt says goes to standard error. The build
# uses it for the libraries it compiles itself (see formats/CMakeLists.txt).
#
#   sh cmake/fetch-debian-source.sh PACKAGE DEST [FILE]
#
# FILE, a path inside the source (spng/spng.c for libspng), must be there,
# or the fetch fails: it guards against a source package that changed shape.
#
# The mirror is the system's own: the first URI of an entry in
# /etc/apt/sources.list.d/*.sources or a deb line of /etc/apt/sources.list
# for this release's suite, so that a machine's own mirror or proxy is used.
# BMCONV_DEBIAN_MIRROR, a URI such as http://HOST/debian, overrides it.
#
# It runs apt with a configuration of its own in DEST/apt, holding one
# deb-src line, so that the system's apt setup is left as it is (its proxy
# settings still apply). apt checks the source list against the release's
# signed Release file, with the key the system's entry names (Signed-By) or
# else Debian's archive keyring, and the downloaded files against the list's
# hashes. Runs once: when DEST/PACKAGE is there, it is left as it is.
set -eu

usage="usage: fetch-debian-source.sh PACKAGE DEST [FILE]"
package=${1:?$usage}
dest=${2:?$usage}
required=${3:-}
me=fetch-debian-source.sh

# A source package's name, as Debian allows them; nothing that could be read
# as an option or reach outside DEST.
case $package in
    [a-z0-9]*) ;;
    *) echo "$me: $package is not a Debian source package name" >&2; exit 2 ;;
esac
case $package in
    *[!a-z0-9+.-]* | *..*) echo "$me: $package is not a Debian source package name" >&2; exit 2 ;;
esac

# apt would read a relative folder in its options as one below /etc/apt.
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
if [ -d "$dest/$package" ]; then
    echo "$dest/$package"
    exit 0
fi

. /etc/os-release
suite=${VERSION_CODENAME:?this system names no release (VERSION_CODENAME in /etc/os-release)}

# Prints "URI SIGNED-BY" (SIGNED-BY "-" when the entry names no key file) for
# every entry of the system's apt sources that serves SUITE, deb822 files
# first, then the one-line form.
system_mirrors() {
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v suite="$suite" '
            function flush(   n, i, t, s, u, ok) {
                if (enabled != "no" && types != "" && uris != "") {
                    ok = 0
                    n = split(types, t, /[ \t]+/)
                    for (i = 1; i <= n; i++) if (t[i] == "deb" || t[i] == "deb-src") ok = 1
                    if (ok) {
                        ok = 0
                        n = split(suites, s, /[ \t]+/)
                        for (i = 1; i <= n; i++) if (s[i] == suite) ok = 1
                    }
                    if (ok) {
                        n = split(uris, u, /[ \t]+/)
                        for (i = 1; i <= n; i++) if (u[i] != "") print u[i], (signed ~ /^\// ? signed : "-")
                    }
                }
                types = uris = suites = signed = enabled = ""; field = ""
            }
            /^#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { if (field == "uris") uris = uris " " $0; else if (field == "suites") suites = suites " " $0; next }
            {
                name = tolower($0); sub(/:.*/, "", name)
                value = $0; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
                field = name
                if (name == "types") types = value
                else if (name == "uris") uris = value
                else if (name == "suites") suites = value
                else if (name == "signed-by") signed = value
                else if (name == "enabled") enabled = tolower(value)
            }
            END { flush() }
        ' "$f"
    done
    if [ -f /etc/apt/sources.list ]; then
        awk -v suite="$suite" '
            $1 != "deb" && $1 != "deb-src" { next }
            {
                signed = "-"; i = 2
                if ($2 ~ /^\[/) {
                    while (i <= NF) {
                        if ($i ~ /^\[?signed-by=/) { signed = $i; sub(/^\[?signed-by=/, "", signed); sub(/\]$/, "", signed) }
                        if ($i ~ /\]$/) { i++; break }
                        i++
                    }
                }
                if ($(i + 1) == suite) print $i, signed
            }
        ' /etc/apt/sources.list
    fi
}

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if [ -n "${BMCONV_DEBIAN_MIRROR:-}" ]; then
    mirror=$BMCONV_DEBIAN_MIRROR
    signed=-
else
    # cdrom: entries serve no deb-src files.
    line=$(system_mirrors | grep -v '^cdrom:' | head -n 1)
    if [ -z "$line" ]; then
        echo "$me: the system's apt sources name no mirror for $suite; set BMCONV_DEBIAN_MIRROR" >&2
        exit 1
    fi
    mirror=${line% *}
    signed=${line##* }
fi
case $mirror in
    *[[:space:]]* | '') echo "$me: not a mirror URI: '$mirror'" >&2; exit 2 ;;
esac
if [ "$signed" = - ] || [ ! -f "$signed" ]; then
    signed=$keyring
fi
if [ ! -f "$signed" ]; then
    echo "$me: no key to check the release with ($signed); install debian-archive-keyring" >&2
    exit 1
fi
echo "$me: $package from $mirror $suite" >&2

mkdir -p "$dest/apt/lists/partial" "$dest/apt/cache/archives/partial" "$dest/apt/sources.list.d"
printf 'deb-src [signed-by=%s] %s %s main\n' "$signed" "$mirror" "$suite" >"$dest/apt/sources.list"
apt_private() {
    apt-get -q \
        -o Dir::Etc::SourceList="$dest/apt/sources.list" \
        -o Dir::Etc::SourceParts="$dest/apt/sources.list.d" \
        -o Dir::State::Lists="$dest/apt/lists" \
        -o Dir::Cache="$dest/apt/cache" \
        -o Debug::NoLocking=1 \
        "$@"
}
# A Release file that fails its signature check is an error, not a warning.
apt_private -o APT::Update::Error-Mode=any update >&2

# Unpacked under a temporary name first, so that an interrupted fetch
# leaves no half source behind that the next run would take as whole.
work="$dest/.fetching-$package"
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && apt_private source "$package" >&2)
unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)
if [ -z "$unpacked" ]; then
    echo "$me: apt unpacked no $package source" >&2
    exit 1
fi
if [ -n "$required" ] && [ ! -f "$unpacked/$required" ]; then
    echo "$me: the $package source package holds no $required" >&2
    exit 1
fi
mv "$unpacked" "$dest/$package"
rm -rf "$work"
echo "$me: $package source in $dest/$package" >&2
echo "$dest/$package"
