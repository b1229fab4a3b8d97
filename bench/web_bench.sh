#!/usr/bin/env bash
# The web service under load, set beside references measured in the same run:
#   a. one-line POST /convert requests per second ÷ nginx serving a static file
#      of the same size as the answer, on the same cores, with the same client,
#      and the server CPU time per request of the one ÷ that of the other;
#   b. requests per second on all the server's cores ÷ on one core, beside
#      libmecab's own scaling on the same text and the same cores: once for a
#      paragraph of the novel (the figure with the target: the server's work,
#      not the client's, sets the pace), once for the short line of a (where
#      the client on its quarter of the cores can be what limits);
#   c. one body of 30,000,000 bytes: the time of the request ÷ the time of the
#      same text converted in-process on one core (converter_bench --request),
#      and the peak resident memory of a fresh service process.
#
# Cores: with 4 or more, the last quarter belongs to wrk and the rest to the
# server (the service or nginx); "all cores" means the server's share, "one
# core" the service under `taskset -c` of the first. With fewer than 4 cores
# the server and wrk share them all (the one-core run apart), and the client
# competes with the server.
#
# Builds nothing: expects build/src/service/zuvky (or ZUVKY_EXE) and, for
# libmecab's scaling, build/bench/converter_bench next to it (or
# ZUVKY_CONVERTER_BENCH). Installs wrk and nginx with apt-get when missing.
# Everything listens on loopback only and is stopped on exit.
#
# Settings: WRK_DURATION (default 10s), WRK_CONNECTIONS (default 32).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
EXE=${ZUVKY_EXE:-$ROOT/build/src/service/zuvky}
BUILD_DIR=$(cd "$(dirname "$EXE")/../.." 2>/dev/null && pwd || echo "$ROOT/build")
CONVERTER_BENCH=${ZUVKY_CONVERTER_BENCH:-$BUILD_DIR/bench/converter_bench}
CORPUS=$ROOT/tests/data/corpus/bocchan.txt
DURATION=${WRK_DURATION:-10s}
CONNECTIONS=${WRK_CONNECTIONS:-32}
LINE='遙か彼方の夜風に吹かれて'      # a typical lyric line
PARAGRAPH_INDEX=6                   # a paragraph of the novel, 295 characters on one line
BIG_BODY_BYTES=30000000             # the server's largest accepted body
RSS_TARGET_FACTOR=8                 # peak resident memory at most this × the body
CPU_OVER_NGINX_TARGET=1.3           # server CPU per short request, service ÷ nginx, at most
BIG_OVER_ONE_CORE_TARGET=0.35       # the big body over HTTP ÷ its text in-process on one core, at most
READY_SECONDS=20                    # for a server to answer its first request

die() {
  echo "web_bench: $*" >&2
  # The logs of what was started go before the work directory does.
  [[ -n ${WORK:-} ]] && tail -n 5 "$WORK"/*.log "$WORK"/nginx/*.log 2>/dev/null >&2
  exit 1
}
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
holds() { awk "BEGIN { exit !($1) }"; }
ratio() { calc "$1 / $2"; }

[[ -x $EXE ]] || die "no service executable at $EXE (build it, or set ZUVKY_EXE)"
[[ -r $CORPUS ]] || die "no corpus at $CORPUS"

install_missing() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
  command -v curl >/dev/null || missing+=(curl)
  command -v python3 >/dev/null || missing+=(python3)
  command -v taskset >/dev/null || missing+=(util-linux)
  ((${#missing[@]})) || return 0
  local sudo=()
  [[ $(id -u) == 0 ]] || sudo=(sudo)
  echo "installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
install_missing
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# --- what was started here, and its end ---------------------------------------
WORK=$(mktemp -d "${TMPDIR:-/tmp}/web-bench.XXXXXX")
STARTED=()
# Stops a process started here (TERM, then KILL after 5 s) and forgets it.
stop_process() {
  local pid=$1 kept=() other
  if kill -TERM "$pid" 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  for other in "${STARTED[@]}"; do [[ $other == "$pid" ]] || kept+=("$other"); done
  STARTED=("${kept[@]}")
}
cleanup() {
  while ((${#STARTED[@]})); do stop_process "${STARTED[0]}"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# --- cores ----------------------------------------------------------------------
# The CPUs this script may use (it may itself run under taskset), in order.
mapfile -t CPUS < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
CORES=${#CPUS[@]}
cpu_list() { local IFS=,; echo "$*"; }
if ((CORES >= 4)); then
  WRK_CORE_COUNT=$((CORES / 4))
  SERVER_CORE_COUNT=$((CORES - WRK_CORE_COUNT))
  SERVER_CORES=$(cpu_list "${CPUS[@]:0:SERVER_CORE_COUNT}")
  WRK_CORES=$(cpu_list "${CPUS[@]:SERVER_CORE_COUNT}")
else
  WRK_CORE_COUNT=$CORES
  SERVER_CORE_COUNT=$CORES
  SERVER_CORES=$(cpu_list "${CPUS[@]}")
  WRK_CORES=$SERVER_CORES
fi
ONE_CORE=${CPUS[0]}
WRK_THREADS=$WRK_CORE_COUNT

# --- the service ----------------------------------------------------------------
SERVICE_TMP=$WORK/service-tmp
mkdir -m 700 "$SERVICE_TMP"
SERVICE_PID=
SERVICE_URL=

# start_service CORE_LIST: a fresh process on a free loopback port, logging
# only warnings, with its dictionary under $SERVICE_TMP.
start_service() {
  local port
  port=$(free_port)
  SERVICE_URL="http://127.0.0.1:$port"
  taskset -c "$1" env urls="$SERVICE_URL" Logging__LogLevel__Default=Warning TMPDIR="$SERVICE_TMP" \
    "$EXE" >>"$WORK/service.log" 2>&1 &
  SERVICE_PID=$!
  STARTED+=("$SERVICE_PID")
  wait_until_ready "$SERVICE_URL/" "$SERVICE_PID" service
}

stop_service() {
  stop_process "$SERVICE_PID"
  SERVICE_PID=
}

wait_until_ready() {
  local url=$1 pid=$2 name=$3
  for _ in $(seq $((READY_SECONDS * 10))); do
    kill -0 "$pid" 2>/dev/null || die "$name ended at start-up; see $WORK"
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$url" || true) == 200 ]] && return 0
    sleep 0.1
  done
  die "$name did not answer $url within $READY_SECONDS s"
}

request_body() { python3 -c 'import json, sys; print(json.dumps({"Text": sys.argv[1]}, ensure_ascii=False))' "$1"; }
REQUEST_BODY=$(request_body "$LINE")
PARAGRAPH=$(python3 -c 'import sys; print(open(sys.argv[1], encoding="utf-8").read().split("\n")[int(sys.argv[2])])' \
  "$CORPUS" "$PARAGRAPH_INDEX")
PARAGRAPH_BODY=$(request_body "$PARAGRAPH")

# One conversion, so that the dictionary is open before anything is measured.
warm_up_service() {
  local status
  status=$(curl -s -o "$WORK/answer.json" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "$REQUEST_BODY" "$SERVICE_URL/convert" || true)
  [[ $status == 200 ]] || die "warm-up conversion answered '$status'"
}

# --- nginx ----------------------------------------------------------------------
NGINX_PID=
NGINX_URL=
start_nginx() {
  local prefix=$WORK/nginx port
  port=$(free_port)
  NGINX_URL="http://127.0.0.1:$port/answer.json"
  mkdir -p "$prefix/www" "$prefix/temp"
  # nginx's workers drop root for an unprivileged user, who must reach the file.
  chmod o+x "$WORK"
  chmod -R a+rX "$prefix/www"
  # The static file is the service's own answer, so both send the same bytes.
  cp "$WORK/answer.json" "$prefix/www/answer.json"
  cat >"$prefix/nginx.conf" <<EOF
daemon off;
worker_processes $SERVER_CORE_COUNT;
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 100000000;
  client_body_temp_path $prefix/temp/body;
  proxy_temp_path $prefix/temp/proxy;
  fastcgi_temp_path $prefix/temp/fastcgi;
  uwsgi_temp_path $prefix/temp/uwsgi;
  scgi_temp_path $prefix/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $prefix/www;
  }
}
EOF
  taskset -c "$SERVER_CORES" "$NGINX" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" \
    >>"$prefix/stdout.log" 2>&1 &
  NGINX_PID=$!
  STARTED+=("$NGINX_PID")
  wait_until_ready "$NGINX_URL" "$NGINX_PID" nginx
}

# --- wrk ------------------------------------------------------------------------
# post_script BODY FILE: a wrk script that posts BODY to /convert.
post_script() {
  python3 - "$1" >"$2" <<'EOF'
import sys
body = sys.argv[1]
# A Lua long string keeps the UTF-8 bytes as they are.
print('wrk.method = "POST"')
print('wrk.headers["Content-Type"] = "application/json"')
print('wrk.body = [==[' + body + ']==]')
EOF
}
POST_SCRIPT=$WORK/post.lua
post_script "$REQUEST_BODY" "$POST_SCRIPT"
PARAGRAPH_SCRIPT=$WORK/post-paragraph.lua
post_script "$PARAGRAPH_BODY" "$PARAGRAPH_SCRIPT"

# CPU seconds (user + system) used so far by a process and its children's
# threads: nginx's workers are children of its master.
cpu_seconds() {
  python3 - "$@" <<'EOF'
import os, sys
ticks = os.sysconf("SC_CLK_TCK")
pids = set(sys.argv[1:])
for pid in list(pids):
    try:
        pids.update(open(f"/proc/{pid}/task/{pid}/children").read().split())
    except OSError:
        pass
total = 0
for pid in pids:
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    except OSError:
        pass
print(total / ticks)
EOF
}

# run_wrk NAME URL PID [SCRIPT]: sets RPS to the requests per second,
# CORES_USED to the server's CPU seconds per second and CPU_US to its CPU
# microseconds per request, and prints them.
RPS=
CORES_USED=
CPU_US=
run_wrk() {
  local name=$1 url=$2 pid=$3 script=${4:-} args=() before after report
  [[ -n $script ]] && args=(-s "$script")
  report=$WORK/wrk-${name// /-}.txt
  # A short run first, so that pools, caches and connections are warm.
  taskset -c "$WRK_CORES" wrk -t "$WRK_THREADS" -c "$CONNECTIONS" -d 2s "${args[@]}" "$url" >/dev/null
  before=$(cpu_seconds "$pid")
  taskset -c "$WRK_CORES" wrk -t "$WRK_THREADS" -c "$CONNECTIONS" -d "$DURATION" "${args[@]}" "$url" >"$report"
  after=$(cpu_seconds "$pid")
  if grep -q 'Non-2xx or 3xx responses' "$report"; then
    cat "$report" >&2
    die "$name: some answers were not 2xx"
  fi
  RPS=$(awk '/^Requests\/sec:/ {print $2}' "$report")
  CORES_USED=$(calc "($after - $before) / ${DURATION%s}")
  CPU_US=$(calc "($after - $before) * 1000000 / ($RPS * ${DURATION%s})")
  printf '  %-24s %9.0f req/s   server CPU %5.2f cores, %6.1f us a request%s\n' "$name" "$RPS" "$CORES_USED" \
    "$CPU_US" "$(grep -o 'Socket errors.*' "$report" | sed 's/^/; /')"
}

# A server that used much less than its cores was held back by something else
# than its own work: the client, other load on the machine, or waiting.
note_idle_cores() {
  local name=$1 remark=${2:-}
  holds "$CORES_USED < 0.9 * $SERVER_CORE_COUNT" || return 0
  echo "    ($name used $(printf '%.2f' "$CORES_USED") of its $SERVER_CORE_COUNT cores$remark)"
}

echo "cores: $CORES; server on $SERVER_CORES, wrk on $WRK_CORES ($WRK_THREADS threads, $CONNECTIONS connections, $DURATION a run)"
echo "request: POST /convert $REQUEST_BODY"

# --- a and b: requests per second -----------------------------------------------
start_service "$SERVER_CORES"
warm_up_service
echo "answer ($(stat -c %s "$WORK/answer.json") bytes): $(cat "$WORK/answer.json")"
start_nginx
run_wrk "service on $SERVER_CORES" "$SERVICE_URL/convert" "$SERVICE_PID" "$POST_SCRIPT"
RPS_SERVICE_ALL=$RPS
CPU_US_SERVICE=$CPU_US
note_idle_cores service ": the line's scaling below is a floor"
run_wrk "  paragraph" "$SERVICE_URL/convert" "$SERVICE_PID" "$PARAGRAPH_SCRIPT"
RPS_PARAGRAPH_ALL=$RPS
note_idle_cores service
run_wrk "nginx on $SERVER_CORES" "$NGINX_URL" "$NGINX_PID"
RPS_NGINX=$RPS
CPU_US_NGINX=$CPU_US
note_idle_cores nginx ": its figure is a floor, so ratio a is a ceiling"
stop_process "$NGINX_PID"
stop_service

start_service "$ONE_CORE"
warm_up_service
run_wrk "service on core $ONE_CORE" "$SERVICE_URL/convert" "$SERVICE_PID" "$POST_SCRIPT"
RPS_SERVICE_ONE=$RPS
run_wrk "  paragraph" "$SERVICE_URL/convert" "$SERVICE_PID" "$PARAGRAPH_SCRIPT"
RPS_PARAGRAPH_ONE=$RPS
stop_service

SERVICE_SCALING=$(ratio "$RPS_SERVICE_ALL" "$RPS_SERVICE_ONE")
PARAGRAPH_SCALING=$(ratio "$RPS_PARAGRAPH_ALL" "$RPS_PARAGRAPH_ONE")
# library_scaling TEXT NAME SERVICE_SCALING: sets MECAB_SCALING and CONVERT_SCALING
# (TEXT parsed by libmecab and converted, SERVER_CORE_COUNT threads ÷ one, on the
# server's cores) and SCALING_SHARE, the service's scaling ÷ libmecab's.
library_scaling() {
  local text=$1 name=$2 service_scaling=$3
  if [[ -x $CONVERTER_BENCH ]]; then
    taskset -c "$SERVER_CORES" "$CONVERTER_BENCH" --line "$text" "$SERVER_CORE_COUNT" >"$WORK/$name-scaling.txt"
    MECAB_SCALING=$(awk '/^libmecab_line_scaling/ {print $2}' "$WORK/$name-scaling.txt")
    CONVERT_SCALING=$(awk '/^convert_line_scaling/ {print $2}' "$WORK/$name-scaling.txt")
    SCALING_SHARE=$(printf '%.3f' "$(ratio "$service_scaling" "$MECAB_SCALING")")
  else
    echo "  (no $CONVERTER_BENCH: libmecab's scaling is not measured; build the target converter_bench)" >&2
    MECAB_SCALING=n/a CONVERT_SCALING=n/a SCALING_SHARE=n/a
  fi
}
library_scaling "$LINE" line "$SERVICE_SCALING"
LINE_MECAB_SCALING=$MECAB_SCALING LINE_SCALING_SHARE=$SCALING_SHARE
library_scaling "$PARAGRAPH" paragraph "$PARAGRAPH_SCALING"

# --- c: one body of 30,000,000 bytes ---------------------------------------------
BIG_BODY=$WORK/big-body.json
python3 - "$CORPUS" "$BIG_BODY_BYTES" "$BIG_BODY" <<'EOF'
import json, sys
corpus, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
escape = lambda text: json.dumps(text, ensure_ascii=False)[1:-1].encode()
lines = [escape(line) for line in open(corpus, encoding="utf-8").read().split("\n")]
head, tail, newline = b'{"Text":"', b'"}', b"\\n"
budget = size - len(head) - len(tail)
text, i = bytearray(), 0
while len(text) + len(lines[i % len(lines)]) + len(newline) <= budget:
    text += lines[i % len(lines)] + newline
    i += 1
# What fits of the next line, character by character, then spaces to the byte.
for ch in open(corpus, encoding="utf-8").read().split("\n")[i % len(lines)]:
    if len(text) + len(escape(ch)) > budget:
        break
    text += escape(ch)
text += b" " * (budget - len(text))
body = head + bytes(text) + tail
assert len(body) == size
json.loads(body)
open(path, "wb").write(body)
EOF

start_service "$SERVER_CORES"
warm_up_service
HWM_BEFORE_KB=$(awk '/^VmHWM:/ {print $2}' "/proc/$SERVICE_PID/status")
read -r BIG_STATUS BIG_SECONDS BIG_ANSWER_BYTES < <(curl -s -o "$WORK/big-answer.json" --max-time 600 \
  -w '%{http_code} %{time_total} %{size_download}\n' -H 'Content-Type: application/json' \
  --data-binary "@$BIG_BODY" "$SERVICE_URL/convert" || true)
kill -0 "$SERVICE_PID" 2>/dev/null || die "the service ended during the 30,000,000-byte request"
HWM_KB=$(awk '/^VmHWM:/ {print $2}' "/proc/$SERVICE_PID/status")
# Of the resident memory now, the mapped files are mostly the dictionary's pages.
echo "after the 30,000,000-byte request: $(awk '/^(VmRSS|RssAnon|RssFile):/ {printf "%s %d MB  ", $1, $2 / 1000}' \
  "/proc/$SERVICE_PID/status")"
stop_service
[[ $BIG_STATUS == 200 ]] || die "the 30,000,000-byte body answered $BIG_STATUS"
BIG_CODE=$(head -c 40 "$WORK/big-answer.json" | sed -n 's/^{"Code":\(-\{0,1\}[0-9]*\),.*/\1/p')

# The same text converted in-process on the first of the server's cores: what
# the request would take if its lines were converted one after another.
if [[ -x $CONVERTER_BENCH ]]; then
  taskset -c "$SERVER_CORES" "$CONVERTER_BENCH" --request "$BIG_BODY" >"$WORK/big-one-core.txt" ||
    die "converter_bench --request failed on the 30,000,000-byte body"
  BIG_ONE_CORE_SECONDS=$(awk '/^request_one_core_seconds/ {print $2}' "$WORK/big-one-core.txt")
  BIG_OVER_ONE_CORE=$(printf '%.3f' "$(ratio "$BIG_SECONDS" "$BIG_ONE_CORE_SECONDS")")
else
  echo "  (no $CONVERTER_BENCH: the in-process one-core time is not measured; build the target converter_bench)" >&2
  BIG_ONE_CORE_SECONDS=n/a BIG_OVER_ONE_CORE=n/a
fi

# --- the table ------------------------------------------------------------------
HWM_BYTES=$((HWM_KB * 1024))
RSS_LIMIT=$((RSS_TARGET_FACTOR * BIG_BODY_BYTES))
RATIO_NGINX=$(ratio "$RPS_SERVICE_ALL" "$RPS_NGINX")
CPU_OVER_NGINX=$(ratio "$CPU_US_SERVICE" "$CPU_US_NGINX")
verdict() { if [[ $1 == *n/a* ]]; then echo "n/a"; elif holds "$1"; then echo met; else echo MISSED; fi; }
row() { printf '%-50s | %-36s | %s\n' "$@"; }
echo
row figure measured target
row ------ -------- ------
row "a. POST /convert / nginx static file, req/s" \
  "$(printf '%.3f (%.0f / %.0f)' "$RATIO_NGINX" "$RPS_SERVICE_ALL" "$RPS_NGINX")" \
  ">= 0.5: $(verdict "$RATIO_NGINX >= 0.5")"
row "   server CPU a request, service / nginx" \
  "$(printf '%.3f (%.1f / %.1f us)' "$CPU_OVER_NGINX" "$CPU_US_SERVICE" "$CPU_US_NGINX")" \
  "<= $CPU_OVER_NGINX_TARGET: $(verdict "$CPU_OVER_NGINX <= $CPU_OVER_NGINX_TARGET")"
row "b. paragraph: service on $SERVER_CORE_COUNT cores / on core $ONE_CORE, req/s" \
  "$(printf '%.3f (%.0f / %.0f)' "$PARAGRAPH_SCALING" "$RPS_PARAGRAPH_ALL" "$RPS_PARAGRAPH_ONE")" ""
row "   libmecab, same text, $SERVER_CORE_COUNT threads / 1" "$MECAB_SCALING (converter_bench --line)" ""
row "   Convert().Get(), same text, $SERVER_CORE_COUNT threads / 1" "$CONVERT_SCALING (converter_bench --line)" ""
row "   service scaling / libmecab scaling" "$SCALING_SHARE" ">= 0.9: $(verdict "$SCALING_SHARE >= 0.9")"
row "   line: service on $SERVER_CORE_COUNT cores / on core $ONE_CORE, req/s" \
  "$(printf '%.3f (%.0f / %.0f)' "$SERVICE_SCALING" "$RPS_SERVICE_ALL" "$RPS_SERVICE_ONE")" ""
row "   libmecab, same line, $SERVER_CORE_COUNT threads / 1" "$LINE_MECAB_SCALING (converter_bench --line)" ""
row "   line: service scaling / libmecab scaling" "$LINE_SCALING_SHARE" "(the client may hold it back)"
row "c. 30,000,000-byte body: time of the request" \
  "$(printf '%.2f s (Code %s, %d bytes back)' "$BIG_SECONDS" "$BIG_CODE" "$BIG_ANSWER_BYTES")" ""
row "   same text in-process on core ${SERVER_CORES%%,*}" "$BIG_ONE_CORE_SECONDS s (converter_bench --request)" ""
row "   request over HTTP / in-process on one core" "$BIG_OVER_ONE_CORE" \
  "<= $BIG_OVER_ONE_CORE_TARGET: $(verdict "$BIG_OVER_ONE_CORE <= $BIG_OVER_ONE_CORE_TARGET")"
row "   peak RSS (VmHWM) of a fresh service" \
  "$(printf '%d MB = %.2f x body (%d MB before)' $((HWM_BYTES / 1000000)) "$(ratio "$HWM_BYTES" "$BIG_BODY_BYTES")" \
    $((HWM_BEFORE_KB * 1024 / 1000000)))" \
  "<= $RSS_TARGET_FACTOR x body ($((RSS_LIMIT / 1000000)) MB): $(verdict "$HWM_BYTES <= $RSS_LIMIT")"
