#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 container
# (systemd-nspawn, systemd as PID 1, no network) in which the package is
# installed, configured and run as an administrator would, and then
# restarted, killed, rebooted, upgraded, removed, reinstalled and purged.
# Every step prints one line: "ok: STEP (N s): what was seen", or "FAIL:
# STEP: why" with the container's journal and unit states, and the run ends.
#
# Runs only as root and only when asked (RIX_SYSTEMD_TEST=1; scripts/test.sh
# does in a step of its own). The root is cached under $RIX_TEST_CACHE
# (default /var/cache/rix-test), keyed by its inputs; the container runs on an
# overlay of it in a folder of its own and is stopped and removed on every
# exit. RIX_SYSTEMD_KEEP=1 keeps the run's folder (the overlay's changes and
# the console logs) for a look afterwards.
#
# A step is a function step_NAME that prints what it saw on its last line and
# ends the run with `fail REASON` (or any command that fails); the list at the
# end gives their order. RIX_JOBS: the package build's jobs (default: the
# cores, at most 6).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/container_lib.sh"
: "${RIX_SOURCE_DIR:?}"

[[ "${RIX_SYSTEMD_TEST:-0}" == 1 ]] ||
  ct_skip "boots a container with systemd; set RIX_SYSTEMD_TEST=1 (scripts/test.sh does)"
[[ $(id -u) -eq 0 ]] || ct_skip "the systemd test boots a container as root"
[[ "$(uname -s)" == Linux ]] || ct_skip "the systemd test needs Linux"
[[ -d /sys/fs/cgroup ]] || ct_skip "no control groups (/sys/fs/cgroup) for a container's systemd"

if [[ "${1:-}" != --inner ]]; then
  # The overlay is mounted in a mount namespace of the test's own, so that
  # nothing of it outlives the run, also when the run is killed.
  unshare -m --propagation private true 2>/dev/null || ct_skip "no mount namespace can be made here (unshare -m)"
  exec unshare -m --propagation private bash "${BASH_SOURCE[0]}" --inner
fi
ct_run="$(mktemp -d "${TMPDIR:-/tmp}/rix-systemd-XXXXXX")"
# The run's own output, also for the exit trap of a step whose output goes to files.
exec 3>&1 4>&2
current_step=""
step_t0=$SECONDS
on_exit() {
  local rc=$?
  exec 1>&3 2>&4
  if [[ -n "$current_step" ]]; then
    if ((rc == 77)); then
      grep -h '^SKIP:' "$ct_run/step.out" "$ct_run/step.err" 2>/dev/null || echo "SKIP: $current_step"
    elif ((rc != 0)); then
      echo "FAIL: $current_step ($((SECONDS - step_t0)) s): $(tail -n 1 "$ct_run/step.err" 2>/dev/null)"
      sed 's/^/  /' "$ct_run/step.out" "$ct_run/step.err" >&2 2>/dev/null || true
      diagnose || true
    fi
  fi
  ct_cleanup
  exit "$rc"
}
trap on_exit EXIT
trap 'echo "interrupted" >>"$ct_run/step.err"; exit 130' INT TERM

plugin=com.example.echo
marker=/var/lib/rix-test/uninstalled  # one line per run of the plug-in's uninstaller
http_port=8090                        # the unit's default command port (the container's own loopback)
base='HKLM\SOFTWARE\Halvik\PelvaneNTCorp\CurrentVersion'
started=$SECONDS

# --- helpers ---------------------------------------------------------------------
# Ends the run: the step fails with this reason.
fail() {
  echo "$*" >&2
  exit 1
}
# The value of one property of a unit.
prop() { ct systemctl show -p "$2" --value "$1"; }
active() { [[ "$(ct systemctl is-active "$@" 2>/dev/null | sort -u)" == active ]]; }
# The id of the running rixagent (the manager under kvlisten.service), or nothing.
manager_pid() {
  ct_sh 'for p in /proc/[0-9]*; do
    [ "$(readlink $p/exe 2>/dev/null)" = /usr/bin/rixagent ] && echo ${p#/proc/} && break; done' || true
}
new_manager() {
  local pid
  pid="$(manager_pid)"
  [[ -n "$pid" && "$pid" != "$1" ]] && ct rixsdk status --timeout 2000 >/dev/null 2>&1
}
# Lines of the journal (since the boot) with a pattern, by the arguments given.
journal_has() {
  local pattern="$1"
  shift
  # Not grep -q: an early end would break journalctl's pipe (a failure under pipefail).
  ct journalctl -b --no-pager -q -o cat "$@" 2>/dev/null | grep -F -- "$pattern" >/dev/null
}
journal_count() {
  local pattern="$1"
  shift
  ct journalctl -b --no-pager -q -o cat "$@" 2>/dev/null | grep -cF -- "$pattern" || true
}
uninstaller_runs() { ct_sh "[ -f $marker ] && wc -l <$marker || echo 0"; }
# A server command through the listener's HTTP command port, which the unit
# opens by default (no kvlisten.env), sent as the administrator sends one.
send_command() { ct rixctl send "$1" | grep -q '^queued'; }
plugin_listed() { ct rixsdk list 2>/dev/null | grep -F "$plugin" >/dev/null; }

# --- steps -------------------------------------------------------------------------
step_packages() {
  # The package of this tree, and the same tree as an older version for the
  # upgrade (same programs, a lower package version).
  local out jobs
  jobs="${RIX_JOBS:-$(($(nproc) < 6 ? $(nproc) : 6))}"
  out="$(RIX_JOBS="$jobs" bash "$RIX_SOURCE_DIR/scripts/package.sh" 2>"$ct_run/package.err")" ||
    { tail -n 20 "$ct_run/package.err" >&2; fail "scripts/package.sh failed"; }
  mkdir -p "$ct_run/current" "$ct_run/previous"
  cp "$(tail -n 1 <<<"$out")"/*.deb "$ct_run/current/"
  current="$(dpkg-deb -f "$ct_run"/current/rix_*.deb Version)"
  previous="${current%%[~+-]*}~prev1"
  out="$(RIX_PACKAGE_VERSION="$previous" RIX_JOBS="$jobs" \
    bash "$RIX_SOURCE_DIR/scripts/package.sh" 2>>"$ct_run/package.err")" ||
    { tail -n 20 "$ct_run/package.err" >&2; fail "scripts/package.sh (previous version) failed"; }
  cp "$(tail -n 1 <<<"$out")"/*.deb "$ct_run/previous/"
  dpkg --compare-versions "$previous" lt "$current" || fail "$previous is not older than $current"
  echo "rix $current and, for the upgrade, $previous ($(ls "$ct_run/current" | tr '\n' ' '))"
}

# The packages the container installs: the services and tools, the SDK library
# and its development package (the management server stand-in, the tracer and
# the sample plug-in the steps use); never the panel.
installed_packages=(rix librixsdk1 librixsdk-dev)
# The files, as the container sees them: /root/debs/$1/NAME_VERSION_ARCH.deb.
container_debs() {
  local p
  for p in "${installed_packages[@]}"; do
    printf '/root/debs/%s/%s\n' "$1" "$(basename "$(ls "$ct_run/$1/${p}_"*.deb)")"
  done
}

step_root() {
  local depends
  # What the installed packages need from the archive (not each other).
  local p
  depends="$(for p in "${installed_packages[@]}"; do dpkg-deb -f "$ct_run"/current/"${p}"_*.deb Depends; done |
    tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -vE '^(rix|rix-panel|librixsdk1|librixsdk-dev)( |$)' |
    sort -u | paste -sd, | sed 's/,/, /g')"
  ct_root "$depends"
  echo "$( ((${ct_root_made:-0})) && echo made || echo cached) $ct_root_dir ($(du -sh "$ct_root_dir" 2>/dev/null | cut -f1))"
}

step_boot() {
  ct_boot
  echo "systemd $(ct systemctl --version | head -n 1 | awk '{ print $2 }') is PID 1, $(ct systemctl is-system-running 2>/dev/null || true)"
}

step_install_previous() {
  mkdir -p "$ct_merged/root/debs"
  cp -r "$ct_run/current" "$ct_run/previous" "$ct_merged/root/debs/"
  ct apt-get install -y -qq --no-install-recommends $(container_debs previous) \
    >"$ct_run/install.log" 2>&1 || { tail -n 20 "$ct_run/install.log" >&2; fail "apt-get install failed"; }
  [[ "$(ct dpkg-query -W -f '${Version}' rix)" == "$previous" ]] || fail "rix $previous is not installed"
  ! active rixlogd && ! active kvlisten || fail "the package started services it should leave to the administrator"
  [[ "$(ct dpkg-query -W -f '${Status}' rix-panel 2>/dev/null || true)" != *"ok installed"* ]] ||
    fail "rix-panel was installed without being asked for"
  ! ct_sh 'ldconfig -p | grep -qE "libgtk-3|libwebkit2gtk"' || fail "a GUI library came with rix"
  echo "rix $previous installed offline ($(ct dpkg -L rix | wc -l) paths; ${installed_packages[*]}; no GUI library), services not started"
}

# The administrator's configuration: the management server stand-in serving
# the signed sample package, then `rixctl config set` for the server settings
# and the engine's key (start_server). The listener's HTTP command port is the
# unit's default: no kvlisten.env.
step_configure() {
  mkdir -p "$ct_merged/usr/local/sbin"
  # The sample plug-in's uninstaller: a line in a marker file and one in the journal.
  cat >"$ct_merged/usr/local/sbin/rix-test-uninstall" <<EOF
#!/bin/sh
echo "\$(date +%s) \$\$" >>$marker
/usr/bin/rixtrace "sample plug-in uninstaller ran" || true
EOF
  cat >"$ct_merged/usr/local/sbin/rix-test-setup" <<EOF
#!/bin/sh
set -e
mkdir -p /srv/rix-test/pkg/bin $(dirname "$marker")
cd /srv/rix-test
rixpack keygen --secret secret.key --public public.key >/dev/null
printf 'PatchAgentTimeoutMs=60000\\n' >/etc/rix/VuVavezu.ini
cp /usr/lib/*/rix/examples/rixecho/librixecho.so /usr/lib/*/rix/examples/rixecho/librixecho_res.so pkg/
cat >pkg/bin/patch_agent <<'AGENT'
#!/bin/sh
# Run by the update engine in the installed folder (\$1) with the version (\$2).
exec /usr/bin/rixsdk register --id $plugin --dll "\$1/librixecho.so" --ui /bin/true --cmd show \\
  --uninstall /usr/local/sbin/rix-test-uninstall --resources "\$1/librixecho_res.so" --addon-version "\$2" >/dev/null
AGENT
chmod 0755 pkg/bin/patch_agent
rixpack build --secret secret.key --folder pkg --out srv --component 77 --platform 1 --language 1 \\
  --version 2.0.1 --patch-agent bin/patch_agent >/dev/null
EOF
  chmod 0755 "$ct_merged/usr/local/sbin/rix-test-uninstall" "$ct_merged/usr/local/sbin/rix-test-setup"
  ct rix-test-setup || fail "the configuration failed"
  start_server
  local key
  key="$(ct cat /srv/rix-test/public.key | tr -d '\n')"
  [[ "$(ct cat /etc/rix/VuVavezu.ini)" == "PatchAgentTimeoutMs=60000"$'\n'"PublicKey=$key" ]] ||
    fail "rixctl did not add the key to VuVavezu.ini and keep its other line: $(ct cat /etc/rix/VuVavezu.ini)"
  ! ct test -e /etc/rix/kvlisten.env || fail "kvlisten.env exists: the default command port is not what is tested"
  echo "server stand-in on 127.0.0.1:$(ct cat /run/rix-test/mgmt.port); rixctl config set: server settings, engine key"
}

# rixmgmtd as a transient unit of the container's systemd; the registry
# names its port.
start_server() {
  ct_sh 'rm -f /run/rix-test/mgmt.port; mkdir -p /run/rix-test
    systemctl reset-failed rix-test-mgmtd 2>/dev/null || true
    systemd-run -q --unit=rix-test-mgmtd /usr/bin/rixmgmtd --port 0 --port-file /run/rix-test/mgmt.port \
      --download-dir /srv/rix-test/srv --default echo --log /var/log/rix-test-mgmtd.log' ||
    fail "the server stand-in did not start"
  ct_wait 30 ct test -s /run/rix-test/mgmt.port || fail "the server stand-in wrote no port"
  ct_sh 'rixctl config set server=127.0.0.1 port=$(cat /run/rix-test/mgmt.port) vpath=/rix-test \
    guid=rix-test-machine engine-key=$(tr -d "\n" </srv/rix-test/public.key)' >"$ct_run/config.log" 2>&1 ||
    { cat "$ct_run/config.log" >&2; fail "rixctl config set failed"; }
}

# The manager's first lines are in the journal, under its own name and pid.
check_startup_lines() {
  local pid="$1" first='[RIX Client][wmain] rixagent is being initialised.'
  ct_wait 30 journal_has 'KvListen is ready' -t rixagent OBJECT_PID="$pid" ||
    fail "no 'KvListen is ready' from rixagent (pid $pid) in the journal"
  journal_has "$first" -t rixagent OBJECT_PID="$pid" ||
    fail "the manager's first line ('$first') is not in the journal: its start was not logged"
}

# Configured but not started: the check names exactly what is left to do.
step_check_before() {
  local out problems
  out="$(ct rixctl check 2>&1)" && fail "rixctl check passed with the units not enabled: $out"
  problems="$(grep '^problem:' <<<"$out" || true)"
  grep -q '^ok: server: the dispatcher at http://127.0.0.1:.* answered 200' <<<"$out" ||
    fail "the check did not reach the server: $out"
  [[ "$problems" == "problem: units: rixlogd.service is not enabled: systemctl enable --now rixlogd kvlisten"$'\n'"problem: units: kvlisten.service is not enabled: systemctl enable --now rixlogd kvlisten" ]] ||
    fail "unexpected problems: $out"
  echo "rixctl check: exit 1, the server answered, the two units not enabled (and nothing else)"
}

step_enable() {
  ct systemctl enable --now rixlogd kvlisten >"$ct_run/enable.log" 2>&1 ||
    { cat "$ct_run/enable.log" >&2; fail "systemctl enable --now failed"; }
  active rixlogd kvlisten || fail "rixlogd and kvlisten are not both active"
  [[ "$(prop rixlogd Type)" == notify && "$(prop rixlogd StatusText)" == "serving Log_ServerNamePipe" ]] ||
    fail "rixlogd is not a notify service that reported serving"
  ct_wait 30 new_manager "" || fail "the manager does not answer"
  local pid
  pid="$(manager_pid)"
  check_startup_lines "$pid"
  echo "rixlogd (notify, ready) and kvlisten active; rixagent $pid's first line is in the journal"
}

# rixctl after the services started: status shows them, the manager answers,
# the check is clean, and the curl line it prints reaches the listener.
step_rixctl() {
  local out curl
  out="$(ct rixctl status)" || fail "rixctl status failed: $out"
  grep -qx "  rixlogd   active, process $(prop rixlogd MainPID)" <<<"$out" || fail "rixlogd: $out"
  grep -qx "  kvlisten  active, process $(prop kvlisten MainPID)" <<<"$out" || fail "kvlisten: $out"
  grep -qx "  rixagent  process $(manager_pid) (started by kvlisten)" <<<"$out" || fail "rixagent: $out"
  grep -qx "manager:    answering" <<<"$out" || fail "the manager does not answer: $out"
  ct rixctl status --json | grep -q '"ok":true}$' || fail "rixctl status --json is not ok"
  ct rixctl check >"$ct_run/check.log" 2>&1 || { cat "$ct_run/check.log" >&2; fail "rixctl check failed"; }
  grep -q '^ok: units: rixlogd.service and kvlisten.service are enabled' "$ct_run/check.log" ||
    fail "the check did not see the units enabled"
  curl="$(grep -o 'curl -H .*' <<<"$out")" || fail "rixctl status prints no curl line: $out"
  [[ "$curl" == *"/run/rix/0/kvlisten_http.token"* && "$curl" == *"http://127.0.0.1:$http_port/"* ]] ||
    fail "the curl line names another token or port: $curl"
  ct_sh "$curl -fsS -o /dev/null -w '%{http_code}'" | grep -qx 202 || fail "the printed curl line was refused: $curl"
  ct_wait 30 journal_has 'forwarded a server command from HTTP to the manager: Cmd=DoRequestText' -u kvlisten ||
    fail "the command did not reach the manager"
  echo "status: rixlogd, kvlisten active, manager answering; check exit 0; curl line (token /run/rix/0, port $http_port) reached the manager"
}

step_journal() {
  # Each entry is named after the program and process that wrote it.
  local pid identifiers
  pid="$(manager_pid)"
  ct rixsdk status >/dev/null
  identifiers="$(ct journalctl -b --no-pager -q -u rixlogd -o verbose --output-fields=SYSLOG_IDENTIFIER |
    awk -F= '/SYSLOG_IDENTIFIER=/ { print $2 }' | sort -u | tr '\n' ' ')"
  [[ " $identifiers " == *" rixagent "* && " $identifiers " == *" rixsdk "* ]] ||
    fail "the journal does not name rixagent and rixsdk (identifiers: $identifiers)"
  [[ "$(ct journalctl -b --no-pager -q OBJECT_PID="$pid" -o verbose --output-fields=OBJECT_COMM |
    awk -F= '/OBJECT_COMM=/ { print $2 }' | sort -u)" == rixagent ]] ||
    fail "journalctl OBJECT_PID=$pid does not find the manager's lines alone"
  # Priorities by what the levels mean: no line at crit or above, level 4 at
  # warning, progress at info, KIPC's transport levels at debug.
  local crit
  crit="$(ct journalctl -b --no-pager -q -u rixlogd -p crit -o cat | head -n 3)"
  [[ -z "$crit" ]] || fail "lines at crit or above: $crit"
  journal_has 'Unable to query registry key' -t rixagent -p warning..warning ||
    fail "level 4 ('Unable to query registry key') is not at warning"
  journal_has 'rixagent is being initialised.' -t rixagent -p info..info || fail "level 8 is not at info"
  journal_has '[ProcReceive]' -t rixagent -p debug..debug || fail "KIPC's transport lines are not at debug"
  ! journal_has '[ProcReceive]' -t rixagent -p ..info || fail "KIPC's transport lines above debug"
  echo "identifiers: $identifiers; OBJECT_PID=$pid finds rixagent; none at crit, 4 warning, 8 info, KIPC debug"
}

step_plugin_install() {
  local installed set_before
  installed="$(journal_count 'was downloaded and installed successfully' -t rixagent)"
  set_before="$(journal_count "PlugingSetData($plugin), 0" -t rixagent)"
  send_command "Cmd=DoInstall&SvcID=$plugin&SLID=77&Platform=1&Language=1&Version=2.0" ||
    fail "kvlisten did not accept DoInstall on its HTTP port"
  ct_wait 90 eval '(($(journal_count "was downloaded and installed successfully" -t rixagent) > installed))' ||
    fail "the plug-in was not installed"
  ct_wait 30 plugin_listed || fail "the plug-in did not register"
  local data
  data="$(printf 'hello from the server' | base64)"
  send_command "Cmd=DoRequestBinary&SvcID=$plugin&Data=$data&DataSize=21" ||
    fail "kvlisten did not accept DoRequestBinary"
  ct_wait 30 eval '(($(journal_count "PlugingSetData($plugin), 0" -t rixagent) > set_before))' ||
    fail "the data did not reach the plug-in"
  local out
  out="$(ct rixctl status)" || fail "rixctl status failed: $out"
  grep -q "^  $plugin  .*  loaded, last update: .* installed (0)$" <<<"$out" || fail "status: $out"
  grep -q "^last server exchange: .*, update of $plugin: installed (0)$" <<<"$out" || fail "status: $out"
  echo "DoInstall (rixctl send, default port): downloaded, installed, registered ($plugin), shown by rixctl status; DoRequestBinary reached it"
}

# One unit at a time: a restart of both in one command restarts rixlogd first
# (systemd orders restart jobs as it orders starts), and the lines traced
# while it is down are dropped (docs/logging.md).
step_restart() {
  local kv manager logd
  kv="$(prop kvlisten MainPID)" manager="$(manager_pid)" logd="$(prop rixlogd MainPID)"
  ct systemctl restart kvlisten || fail "systemctl restart kvlisten failed"
  active kvlisten && [[ "$(prop kvlisten MainPID)" != "$kv" ]] || fail "kvlisten did not restart"
  ct_wait 30 new_manager "$manager" || fail "no new manager after the restart"
  journal_has 'rixagent has been terminated.' -t rixagent OBJECT_PID="$manager" ||
    fail "the old manager's last line is not in the journal"
  check_startup_lines "$(manager_pid)"
  ct_wait 30 plugin_listed || fail "the plug-in is not registered after the restart"
  local marks listener
  listener="$(prop kvlisten MainPID)"
  ct systemctl restart rixlogd || fail "systemctl restart rixlogd failed"
  active rixlogd && [[ "$(prop rixlogd MainPID)" != "$logd" ]] || fail "rixlogd did not restart"
  [[ "$(prop kvlisten MainPID)" == "$listener" ]] || fail "restarting rixlogd restarted kvlisten"
  # The manager's lines reach the new log server (its trace gate retries
  # within 5 s of a failed line).
  marks="$(journal_count 'Status query from RIX SDK received' -t rixagent)"
  ct_wait 30 eval 'ct rixsdk status >/dev/null 2>&1;
    (($(journal_count "Status query from RIX SDK received" -t rixagent) > marks))' ||
    fail "no line of the manager reaches the restarted log server"
  echo "kvlisten: rixagent $manager -> $(manager_pid), its end and the new start logged; rixlogd $logd -> $(prop rixlogd MainPID), the manager's lines follow"
}

step_kill_manager() {
  local manager
  manager="$(manager_pid)"
  ct kill -KILL "$manager"
  ct_wait 60 new_manager "$manager" || fail "kvlisten did not start a new manager"
  ct_wait 30 journal_has "the manager (process $manager) was killed by signal 9 (SIGKILL)" -u kvlisten ||
    fail "kvlisten did not report the manager as killed by signal 9"
  check_startup_lines "$(manager_pid)"
  echo "rixagent $manager SIGKILLed: 'killed by signal 9 (SIGKILL)', restarted as $(manager_pid)"
}

step_kill_listener() {
  local kv manager restarts
  kv="$(prop kvlisten MainPID)" manager="$(manager_pid)" restarts="$(prop kvlisten NRestarts)"
  ct kill -KILL "$kv"
  ct_wait 60 eval '[[ "$(prop kvlisten NRestarts)" -gt '"$restarts"' ]] && active kvlisten' ||
    fail "systemd did not restart kvlisten"
  ct_wait 60 new_manager "$manager" || fail "no new manager under the new kvlisten"
  echo "kvlisten $kv SIGKILLed: restarted by systemd as $(prop kvlisten MainPID) (NRestarts $(prop kvlisten NRestarts)), new rixagent $(manager_pid)"
}

step_kill_logd() {
  local logd
  logd="$(prop rixlogd MainPID)"
  ct kill -KILL "$logd"
  ct_wait 60 eval '[[ "$(prop rixlogd MainPID)" != '"$logd"' && "$(prop rixlogd MainPID)" != 0 ]] && active rixlogd' ||
    fail "systemd did not restart rixlogd"
  # Lines flow again, from root and from another account.
  ct_wait 30 ct rixtrace "after the log server's restart" >/dev/null || fail "rixtrace finds no log server"
  ct setpriv --reuid 65534 --regid 65534 --clear-groups rixtrace "from another account" >/dev/null ||
    fail "another account cannot reach the log server"
  ct_wait 30 journal_has "after the log server's restart" -t rixtrace || fail "no line after the restart"
  ct_wait 30 journal_has "from another account" -t rixtrace || fail "no line from another account"
  echo "rixlogd $logd SIGKILLed: restarted as $(prop rixlogd MainPID); lines of root and uid 65534 arrive"
}

step_reboot() {
  local server
  server="$(ct rixreg query "$base" /v Server 2>/dev/null || true)"
  ct_reboot
  active rixlogd kvlisten || fail "rixlogd and kvlisten are not active after the reboot"
  ct_wait 60 new_manager "" || fail "no manager after the reboot"
  check_startup_lines "$(manager_pid)"
  ct_wait 30 plugin_listed || fail "the plug-in is not registered after the reboot"
  [[ "$(ct rixreg query "$base" /v Server 2>/dev/null || true)" == "$server" && -n "$server" ]] ||
    fail "the server setting was lost"
  ct grep -q '^PublicKey=' /etc/rix/VuVavezu.ini || fail "the engine key was lost"
  send_command "Cmd=DoRequestText&SvcID=$plugin" || fail "the HTTP command port is not back"
  echo "services back (boot $ct_boots), rixagent $(manager_pid) logged from its first line, plug-in and settings kept"
}

step_gatestub() {
  ct systemctl start gatestub || fail "systemctl start gatestub failed"
  [[ "$(prop gatestub Type)" == notify && "$(prop gatestub ActiveState)" == active ]] ||
    fail "gatestub is not an active notify service"
  [[ "$(prop gatestub StatusText)" == "running (state 4, checkpoint 0)" ]] ||
    fail "gatestub reports '$(prop gatestub StatusText)'"
  ct systemctl kill -s SIGUSR1 gatestub
  ct_wait 10 eval '[[ "$(prop gatestub StatusText)" == "paused (state 7, checkpoint 1)" ]]' ||
    fail "no pause: '$(prop gatestub StatusText)'"
  ct systemctl kill -s SIGUSR2 gatestub
  ct_wait 10 eval '[[ "$(prop gatestub StatusText)" == "running (state 4, checkpoint 0)" ]]' ||
    fail "no continue: '$(prop gatestub StatusText)'"
  ct systemctl stop gatestub
  [[ "$(prop gatestub Result)" == success ]] || fail "gatestub stopped with $(prop gatestub Result)"
  echo "Type=notify: ready, paused (checkpoint 1), running again, stopped cleanly (as $(prop gatestub User))"
}

step_security() {
  local scores=() unit limit score
  for unit in rixlogd:1.1 gatestub:0.2 kvlisten:10; do
    limit="${unit#*:}" unit="${unit%%:*}"
    score="$(ct systemd-analyze security --no-pager "$unit.service" 2>/dev/null |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
    [[ -n "$score" ]] || fail "systemd-analyze security gave no score for $unit"
    awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s <= l) }' ||
      fail "$unit's exposure is $score, more than $limit"
    scores+=("$unit $score")
  done
  # Both still work: gatestub above; rixlogd serves lines under its sandbox.
  ct rixtrace "under the sandbox" >/dev/null && ct_wait 30 journal_has "under the sandbox" -t rixtrace ||
    fail "rixlogd does not write lines under its sandbox"
  echo "systemd-analyze security: ${scores[*]} (rixlogd at most 1.1, gatestub at most 0.2)"
}

step_upgrade() {
  local kv logd before
  kv="$(prop kvlisten MainPID)" logd="$(prop rixlogd MainPID)" before="$(uninstaller_runs)"
  ct apt-get install -y -qq --no-install-recommends $(container_debs current) >"$ct_run/upgrade.log" 2>&1 ||
    { tail -n 20 "$ct_run/upgrade.log" >&2; fail "the upgrade failed"; }
  [[ "$(ct dpkg-query -W -f '${Version}' rix)" == "$current" ]] || fail "rix $current is not installed"
  active rixlogd kvlisten || fail "the services are not active after the upgrade"
  [[ "$(prop kvlisten MainPID)" != "$kv" && "$(prop rixlogd MainPID)" != "$logd" ]] ||
    fail "the running services did not take the new programs"
  [[ "$(uninstaller_runs)" == "$before" ]] || fail "an uninstaller ran during the upgrade"
  ! journal_has 'rixremove is being initialised.' || fail "rixremove ran during the upgrade"
  ct_wait 60 plugin_listed || fail "the plug-in is gone after the upgrade"
  echo "$previous -> $current: services restarted on the new programs, no uninstaller ran, plug-in kept"
}

# What a removal must leave in the journal: the uninstall run from its first
# line to its last, and the plug-in's uninstaller.
check_uninstall_logged() {
  ct_wait 30 journal_has 'rixremove has been terminated.' -t rixremove ||
    fail "rixremove's last line is not in the journal"
  journal_has 'rixremove is being initialised.' -t rixremove || fail "rixremove's first line is missing"
  journal_has "Uninstallation of \"$plugin\" plug-in process has been terminated gracefully" -t rixremove ||
    fail "the plug-in's uninstallation is not in the journal"
  [[ "$(journal_count 'sample plug-in uninstaller ran' -t rixtrace)" -ge "$1" ]] ||
    fail "the uninstaller's own line is not in the journal"
}

step_remove() {
  ct apt-get remove -y -qq rix >"$ct_run/remove.log" 2>&1 || { tail -n 20 "$ct_run/remove.log" >&2; fail "apt-get remove failed"; }
  [[ "$(uninstaller_runs)" == 1 ]] || fail "the uninstaller ran $(uninstaller_runs) times"
  check_uninstall_logged 1
  journal_has "\"$plugin\" has been uninstalled and removed from the svc info xml" -t rixremove ||
    fail "the plug-in was not taken out of the catalogue"
  ct test -f /var/lib/rix/RixSvcInfo.xml || fail "the removal took the catalogue (only a purge does)"
  ! ct grep -qF "$plugin" /var/lib/rix/RixSvcInfo.xml || fail "the catalogue still lists $plugin"
  ! active rixlogd && ! active kvlisten || fail "services still run after the removal"
  echo "uninstaller ran once, logged from rixremove's first line to its last; catalogue kept without $plugin"
}

step_reinstall() {
  ct apt-get install -y -qq --no-install-recommends $(container_debs current) >"$ct_run/reinstall.log" 2>&1 ||
    { tail -n 20 "$ct_run/reinstall.log" >&2; fail "the reinstallation failed"; }
  ct systemctl enable --now rixlogd kvlisten >/dev/null 2>&1 || fail "systemctl enable --now failed"
  ct_wait 60 new_manager "" || fail "no manager after the reinstallation"
  ! plugin_listed || fail "the reinstalled client shows the removed plug-in as installed"
  # Installed again, for the purge.
  start_server
  step_plugin_install >/dev/null
  echo "the removed plug-in is not shown; installed again through DoInstall"
}

step_purge() {
  local files
  files="$(ct dpkg -L "${installed_packages[@]}")"
  ct systemctl stop rix-test-mgmtd  # the test's own server stand-in
  # rix first: its removal runs the plug-in's uninstaller, which traces through
  # rixtrace of librixsdk-dev; then the SDK's two packages.
  ct apt-get purge -y -qq rix >"$ct_run/purge.log" 2>&1 || { tail -n 20 "$ct_run/purge.log" >&2; fail "apt-get purge failed"; }
  ct apt-get purge -y -qq librixsdk-dev librixsdk1 >>"$ct_run/purge.log" 2>&1 ||
    { tail -n 20 "$ct_run/purge.log" >&2; fail "apt-get purge of the SDK's packages failed"; }
  [[ "$(uninstaller_runs)" == 2 ]] ||
    fail "the uninstaller ran $(uninstaller_runs) times (once per installation expected)"
  check_uninstall_logged 2
  local p
  for p in "${installed_packages[@]}"; do
    ! ct dpkg-query -W "$p" >/dev/null 2>&1 || [[ "$(ct dpkg-query -W -f '${Status}' "$p")" == *not-installed ]] ||
      fail "dpkg still knows $p"
  done
  local left=() path
  while read -r path; do
    ct test -e "$path" -a ! -d "$path" && left+=("$path")
  done <<<"$files"
  for path in /etc/rix /var/lib/rix /run/rix /usr/share/rix /usr/include/rixsdk /usr/share/doc/rix \
    /usr/share/doc/librixsdk1 /usr/share/doc/librixsdk-dev /usr/include/rix \
    $(ct_sh 'ls -d /usr/lib/*/rix 2>/dev/null' || true); do
    ! ct test -e "$path" || left+=("$path")
  done
  ((${#left[@]} == 0)) || fail "left after the purge: ${left[*]}"
  [[ -z "$(ct systemctl list-unit-files --no-legend 'rixlogd*' 'kvlisten*' 'gatestub*')" ]] ||
    fail "units of rix are still known"
  [[ -z "$(ct_sh 'for p in /proc/[0-9]*; do readlink $p/exe; done 2>/dev/null | grep -E "^/usr/bin/(rix|kvlisten|gatestub)"')" ]] ||
    fail "programs of rix still run"
  echo "uninstaller ran (2nd installation), logged; nothing of rix is left (files, folders, units, processes)"
}

step_shutdown() {
  ct_stop
  echo "container powered off (nspawn status $ct_nspawn_status)"
}

# --- the run -------------------------------------------------------------------------
diagnose() {
  [[ -n "$ct_leader" && -n "$ct_nspawn_pid" ]] || return 0
  echo "--- container: failed units, rix units, journal (last 60 lines)" >&2
  ct systemctl --failed --no-pager --no-legend >&2 2>&1 || true
  ct systemctl status --no-pager -n 0 rixlogd kvlisten gatestub >&2 2>&1 || true
  ct journalctl -b --no-pager -q -n 60 >&2 2>&1 || true
}

step() {
  current_step="$1" step_t0=$SECONDS
  "step_${1//-/_}" >"$ct_run/step.out" 2>"$ct_run/step.err"
  echo "ok: $1 ($((SECONDS - step_t0)) s): $(tail -n 1 "$ct_run/step.out")"
  current_step=""
}

ct_need_tools
steps=(packages root boot install-previous configure check-before enable rixctl journal plugin-install restart
  kill-manager kill-listener kill-logd reboot gatestub security upgrade remove reinstall purge shutdown)
for s in "${steps[@]}"; do step "$s"; done
echo "ok: systemd test done in $((SECONDS - started)) s (${#steps[@]} steps)"
