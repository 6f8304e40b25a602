#!/usr/bin/env bash
# Installs what is missing, builds and runs every test, in stages, each in
# its own build folder:
#   normal  the usual build; every C++ test through ctest, then the
#           client-library tests under tests/sdk
#   asan    the same suite built with AddressSanitizer and UBSan (build-asan)
#   tsan    the concurrency-heavy tests (outbound, inbound, integration)
#           built with ThreadSanitizer (build-tsan)
#   fuzz    each libFuzzer target of fuzz/ for FUZZ_SECONDS (default 60)
#           from its seed corpus, built with clang (build-fuzz); inputs found
#           and crash artifacts stay in build-fuzz, out of the source tree
# CI runs all four. KORVALD_QUICK=1 runs only the normal stage;
# KORVALD_STAGES="asan fuzz" picks stages by name.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -n "${KORVALD_STAGES:-}" ]]; then
  read -r -a stages <<<"$KORVALD_STAGES"
elif [[ "${KORVALD_QUICK:-0}" == 1 ]]; then
  stages=(normal)
else
  stages=(normal asan tsan fuzz)
fi
for s in "${stages[@]}"; do
  case $s in normal | asan | tsan | fuzz) ;; *) echo "unknown stage: $s" >&2; exit 2 ;; esac
done
wants() { [[ " ${stages[*]} " == *" $1 "* ]]; }

if wants fuzz; then export KORVALD_NEED_CLANG=1; fi
./scripts/setup.sh

jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Fail on the first report; print a stack for each UBSan finding.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp}

summary=()
stage_start=0
begin() {
  echo "=== stage $1 ==="
  stage_start=$SECONDS
}
finish() {
  local line
  line=$(printf "stage %-6s %4ds" "$1" $((SECONDS - stage_start)))
  echo "=== $line ==="
  summary+=("$line")
}

# configure <dir> <cmake args...>
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

sdk_tests() {  # korvald binary
  (cd tests/sdk && npm ci --no-audit --no-fund --silent)
  KORVALD_BINARY="$1" node --test tests/sdk/
}

if wants normal; then
  begin normal
  configure build -DKORVALD_TESTS=ON
  cmake --build build
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout 120
  sdk_tests "$PWD/build/korvald"
  finish normal
fi

if wants asan; then
  begin asan
  configure build-asan -DKORVALD_TESTS=ON -DKORVALD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  cmake --build build-asan
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300
  sdk_tests "$PWD/build-asan/korvald"
  finish asan
fi

if wants tsan; then
  begin tsan
  tsan_tests=(outbound_tests inbound_tests integration_tests)
  configure build-tsan -DKORVALD_TESTS=ON -DKORVALD_TSAN=ON -DCMAKE_BUILD_TYPE=Debug
  # The integration tests start the korvald binary, built with TSan as well.
  cmake --build build-tsan --target "${tsan_tests[@]}" korvald
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 \
    -L "^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
  finish tsan
fi

if wants fuzz; then
  begin fuzz
  CXX=clang++-14 configure build-fuzz -DKORVALD_FUZZ=ON -DKORVALD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build-fuzz --target fuzzers
  seconds=${FUZZ_SECONDS:-60}
  for seeds in fuzz/corpus/*/; do
    target=$(basename "$seeds")
    found=build-fuzz/fuzz-work/$target/corpus
    artifacts=build-fuzz/fuzz-work/$target/artifacts
    mkdir -p "$found" "$artifacts"
    echo "--- fuzzing $target for ${seconds}s"
    # New inputs go to the first folder; the seeds are only read.
    if ! "build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$found" "$seeds" \
      >"build-fuzz/fuzz-work/$target/log" 2>&1; then
      tail -n 60 "build-fuzz/fuzz-work/$target/log"
      echo "fuzz target $target failed; the input is in $artifacts" >&2
      exit 1
    fi
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "build-fuzz/fuzz-work/$target/log" || true
  done
  finish fuzz
fi

printf '%s\n' "${summary[@]}"
