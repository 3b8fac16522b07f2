#!/usr/bin/env bash
# Sets up, builds and runs the benchmark (a few minutes); --quick for a short run.
source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup.sh"

install_missing
build -DRSTERM_BENCH=ON
exec "$BUILD_DIR/bin/rsterm_bench" "$@"
