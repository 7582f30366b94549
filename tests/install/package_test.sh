#!/usr/bin/env bash
# The Debian package on this machine: builds it (scripts/package.sh, or takes
# RIX_PACKAGE_DEB), checks its contents (layout, no build paths, lintian without
# errors), installs it with apt, runs the demo's flow against the installed
# package with its own folders, registers the sample plug-in with an
# uninstaller that leaves a marker, purges the package and checks that the
# uninstaller ran and nothing of rix is left. The package is purged on every
# exit, so the machine is left as found even when a step fails.
#
# Runs only as root and only when asked (RIX_PACKAGE_TEST=1); refuses to run
# where rix is installed already. The install, the flow and the purge run in a
# private mount namespace in which the state folders that exist already on
# this machine (other tests' runtime root, say) are covered by empty ones.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/install_lib.sh"
: "${RIX_SOURCE_DIR:?}"
state_dirs=(/etc/rix /var/lib/rix /run/rix)

installed() { dpkg-query -W -f='${Status}' rix 2>/dev/null | grep -qv 'not-installed'; }

if [[ "${1:-}" != --inner ]]; then
  [[ "${RIX_PACKAGE_TEST:-0}" == 1 ]] ||
    { echo "SKIP: installs a system package; set RIX_PACKAGE_TEST=1 (scripts/test.sh does)"; exit 77; }
  [[ $(id -u) -eq 0 ]] || { echo "SKIP: the package test installs as root"; exit 77; }
  if installed; then fail "rix is installed on this machine already (dpkg -s rix): refusing to run"; fi
  for cmd in dpkg-deb lintian apt-get; do command -v "$cmd" >/dev/null || fail "no $cmd"; done

  tmp="$(mktemp -d "${TMPDIR:-/tmp}/rix-package-XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  start=$SECONDS
  deb="${RIX_PACKAGE_DEB:-}"
  if [[ -z "$deb" ]]; then
    deb="$(bash "$RIX_SOURCE_DIR/scripts/package.sh" | tail -n 1)" || fail "scripts/package.sh failed"
  fi
  [[ -f "$deb" ]] || fail "no package at '$deb'"
  echo "ok: package $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB, built in $((SECONDS - start)) s"

  # --- contents ----------------------------------------------------------------
  dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$tmp/contents"
  for f in /usr/bin/rixagent /usr/bin/kvlisten /usr/bin/rixremove-run /usr/lib/systemd/system/kvlisten.service \
    /usr/lib/systemd/system/rixlogd.service /usr/lib/systemd/system/gatestub.service /usr/lib/tmpfiles.d/rix.conf \
    /usr/include/rixsdk/rixsdk.h /usr/share/rix/RIXHTML/RIX_HTML_Generator.xslt /usr/share/doc/rix/copyright \
    /usr/share/doc/rix/changelog.gz /usr/share/man/man1/rixagent.1.gz; do
    grep -qxF "$f" "$tmp/contents" || fail "the package lacks $f"
  done
  for re in '^/usr/lib/[^/]+/librixsdk\.so\.1' '^/usr/lib/[^/]+/rix/libVuVavezu\.so$' \
    '^/usr/lib/[^/]+/rix/librixpanel_window\.so$' '^/usr/lib/[^/]+/cmake/rixsdk/rixsdkConfig\.cmake$'; do
    grep -qE "$re" "$tmp/contents" || fail "the package lacks $re"
  done
  outside="$(grep -vE '^/(usr/)?$|^/usr/' "$tmp/contents" || true)"
  [[ -z "$outside" ]] || fail "files outside /usr: $outside"
  for p in "${rix_programs[@]}"; do
    grep -qxF "/usr/share/man/man1/$p.1.gz" "$tmp/contents" || fail "no manual page for $p"
  done
  echo "ok: contents ($(grep -c '[^/]$' "$tmp/contents") files: programs, libraries, units, pages, manuals)"
  dpkg-deb -x "$deb" "$tmp/unpacked"
  dpkg-deb -e "$deb" "$tmp/unpacked/DEBIAN"
  check_no_build_paths "$tmp/unpacked"
  lintian --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1 || true
  if grep -q '^E:' "$tmp/lintian"; then cat "$tmp/lintian" >&2; fail "lintian reports errors"; fi
  echo "ok: lintian reports no error ($(grep -c '^W:' "$tmp/lintian" || true) warnings)"

  # --- install, run, purge (private mount namespace) -------------------------
  if unshare -m true 2>/dev/null; then
    unshare -m bash "${BASH_SOURCE[0]}" --inner "$deb" "$tmp"
  else
    for d in "${state_dirs[@]}"; do
      [[ ! -e "$d" ]] || { echo "SKIP: $d exists and no mount namespace can cover it"; exit 77; }
    done
    bash "${BASH_SOURCE[0]}" --inner "$deb" "$tmp"
  fi
  echo "ok: package test done in $((SECONDS - start)) s"
  exit 0
fi

# --- inner part: install, the demo's flow, purge ---------------------------------
deb="$2"
tmp="$3"
existing=()
for d in "${state_dirs[@]}"; do
  if [[ -e "$d" ]]; then
    mount -t tmpfs -o mode=0755 rix-test "$d"
    existing+=("$d")
  fi
done
[[ -d /run/rix ]] && chmod 1777 /run/rix

purge() {
  if installed; then
    echo "purging rix"
    apt-get -o DPkg::Lock::Timeout=600 purge -y -qq rix >"$tmp/purge.log" 2>&1 ||
      dpkg --purge rix >>"$tmp/purge.log" 2>&1 || cat "$tmp/purge.log" >&2
  fi
}
trap purge EXIT

export DEBIAN_FRONTEND=noninteractive
unset RIX_RUNTIME_DIR RIX_REGISTRY RIX_CONFIG_DIR
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$deb" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "apt-get install failed"; }
dpkg -L rix >"$tmp/files"
echo "ok: installed ($(wc -l <"$tmp/files") paths)"

[[ -d /etc/rix && -d /var/lib/rix/RIXHTML ]] || fail "postinst did not make /etc/rix and /var/lib/rix/RIXHTML"
[[ "$(stat -c %a /run/rix)" == 1777 ]] || fail "/run/rix is not mode 1777"
rixreg query 'HKLM\SOFTWARE\Halvik\PelvaneNTCorp\CurrentVersion' /v "Application Path" | grep -q /var/lib/rix ||
  fail "postinst did not set the application folder"
PATH=/usr/bin:/bin check_help_and_version /usr/bin

marker="$tmp/uninstaller-ran"
mkdir -p "$tmp/scripts"
cp "$RIX_SOURCE_DIR/scripts/demo.sh" "$tmp/scripts/demo.sh"
env -i PATH=/usr/bin:/bin HOME="$tmp" TMPDIR="$tmp" RIX_PREFIX=/usr RIX_DEMO_SYSTEM=1 \
  RIX_DEMO_UNINSTALL="/usr/bin/touch $marker" bash "$tmp/scripts/demo.sh" >"$tmp/demo.log" 2>&1 ||
  { cat "$tmp/demo.log" >&2; fail "the demo's flow failed against the installed package"; }
grep -q 'answer: ping' "$tmp/demo.log" || { cat "$tmp/demo.log" >&2; fail "no CGI answer in the demo"; }
grep -q 'com.example.echo' /var/lib/rix/RixSvcInfo.xml || fail "the plug-in is not in the catalogue"
[[ -s /var/lib/rix/RIXHTML/RIX_HTML_HASSVCINFO_Template.html ]] || fail "no page in /var/lib/rix"
echo "ok: the demo's flow ran against the installed package (plug-in registered in /var/lib/rix)"

[[ ! -e "$marker" ]] || fail "the uninstaller ran before the removal"
apt-get -o DPkg::Lock::Timeout=600 purge -y -qq rix >"$tmp/purge.log" 2>&1 ||
  { cat "$tmp/purge.log" >&2; fail "apt-get purge failed"; }
[[ -e "$marker" ]] || { cat "$tmp/purge.log" >&2; fail "the plug-in's uninstaller did not run on removal"; }
echo "ok: purged; the plug-in's uninstaller ran"

! installed || fail "dpkg still knows rix"
left=()
while read -r path; do
  [[ -e "$path" && ! -d "$path" ]] && left+=("$path")
done <"$tmp/files"
for d in /usr/lib/x86_64-linux-gnu/rix /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x)"/rix \
  /usr/share/rix /usr/share/doc/rix /usr/include/rixsdk; do
  [[ ! -e "$d" ]] || left+=("$d")
done
for d in "${state_dirs[@]}"; do
  if [[ " ${existing[*]} " == *" $d "* ]]; then
    [[ -z "$(ls -A "$d")" ]] || left+=("$d/*")
  else
    [[ ! -e "$d" ]] || left+=("$d")
  fi
done
((${#left[@]} == 0)) || fail "left after the purge: ${left[*]}"
echo "ok: nothing of rix is left (files, /etc/rix, /var/lib/rix, /run/rix)"
