#!/usr/bin/env bash
# Builds the libFuzzer harnesses (the `fuzz` preset, clang) and runs each one
# for a bounded time, two at a time, from a copy of its seed corpus (the
# repository is left as it is). Fails when a harness crashes, hangs, leaks or
# trips a sanitizer, printing how to reproduce it.
#
# Usage: scripts/fuzz.sh [harness...]      (default: every harness)
#   RIX_FUZZ_SECONDS   seconds per harness (default 30); a longer run by hand:
#                      RIX_FUZZ_SECONDS=600 scripts/fuzz.sh
#   RIX_FUZZ_JOBS      harnesses run at once (default 2)
#   RIX_FUZZ_KEEP      a folder that receives the grown corpora and the logs
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${RIX_FUZZ_SECONDS:-30}"
jobs="${RIX_FUZZ_JOBS:-2}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
bin=build/fuzz/fuzz
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"

if (($# > 0)); then
  harnesses=("$@")
else
  harnesses=()
  for f in "$bin"/fuzz_*; do [[ -x "$f" ]] && harnesses+=("${f##*/fuzz_}"); done
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/rix-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT

run_one() {
  local h="$1" dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/tmp"
  if [[ -d "fuzz/corpus/$h" ]]; then cp -R "fuzz/corpus/$h/." "$dir/corpus/"; fi
  # Each harness keeps its temporary roots below its own folder.
  TMPDIR="$dir/tmp" "$bin/fuzz_$h" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1
}

declare -A pids=()
failed=()
finish() {
  local h="$1" rc="$2" dir="$work/$1" stats
  stats="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$dir/log" | tail -1 || true)"
  if ((rc == 0)); then
    echo "fuzz $h: ok  ${stats:-}"
  else
    failed+=("$h")
    echo "fuzz $h: FAILED (exit $rc)"
    grep -E 'ERROR|SUMMARY|^\s+#[0-9]+ ' "$dir/log" | head -40 || true
    local a
    for a in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir"/slow-unit-*; do
      [[ -e "$a" ]] || continue
      cp "$a" "$artifacts/$h-${a##*/}"
      echo "  reproduce: $bin/fuzz_$h $artifacts/$h-${a##*/}"
    done
  fi
  if [[ -n "${RIX_FUZZ_KEEP:-}" ]]; then
    mkdir -p "$RIX_FUZZ_KEEP/$h"
    cp -R "$dir/corpus" "$RIX_FUZZ_KEEP/$h/" && cp "$dir/log" "$RIX_FUZZ_KEEP/$h/log"
  fi
}

wait_any() {
  local done_pid="" rc=0 h
  wait -n -p done_pid "${pids[@]}" || rc=$?
  for h in "${!pids[@]}"; do
    if [[ "${pids[$h]}" == "$done_pid" ]]; then
      unset "pids[$h]"
      finish "$h" "$rc"
      return
    fi
  done
}

echo "fuzz: ${#harnesses[@]} harnesses, ${seconds} s each, ${jobs} at once"
for h in "${harnesses[@]}"; do
  [[ -x "$bin/fuzz_$h" ]] || { echo "fuzz: no harness $h" >&2; exit 2; }
  while ((${#pids[@]} >= jobs)); do wait_any; done
  run_one "$h" &
  pids[$h]=$!
done
while ((${#pids[@]} > 0)); do wait_any; done

if ((${#failed[@]} > 0)); then
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every harness passed"
