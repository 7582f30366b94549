#!/usr/bin/env bash
# The rix demo: the whole client on one machine, in a private temporary root.
#
#   1. starts the log server (every trace line goes to one file), the
#      management server stand-in and the listener, which starts the manager;
#   2. publishes the sample plug-in as a signed package (rixpack) whose patch
#      agent registers it through the SDK, and installs it with a "DoInstall"
#      server command (update engine: download, verify, unpack, patch agent);
#   3. sends the plug-in data with "DoRequestBinary", relays a CGI call through
#      the manager with `rixsdk cgi`, and shows the generated page;
#   4. prints a summary with the log lines, and stops everything (also on
#      Ctrl-C), ending only the processes it started, by their pid.
#
# Environment: RIX_JOBS (parallel build jobs, default 2), RIX_DEMO_KEEP=1 keeps
# the temporary root for a look afterwards.
#
# From an installation instead of the build tree (nothing is built):
#   RIX_PREFIX=DIR      the installed prefix (DIR/bin, DIR/lib/.../rix, DIR/share/rix)
#   RIX_DEMO_SYSTEM=1   with RIX_PREFIX: keep the installation's own folders
#                       (registry, configuration, runtime root, application
#                       folder) instead of the private temporary root, as on a
#                       machine where the package is installed
#   RIX_DEMO_UNINSTALL  the sample plug-in's uninstall command (default /bin/true)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="${RIX_PREFIX:-}"
system="${RIX_DEMO_SYSTEM:-0}"
uninstall_cmd="${RIX_DEMO_UNINSTALL:-/bin/true}"

if [[ -z "$prefix" ]]; then
  cd "$root"
  targets=(rixlogd rixreg rixmgmtd kvlisten rixagent rixsdk_cli rixpack VuVavezu rixecho rixecho_res)
  bash scripts/setup.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target "${targets[@]}" -j "${RIX_JOBS:-2}" >/dev/null
  build="$root/build/default"
  bin="$build/bin"
  plugin_dir="$build/examples/rixecho"
  page_data="$root/data/RIXHTML"
  system=0
else
  prefix="$(cd "$prefix" && pwd)"
  bin="$prefix/bin"
  plugin_dir=""
  for d in "$prefix"/lib/*/rix/examples/rixecho "$prefix"/lib/rix/examples/rixecho; do
    if [[ -d "$d" ]]; then plugin_dir="$d" && break; fi
  done
  page_data="$prefix/share/rix/RIXHTML"
  [[ -x "$bin/rixagent" && -n "$plugin_dir" && -d "$page_data" ]] ||
    { echo "demo: $prefix holds no rix installation" >&2; exit 1; }
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/rix-demo-XXXXXX")"
logd_pid="" mgmt_pid="" listener_pid=""

# Stops what this script started, by pid: the listener first (it stops the
# manager through the terminate event and waits for it), then the servers.
stop_all() {
  if [[ -n "$listener_pid" ]] && kill -0 "$listener_pid" 2>/dev/null; then
    kill -TERM "$listener_pid" 2>/dev/null || true
    wait "$listener_pid" 2>/dev/null || true
  fi
  listener_pid=""
  for pid in "$mgmt_pid" "$logd_pid"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  mgmt_pid="" logd_pid=""
}
cleanup() {
  stop_all
  if [[ "${RIX_DEMO_KEEP:-0}" == 1 ]]; then
    echo "demo: kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted, stopping"; exit 130' INT TERM

export RIX_TRACE_RETRY_MS=50
if [[ "$system" == 1 ]]; then
  # The installation's folders, as its programs find them without any setting.
  unset RIX_RUNTIME_DIR RIX_REGISTRY RIX_CONFIG_DIR
  confdir="${RIX_DEMO_CONFIG_DIR:-/etc/rix}"
  app="${RIX_DEMO_APP_DIR:-/var/lib/rix}"
else
  export RIX_RUNTIME_DIR="$work/run" RIX_REGISTRY="$work/registry.db" RIX_CONFIG_DIR="$work/etc"
  mkdir -p "$RIX_RUNTIME_DIR" "$RIX_CONFIG_DIR" "$work/app"
  confdir="$RIX_CONFIG_DIR"
  app="$work/app"
fi
log="$work/rix.log"

# Waits up to $2 seconds for the command in $1 to succeed.
wait_for() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.1
  done
}
fail() {
  echo "demo: $1" >&2
  [[ -f "$log" ]] && tail -n 30 "$log" | sed 's/^/  log> /' >&2
  exit 1
}
reg() { "$bin/rixreg" "$@" >/dev/null; }
base='HKLM\SOFTWARE\Halvik\PelvaneNTCorp\CurrentVersion'

if [[ "$system" == 1 ]]; then
  echo "demo: installed programs in $bin, the installation's folders ($confdir, $app)"
else
  echo "demo: private root $work${prefix:+, programs installed in $prefix}"
fi

# --- the log server -----------------------------------------------------------
"$bin/rixlogd" --file "$log" 2>"$work/rixlogd.err" &
logd_pid=$!
wait_for 'grep -q "serving" "$work/rixlogd.err"' 10 || fail "the log server did not start"
echo "demo: log server up (pid $logd_pid), writing $log"

# --- the manager's installation: program, update engine and its key ------------
"$bin/rixpack" keygen --secret "$work/secret.key" --public "$work/public.key" >/dev/null
if [[ -z "$prefix" ]]; then
  # The build tree's manager with its engine, laid out as an installation.
  inst="$work/inst"
  mkdir -p "$inst/bin" "$inst/lib"
  cp "$bin/rixagent" "$inst/bin/"
  cp "$build/lib/libVuVavezu.so" "$inst/lib/"
  manager="$inst/bin/rixagent"
  engine_ini="$inst/lib/VuVavezu.ini"
else
  # The installed manager finds its engine itself; the engine's settings are
  # in the configuration folder.
  manager="$bin/rixagent"
  engine_ini="$confdir/VuVavezu.ini"
fi
printf 'PublicKey=%s\nPatchAgentTimeoutMs=60000\n' "$(tr -d '\n' <"$work/public.key")" >"$engine_ini"
[[ "$system" == 1 ]] || cp -r "$page_data" "$app/RIXHTML"

# --- the sample plug-in, published as a signed package ------------------------
pkg="$work/pkg"
mkdir -p "$pkg/bin"
cp "$plugin_dir/librixecho.so" "$plugin_dir/librixecho_res.so" "$pkg/"
# The plug-in links librixsdk.so.1 and finds it by its run path (the SDK's folder
# where it was built for); an installation moved elsewhere ships the library
# beside the plug-in, as a plug-in ships what its run path does not find.
if [[ -n "$prefix" ]] && ldd "$pkg/librixecho.so" 2>/dev/null | grep -q 'librixsdk\.so\.1 => not found'; then
  sdk_lib="$(find "$prefix"/lib* -maxdepth 2 -name librixsdk.so.1 | head -n 1)"
  [[ -n "$sdk_lib" ]] || fail "$prefix holds no librixsdk.so.1"
  cp "$sdk_lib" "$pkg/"
fi
cat >"$pkg/bin/patch_agent" <<EOF
#!/bin/sh
# Run by the update engine in the installed folder (\$1) with the version (\$2).
exec "$bin/rixsdk" register --id com.example.echo --dll "\$1/librixecho.so" --ui /bin/true \\
  --cmd show --uninstall "$uninstall_cmd" --resources "\$1/librixecho_res.so" --addon-version "\$2" >/dev/null
EOF
chmod 0755 "$pkg/bin/patch_agent"
"$bin/rixpack" build --secret "$work/secret.key" --folder "$pkg" --out "$work/srv" \
  --component 77 --platform 1 --language 1 --version 2.0.1 --patch-agent bin/patch_agent >/dev/null
echo "demo: published the sample plug-in: $(cd "$work/srv" && find . -type f | sort | tr '\n' ' ')"

# --- the management server stand-in -------------------------------------------
"$bin/rixmgmtd" --port 0 --port-file "$work/mgmt.port" --download-dir "$work/srv" \
  --default echo --log "$work/rixmgmtd.log" 2>"$work/rixmgmtd.err" &
mgmt_pid=$!
wait_for '[[ -s "$work/mgmt.port" ]]' 10 || fail "the management server did not start"
port="$(cat "$work/mgmt.port")"
echo "demo: management server stand-in on 127.0.0.1:$port (pid $mgmt_pid)"

[[ "$system" == 1 ]] || reg add "$base" /v "Application Path" /d "$app"
reg add "$base" /v Server /d 127.0.0.1
reg add "$base" /v ServerPort /t REG_DWORD /d "$port"
reg add "$base" /v VirtualPath /d /demo
reg add "$base" /v GUID /d demo-machine

# --- the listener, which starts the manager -----------------------------------
mkfifo "$work/commands"
"$bin/kvlisten" --manager "$manager" <"$work/commands" 2>"$work/kvlisten.err" &
listener_pid=$!
exec 3>"$work/commands"
wait_for '"$bin/rixsdk" status --timeout 2000 >/dev/null 2>&1' 30 || fail "the manager did not start"
echo "demo: listener (pid $listener_pid) started the manager: $("$bin/rixsdk" status)"

# --- DoInstall ------------------------------------------------------------------
echo "demo: server command DoInstall for com.example.echo"
echo "Cmd=DoInstall&SvcID=com.example.echo&SLID=77&Platform=1&Language=1&Version=2.0" >&3
wait_for 'grep -q "was downloaded and installed successfully" "$log"' 60 ||
  fail "the plug-in was not installed"
wait_for '"$bin/rixsdk" list 2>/dev/null | grep -q com.example.echo' 20 ||
  fail "the plug-in did not register"
echo "demo: installed and registered:"
"$bin/rixsdk" list | sed 's/^/  /'

# --- DoRequestBinary ------------------------------------------------------------
data="$(printf 'hello from the server' | base64)"
echo "demo: server command DoRequestBinary with \"hello from the server\""
echo "Cmd=DoRequestBinary&SvcID=com.example.echo&Data=$data&DataSize=21" >&3
wait_for 'grep -q "PlugingSetData(com.example.echo), 0" "$log"' 20 ||
  fail "the data did not reach the plug-in"
# The sample writes its own lines through the SDK (rixsdk_log).
wait_for 'grep -q "rixecho: data set (mode" "$log"' 20 ||
  fail "the plug-in's own log line (rixsdk_log) did not reach the log server"

# --- CGI relay ------------------------------------------------------------------
echo "demo: CGI relay through the manager: rixsdk cgi --id com.example.echo --data 'ping'"
answer="$("$bin/rixsdk" cgi --id com.example.echo --data ping 2>"$work/cgi.err")" ||
  fail "the CGI relay failed: $(cat "$work/cgi.err")"
echo "  answer: $answer ($(cat "$work/cgi.err"))"

page="$app/RIXHTML/RIX_HTML_HASSVCINFO_Template.html"
[[ -s "$page" ]] || fail "no page was generated"

# --- stop -------------------------------------------------------------------------
exec 3>&-
kill -TERM "$listener_pid"
wait "$listener_pid" || fail "the listener ended with an error"
listener_pid=""
wait_for 'grep -q "rixagent has been terminated." "$log"' 30 || fail "the manager did not stop"

echo
echo "demo: summary"
echo "  page generated: $page"
echo "  (the panel, rixpanel, shows this page; any browser opens it too, run with RIX_DEMO_KEEP=1)"
echo "  log: $(wc -l <"$log") lines; the ones that tell the story:"
{ grep -E 'KvListen is ready|DoInstall|was downloaded and installed|IPCRixRcvCallback\] ID =|New HTML has been|Data size from server|PlugingSetData\(com|RixDispatchCGICall\] <==|terminated by KvListen|Attempt to deinit|rixagent has been terminated|\] rixecho' \
  "$log" || true; } | sed -E 's/^([^ ]+) sender=[^ ]+ pid=([0-9]+) [^ ]+ level=[0-9]+ [^ ]+ /\1 [\2] /' | cut -c1-160 |
  sed 's/^/    /'
echo "  management server requests:"
{ grep -E '^[^ ]+ [^ ]+ < ' "$work/rixmgmtd.log" || true; } | cut -d' ' -f4- | sed 's/^/    /' | cut -c1-120
echo "  listener:"
sed 's/^/    /' "$work/kvlisten.err" | tail -n 6
echo "demo: done"
