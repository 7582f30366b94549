#!/usr/bin/env bash
# docs/sdk.md's worked example, as a plug-in author follows it: the files it
# names (```c hello_plugin.c, ```cmake CMakeLists.txt, ...) are written out,
# built against an installed (and relocated) prefix and installed into a
# service folder by the guide's own `sh` block; then the session of the next
# block is started and each command of the one after it is run, and the
# answer quoted in its comment ("...") must appear in the session's output.
# docs/server-commands.md's data examples are sent into the same session.
set -euo pipefail
: "${RIX_BUILD_DIR:?}" "${RIX_SOURCE_DIR:?}"
source "$RIX_SOURCE_DIR/tests/install/install_lib.sh"
guide="$RIX_SOURCE_DIR/docs/sdk.md"
commands_page="$RIX_SOURCE_DIR/docs/server-commands.md"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/rix-guide-XXXXXX")"
dev_pid=""
cleanup() {
  if [[ -n "$dev_pid" ]] && kill -0 "$dev_pid" 2>/dev/null; then
    kill -TERM "$dev_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$dev_pid" 2>/dev/null || break; sleep 0.1; done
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

# The worked example's part of the guide.
section="$tmp/section.md"
awk '/^## Worked example/ { on = 1; print; next } on && /^## / { exit } on' "$guide" >"$section"
[[ -s "$section" ]] || fail "no worked example in $guide"

# Its files, and its sh blocks in order.
project="$tmp/project"
mkdir -p "$project" "$tmp/blocks"
awk -v project="$project" -v blocks="$tmp/blocks" '
  /^```/ && !in_block {
    in_block = 1
    n = split(substr($0, 4), words, " ")
    out = ""
    if (n >= 2) out = project "/" words[2]
    else if (words[1] == "sh") out = blocks "/" sprintf("%02d", ++sh) ".sh"
    next
  }
  /^```/ && in_block { in_block = 0; if (out != "") close(out); out = ""; next }
  in_block && out != "" { print > out }' "$section"
for f in hello_plugin.c hello_ui.c CMakeLists.txt; do
  [[ -s "$project/$f" ]] || fail "the guide names no file $f"
done
blocks=("$tmp/blocks"/*.sh)
((${#blocks[@]} == 3)) || fail "the guide's example has ${#blocks[@]} sh blocks, not 3 (build, session, commands)"
cp "$RIX_SOURCE_DIR/examples/rixecho/logo.gif" "$project/logo.gif"  # "logo.gif is your GIF"
echo "ok: the guide's files and ${#blocks[@]} command blocks"

cmake --install "$RIX_BUILD_DIR" --prefix "$tmp/stage" --strip >"$tmp/install.log" ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
cp -a "$tmp/stage" "$tmp/prefix"
rm -rf "$tmp/stage"
prefix="$tmp/prefix"
libsdk="$(find "$prefix" -name 'librixsdk.so.1' | head -n 1)"
case "$(readelf -d "$libsdk")" in
  *libasan* | *libtsan*)
    echo "skip: a sanitizer build's SDK needs its runtime in the guide's plug-in"
    exit 77 ;;
esac

export RIXSDK_PREFIX="$prefix" SERVICE_ROOT="$tmp/opt"
export PATH="$prefix/bin:/usr/bin:/bin" TMPDIR="$tmp" XDG_RUNTIME_DIR="$tmp"
(cd "$project" && bash -euo pipefail "${blocks[0]}") >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log" >&2; fail "the guide's build block failed"; }
for f in libhello.so libhello_res.so hello-ui; do
  [[ -e "$SERVICE_ROOT/hello/$f" ]] || fail "the build did not install hello/$f"
done
echo "ok: built against $prefix and installed into $SERVICE_ROOT/hello"

# The session: the guide's line, run in the background as it says.
out="$tmp/session.txt"
bash -c "$(cat "${blocks[1]}")"' echo $! >"$0"' "$tmp/dev.pid" </dev/null >"$out" 2>&1
dev_pid="$(cat "$tmp/dev.pid")"
wait_for 'grep -q "rixsdk dev: ready: com.example.hello" "$out"' 60 ||
  { cat "$out" >&2; fail "the session did not get ready"; }
wait_for 'grep -qF "[com.example.hello] started" "$out"' 20 ||
  { cat "$out" >&2; fail "the plug-in's \"started\" line was not shown"; }
echo "ok: the session runs the guide's plug-in"

# The server commands page's data examples, into the session's manager.
root="$(cat "$tmp/rixsdk-dev-$(id -u).session")"
grep -o "'Cmd=Do\(Request\|Retrieve\)Binary[^']*'" "$commands_page" | tr -d "'" | sort -u >"$tmp/commands"
[[ -s "$tmp/commands" ]] || fail "no data example in $commands_page"
while IFS= read -r command; do
  from="$(wc -l <"$root/rix.log")"
  RIX_RUNTIME_DIR="$root/run" RIX_REGISTRY="$root/registry.db" RIX_CONFIG_DIR="$root/etc" \
    kipc send --id 9 --cmd 0x1A01 --text "$command" --timeout 20000 >/dev/null ||
    fail "could not send '$command'"
  call=PlugingSetData
  [[ "$command" == Cmd=DoRetrieveBinary* ]] && call=PlugingGetData
  wait_for 'tail -n +"$((from + 1))" "$root/rix.log" | grep -qF "$call(com.example.hello), 0"' 20 ||
    fail "'$command' did not reach the plug-in's $call"
done <"$tmp/commands"
echo "ok: $(wc -l <"$tmp/commands") data examples of the server commands page reach the plug-in"

# The commands, each with the answer its comment quotes.
while IFS= read -r line; do
  [[ -n "$line" ]] || continue
  command="${line%%#*}"
  expected=""
  [[ "$line" == *'# "'*'"'* ]] && expected="$(sed 's/.*# "\(.*\)".*/\1/' <<<"$line")"
  bash -c "$command" || fail "the guide's command failed: $command"
  if [[ -n "$expected" ]]; then
    wait_for 'grep -qF -- "$expected" "$out"' 30 || { cat "$out" >&2; fail "no \"$expected\" after: $command"; }
  fi
  if [[ "$command" == *"dev page"* ]]; then
    wait_for 'grep -q "^rixsdk dev: page: " "$out"' 30 || fail "no page"
    grep -q "Hello" "$(sed -n 's/^rixsdk dev: page: //p' "$out" | head -n 1)" ||
      fail "the page does not list \"Hello\""
  fi
done <"${blocks[2]}"
grep -qF "[com.example.hello] got 5 bytes from the server" "$out" ||
  fail "the plug-in's \"got 5 bytes\" line was not shown"
wait_for '! kill -0 "$dev_pid" 2>/dev/null' 30 || fail "the session did not stop"
dev_pid=""
grep -q "rixsdk dev: stopped, .* removed" "$out" || fail "the session did not clean up"
[[ ! -e "$root" ]] || fail "the session's root is still there"
echo "ok: the guide's commands answer as it says, and the session stopped"
