#!/usr/bin/env bash
# A manual page renders without a single warning, and its name line is one
# that whatis and apropos can read.
#   check_manual.sh PAGE PROGRAM
set -euo pipefail
page=$1 program=$2

warnings=$(groff -k -ww -z -man -Tutf8 "$page" 2>&1)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
fi
# lexgrog is what mandb indexes the page with: "PAGE: "PROGRAM - summary"".
whatis=$(lexgrog "$page" 2>&1) || true
case "$whatis" in
*": \"$program - "?*) ;;
*) echo "no name line for $program: $whatis"; exit 1 ;;
esac
