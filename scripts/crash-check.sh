#!/usr/bin/env bash
# What a crash right after a successful run leaves: on a loop-mounted ext4 and
# xfs, BMCONV replaces an existing target (packing, then unpacking), and as
# soon as it has ended with status 0 the file system is shut down without
# flushing its log (xfs_io -x -c shutdown, as a power cut would leave it),
# then mounted again. The target must then be the new file, byte for byte: a
# run that said it was done may not come back with the old file, an empty
# one or one full of zeros.
#
#   scripts/crash-check.sh BUILD [ROUNDS]
#
# ROUNDS (default 3) rounds each way on each file system. CRASH_WAIT seconds
# (default 0) between the run's end and the shutdown: 10 lets ext4 commit
# its log first, 40 lets xfs. Needs root, loop devices and mkfs.ext4; xfs is
# left out without mkfs.xfs. Where loop devices cannot be mounted (not root,
# a container), it says so and ends with status 0.
set -uo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: scripts/crash-check.sh BUILD [ROUNDS]" >&2
    exit 2
fi
source "$(dirname "$0")/find-bmconv.sh"
find_bmconv "$1" crash-check
rounds=${2:-3}
wait_seconds=${CRASH_WAIT:-0}

skip() {
    echo "crash-check: skipped: $1"
    exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root to mount loop devices"
command -v xfs_io >/dev/null || skip "no xfs_io (Debian: apt-get install xfsprogs)"
command -v mkfs.ext4 >/dev/null || skip "no mkfs.ext4"

scratch=$(mktemp -d)
mount_point=$scratch/mnt
mkdir "$mount_point"
cleanup() {
    mountpoint -q "$mount_point" && umount "$mount_point"
    rm -rf "$scratch"
}
trap cleanup EXIT

# The pictures, and what BMCONV makes of them, outside the file system
# under test: a 1500 x 1500 24-bit BMP of noise (6.4 MiB) and another one to
# stand for the old content.
python3 - "$scratch" <<'EOF'
import os, struct, sys
for name, seed in (("new.bmp", 1), ("old.bmp", 2)):
    width = height = 1500
    row = (width * 3 + 3) & ~3
    pixels = bytes((i * 7919 + seed * 104729) % 251 for i in range(row)) * height
    header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54 + len(pixels), 0, 0, 54, 40,
                         width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(header + os.urandom(len(pixels)) if seed == 1 else header + pixels)
EOF
(cd "$scratch" && "$bmconv" new.mbm new.bmp && "$bmconv" old.mbm old.bmp &&
    "$bmconv" /u new.mbm back.bmp) || { echo "crash-check: BMCONV failed outside the test"; exit 1; }

passed=0
failed=0
# One round: $1 the file system, $2 pack or unpack.
round() {
    local fs=$1 direction=$2 target expected old
    if [ "$direction" = pack ]; then
        target=OUT.MBM expected=$scratch/new.mbm old=$scratch/old.mbm
    else
        target=OUT.BMP expected=$scratch/back.bmp old=$scratch/old.bmp
    fi
    cp "$scratch/new.bmp" "$scratch/new.mbm" "$old" "$mount_point/" && cp "$old" "$mount_point/$target"
    sync -f "$mount_point/$target"
    # The sources reach the disk too, so that only the run's own writes are
    # at stake.
    sync
    local status
    if [ "$direction" = pack ]; then
        (cd "$mount_point" && "$bmconv" "$target" new.bmp)
    else
        (cd "$mount_point" && "$bmconv" /u new.mbm "$target")
    fi
    status=$?
    sleep "$wait_seconds"
    xfs_io -x -c shutdown "$mount_point"
    umount "$mount_point" && mount -o loop "$scratch/disk.img" "$mount_point" || return 1
    local verdict
    if [ "$status" -ne 0 ]; then
        verdict="BMCONV failed with status $status"
    elif cmp -s "$expected" "$mount_point/$target"; then
        verdict=""
    elif cmp -s "$old" "$mount_point/$target"; then
        verdict="the old target came back after a run that ended with status 0"
    elif [ ! -s "$mount_point/$target" ]; then
        verdict="the target came back empty"
    elif ! tr -d '\0' <"$mount_point/$target" | head -c 1 | grep -q .; then
        verdict="the target came back with every byte zero"
    else
        verdict="the target came back neither old nor new"
    fi
    if [ -z "$verdict" ]; then
        passed=$((passed + 1))
    else
        echo "FAIL $fs $direction: $verdict"
        failed=$((failed + 1))
    fi
    find "$mount_point" -maxdepth 1 -type f -delete
}

for fs in ext4 xfs; do
    command -v "mkfs.$fs" >/dev/null || { echo "crash-check: no mkfs.$fs, $fs left out"; continue; }
    truncate -s 0 "$scratch/disk.img" && truncate -s 320M "$scratch/disk.img"
    if [ "$fs" = ext4 ]; then mkfs.ext4 -q -F "$scratch/disk.img"; else mkfs.xfs -q -f "$scratch/disk.img"; fi
    mount -o loop "$scratch/disk.img" "$mount_point" 2>/dev/null ||
        skip "loop devices cannot be mounted here"
    for ((i = 0; i < rounds; ++i)); do
        round "$fs" pack || { echo "FAIL $fs: could not mount again"; failed=$((failed + 1)); break; }
        round "$fs" unpack || { echo "FAIL $fs: could not mount again"; failed=$((failed + 1)); break; }
    done
    umount "$mount_point"
done
echo "crash check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
