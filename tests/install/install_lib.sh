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
