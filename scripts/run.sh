#!/usr/bin/env bash
# Installs what is missing, builds build/korvald and starts it with the
# example configuration. Extra arguments go to korvald.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target korvald
exec ./build/korvald --config config/default.yaml "$@"
