#!/usr/bin/env bash
# The Debian packages on this machine: builds them (scripts/package.sh, or takes
# the folder RIX_PACKAGE_DIR), checks their contents (layout, which package
# holds what, no GUI library for rix, no build paths, lintian without errors),
# installs rix with the SDK library alone with apt and checks its programs,
# then the panel and the development package, runs the demo's flow against the
# installed packages with their own folders, registers the sample plug-in with
# an uninstaller that leaves a marker, purges the packages and checks that the
# uninstaller ran and nothing of rix is left. The packages are purged on every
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

packages=(rix rix-panel librixsdk1 librixsdk-dev)
installed() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed' && return 0
  done
  return 1
}

if [[ "${1:-}" != --inner ]]; then
  [[ "${RIX_PACKAGE_TEST:-0}" == 1 ]] ||
    { echo "SKIP: installs a system package; set RIX_PACKAGE_TEST=1 (scripts/test.sh does)"; exit 77; }
  [[ $(id -u) -eq 0 ]] || { echo "SKIP: the package test installs as root"; exit 77; }
  if installed; then fail "rix is installed on this machine already (dpkg -l ${packages[*]}): refusing to run"; fi
  for cmd in dpkg-deb lintian apt-get; do command -v "$cmd" >/dev/null || fail "no $cmd"; done

  tmp="$(mktemp -d "${TMPDIR:-/tmp}/rix-package-XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  start=$SECONDS
  debs="${RIX_PACKAGE_DIR:-}"
  if [[ -z "$debs" ]]; then
    debs="$(bash "$RIX_SOURCE_DIR/scripts/package.sh" | tail -n 1)" || fail "scripts/package.sh failed"
  fi
  [[ -d "$debs" ]] || fail "no folder of packages at '$debs'"
  declare -A deb
  for p in "${packages[@]}"; do
    deb[$p]="$(ls "$debs/${p}_"*.deb 2>/dev/null || true)"
    [[ -f "${deb[$p]}" ]] || fail "no package $p in $debs"
  done
  echo "ok: packages $(for p in "${packages[@]}"; do echo -n "$(basename "${deb[$p]}") ($(du -k "${deb[$p]}" | cut -f1) KiB) "; done)built in $((SECONDS - start)) s"

  # --- contents ----------------------------------------------------------------
  for p in "${packages[@]}"; do
    dpkg-deb -c "${deb[$p]}" | awk '{ print $6 }' | sed 's|^\./|/|' >"$tmp/contents.$p"
  done
  # has PACKAGE FILE-OR-REGEX...: the package holds each (a line of its own, or a regex match).
  has() {
    local p="$1" f
    shift
    for f in "$@"; do
      if [[ "$f" == ^* ]]; then
        grep -qE "$f" "$tmp/contents.$p" || fail "the package $p lacks $f"
      else
        grep -qxF "$f" "$tmp/contents.$p" || fail "the package $p lacks $f"
      fi
    done
  }
  has rix /usr/bin/rixagent /usr/bin/kvlisten /usr/bin/rixremove-run /usr/bin/rixctl /usr/lib/systemd/system/kvlisten.service \
    /usr/lib/systemd/system/rixlogd.service /usr/lib/systemd/system/gatestub.service /usr/lib/tmpfiles.d/rix.conf \
    /usr/share/rix/RIXHTML/RIX_HTML_Generator.xslt /usr/share/man/man1/rixagent.1.gz \
    '^/usr/lib/[^/]+/rix/libVuVavezu\.so$'
  has rix-panel /usr/bin/rixpanel /usr/share/man/man1/rixpanel.1.gz '^/usr/lib/[^/]+/rix/librixpanel_window\.so$'
  has librixsdk1 '^/usr/lib/[^/]+/librixsdk\.so\.1$'
  has librixsdk-dev /usr/include/rixsdk/rixsdk.h /usr/include/rixsdk/rix_plugin.h '^/usr/lib/[^/]+/librixsdk\.so$' \
    '^/usr/lib/[^/]+/cmake/rixsdk/rixsdkConfig\.cmake$' '^/usr/lib/[^/]+/rix/examples/rixecho/librixecho\.so$'
  for p in "${packages[@]}"; do
    has "$p" "/usr/share/doc/$p/copyright" "/usr/share/doc/$p/changelog.gz"
    outside="$(grep -vE '^/(usr/)?$|^/usr/' "$tmp/contents.$p" || true)"
    [[ -z "$outside" ]] || fail "files of $p outside /usr: $outside"
  done
  for p in "${rix_runtime_programs[@]}"; do has rix "/usr/bin/$p" "/usr/share/man/man1/$p.1.gz"; done
  for p in "${rix_panel_programs[@]}"; do has rix-panel "/usr/bin/$p" "/usr/share/man/man1/$p.1.gz"; done
  for p in "${rix_dev_programs[@]}"; do has librixsdk-dev "/usr/bin/$p" "/usr/share/man/man1/$p.1.gz"; done
  # No file in two packages.
  dups="$(cat "${packages[@]/#/$tmp/contents.}" | grep '[^/]$' | sort | uniq -d)"
  [[ -z "$dups" ]] || fail "files in more than one package: $dups"
  # rix alone pulls in no GUI library; the panel says what it needs.
  depends="$(dpkg-deb -f "${deb[rix]}" Depends)"
  [[ ! "$depends" =~ gtk|webkit|cairo|gdk|libx11 ]] || fail "rix depends on GUI libraries: $depends"
  [[ "$depends" == *"librixsdk1 (= $(dpkg-deb -f "${deb[rix]}" Version))"* ]] || fail "rix does not depend on its librixsdk1: $depends"
  [[ "$(dpkg-deb -f "${deb[rix-panel]}" Depends)" == *libwebkit2gtk* ]] || fail "rix-panel does not depend on WebKitGTK"
  [[ "$(dpkg-deb -f "${deb[librixsdk-dev]}" Depends)" == *"librixsdk1 (="* ]] || fail "librixsdk-dev does not depend on librixsdk1"
  echo "ok: contents ($(for p in "${packages[@]}"; do echo -n "$p $(grep -c '[^/]$' "$tmp/contents.$p") files, "; done)no file twice; rix needs no GUI library)"
  for p in "${packages[@]}"; do
    dpkg-deb -x "${deb[$p]}" "$tmp/unpacked"
    dpkg-deb -e "${deb[$p]}" "$tmp/unpacked/DEBIAN.$p"
  done
  check_no_build_paths "$tmp/unpacked"
  for p in "${packages[@]}"; do
    lintian --tag-display-limit 0 "${deb[$p]}" >"$tmp/lintian.$p" 2>&1 || true
    if grep -q '^E:' "$tmp/lintian.$p"; then cat "$tmp/lintian.$p" >&2; fail "lintian reports errors for $p"; fi
  done
  echo "ok: lintian reports no error ($(cat "$tmp"/lintian.* | grep -c '^W:' || true) warnings)"

  # --- install, run, purge (private mount namespace) -------------------------
  if unshare -m true 2>/dev/null; then
    unshare -m bash "${BASH_SOURCE[0]}" --inner "$debs" "$tmp"
  else
    for d in "${state_dirs[@]}"; do
      [[ ! -e "$d" ]] || { echo "SKIP: $d exists and no mount namespace can cover it"; exit 77; }
    done
    bash "${BASH_SOURCE[0]}" --inner "$debs" "$tmp"
  fi
  echo "ok: package test done in $((SECONDS - start)) s"
  exit 0
fi

# --- inner part: install, the demo's flow, purge ---------------------------------
debs="$2"
tmp="$3"
debs_of() { local p; for p in "$@"; do ls "$debs/${p}_"*.deb; done; }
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
    echo "purging ${packages[*]}"
    apt-get -o DPkg::Lock::Timeout=600 purge -y -qq "${packages[@]}" >"$tmp/purge.log" 2>&1 ||
      dpkg --purge "${packages[@]}" >>"$tmp/purge.log" 2>&1 || cat "$tmp/purge.log" >&2
  fi
}
trap purge EXIT

export DEBIAN_FRONTEND=noninteractive
unset RIX_RUNTIME_DIR RIX_REGISTRY RIX_CONFIG_DIR
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $(debs_of rix librixsdk1) \
  >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "apt-get install of rix failed"; }
! dpkg-query -W -f='${Status}' rix-panel 2>/dev/null | grep -q 'ok installed' || fail "rix brought rix-panel"
dpkg -L rix librixsdk1 >"$tmp/files.rix"
echo "ok: rix and librixsdk1 installed alone ($(wc -l <"$tmp/files.rix") paths)"

[[ -d /etc/rix && -d /var/lib/rix/RIXHTML ]] || fail "postinst did not make /etc/rix and /var/lib/rix/RIXHTML"
[[ "$(stat -c %a /run/rix)" == 1777 ]] || fail "/run/rix is not mode 1777"
rixreg query 'HKLM\SOFTWARE\Halvik\PelvaneNTCorp\CurrentVersion' /v "Application Path" | grep -q /var/lib/rix ||
  fail "postinst did not set the application folder"
PATH=/usr/bin:/bin check_help_and_version /usr/bin "${rix_runtime_programs[@]}"
for p in "${rix_panel_programs[@]}" "${rix_dev_programs[@]}"; do
  [[ ! -e "/usr/bin/$p" ]] || fail "$p is installed with rix alone"
done
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $(debs_of rix-panel librixsdk-dev) \
  >>"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; fail "apt-get install of rix-panel and librixsdk-dev failed"; }
dpkg -L "${packages[@]}" >"$tmp/files"
PATH=/usr/bin:/bin check_help_and_version /usr/bin "${rix_panel_programs[@]}" "${rix_dev_programs[@]}"
echo "ok: rix-panel and librixsdk-dev installed ($(wc -l <"$tmp/files") paths in all)"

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

# A plug-in and a program of an author, built against /usr with find_package(rixsdk).
run_sdk_runpath_project "$tmp/sdk"
echo "ok: a plug-in and a program built against /usr load and run"

[[ ! -e "$marker" ]] || fail "the uninstaller ran before the removal"
apt-get -o DPkg::Lock::Timeout=600 purge -y -qq "${packages[@]}" >"$tmp/purge.log" 2>&1 ||
  { cat "$tmp/purge.log" >&2; fail "apt-get purge failed"; }
[[ -e "$marker" ]] || { cat "$tmp/purge.log" >&2; fail "the plug-in's uninstaller did not run on removal"; }
echo "ok: purged; the plug-in's uninstaller ran"

! installed || fail "dpkg still knows a package of rix"
left=()
while read -r path; do
  [[ -e "$path" && ! -d "$path" ]] && left+=("$path")
done <"$tmp/files"
for d in /usr/lib/x86_64-linux-gnu/rix /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x)"/rix \
  /usr/share/rix /usr/share/doc/rix /usr/share/doc/rix-panel /usr/share/doc/librixsdk1 /usr/share/doc/librixsdk-dev \
  /usr/include/rixsdk /usr/include/rix; do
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
