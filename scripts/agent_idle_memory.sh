#!/usr/bin/env bash
# The manager's idle memory: starts kvlisten (which starts rixagent) in
# temporary roots, waits until the manager answers and rests, then prints its
# VmRSS and smaps_rollup figures and, with --detail, the resident and
# proportional share of each mapping, largest first.
# Usage: scripts/agent_idle_memory.sh [--detail] [BUILD_DIR]   (default build/default)
set -euo pipefail
detail=0
if [[ "${1:-}" == --help ]]; then sed -n 2,6p "$0"; exit 0; fi
if [[ "${1:-}" == --detail ]]; then detail=1; shift; fi
build="$(cd "${1:-$(dirname "$0")/../build/default}" && pwd)"
dir="$(mktemp -d /tmp/rix-idle-memory-XXXXXX)"
listener=""
cleanup() {
  if [[ -n "$listener" ]]; then kill "$listener" 2>/dev/null || true; wait "$listener" || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/run" "$dir/etc"
export RIX_RUNTIME_DIR="$dir/run" RIX_REGISTRY="$dir/registry.db" RIX_CONFIG_DIR="$dir/etc"
"$build/bin/kvlisten" --no-stdin --manager "$build/bin/rixagent" 2>"$dir/kvlisten.log" &
listener=$!
for _ in $(seq 1 300); do
  "$build/bin/rixsdk" status --timeout 1000 >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 2
agent="$( (grep -l "^PPid:[[:space:]]*$listener$" /proc/[0-9]*/status 2>/dev/null || true) | head -1 | cut -d/ -f3)"
[[ -n "$agent" ]] || { echo "rixagent did not start" >&2; exit 1; }
grep -E "^(VmRSS|RssAnon|RssFile|Threads):" "/proc/$agent/status"
grep -E "^(Pss|Pss_Anon|Pss_File|Shared_Clean|Private_Clean|Private_Dirty):" "/proc/$agent/smaps_rollup"
if (( detail )); then
  echo "  Rss kB   Pss kB  mapping"
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "" ? "[anonymous]" : $6); next }
       /^Rss:/ { rss[name] += $2 } /^Pss:/ { pss[name] += $2 }
       END { for (n in rss) printf "%8d %8d  %s\n", rss[n], pss[n], n }' \
      "/proc/$agent/smaps" | sort -rn | head -30
fi
