#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, headless.
#   ./test.sh              the suite
#   ./test.sh --sanitize   the suite built with AddressSanitizer and UndefinedBehaviorSanitizer (in build-asan/)
sanitize=OFF
if [ "${1:-}" = --sanitize ]; then
    sanitize=ON
    BUILD_DIR=${BUILD_DIR:-$(cd "$(dirname "$0")" && pwd)/build-asan}
fi
source "$(dirname "${BASH_SOURCE[0]}")/scripts/setup.sh"
PACKAGES+=("${TEST_PACKAGES[@]}")

install_missing
if [ $sanitize = ON ]; then
    build -DRSTERM_TESTS=ON -DRSTERM_BENCH=OFF -DRSTERM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
else
    build -DRSTERM_TESTS=ON
fi
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
