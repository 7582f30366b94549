# A Debian 12 container with systemd as its PID 1, for the tests that need a
# real service manager (sourced).
#
#   ct_root DEPENDS        the cached root (debootstrap minbase + systemd, and
#                          the packages that satisfy DEPENDS), made once per
#                          set of inputs under $RIX_TEST_CACHE
#   ct_boot                boots an overlay of it (changes go to the run's
#                          folder, the cache stays clean) with systemd-nspawn
#   ct / ct_sh             runs a command / a shell text inside, by nsenter
#                          into the container's PID 1 (no machined needed)
#   ct_reboot, ct_stop     reboot; orderly stop (killed after a bound)
#
# Everything is ended by the process ids this file started. The caller sets
# ct_run (its own folder) and calls ct_cleanup on exit.
#
# Environment: RIX_TEST_CACHE (default /var/cache/rix-test).

ct_cache="${RIX_TEST_CACHE:-/var/cache/rix-test}"
ct_suite=bookworm
ct_include=systemd,systemd-sysv,dbus
# Packages in the root beyond the packages' own dependencies: curl, and procps for kill
# and ps (no package of rix brings it any more).
ct_extra="curl procps"
# Raise when the way the root is made changes: a new key, a new root.
ct_format=1
ct_run=""
ct_root_dir=""
ct_merged=""
ct_nspawn_pid=""
ct_leader=""
ct_machine=""
ct_uuid=""
ct_boots=0

ct_skip() {
  echo "SKIP: $*"
  exit 77
}

# Waits up to $1 seconds for the command in the rest to succeed.
ct_wait() {
  local bound=$1
  shift
  local deadline=$((SECONDS + bound))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# debootstrap and systemd-nspawn, installed through apt when missing.
ct_need_tools() {
  local missing=()
  command -v debootstrap >/dev/null || missing+=(debootstrap)
  command -v systemd-nspawn >/dev/null || missing+=(systemd-container)
  command -v nsenter >/dev/null || missing+=(util-linux)
  ((${#missing[@]} == 0)) && return 0
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  { apt-get -o DPkg::Lock::Timeout=600 update -qq &&
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"; } \
    </dev/null >"$ct_run/tools.log" 2>&1 ||
    ct_skip "cannot install ${missing[*]} through apt (see $ct_run/tools.log)"
}

# The apt sources of this machine for Debian 12, as the root gets them:
# deb822 stanzas of /etc/apt/sources.list.d/*.sources and lines of the .list
# files whose suites are bookworm*. Prints them; empty when there are none.
ct_host_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    awk -v RS= -v ORS='\n\n' '
      /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && /(^|\n)Suites:[^\n]*[ \t]bookworm/ &&
      !/(^|\n)Enabled:[ \t]*no/' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    grep -E '^[[:space:]]*deb[[:space:]]+([[][^]]*[]][[:space:]]+)?[^[:space:]]+[[:space:]]+bookworm([-/][^[:space:]]*)?[[:space:]]' "$f" || true
  done
}

# The mirror of the suite itself (not -updates or -security) in those sources.
ct_mirror() {
  awk '
    /^Suites:/ { suites = " " substr($0, 8) " " }
    /^URIs:/ { uris = substr($0, 6) }
    /^$/ { if (suites ~ / bookworm / && uris != "") { split(uris, u, " "); print u[1]; exit }
           suites = ""; uris = "" }
    /^[[:space:]]*deb[[:space:]]/ {
      n = split($0, w, /[[:space:]]+/); i = 1
      while (w[i] == "" || w[i] == "deb") i++
      if (w[i] ~ /^\[/) { while (w[i] !~ /\]$/) i++; i++ }
      if (w[i + 1] == "bookworm") { print w[i]; exit }
    }
    END { if (suites ~ / bookworm / && uris != "") { split(uris, u, " "); print u[1] } }
  ' | head -n 1
}

# Makes (or finds) the root for the packages that satisfy the dependency
# text $1 and sets ct_root_dir. The cache holds one root per key: the suite,
# the package list, this machine's sources and the format above. A root is
# made under an exclusive lock and used under a shared one; roots of other
# keys unused for a week are removed.
ct_root() {
  local depends="$1" sources mirror key dir
  sources="$(ct_host_sources)"
  [[ -n "$sources" ]] || ct_skip "this machine's apt sources (/etc/apt) name no Debian 12 (bookworm) archive"
  mirror="$(ct_mirror <<<"$sources")"
  [[ -n "$mirror" ]] || ct_skip "no bookworm mirror in this machine's apt sources"
  key="$(printf '%s\n' "$ct_format" "$ct_suite" "$ct_include" "$ct_extra" "$depends" "$sources" |
    sha256sum | cut -c1-16)"
  dir="$ct_cache/debian12-$key"
  mkdir -p "$ct_cache"
  exec {ct_cache_lock}>"$ct_cache/.lock"
  flock "$ct_cache_lock"
  if [[ ! -f "$dir/ready" ]]; then
    ct_make_root "$dir" "$mirror" "$sources" "$depends" || {
      flock -u "$ct_cache_lock"
      return 1
    }
    ct_root_made=1
  fi
  touch "$dir/ready"
  exec {ct_use_lock}>"$dir/in-use"
  flock -s "$ct_use_lock"
  ct_prune "$dir"
  flock -u "$ct_cache_lock"
  ct_root_dir="$dir/root"
  ct_root_key="$key"
}

ct_make_root() {
  local dir="$1" mirror="$2" sources="$3" depends="$4" tmp
  tmp="$dir.tmp.$$"
  rm -rf "$tmp" "$dir"
  mkdir -p "$tmp"
  echo "making the Debian 12 root $dir (debootstrap from $mirror, then the package's dependencies)"
  if ! debootstrap --variant=minbase --include="$ct_include" "$ct_suite" "$tmp/root" "$mirror" \
    </dev/null >"$tmp/debootstrap.log" 2>&1; then
    tail -n 20 "$tmp/debootstrap.log" >&2
    cp "$tmp/debootstrap.log" "$ct_run/" 2>/dev/null || true
    rm -rf "$tmp"
    ct_skip "debootstrap cannot make a Debian 12 root from $mirror (see $ct_run/debootstrap.log)"
  fi
  # This machine's sources (with their keyrings) instead of debootstrap's line.
  rm -f "$tmp/root/etc/apt/sources.list"
  printf '%s\n' "$sources" >"$tmp/root/etc/apt/sources.list.d/host.sources.tmp"
  if grep -q '^Types:' "$tmp/root/etc/apt/sources.list.d/host.sources.tmp"; then
    mv "$tmp/root/etc/apt/sources.list.d/host.sources.tmp" "$tmp/root/etc/apt/sources.list.d/host.sources"
  else
    mv "$tmp/root/etc/apt/sources.list.d/host.sources.tmp" "$tmp/root/etc/apt/sources.list.d/host.list"
  fi
  local keyring
  for keyring in $(grep -ohE '(Signed-By:[[:space:]]*|signed-by=)/[^] ]+' <<<"$sources" | sed -E 's/^(Signed-By:[[:space:]]*|signed-by=)//' | sort -u); do
    [[ -e "$tmp/root$keyring" || ! -f "$keyring" ]] || install -D -m 0644 "$keyring" "$tmp/root$keyring"
  done
  # The package's dependencies, so that the container installs it offline.
  if ! systemd-nspawn -q -D "$tmp/root" --register=no --keep-unit --pipe \
    -E DEBIAN_FRONTEND=noninteractive /bin/sh -c \
    'apt-get update -qq && apt-get satisfy -y -qq --no-install-recommends "$1" $2 && apt-get clean' \
    sh "$depends" "$ct_extra" </dev/null >"$tmp/dependencies.log" 2>&1; then
    tail -n 20 "$tmp/dependencies.log" >&2
    cp "$tmp/dependencies.log" "$ct_run/" 2>/dev/null || true
    rm -rf "$tmp"
    echo "the root's packages could not be installed (see $ct_run/dependencies.log)" >&2
    return 1
  fi
  rm -rf "$tmp/root/var/lib/apt/lists/"*
  # A persistent journal, so that a reboot keeps the lines before it.
  mkdir -p "$tmp/root/var/log/journal"
  : >"$tmp/root/etc/machine-id"
  touch "$tmp/ready"
  mv "$tmp" "$dir"
}

# Removes the roots of other keys that nobody uses and nobody used for 7 days.
ct_prune() {
  local keep="$1" other lock
  for other in "$ct_cache"/debian12-*; do
    [[ -d "$other" && "$other" != "$keep" ]] || continue
    [[ "$other" == *.tmp.* || -n "$(find "$other/ready" -mtime +7 2>/dev/null)" || ! -f "$other/ready" ]] ||
      continue
    exec {lock}>"$other/in-use"
    if flock -n -x "$lock"; then rm -rf "$other"; fi
    exec {lock}>&-
  done
}

# The container's PID 1, a child of nspawn whose id in its own namespace is 1.
ct_find_leader() {
  local p children
  children="$(cat /proc/"$ct_nspawn_pid"/task/*/children 2>/dev/null)" ||
    children="$(awk -v parent="$ct_nspawn_pid" '$4 == parent { print $1 }' /proc/[0-9]*/stat 2>/dev/null)"
  for p in $children; do
    if awk '/^NSpid:/ { exit !($NF == 1 && NF > 2) }' "/proc/$p/status" 2>/dev/null; then
      ct_leader=$p
      return 0
    fi
  done
  return 1
}

# Boots the overlay of the root (made at the first boot, kept over reboots).
ct_boot() {
  if [[ -z "$ct_merged" ]]; then
    mkdir -p "$ct_run/upper" "$ct_run/work" "$ct_run/merged"
    mount -t overlay rix-test -o "lowerdir=$ct_root_dir,upperdir=$ct_run/upper,workdir=$ct_run/work" \
      "$ct_run/merged" || ct_skip "cannot mount an overlay of the cached root here"
    ct_merged="$ct_run/merged"
    ct_machine="rix-test-$$"
    ct_uuid="$(tr -d '-' </proc/sys/kernel/random/uuid)"
  fi
  ct_boots=$((ct_boots + 1))
  # The parent's end (a killed test) stops the container too.
  setpriv --pdeathsig TERM -- systemd-nspawn -D "$ct_merged" --boot --keep-unit --register=no \
    --private-network --machine="$ct_machine" --uuid="$ct_uuid" --console=read-only \
    </dev/null >"$ct_run/console-$ct_boots.log" 2>&1 &
  ct_nspawn_pid=$!
  ct_leader=""
  ct_wait 60 ct_find_leader || {
    kill -0 "$ct_nspawn_pid" 2>/dev/null || { tail -n 20 "$ct_run/console-$ct_boots.log" >&2; }
    echo "the container's systemd did not start (console: $ct_run/console-$ct_boots.log)" >&2
    return 1
  }
  # Until its manager answers, then until the boot has finished.
  local state="" deadline=$((SECONDS + 180))
  while ((SECONDS < deadline)); do
    state="$(timeout 170 nsenter -t "$ct_leader" -a -- /bin/systemctl is-system-running --wait 2>/dev/null)" || true
    [[ "$state" != running && "$state" != degraded ]] || break
    kill -0 "$ct_nspawn_pid" 2>/dev/null || break
    sleep 0.2
  done
  case "$state" in
    running) ;;
    degraded) echo "(degraded: $(ct systemctl --failed --no-legend --plain | awk '{ print $1 }' | tr '\n' ' '))" ;;
    *)
      echo "the container did not finish booting (state '$state')" >&2
      return 1
      ;;
  esac
}

# Runs a command inside, as root, with a clean environment.
ct() {
  nsenter -t "$ct_leader" -a -- /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
ct_sh() { ct /bin/bash -c "$1"; }

# Waits (bounded) for nspawn to end; its status in ct_nspawn_status.
ct_await_nspawn() {
  local deadline=$((SECONDS + $1))
  while kill -0 "$ct_nspawn_pid" 2>/dev/null; do
    # A zombie that we have not reaped counts as ended.
    [[ "$(awk '{ print $3 }' "/proc/$ct_nspawn_pid/stat" 2>/dev/null)" != Z ]] || break
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
  ct_nspawn_status=0
  wait "$ct_nspawn_pid" || ct_nspawn_status=$?
  ct_nspawn_pid=""
}

# Reboots the container and boots it again on the same overlay.
ct_reboot() {
  ct systemctl reboot || true
  ct_await_nspawn 120 || {
    echo "the container did not go down for the reboot" >&2
    return 1
  }
  ct_boot
}

# Stops the container: an orderly shutdown (SIGTERM to nspawn), then after 90
# seconds SIGKILL to its PID 1, which ends every process inside.
ct_stop() {
  [[ -n "$ct_nspawn_pid" ]] || return 0
  kill -TERM "$ct_nspawn_pid" 2>/dev/null || true
  if ! ct_await_nspawn 90; then
    echo "the container did not stop in 90 s: killing it" >&2
    [[ -z "$ct_leader" ]] || kill -KILL "$ct_leader" 2>/dev/null || true
    kill -KILL "$ct_nspawn_pid" 2>/dev/null || true
    ct_await_nspawn 30 || true
  fi
}

# Stops the container, unmounts the overlay and removes the run's folder.
ct_cleanup() {
  ct_stop
  if [[ -n "$ct_merged" ]]; then
    umount "$ct_merged" 2>/dev/null || umount -l "$ct_merged" 2>/dev/null || true
  fi
  # nspawn's propagation folder on a /run that is no tmpfs stays otherwise.
  [[ -z "$ct_machine" ]] || rmdir "/run/systemd/nspawn/propagate/$ct_machine" 2>/dev/null || true
  if [[ -n "$ct_run" && "${RIX_SYSTEMD_KEEP:-0}" != 1 ]]; then rm -rf "$ct_run"; fi
}
