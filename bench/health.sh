#!/usr/bin/env bash
# Load-tests GET /health on korvald and on a plain nginx serving the same
# body, both on loopback with keep-alive, and prints req/s, p99 latency,
# korvald/nginx ratios and korvald's resident memory when idle.
#
#   bench/health.sh [path/to/korvald]
#
# Environment: DURATION (seconds per run, default 4), CONNECTIONS (64),
# THREADS (wrk threads, 2), ROUNDS (alternating rounds, default 5). The
# summary takes the median round of each server, which keeps a burst of
# other work on a shared machine from deciding the result; CPU time per
# request is printed too, as it hardly depends on such bursts.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
korvald=${1:-$root/build/korvald}
duration=${DURATION:-4}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
rounds=${ROUNDS:-5}

for tool in wrk nginx curl python3 bc; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
[[ -x $korvald ]] || { echo "korvald binary not found: $korvald" >&2; exit 2; }

source "$root/bench/lib.sh"

# User plus system clock ticks of every thread of the given processes.
cpu_ticks() {
  local total=0 pid task
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      total=$((total + $(awk '{print $14 + $15}' "$task/stat")))
    done
  done
  echo "$total"
}

# Prints "<requests/s> <p99 in microseconds> <CPU microseconds per request>"
# for a load on the URL, counting the CPU time of the given processes.
load() {
  local url=$1 out before after
  shift
  before=$(cpu_ticks "$@")
  out=$(timeout $((duration + 30)) wrk -t"$threads" -c"$connections" -d"${duration}s" --latency "$url")
  after=$(cpu_ticks "$@")
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    function micros(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return v * 1000
      if (v ~ /s$/) return v * 1000000
      return v
    }
    /requests in/ { total = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = micros($2) }
    /Non-2xx|Socket errors/ { print "wrk: " $0 > "/dev/stderr" }
    END { printf "%.0f %.0f %.1f\n", rps, p99, total ? ticks * 1000000 / hz / total : 0 }' <<<"$out"
}

kport=$(free_port)
cat >"$work/korvald.yaml" <<YAML
server:
  bind: "127.0.0.1:$kport"
logging:
  level: "warn"
YAML
NO_COLOR=1 "$korvald" --config "$work/korvald.yaml" >"$work/korvald.log" 2>&1 &
kpid=$!
pids+=("$kpid")
wait_ready "http://127.0.0.1:$kport/health" "$kpid"
sleep 0.5
rss_start=$(rss_kib "$kpid")

nport=$(free_port)
mkdir -p "$work/nginx"
sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@PORT@|$nport|g" "$root/bench/nginx-health.conf.in" >"$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
npid=$!
pids+=("$npid")
wait_ready "http://127.0.0.1:$nport/health" "$npid"

kbody=$(curl -fsS "http://127.0.0.1:$kport/health")
nbody=$(curl -fsS "http://127.0.0.1:$nport/health")
[[ $kbody == "$nbody" ]] || { echo "bodies differ: $kbody vs $nbody" >&2; exit 1; }

echo "GET /health, wrk -t$threads -c$connections -d${duration}s, $(nproc) CPUs, $rounds rounds"
nginx_workers=$(pgrep -P "$(cat "$work/nginx/nginx.pid")" | tr '\n' ' ')
: >"$work/korvald.txt"
: >"$work/nginx.txt"
for round in $(seq "$rounds"); do
  # Short warm-up so neither side pays for first connections in the figures.
  duration=1 load "http://127.0.0.1:$kport/health" "$kpid" >/dev/null
  load "http://127.0.0.1:$kport/health" "$kpid" >>"$work/korvald.txt"
  # shellcheck disable=SC2086
  duration=1 load "http://127.0.0.1:$nport/health" $nginx_workers >/dev/null
  # shellcheck disable=SC2086
  load "http://127.0.0.1:$nport/health" $nginx_workers >>"$work/nginx.txt"
  read -r k_rps k_p99 k_cpu < <(tail -1 "$work/korvald.txt")
  read -r n_rps n_p99 n_cpu < <(tail -1 "$work/nginx.txt")
  printf "round %d: korvald %6d req/s p99 %7.3f ms %5.1f us CPU/req | nginx %6d req/s p99 %7.3f ms %5.1f us CPU/req\n" \
    "$round" "$k_rps" "$(echo "$k_p99 / 1000" | bc -l)" "$k_cpu" "$n_rps" "$(echo "$n_p99 / 1000" | bc -l)" "$n_cpu"
done
sleep 1
rss_after=$(rss_kib "$kpid")

median() {  # column of file
  sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
awk -v kr="$(median "$work/korvald.txt" 1)" -v kp="$(median "$work/korvald.txt" 2)" -v kc="$(median "$work/korvald.txt" 3)" \
    -v nr="$(median "$work/nginx.txt" 1)" -v np="$(median "$work/nginx.txt" 2)" -v nc="$(median "$work/nginx.txt" 3)" \
    -v rs="$rss_start" -v ra="$rss_after" 'BEGIN {
  printf "median   %12s %12s %14s\n", "req/s", "p99 (ms)", "CPU us/req"
  printf "korvald  %12d %12.3f %14.1f\n", kr, kp / 1000, kc
  printf "nginx    %12d %12.3f %14.1f\n", nr, np / 1000, nc
  printf "throughput korvald/nginx: %.1f%% (goal >= 90%%)\n", 100 * kr / nr
  printf "p99 korvald/nginx:        %.2fx (goal <= 1.5x)\n", kp / np
  printf "korvald idle RSS: %.1f MiB at start, %.1f MiB after load (goal < 10 MiB)\n", rs / 1024, ra / 1024
}'
