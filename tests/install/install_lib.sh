# Shared by the install and package tests (sourced).

# Every installed program, by file name.
rix_programs=(rixagent kvlisten rixpanel rixremove rixremove-run rixsdk rixlogd rixtrace rixreg kipc
  rixmgmtd rixprotect rixpack gatestub rixctl)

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
# line naming the program.
check_help_and_version() {
  local p out
  for p in "${rix_programs[@]}"; do
    [[ -x "$1/$p" ]] || fail "program $p is not installed in $1"
    "$1/$p" --help >/dev/null 2>&1 || fail "$p --help failed"
    out="$("$1/$p" --version 2>&1)" || fail "$p --version failed"
    [[ "$out" == "$p (rix) "* ]] || fail "$p --version printed '$out'"
  done
  echo "ok: ${#rix_programs[@]} programs answer --help and --version"
}
