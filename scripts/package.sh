#!/usr/bin/env bash
# Builds the Debian package of rix: a build tree of its own configured for the
# /usr prefix (build/package, without tests and benchmarks), then CPack.
# Prints the path of the .deb on its last line.
#
# Environment: RIX_JOBS (parallel build jobs, default 2), RIX_PACKAGE_BUILD_DIR
# (the build tree, default build/package), RIX_PACKAGE_VERSION (the package's
# version instead of the project's, for example a lower one to test an
# upgrade; the programs keep the project's).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${RIX_PACKAGE_BUILD_DIR:-$root/build/package}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DRIX_BUILD_TESTS=OFF -DRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${RIX_JOBS:-2}" >/dev/null
rm -f "$build"/rix_*.deb
version_args=()
if [[ -n "${RIX_PACKAGE_VERSION:-}" ]]; then
  [[ "$RIX_PACKAGE_VERSION" =~ ^[0-9][A-Za-z0-9.+~-]*$ ]] ||
    { echo "package.sh: RIX_PACKAGE_VERSION '$RIX_PACKAGE_VERSION' is no Debian version" >&2; exit 2; }
  version_args=(-D "CPACK_PACKAGE_VERSION=$RIX_PACKAGE_VERSION")
fi
(cd "$build" && cpack -G DEB "${version_args[@]}" >/dev/null)
deb="$(ls "$build"/rix_*.deb)"
echo "package: $deb ($(du -h "$deb" | cut -f1))"
echo "$deb"
