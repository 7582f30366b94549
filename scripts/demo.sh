#!/usr/bin/env bash
# The rix demo: sets up the machine, builds the default preset, starts the log
# server in a private runtime directory, traces a few lines through the trace
# facility and prints what the log server wrote.
#
# Environment: RIX_JOBS (parallel build jobs, default 2).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Programs the demo runs (later stages add theirs).
targets=(rixlogd rixtrace kipc_tool)

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target "${targets[@]}" -j "${RIX_JOBS:-2}"
bin="$root/build/default/bin"

work="$(mktemp -d "${TMPDIR:-/tmp}/rix-demo-XXXXXX")"
logd_pid=""
cleanup() {
  if [[ -n "$logd_pid" ]] && kill -0 "$logd_pid" 2>/dev/null; then kill -TERM "$logd_pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export RIX_RUNTIME_DIR="$work/run" RIX_REGISTRY="$work/registry.db" RIX_CONFIG_DIR="$work/etc"
mkdir -p "$RIX_CONFIG_DIR"

# Waits up to $2 seconds for the command in $1 to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.05
  done
}

echo "demo: starting the log server (runtime directory $RIX_RUNTIME_DIR)"
"$bin/rixlogd" --file "$work/rix.log" 2>"$work/rixlogd.err" &
logd_pid=$!
if ! wait_for 'grep -q "serving" "$work/rixlogd.err"' 10; then
  echo "demo: the log server did not start:" >&2
  cat "$work/rixlogd.err" >&2
  exit 1
fi

echo "demo: tracing"
"$bin/rixtrace" --level 8 "demo: hello from rixtrace"
"$bin/rixtrace" --level W --count 2 "demo: a warning, twice"
"$bin/rixtrace" --level 2 "demo: a failure that stops the operation"

if ! wait_for '[[ $(wc -l <"$work/rix.log") -ge 4 ]]' 10; then
  echo "demo: the log server wrote fewer lines than expected" >&2
  exit 1
fi
echo "demo: the log server wrote:"
sed 's/^/  /' "$work/rix.log"

echo "demo: a KIPC endpoint on id 10 answers a query and takes a request"
"$bin/kipc" listen --id 10 --count 2 --reply-text "pong from the listener" >"$work/listen.out" 2>&1 &
listen_pid=$!
# The listener is ready once its endpoint is in the shared listener table: a
# query then gets an answer instead of "no connection".
answer=""
for _ in $(seq 1 100); do
  if answer="$("$bin/kipc" send --id 10 --cmd 0x1B05 --query --text "ping" --timeout 5000 2>&1)"; then
    break
  fi
  answer=""
  sleep 0.05
done
if [[ -z "$answer" ]]; then
  echo "demo: no answer from the KIPC listener" >&2
  cat "$work/listen.out" >&2
  exit 1
fi
echo "$answer" | sed 's/^/  query> /'
"$bin/kipc" send --id 10 --cmd 0x1B01 --text "hello, one way" | sed 's/^/  request> /'
wait "$listen_pid"
sed 's/^/  listener> /' "$work/listen.out"
echo "demo: KIPC traced $(grep -c -- '-IPC-' "$work/rix.log" || true) lines to the log server; the first of them:"
grep -- '-IPC-' "$work/rix.log" | head -n 8 | sed 's/^/  /'

kill -TERM "$logd_pid"
status=0
wait "$logd_pid" || status=$?
logd_pid=""
if ((status != 0)); then
  echo "demo: the log server ended with status $status" >&2
  exit 1
fi
echo "demo: done"
