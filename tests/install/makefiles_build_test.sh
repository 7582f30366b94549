#!/usr/bin/env bash
# The build as most users type it: `cmake -S . -B build && cmake --build build`
# uses the Unix Makefiles generator, not the presets' Ninja. Configures the
# tree that way (without tests and benchmarks) and makes one manual page,
# which needs its program built and help2man writing into a folder of the
# build tree. Skipped without help2man or make.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/install_lib.sh"
: "${RIX_SOURCE_DIR:?}"
command -v help2man >/dev/null || { echo "help2man is not installed: no manual pages to make"; exit 77; }
command -v make >/dev/null || { echo "make is not installed"; exit 77; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/rix-makefiles-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cmake -S "$RIX_SOURCE_DIR" -B "$tmp/build" -G "Unix Makefiles" -DRIX_BUILD_TESTS=OFF \
  -DRIX_BUILD_BENCH=OFF >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log" >&2; fail "configuring with Unix Makefiles failed"; }
cmake --build "$tmp/build" --target rix_man_gatestub -j 2 >"$tmp/build.log" 2>&1 ||
  { tail -n 30 "$tmp/build.log" >&2; fail "making a manual page with Unix Makefiles failed"; }
page="$tmp/build/packaging/man/gatestub.1.gz"
[[ -s "$page" ]] || fail "no manual page $page"
zcat "$page" | grep -q '^\.SH DESCRIPTION' || fail "gatestub.1 has no description"
echo "ok: Unix Makefiles configure the tree and make a manual page"
