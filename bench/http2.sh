#!/usr/bin/env bash
# Load-tests korvald over HTTP/2 (h2load, one connection carrying 64
# concurrent streams) beside HTTP/1.1 (wrk, 64 connections), on GET /health
# and on whole (non-streamed) chat answers relayed from a stand-in back end
# (nginx with a fixed answer), and prints req/s per run and korvald's
# resident memory before, between and after the runs, so that memory kept
# per stream or per connection shows up as growth.
#
#   bench/http2.sh [path/to/korvald]
#
# Environment: DURATION (seconds per run, default 5), STREAMS (h2load -m,
# 64), CONNECTIONS (wrk -c, 64), THREADS (wrk -t, 2), ROUNDS (default 2).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
korvald=${1:-$root/build/korvald}
duration=${DURATION:-5}
streams=${STREAMS:-64}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
rounds=${ROUNDS:-2}

for tool in h2load wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (KORVALD_BENCH=1 scripts/setup.sh)" >&2; exit 2; }
done
[[ -x $korvald ]] || { echo "korvald binary not found: $korvald" >&2; exit 2; }

source "$root/bench/lib.sh"

bport=$(free_port)
mkdir -p "$work/nginx"
sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@PORT@|$bport|g" "$root/bench/nginx-chat-backend.conf.in" >"$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=("$!")
wait_ready "http://127.0.0.1:$bport/v1/chat/completions" "$!"

kport=$(free_port)
cat >"$work/korvald.yaml" <<YAML
server:
  bind: "127.0.0.1:$kport"
  upstream_url: "http://127.0.0.1:$bport/v1"
llm:
  endpoint: "http://127.0.0.1:$bport/v1/chat/completions"
logging:
  level: "warn"
YAML
NO_COLOR=1 "$korvald" --config "$work/korvald.yaml" >"$work/korvald.log" 2>&1 &
kpid=$!
pids+=("$kpid")
wait_ready "http://127.0.0.1:$kport/health" "$kpid"

base="http://127.0.0.1:$kport"
# "it crashed" is no shell question: the request goes to the remote back end.
printf '%s' '{"model":"gpt-bench","messages":[{"role":"user","content":"it crashed"}]}' >"$work/chat.json"
cat >"$work/chat.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [[$(cat "$work/chat.json")]]
LUA

# Both paths must answer 200 over both protocols before any figure counts.
for flags in --http1.1 --http2-prior-knowledge; do
  curl -fsS "$flags" -o /dev/null "$base/health"
  curl -fsS "$flags" -o /dev/null -H 'content-type: application/json' --data-binary @"$work/chat.json" \
    "$base/v1/chat/completions"
done
sleep 0.5
rss_start=$(rss_kib "$kpid")

# Prints "<req/s> <failed>" of an h2load run.
h2() {  # path [h2load args...]
  local path=$1 out
  shift
  out=$(timeout $((duration + 30)) h2load -c 1 -m "$streams" -D "$duration" "$@" "$base$path" 2>&1)
  awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i) ~ /req\/s/) { gsub(",", "", $(i - 1)); rps = $(i - 1) } }
       /^requests:/ { failed = $10 + $12 }
       /^status codes:/ { non2xx = $5 + $7 + $9 }
       END { printf "%.0f %d\n", rps, failed + non2xx }' <<<"$out"
}

# Prints "<req/s> <errors>" of a wrk run.
h1() {  # path [wrk args...]
  local path=$1 out
  shift
  out=$(timeout $((duration + 30)) wrk -t"$threads" -c"$connections" -d"${duration}s" "$@" "$base$path")
  awk '/^Requests\/sec:/ { rps = $2 }
       /Non-2xx/ { errors += $NF }
       /Socket errors/ { errors += 1 }
       END { printf "%.0f %d\n", rps, errors }' <<<"$out"
}

echo "korvald $kport, back end nginx $bport, $(nproc) CPUs, ${duration}s per run, $rounds rounds"
echo "h2load -c 1 -m $streams (HTTP/2) | wrk -t$threads -c$connections (HTTP/1.1)"
printf "%-6s %-8s %12s %8s %12s\n" round path req/s errors "RSS (KiB)"
for round in $(seq "$rounds"); do
  read -r rps bad < <(h2 /health)
  printf "%-6s %-8s %12s %8s %12s  HTTP/2\n" "$round" health "$rps" "$bad" "$(rss_kib "$kpid")"
  read -r rps bad < <(h1 /health)
  printf "%-6s %-8s %12s %8s %12s  HTTP/1.1\n" "$round" health "$rps" "$bad" "$(rss_kib "$kpid")"
  read -r rps bad < <(h2 /v1/chat/completions -d "$work/chat.json" -H 'content-type: application/json')
  printf "%-6s %-8s %12s %8s %12s  HTTP/2\n" "$round" chat "$rps" "$bad" "$(rss_kib "$kpid")"
  read -r rps bad < <(h1 /v1/chat/completions -s "$work/chat.lua")
  printf "%-6s %-8s %12s %8s %12s  HTTP/1.1\n" "$round" chat "$rps" "$bad" "$(rss_kib "$kpid")"
done
sleep 1
rss_after=$(rss_kib "$kpid")
awk -v s="$rss_start" -v a="$rss_after" 'BEGIN {
  printf "korvald RSS: %.1f MiB before load, %.1f MiB after (growth %+.1f MiB)\n", s / 1024, a / 1024, (a - s) / 1024 }'
