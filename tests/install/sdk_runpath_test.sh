#!/usr/bin/env bash
# Plug-ins and programs that link librixsdk, built with the SDK's CMake
# helpers against an installed (and relocated) prefix, then installed into a
# folder of their own: the plug-in loads (dlopen by path, as the manager does)
# and the program runs, with no library path set, because both carry a run
# path to the prefix's library folder as well as $ORIGIN.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/install_lib.sh"
: "${RIX_BUILD_DIR:?}" "${RIX_SOURCE_DIR:?}"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/rix-runpath-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

install_relocated "$tmp"

# A sanitizer build's library needs its runtime in the programs too.
sanitize=()
case "$(readelf -d "$prefix/$libdir/librixsdk.so.1")" in
  *libasan*) sanitize=(-DCMAKE_C_FLAGS=-fsanitize=address,undefined) ;;
  *libtsan*) sanitize=(-DCMAKE_C_FLAGS=-fsanitize=thread) ;;
esac
run_sdk_runpath_project "$tmp" -DCMAKE_PREFIX_PATH="$prefix" "${sanitize[@]}"
want="$(realpath "$prefix/$libdir")"
for f in "$sdk_service/libsdkuser.so" "$sdk_service/sdkuser-ui"; do
  runpath="$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')"
  [[ ":$runpath:" == *":$want:"* ]] || fail "${f##*/}: run path '$runpath' lacks $want"
  [[ "$runpath" != *"$sdk_project"* ]] || fail "${f##*/}: run path '$runpath' names the build folder"
done
echo "ok: the installed plug-in and program carry the run path $want"
