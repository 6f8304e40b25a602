#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Quiet and network-free when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libcurl4-openssl-dev libssl-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev libcli11-dev libicu-dev libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl
)
if [[ "${KORVALD_BENCH:-0}" == 1 ]]; then
  packages+=(wrk nginx libnginx-mod-http-echo)
fi

missing=()
for p in "${packages[@]}"; do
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
