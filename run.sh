#!/usr/bin/env bash
# Sets up, builds and starts one edition: ./run.sh varnel  or  ./run.sh tosmik
# It installs only what the program and its build need (no test tools, no ser2net).
source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup.sh"

edition=${1:-varnel}
case "$edition" in
varnel | tosmik) ;;
*) echo "usage: $0 varnel|tosmik" >&2; exit 2 ;;
esac
install_missing
build -DRSTERM_TESTS=OFF -DRSTERM_BENCH=OFF
exec "$BUILD_DIR/bin/$edition"
