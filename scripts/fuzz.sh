#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 30).
#   scripts/fuzz.sh 30      a short run, as in CI
#   scripts/fuzz.sh 3600    a long one, by hand
set -euo pipefail
seconds=${1:-30}
EXTRA_PACKAGES="clang libclang-rt-14-dev"
BUILD_DIR=${FUZZ_BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build-fuzz}
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
install_missing
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRSTERM_TESTS=OFF -DRSTERM_BENCH=OFF -DRSTERM_FUZZ=ON >/dev/null
cmake --build "$BUILD_DIR" --target fuzz_settings fuzz_codepage
for target in settings codepage; do
    corpus="$BUILD_DIR/corpus-$target"
    mkdir -p "$corpus"
    if [ "$target" = settings ]; then
        printf 'COM1:9600,N,8,1' > "$corpus/seed1"
        printf '/dev/x:1:2,E,7,1.5' > "$corpus/seed2"
        printf 'rfc2217://server:2217:57600,E,7,1' > "$corpus/seed3"
        printf 'rfc2217://[::1]:2217' > "$corpus/seed4"
        printf 'tcp://10.0.0.7:4001' > "$corpus/seed5"
        printf 'ttyUSB0:115200,N,8,1,RTS' > "$corpus/seed6"
        printf 'rfc2217://server:2217:9600,E,7,1,XON' > "$corpus/seed7"
    fi
    echo "fuzzing $target for $seconds s"
    "$BUILD_DIR/bin/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" 2>&1 | tail -n 4
done
echo "fuzzing passed"
