#!/usr/bin/env bash
# Builds the Debian packages of rix: a build tree of its own configured for the
# /usr prefix (build/package, without tests and benchmarks), then CPack. The
# four packages (rix, rix-panel, librixsdk1, librixsdk-dev) land in
# build/package/debs; one line "package: PATH (SIZE)" each, and the folder on
# the last line.
#
# Environment: RIX_JOBS (parallel build jobs, default 2), RIX_PACKAGE_BUILD_DIR
# (the build tree, default build/package), RIX_PACKAGE_VERSION (the packages'
# version instead of the project's, for example a lower one to test an
# upgrade; the programs keep the project's).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${RIX_PACKAGE_BUILD_DIR:-$root/build/package}"
if [[ -n "${RIX_PACKAGE_VERSION:-}" ]]; then
  [[ "$RIX_PACKAGE_VERSION" =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] ||
    { echo "package.sh: RIX_PACKAGE_VERSION '$RIX_PACKAGE_VERSION' is no Debian version" >&2; exit 2; }
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DRIX_BUILD_TESTS=OFF -DRIX_BUILD_BENCH=OFF "-DRIX_PACKAGE_VERSION=${RIX_PACKAGE_VERSION:-}" >/dev/null
cmake --build "$build" -j "${RIX_JOBS:-2}" >/dev/null
rm -rf "$build/debs"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p "$build/debs"
mv "$build"/*.deb "$build/debs/"
for name in rix rix-panel librixsdk1 librixsdk-dev; do
  deb="$(ls "$build/debs/${name}_"*.deb 2>/dev/null || true)"
  [[ -n "$deb" && -f "$deb" ]] || { echo "package.sh: CPack made no $name package" >&2; exit 1; }
  echo "package: $deb ($(du -h "$deb" | cut -f1))"
done
echo "$build/debs"
