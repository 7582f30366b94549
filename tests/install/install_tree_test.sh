#!/usr/bin/env bash
# The installed tree: `cmake --install` into a temporary prefix, copied to
# another folder (a relocated installation), checked for its layout and for
# build paths, used by a plug-in project through find_package(rixsdk), and
# running the demo's flow with only the copy on PATH. Where a private mount
# namespace can be made, the source and build folders are hidden for the run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/install_lib.sh"
: "${RIX_BUILD_DIR:?}" "${RIX_SOURCE_DIR:?}"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/rix-install-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

install_relocated "$tmp"

# --- layout ------------------------------------------------------------------
private="$prefix/$libdir/rix"
for f in "$private/libVuVavezu.so" "$private/librixpanel_window.so" "$private/ZERarEdi.so" \
  "$private/examples/rixecho/librixecho.so" "$prefix/include/rixsdk/rixsdk.h" \
  "$prefix/$libdir/cmake/rixsdk/rixsdkConfig.cmake" "$prefix/share/rix/RIXHTML/RIX_HTML_Generator.xslt" \
  "$prefix/share/doc/rix/copyright" "$prefix/share/doc/rix/changelog.gz" \
  "$prefix/lib/systemd/system/kvlisten.service" "$prefix/lib/tmpfiles.d/rix.conf" \
  "$prefix/share/bash-completion/completions/rixctl"; do
  [[ -e "$f" ]] || fail "missing ${f#"$prefix"/}"
done
# Sanitizer builds make no manual pages (packaging/CMakeLists.txt).
if [[ -d "$RIX_BUILD_DIR/packaging/man" ]]; then
  for p in "${rix_programs[@]}"; do
    [[ -s "$prefix/share/man/man1/$p.1.gz" ]] || fail "no manual page for $p"
    zcat "$prefix/share/man/man1/$p.1.gz" | grep -q '^\.SH DESCRIPTION' || fail "$p.1 has no description"
  done
fi
[[ "$(readelf -d "$prefix/$libdir/librixsdk.so.1" | grep SONAME)" == *"librixsdk.so.1"* ]] ||
  fail "librixsdk.so.1 has no soname librixsdk.so.1"
echo "ok: layout ($libdir, private folder $libdir/rix, manual pages)"
# rixctl's completion: commands, and the setting names rixctl itself lists.
words="$(PATH="$prefix/bin:$PATH" bash -c 'source "$1"; COMP_WORDS=(rixctl con); COMP_CWORD=1; _rixctl
  echo "${COMPREPLY[*]}"; COMP_WORDS=(rixctl config set se); COMP_CWORD=3; _rixctl; echo "${COMPREPLY[*]}"' \
  _ "$prefix/share/bash-completion/completions/rixctl" 2>&1)"
[[ "$words" == "config"$'\n'"server=" ]] || fail "rixctl's completion offered '$words'"
echo "ok: rixctl's bash completion"
check_no_build_paths "$prefix"
PATH="$prefix/bin:/usr/bin:/bin" check_help_and_version "$prefix/bin"

# --- the SDK's CMake package, from a project outside the tree -----------------
consumer="$tmp/consumer"
cp -r "$here/sdk_consumer" "$consumer"
cp "$RIX_SOURCE_DIR/examples/rixecho/rixecho_plugin.c" "$RIX_SOURCE_DIR/examples/rixecho/logo.gif" "$consumer/"
# A sanitizer build's library needs its runtime in the program too.
sanitize=()
case "$(readelf -d "$prefix/$libdir/librixsdk.so.1")" in
  *libasan*) sanitize=(-DCMAKE_C_FLAGS=-fsanitize=address,undefined) ;;
  *libtsan*) sanitize=(-DCMAKE_C_FLAGS=-fsanitize=thread) ;;
esac
cmake -S "$consumer" -B "$consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "${sanitize[@]}" \
  >"$tmp/consumer.log" 2>&1 &&
  cmake --build "$consumer/build" >>"$tmp/consumer.log" 2>&1 ||
  { cat "$tmp/consumer.log" >&2; fail "the plug-in project did not build against the installed SDK"; }
! grep -qF "$RIX_SOURCE_DIR" "$consumer/build/build.ninja" || fail "the plug-in project used the source tree"
[[ "$(readelf -d "$consumer/build/libecho.so" | grep RUNPATH)" == *"[\$ORIGIN:$(realpath "$prefix/$libdir")]"* ]] ||
  fail "the plug-in's run path is not \$ORIGIN and the SDK's folder"
nm -D --defined-only "$consumer/build/libecho_res.so" | grep -q RixResource_Lookup ||
  fail "the resource library exports no RixResource_Lookup"
out="$(RIX_RUNTIME_DIR="$tmp/run" "$consumer/build/sdk_status")" || fail "sdk_status failed"
[[ "$out" == "status: "* ]] || fail "sdk_status printed '$out'"
echo "ok: find_package(rixsdk) builds a plug-in, its resource library and an SDK program ($out)"

# --- crashwire in the installed tree -------------------------------------------
# A program of the suite installed in bin links the installed libcrashwire from
# the private folder; its resource library is there, not beside the program,
# and the program may not write its own folder (uid 65534 when run as root).
crash="$tmp/crash"
mkdir -p "$crash/tmp"
chmod 0755 "$tmp"
chmod 1777 "$crash/tmp"
c++ -std=c++20 -O1 -g -fno-omit-frame-pointer "${sanitize[@]/#-DCMAKE_C_FLAGS=/}" \
  -I"$prefix/include" "$RIX_SOURCE_DIR/crashwire/example/crashwire_demo.cpp" \
  "$private/libcrashwire.so.1" -Wl,-z,now -Wl,-rpath,"\$ORIGIN/../$libdir/rix" -pthread \
  -o "$prefix/bin/crashwire_demo" >"$tmp/crash-build.log" 2>&1 ||
  { cat "$tmp/crash-build.log" >&2; fail "a program did not build against the installed libcrashwire"; }
[[ ! -e "$prefix/bin/ZERarEdi.so" ]] || fail "ZERarEdi.so is installed beside the programs"
chmod a-w "$prefix/bin"
as_other=()
if [[ $(id -u) -eq 0 ]]; then as_other=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi
set +e
{ # (the shell's own "Segmentation fault" line goes nowhere)
  "${as_other[@]}" env -i "PATH=/usr/bin:/bin" "TMPDIR=$crash/tmp" "LANG=C" \
    "RIX_TEST_SYSLOG_SOCKET=$crash/no-syslog" "RIX_REGISTRY=$crash/tmp/registry.db" \
    "$prefix/bin/crashwire_demo" >"$crash/out.log" 2>&1
} 2>/dev/null
status=$?
set -e
chmod u+w "$prefix/bin"
[[ $status -eq 139 ]] || { cat "$crash/out.log" >&2; fail "crashwire_demo ended with $status, not by SIGSEGV"; }
grep -q 'crashwire_demo: report filed' "$crash/out.log" ||
  { cat "$crash/out.log" >&2; fail "the installed program got no report"; }
[[ ! -e "$prefix/bin/Temp" ]] || fail "a spool folder was made beside the installed program"
dumps=("$crash/tmp"/crashwire_demo-*.dmp)
reports=("$crash/tmp"/crashwire_demo-*.report)
[[ -s "${dumps[0]}" && ${#dumps[@]} -eq 1 ]] || fail "no dump in the temporary folder"
[[ -s "${reports[0]}" && ${#reports[@]} -eq 1 ]] || fail "no report in the temporary folder"
grep -qx "Dump=${dumps[0]}" "${reports[0]}" || fail "the report does not name its dump"
grep -qx 'EventType=Sentrel gets an exception.' "${reports[0]}" ||
  fail "the report lacks the installed resource library's texts"
echo "ok: an installed program's crash is reported (texts from $libdir/rix/ZERarEdi.so, report and dump in the temporary folder)"
# The event source names the resource library where it is installed.
RIX_REGISTRY="$crash/registry.db" "$prefix/bin/crashwire_demo" --register >/dev/null ||
  fail "crashwire_demo --register failed"
key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Halvik Sentrel Client'
RIX_REGISTRY="$crash/registry.db" "$prefix/bin/rixreg" query "$key" /v EventMessageFile |
  grep -qF "$(realpath "$private")/ZERarEdi.so" ||
  fail "the event source does not name $libdir/rix/ZERarEdi.so"
rm -f "$prefix/bin/crashwire_demo"
echo "ok: the event source names the installed resource library"

# --- the demo's flow from the copy only ---------------------------------------
mkdir -p "$tmp/scripts"
cp "$RIX_SOURCE_DIR/scripts/demo.sh" "$tmp/scripts/demo.sh"
run_demo=(env -i "PATH=$prefix/bin:/usr/bin:/bin" "HOME=$tmp" "TMPDIR=$tmp" "RIX_PREFIX=$prefix"
  bash "$tmp/scripts/demo.sh")
hide='mount -t tmpfs -o size=1m rix-hidden "$1" && exec "${@:2}"'
if [[ $(id -u) -eq 0 ]] && unshare -m true 2>/dev/null; then
  echo "running the demo with $RIX_SOURCE_DIR hidden (private mount namespace)"
  unshare -m bash -c "$hide" hide "$RIX_SOURCE_DIR" "${run_demo[@]}" >"$tmp/demo.log" 2>&1 ||
    { cat "$tmp/demo.log" >&2; fail "the demo's flow failed from the installed tree"; }
else
  echo "running the demo with only the installed copy on PATH (no mount namespace here)"
  "${run_demo[@]}" >"$tmp/demo.log" 2>&1 ||
    { cat "$tmp/demo.log" >&2; fail "the demo's flow failed from the installed tree"; }
fi
grep -q 'answer: ping' "$tmp/demo.log" || { cat "$tmp/demo.log" >&2; fail "no CGI answer in the demo"; }
grep -q '^demo: done' "$tmp/demo.log" || fail "the demo did not finish"
grep -qF "programs installed in $prefix" "$tmp/demo.log" || fail "the demo did not use the installed programs"
echo "ok: the demo's flow ran from $prefix"
