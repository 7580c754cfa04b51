#!/usr/bin/env bash
# Builds the converter's page (scripts/build-web.sh) and drives it in
# Debian's chromium, headless, with puppeteer-core from web/test's
# package-lock.json (npm ci; no browser is downloaded): every packing and
# unpacking compared byte for byte with BUILD's BMCONV, broken files, console
# errors, requests to other hosts (web/test/page-test.mjs). The WebAssembly
# must stay within 1.5 MB.
#
#   scripts/check-web.sh BUILD [SCREENSHOT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/find-bmconv.sh
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: scripts/check-web.sh BUILD [SCREENSHOT.png]" >&2
    exit 2
fi
find_bmconv "$1" check-web.sh
site=build-web/site
bash scripts/build-web.sh "$site"
wasm=$(stat -c %s "$site/bmconv.wasm")
if [ "$wasm" -gt $((1536 * 1024)) ]; then
    echo "check-web.sh: bmconv.wasm has $wasm bytes, more than 1.5 MB" >&2
    exit 1
fi
# npm comes with some builds of Node.js and is a package of its own in
# Debian's; the two conflict, so it is installed only when it is missing.
command -v npm >/dev/null || bash scripts/install-packages.sh npm
[ -d web/test/node_modules/puppeteer-core ] && [ web/test/node_modules/.package-lock.json -nt web/test/package-lock.json ] ||
    (cd web/test && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
node web/test/page-test.mjs "$site" "$bmconv" samples/sunset.bmp ${2:+"$(realpath -m "$2")"}
