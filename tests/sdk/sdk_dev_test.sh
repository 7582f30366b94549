#!/usr/bin/env bash
# `rixsdk dev` end to end with the sample plug-in (which logs through
# rixsdk_log) and its resource library, in a folder of its own; the session starts, registers
# it, shows its line and the system's warnings, takes send, retrieve, relay
# and page from a second `rixsdk dev` command, loads a rebuilt library again,
# and Ctrl-C (SIGINT) stops every process it started and removes its root.
set -euo pipefail
: "${RIX_BUILD_DIR:?}"
bin="$RIX_BUILD_DIR/bin"
fail() {
  echo "FAIL: $*" >&2
  [[ -f "$out" ]] && sed 's/^/  dev> /' "$out" >&2
  exit 1
}
tmp="$(mktemp -d "${TMPDIR:-/tmp}/rix-devtest-XXXXXX")"
out="$tmp/out.txt"
dev_pid=""
cleanup() {
  if [[ -n "$dev_pid" ]] && kill -0 "$dev_pid" 2>/dev/null; then
    kill -TERM "$dev_pid" 2>/dev/null || true
    wait "$dev_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
# Sessions of this test only: their own temporary and runtime folders.
export TMPDIR="$tmp" XDG_RUNTIME_DIR="$tmp"
plugin_dir="$tmp/plugin"
mkdir -p "$plugin_dir"
# (The sample's build run path names the build's library folder for librixsdk.)
cp "$RIX_BUILD_DIR/examples/rixecho/librixecho.so" \
  "$RIX_BUILD_DIR/examples/rixecho/librixecho_res.so" "$plugin_dir/"
id=com.example.dev

# Ctrl-C reaches a session in a terminal; here the signal's default is put back.
env --default-signal=INT "$bin/rixsdk" dev "$plugin_dir" --id "$id" </dev/null >"$out" 2>&1 &
dev_pid=$!
wait_for 'grep -q "rixsdk dev: ready: $id" "$out"' 60 || fail "the session did not get ready"
root="$(sed -n "s/^rixsdk dev: ready: $id (.*) in \([^;]*\);.*/\1/p" "$out")"
[[ -d "$root" ]] || fail "no root '$root'"
grep -q "^register: done" "$out" || fail "the registration was not confirmed"
echo "ok: ready in $root"

grep -q "Unable to query registry key" "$out" || fail "the system's warnings were not shown"
! grep -q " level=8 \|Registration data received" "$out" || fail "progress lines were shown"

"$bin/rixsdk" dev send hello
wait_for 'grep -qF "rixsdk dev: DoRequestBinary: PlugingSetData($id), 0" "$out"' 30 || fail "send"
# The plug-in's own lines (rixsdk_log from its RixPlugin_Init and SetData).
wait_for 'grep -qF "[$id] rixecho: data set (" "$out"' 30 ||
  fail "the plug-in's own line of the data call was not shown"
echo "ok: the plug-in's rixsdk_log lines and the warnings are shown, progress is not"
"$bin/rixsdk" dev retrieve status
wait_for 'grep -qF "rixsdk dev: DoRetrieveBinary: PlugingGetData($id), 0" "$out"' 30 || fail "retrieve"
"$bin/rixsdk" dev relay ping
wait_for 'grep -qF "rixsdk dev: relay: 200 ping" "$out"' 30 || fail "relay"
"$bin/rixsdk" dev page
wait_for 'grep -q "rixsdk dev: page: $root/app/RIXHTML/" "$out"' 30 || fail "page"
page="$(sed -n 's/^rixsdk dev: page: //p' "$out")"
grep -q "$id" "$page" || fail "the page does not list $id"
echo "ok: send, retrieve, relay and page from a second command"

# A rebuild: a new file in the library's place.
cp "$plugin_dir/librixecho.so" "$tmp/rebuilt.so"
mv "$tmp/rebuilt.so" "$plugin_dir/librixecho.so"
wait_for 'grep -q "rixsdk dev: reloaded $plugin_dir/librixecho.so" "$out"' 30 ||
  fail "the rebuilt library was not loaded again"
# ("reloaded": the manager unloaded it and answered the load with success.)
"$bin/rixsdk" dev send again
wait_for '[[ "$(grep -cF "rixsdk dev: DoRequestBinary: PlugingSetData($id), 0" "$out")" -ge 2 ]]' 30 ||
  fail "the reloaded plug-in takes no data"
echo "ok: a rebuilt library is noticed and loaded again"

# What the session started, then Ctrl-C.
children=()
for task in /proc/"$dev_pid"/task/*/children; do
  for pid in $(cat "$task"); do children+=("$pid"); done
done
((${#children[@]} >= 4)) || fail "the session runs ${#children[@]} processes, not the log server, the stand-in, the listener and the rest"
kill -INT "$dev_pid"
wait "$dev_pid" || true
dev_pid=""
for pid in "${children[@]}"; do
  ! kill -0 "$pid" 2>/dev/null || fail "process $pid of the session is still running"
done
[[ ! -e "$root" ]] || fail "the root $root is still there"
[[ ! -e "$tmp/rixsdk-dev-$(id -u).session" ]] || fail "the session file is still there"
grep -q "rixsdk dev: stopped, $root removed" "$out" || fail "no stop line"
echo "ok: Ctrl-C stopped its ${#children[@]} processes and removed the root"
