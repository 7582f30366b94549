#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev sqlite3
  help2man lintian dpkg-dev systemd libsystemd-dev
  libxml2-dev libxslt1-dev xsltproc libxml2-utils
  libcurl4-openssl-dev
  libssl-dev libarchive-dev libcpp-httplib-dev curl tinyproxy openssl
  procps util-linux iproute2
  lldb
  clang-14 libclang-rt-14-dev
  chromium chromium-driver nodejs xvfb
  libgtk-3-dev libwebkit2gtk-4.1-dev xdotool x11-utils imagemagick
  libx11-dev
)
# Extra package sets, asked for by later stages: RIX_SETUP_EXTRA="chromium ..."
if [[ -n "${RIX_SETUP_EXTRA:-}" ]]; then
  read -r -a extra <<<"$RIX_SETUP_EXTRA"
  packages+=("${extra[@]}")
fi

run_parts() {
  # Component set-up steps (npm packages and the like), each idempotent.
  local f
  for f in "$(dirname "$0")"/setup.d/*.sh; do
    [[ -e "$f" ]] && bash "$f"
  done
  return 0
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  run_parts
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
run_parts
echo "setup: done"
