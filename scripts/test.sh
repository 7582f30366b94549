#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite.
# Usage: scripts/test.sh [preset]   (default, asan or tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
# Paths relative to the checkout in ccache's keys: the package's own build tree
# (scripts/package.sh) then reuses the objects of build/default.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"

scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" --output-on-failure --timeout 600 -j 2
# Every parser of outside input under libFuzzer for a bounded time (docs/fuzzing.md).
if [[ "$preset" == default ]]; then scripts/fuzz.sh; fi
# The demo last: the whole client end to end, as a user runs it.
if [[ "$preset" == default ]]; then scripts/demo.sh; fi
# The Debian package: built, installed, run and purged on this machine (as
# root), alone, after everything else that uses the runtime root.
if [[ "$preset" == default ]]; then
  RIX_PACKAGE_TEST=1 ctest --preset default -L package --output-on-failure --timeout 1800
fi
# The package under a real systemd (a Debian 12 container, as root): installed,
# run, restarted, killed, rebooted, upgraded, removed and purged, one line per
# step. Skipped, with one line saying why, where no container can be booted.
if [[ "$preset" == default ]]; then
  RIX_SYSTEMD_TEST=1 ctest --preset default -L systemd -V --timeout 1800
fi
