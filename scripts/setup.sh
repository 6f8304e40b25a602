#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Quiet and network-free when everything is already present.
# node and npm count as present when their commands run, whatever package
# provides them: Debian's npm conflicts with some other builds of nodejs.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libcurl4-openssl-dev libssl-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev libcli11-dev libicu-dev libjemalloc-dev libnghttp2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl nodejs npm
)
# The fuzz stage of scripts/test.sh builds with clang and its libFuzzer.
if [[ "${KORVALD_NEED_CLANG:-0}" == 1 ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi
if [[ "${KORVALD_BENCH:-0}" == 1 ]]; then
  packages+=(wrk nghttp2-client nginx libnginx-mod-http-echo)
fi

missing=()
declare -A command_of=([nodejs]=node [npm]=npm)
for p in "${packages[@]}"; do
  if [[ -n "${command_of[$p]:-}" ]] && command -v "${command_of[$p]}" >/dev/null; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]} == 0)) && exit 0

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
