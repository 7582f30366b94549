#!/usr/bin/env bash
# Every systemd unit passes `systemd-analyze verify` (against an image of the
# installed tree, so that the programs they start exist), a unit with a fault
# does not, and the tmpfiles.d entry makes the runtime root with mode 1777 and
# root's namespace in it (root's, 0755).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/install_lib.sh"
: "${RIX_BUILD_DIR:?}"
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze"; exit 77; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/rix-units-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
image="$tmp/image"
DESTDIR="$image" cmake --install "$RIX_BUILD_DIR" >"$tmp/install.log" ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
# The units this build installs, looked for before the system's own are added
# (those may hold an installed rix's units: the package test's, say).
mapfile -t units < <(find "$image" -path '*/lib/systemd/system/*' \
  \( -name rixlogd.service -o -name kvlisten.service -o -name gatestub.service \) | sort)
((${#units[@]} == 3)) || fail "expected 3 units, found: ${units[*]}"
# The system's own units (targets the units order against) inside the image,
# without any rix unit of the machine's.
mkdir -p "$image/usr/lib/systemd/system" "$image/etc/systemd/system"
find /lib/systemd/system -mindepth 1 -maxdepth 1 \
  ! \( -name rixlogd.service -o -name kvlisten.service -o -name gatestub.service \) \
  -exec cp -r -n {} "$image/usr/lib/systemd/system/" \;

for unit in "${units[@]}"; do
  systemd-analyze verify --man=no --root="$image" "$unit" >"$tmp/verify.log" 2>&1 ||
    { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify rejects $(basename "$unit")"; }
  [[ ! -s "$tmp/verify.log" ]] || { cat "$tmp/verify.log" >&2; fail "warnings for $(basename "$unit")"; }
  echo "ok: $(basename "$unit") verified"
done

# The check itself catches a fault: a unit whose program is missing.
broken="$(dirname "${units[0]}")/rixbroken.service"
sed 's|^ExecStart=.*|ExecStart=/nonexistent/rixlogd|' "${units[0]}" >"$broken"
if systemd-analyze verify --man=no --root="$image" "$broken" >/dev/null 2>&1; then
  fail "systemd-analyze verify accepted a unit whose program is missing"
fi
echo "ok: a unit with a missing program is rejected"

conf="$(find "$image" -path '*/lib/tmpfiles.d/rix.conf' | head -n 1)"
systemd-tmpfiles --create --root="$image" "$conf" || fail "systemd-tmpfiles rejects rix.conf"
runtime="$(awk '$1 == "d" && $3 == "1777" { print $2 }' "$conf")"
[[ -n "$runtime" && "$(stat -c %a "$image$runtime")" == 1777 ]] ||
  fail "the runtime root $runtime was not made with mode 1777"
echo "ok: rix.conf makes $runtime (1777)"
[[ "$(stat -c '%a %u' "$image$runtime/0")" == "755 0" ]] ||
  fail "root's namespace $runtime/0 was not made (root's, 0755)"
echo "ok: rix.conf makes $runtime/0 (root's, 0755)"
