#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, headless.
source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup.sh"

install_missing
build -DRSTERM_TESTS=ON
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
