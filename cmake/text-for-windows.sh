#!/bin/sh
# Writes a text for the Windows package, with CR LF line ends:
#   text-for-windows.sh OUTPUT plain FILE      the file as it is
#   text-for-windows.sh OUTPUT manual PAGE     the manual page formatted as plain text
set -eu
output=$1 kind=$2 input=$3
case $kind in
    manual) groff -t -man -Tascii -P-cbou "$input" ;;
    *) cat "$input" ;;
esac | sed 's/$/\r/' >"$output"
