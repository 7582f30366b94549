#!/usr/bin/env bash
# Each test program runs by hand, with nothing of ctest's environment: one
# quick case of each, under `env -i`, must pass.
#   tests_run_by_hand.sh PROGRAM FILTER [PROGRAM FILTER ...]
set -uo pipefail
failed=0
while (($# >= 2)); do
  program="$1" filter="$2"
  shift 2
  if out="$(env -i PATH=/usr/bin:/bin "$program" --gtest_filter="$filter" 2>&1)"; then
    echo "ok: $(basename "$program") $filter"
  else
    echo "FAIL: $(basename "$program") $filter, run without an environment:" >&2
    tail -n 20 <<<"$out" >&2
    failed=1
  fi
done
(($# == 0)) || { echo "usage: tests_run_by_hand.sh PROGRAM FILTER [PROGRAM FILTER ...]" >&2; exit 2; }
exit "$failed"
