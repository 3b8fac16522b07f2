#!/usr/bin/env bash
# The build's install_manifest.txt, which the README's uninstall reads, is the
# same after the suite's install checks as before them (or still absent).
#   check_manifest.sh record  BUILD_DIR STATE_FILE
#   check_manifest.sh compare BUILD_DIR STATE_FILE
set -euo pipefail
step=$1 manifest=$2/install_manifest.txt state=$3

now() {
    if [ -e "$manifest" ]; then sha256sum <"$manifest"; else echo absent; fi
}
case "$step" in
record) now >"$state" ;;
compare)
    before=$(cat "$state")
    after=$(now)
    rm -f "$state"
    if [ "$before" != "$after" ]; then
        echo "the install checks changed $manifest (before: $before, after: $after)"
        exit 1
    fi
    ;;
esac
