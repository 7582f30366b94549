# Shared by the install and package tests (sourced).

# Every installed program, by file name, and by package: rix (the services and
# tools), rix-panel, librixsdk-dev (the stand-ins and the KIPC tool).
rix_runtime_programs=(rixagent kvlisten rixremove rixremove-run rixsdk rixlogd rixreg rixprotect rixpack
  gatestub rixctl)
rix_panel_programs=(rixpanel)
rix_dev_programs=(rixtrace kipc rixmgmtd)
rix_programs=("${rix_runtime_programs[@]}" "${rix_panel_programs[@]}" "${rix_dev_programs[@]}")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Fails when a file under $1 holds the text of the source or the build folder.
check_no_build_paths() {
  local found
  found="$(grep -rlF -e "$RIX_BUILD_DIR" -e "$RIX_SOURCE_DIR" "$1" || true)"
  [[ -z "$found" ]] || fail "build paths inside: $found"
  echo "ok: no file under $1 names $RIX_SOURCE_DIR or $RIX_BUILD_DIR"
}

# Every program in $1 answers --help and --version with status 0, the version
# line naming the program; $2... the programs (default: all of them).
check_help_and_version() {
  local dir="$1" p out
  shift
  local programs=("$@")
  ((${#programs[@]} > 0)) || programs=("${rix_programs[@]}")
  for p in "${programs[@]}"; do
    [[ -x "$dir/$p" ]] || fail "program $p is not installed in $dir"
    "$dir/$p" --help >/dev/null 2>&1 || fail "$p --help failed"
    out="$("$dir/$p" --version 2>&1)" || fail "$p --version failed"
    [[ "$out" == "$p (rix) "* ]] || fail "$p --version printed '$out'"
  done
  echo "ok: ${#programs[@]} programs answer --help and --version"
}

# run_sdk_runpath_project TMP [CMAKE_ARG...]: builds the project sdk_runpath (a
# plug-in and a program that link librixsdk) with find_package(rixsdk) as the
# arguments let it find the SDK, installs it in TMP/opt/service and checks that
# the installed plug-in loads and calls the SDK, and the installed program runs,
# with nothing but PATH and a private runtime root in the environment. Sets
# sdk_project (the project's folder) and sdk_service (the installed folder).
run_sdk_runpath_project() {
  local tmp="$1" out
  shift
  sdk_project="$tmp/project"
  sdk_service="$tmp/opt/service"
  mkdir -p "$tmp"
  cp -r "$(dirname "${BASH_SOURCE[0]}")/sdk_runpath" "$sdk_project"
  cmake -S "$sdk_project" -B "$sdk_project/build" -G Ninja -DCMAKE_INSTALL_PREFIX="$tmp/opt" "$@" \
    >"$tmp/project.log" 2>&1 &&
    cmake --build "$sdk_project/build" >>"$tmp/project.log" 2>&1 &&
    cmake --install "$sdk_project/build" >>"$tmp/project.log" 2>&1 ||
    { cat "$tmp/project.log" >&2; fail "the SDK project did not build and install"; }
  [[ "$(readelf -d "$sdk_service/libsdkuser.so" | grep RUNPATH)" == *'$ORIGIN'* ]] ||
    fail "the plug-in's run path lost \$ORIGIN"
  local clean=(env -i "PATH=/usr/bin:/bin" "RIX_RUNTIME_DIR=$tmp/run")
  out="$("${clean[@]}" "$sdk_project/build/plugin_loader" "$sdk_service/libsdkuser.so" 2>&1)" ||
    fail "the installed plug-in did not load: $out"
  [[ "$out" == "sdk: -50101 "* ]] || fail "the plug-in's SDK call gave '$out'"
  echo "ok: the installed plug-in loads and calls librixsdk ($out)"
  out="$("${clean[@]}" "$sdk_service/sdkuser-ui" 2>&1)" || fail "the installed program did not run: $out"
  [[ "$out" == "status: -50101 "* ]] || fail "the installed program printed '$out'"
  echo "ok: the installed program runs ($out)"
}

# Installs the build (stripped) into a staging prefix and moves it to
# $1/prefix, so that nothing points into the prefix it was installed for (a
# relocated installation). Sets `prefix` and `libdir` (the library folder,
# relative to the prefix).
install_relocated() {
  local tmp="$1"
  cmake --install "$RIX_BUILD_DIR" --prefix "$tmp/stage" --strip >"$tmp/install.log" ||
    { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
  cp -a "$tmp/stage" "$tmp/prefix"
  rm -rf "$tmp/stage"
  prefix="$tmp/prefix"
  libdir="$(cd "$prefix" && dirname "$(find . -name 'librixsdk.so.1' | head -n 1)")"
  [[ "$libdir" != . ]] || fail "librixsdk.so.1 is not installed"
}
