#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++
# ones through ctest, then the client-library ones under tests/sdk.
# KORVALD_SANITIZE=1 builds into build-asan with ASan and UBSan instead.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

build_dir=build
cmake_args=(-G Ninja -DKORVALD_TESTS=ON)
if [[ "${KORVALD_SANITIZE:-0}" == 1 ]]; then
  build_dir=build-asan
  cmake_args+=(-DKORVALD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$build_dir" "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 120
(cd tests/sdk && npm ci --no-audit --no-fund --silent)
KORVALD_BINARY="$PWD/$build_dir/korvald" node --test tests/sdk/
