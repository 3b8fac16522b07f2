#!/usr/bin/env bash
# Sets up, builds and runs the benchmark (a few minutes); --quick for a short
# run, --xcb under a virtual X server, --both for offscreen and then xcb,
# --day and --soak for the long cases (see rsterm_bench --help); --plotlib
# for the plot libraries' comparison (rsterm_plotlib_bench).
source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup.sh"
PACKAGES+=("${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") # it builds the tests too

install_missing
build -DRSTERM_BENCH=ON
if [ "${1:-}" = --plotlib ]; then
    shift
    exec "$BUILD_DIR/bin/rsterm_plotlib_bench" "$@"
fi
if [ "${1:-}" = --both ]; then
    shift
    "$BUILD_DIR/bin/rsterm_bench" "$@"
    echo
    exec "$BUILD_DIR/bin/rsterm_bench" --xcb "$@"
fi
exec "$BUILD_DIR/bin/rsterm_bench" "$@"
