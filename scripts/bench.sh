#!/usr/bin/env bash
# Builds the benchmark programs of bench/ (default preset) and runs each of
# them, every one measuring its baseline in the same run, then prints one table:
# path, baseline, the figure now, the ratio, the goal and whether it is met.
#
# Usage: scripts/bench.sh [--reps N] [--filter REGEX] [--out DIR] [--no-build]
#                         [--timeout SECONDS] [--jobs N]
#   --reps N        repetitions of every benchmark (default 3); the table shows
#                   the median over them and, for ratios, their range
#   --filter REGEX  only the programs whose name matches (grep -E), e.g. 'kipc|trace'
#   --out DIR       keeps each program's JSON and log in DIR (default: a new
#                   folder under /tmp, printed at the end)
#   --no-build      runs what build/default holds
#   --timeout S     bound of one program's run (default 1800); its processes end then
#   --jobs N        parallel build jobs (default 4)
# Exit status: 0 when every selected program ran and reported its figures,
# 1 when one failed (the table marks it and says why), 2 on bad usage or a
# failed build. A missed goal does not change the status.
set -uo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="$root/build/default"

reps=3
filter=""
out=""
do_build=1
limit=1800
jobs=4
usage() { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; }
while (($#)); do
  case "$1" in
    --reps) reps="${2:-}"; shift 2 ;;
    --filter) filter="${2:-}"; shift 2 ;;
    --out) out="${2:-}"; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --timeout) limit="${2:-}"; shift 2 ;;
    --jobs) jobs="${2:-}"; shift 2 ;;
    --help|-h) usage; exit 0 ;;
    *) echo "bench.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
for number in "$reps" "$limit" "$jobs"; do
  [[ "$number" =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: '$number' is not a positive number (see --help)" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "bench.sh: python3 is needed to read the results" >&2; exit 2; }

# Every program that bench/ declares with rix_bench().
mapfile -t programs < <(grep -ho 'rix_bench(NAME [A-Za-z0-9_]*' bench/*/CMakeLists.txt | awk '{print $2}' | sort)
if [[ -n "$filter" ]]; then
  mapfile -t programs < <(printf '%s\n' "${programs[@]}" | grep -E -- "$filter" || true)
fi
if ((${#programs[@]} == 0)); then
  echo "bench.sh: no benchmark program matches '$filter'" >&2
  exit 2
fi

if ((do_build)); then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake --preset default >/dev/null || { echo "bench.sh: configuring the default preset failed" >&2; exit 2; }
  fi
  echo "building ${programs[*]} ..." >&2
  if ! cmake --build --preset default -j "$jobs" --target "${programs[@]}" >"${TMPDIR:-/tmp}/rix-bench-build.$$.log" 2>&1; then
    tail -30 "${TMPDIR:-/tmp}/rix-bench-build.$$.log" >&2
    echo "bench.sh: the build failed (log: ${TMPDIR:-/tmp}/rix-bench-build.$$.log)" >&2
    exit 2
  fi
  rm -f "${TMPDIR:-/tmp}/rix-bench-build.$$.log"
fi

if [[ -z "$out" ]]; then
  out="$(mktemp -d "${TMPDIR:-/tmp}/rix-bench-XXXXXX")"
else
  mkdir -p "$out" || exit 2
fi

# One program at a time. `timeout` runs it in a process group of its own and,
# at the bound, signals that whole group: receivers a benchmark started end
# with it.
running=""
stop() {
  if [[ -n "$running" ]]; then kill -TERM "$running" 2>/dev/null; wait "$running" 2>/dev/null; fi
  echo "bench.sh: interrupted; results so far in $out" >&2
  exit 1
}
trap stop INT TERM

machine="$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -r)"
commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet 2>/dev/null || echo '+changes')"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
started="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
for program in "${programs[@]}"; do
  binary="$build/bench/$program"
  status="$out/$program.status"
  if [[ ! -x "$binary" ]]; then
    echo "not built: $binary is missing" >"$status"
    echo "$program: not built" >&2
    continue
  fi
  echo "running $program ($reps repetitions) ..." >&2
  begin=$SECONDS
  timeout -k 30 "$limit" "$binary" --benchmark_repetitions="$reps" \
    --benchmark_out="$out/$program.json" --benchmark_out_format=json \
    >"$out/$program.log" 2>&1 &
  running=$!
  wait "$running"
  rc=$?
  running=""
  if ((rc == 124 || rc == 137)); then
    echo "timed out after ${limit} s" >"$status"
  elif ((rc != 0)); then
    echo "exit status $rc: $(grep -v '^\s*$' "$out/$program.log" | tail -1 | cut -c1-160)" >"$status"
  else
    echo "ok" >"$status"
  fi
  echo "  $(cat "$status") ($((SECONDS - begin)) s)" >&2
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$out" "$reps" "$machine" "$commit" "$started" "$load_before" "$load_after" \
  "${filter:-all}" "${programs[@]}" <<'PYTHON'
import json, math, os, re, statistics, sys

out, reps, machine, commit, started, load_before, load_after, selection = sys.argv[1:9]
programs = sys.argv[9:]

# The goals: one row per path. Columns (TAB-separated):
#   program, benchmark (regex on the run name), path, baseline in the same run,
#   the figure now (format over the counters), the ratio (expression), the
#   goal (<=X, >=X or "-" for none), where the goal comes from.
# Expressions use c(counter) of the row's benchmark, c(counter, regex) of
# another benchmark of the same program; "real_time" is the benchmark's time
# in ns. In the figure, [[regex|counter|format]] is another benchmark's median.
# A ratio marked * is computed here: the benchmark reports no such counter.
GOALS = """
kipc_bench	^BM_QueryRoundTrip/	KIPC query round trip	raw SOCK_SEQPACKET, same connects and reply pipe	{kipc_median_us:.0f} vs {raw_median_us:.0f} us	c('ratio')	<=1.25	issue table
kipc_bench	^BM_Requests/	KIPC one-way requests (raw rate / KIPC rate)	raw SOCK_SEQPACKET connect + write + close	{kipc_per_second:.0f} vs {raw_per_second:.0f} /s	c('ratio')	-	none
trace_bench	^TraceWithoutLogServer/	trace call, no log server	one relaxed atomic increment	{trace_ns:.1f} vs {baseline_ns:.1f} ns	c('cost_vs_baseline')	<=1.5	issue table
trace_bench	^TraceThroughRixlogd/	trace lines through rixlogd (rate / raw rate)	raw connect + send + close to a drain server	{lines_per_s:.0f} vs {baseline_per_s:.0f} /s	*c('lines_per_s')/c('baseline_per_s')	>=0.9	issue table
registry_bench	^BM_GetRegDWSetting/real_time/threads:1$	registry DWORD read (GetRegDWSetting)	raw SQLite prepared SELECT	{reads_per_s:.0f} vs {baseline_reads_per_s:.0f} /s	c('cost_vs_raw')	<=1.2	issue table
registry_bench	^BM_GetRegDWSetting/real_time/threads:2$	registry reads, 2 threads (rate / 1-thread rate, CPU time)	the same helper on 1 thread	{reads_per_s:.0f} vs [[^BM_GetRegDWSetting/real_time/threads:1$|reads_per_s|.0f]] /s	*c('reads_per_s')/c('reads_per_s', r'^BM_GetRegDWSetting/real_time/threads:1$')	>=1.7	issue table
registry_bench	^BM_GetRegDWSetting/real_time/threads:2$	raw SQLite reads, 2 threads (rate / 1-thread rate, CPU time): the reference for the row above	the raw read on 1 thread	{baseline_reads_per_s:.0f} vs [[^BM_GetRegDWSetting/real_time/threads:1$|baseline_reads_per_s|.0f]] /s	*c('baseline_reads_per_s')/c('baseline_reads_per_s', r'^BM_GetRegDWSetting/real_time/threads:1$')	-	none
registry_bench	^BM_RegQueryValueOpenKey/	registry read on an open key (RegQueryValue)	raw SQLite prepared SELECT	{reads_per_s:.0f} vs {baseline_reads_per_s:.0f} /s	c('cost_vs_raw')	-	none
registry_bench	^BM_PutRegSetting/	registry write (PutRegSetting, publishes the shared copy)	raw upsert in a write transaction	{writes_per_s:.0f} vs {baseline_writes_per_s:.0f} /s	c('cost_vs_raw')	-	none
page_bench	^BM_GenerateHTML/10/	page generation, 10 services	xsltproc spawned on the same files	{us_per_service:.0f} us/service, xsltproc {xsltproc_ms:.1f} ms	c('x_xsltproc')	-	none
page_bench	^BM_GenerateHTML/100/	page generation, 100 services	xsltproc spawned on the same files	{us_per_service:.0f} us/service, xsltproc {xsltproc_ms:.1f} ms	c('x_xsltproc')	-	none
page_bench	^BM_GenerateHTML/1000/	page generation, 1000 services	xsltproc spawned on the same files	{us_per_service:.0f} us/service, xsltproc {xsltproc_ms:.1f} ms	c('x_xsltproc')	<=0.5	issue table
catalog_bench	^BM_RegisterNewService/10$	catalogue registration, 10 services	libxml2 parse + append + atomic save (two fsyncs)	{register_us:.0f} vs {baseline_us:.0f} us	c('ratio')	<=2	issue table
catalog_bench	^BM_RegisterNewService/100$	catalogue registration, 100 services	libxml2 parse + append + atomic save (two fsyncs)	{register_us:.0f} vs {baseline_us:.0f} us	c('ratio')	-	none
catalog_bench	^BM_RegisterNewService/1000$	catalogue registration, 1000 services	libxml2 parse + append + atomic save (two fsyncs)	{register_us:.0f} vs {baseline_us:.0f} us	c('ratio')	<=2	issue table
sdk_bench	^BM_StatusQuery/	SDK status query with a time-out	the same query without a time-out	{sdk_median_us:.0f} vs {sdk_nolimit_median_us:.0f} us (raw KIPC {kipc_median_us:.0f})	*c('ratio')/c('nolimit_ratio')	<=1.15	issue table
agent_bench	^BM_StatusThroughAgent/	SDK status through the manager	raw KIPC query to a bare receiver	{sdk_median_us:.0f} vs {raw_median_us:.0f} us	c('ratio')	<=1.14	kept: 0.99
agent_bench	^BM_StatusThroughAgent/	idle manager, resident (MB)	-	{idle_rss_kib:.0f} kB (Pss {idle_pss_kib:.0f} kB)	*c('idle_rss_kib')/1024	<=10	kept: 9.0 MB
agent_bench	^BM_StatusThroughAgent/	idle manager, wake-ups a second	-	{idle_wakeups_per_s:.2f} /s	*c('idle_wakeups_per_s')	<=0	kept: none
event_wake_bench	^BM_NamedEventPingPong/	event wake (named-event ping-pong)	raw futex ping-pong	{round_trip_ns:.0f} vs {baseline_futex_ns:.0f} ns	c('ratio')	<=1.15	kept: 1.00
server_bench	^BM_RelayVsDirectPost/64$	CGI relay, 64 bytes	direct libcurl POST	{relay_median_us:.0f} vs {direct_median_us:.0f} us	c('ratio')	<=1.3	kept: 1.13
server_bench	^BM_RelayVsDirectPost/1048576$	CGI relay, 1 MiB	direct libcurl POST	{relay_median_us:.0f} vs {direct_median_us:.0f} us	c('ratio')	-	none
pluginhost_bench	^BM_SetDataRoundTrip/64$	plug-in call overhead, 64 bytes (ns)	direct RixPlugin_SetData + Free	{host_ns:.0f} vs {direct_ns:.0f} ns	*c('overhead_ns')	<=353	kept: 307 ns
pluginhost_bench	^BM_SetDataRoundTrip/1048576$	plug-in call, 1 MiB (host / direct)	direct RixPlugin_SetData + Free	{host_ns:.0f} vs {direct_ns:.0f} ns	c('ratio')	-	none
update_bench	^BM_DownloadAndVerify50MB/	update engine, 50 MB (engine rate / baseline rate)	curl + sha256sum	{engine_MBps:.0f} vs {baseline_MBps:.0f} MB/s	c('ratio')	>=1.96	kept: 2.3
tcp_bench	^BM_ConnectAcceptWithOwner/	owner check per connection (with / without)	connect + accept + close without the look-up	{real_time:.0f} vs [[^BM_ConnectAccept/|real_time|.0f]] ns	*c('real_time')/c('real_time', r'^BM_ConnectAccept/')	<=1.5	kept: 1.3-1.5
tcp_bench	^BM_OwnerLookupAlone/	owner look-up alone (us)	-	{real_time:.0f} ns	*c('real_time')/1000	<=10.9	kept: 9.0-9.5 us
codec_bench	^BM_Base64Encode/65536$	Base64 encode 64 KiB (baseline / ours)	naive encoder	{ns_per_byte:.2f} vs {baseline_ns_per_byte:.2f} ns/B	c('speedup')	-	none
codec_bench	^BM_Base64Decode/65536$	Base64 decode 64 KiB (baseline / ours)	naive decoder	{ns_per_byte:.2f} vs {baseline_ns_per_byte:.2f} ns/B	c('speedup')	-	none
codec_bench	^BM_UrlEncode/16384$	URL encode 16 KiB (baseline / ours)	naive encoder	{ns_per_byte:.2f} vs {baseline_ns_per_byte:.2f} ns/B	c('speedup')	-	none
agent_bench	^BM_MemoryAfterLargeMessages/	manager memory after 4 x 64 MiB trusted messages (settled / idle)	idle resident size	{idle_rss_kib:.0f} kB idle, {after_rss_kib:.0f} kB after, {settled_rss_kib:.0f} kB after {settle_s:.1f} s	c('settled_ratio')	<=2	issue table
"""

rows = [line.split("\t") for line in GOALS.strip("\n").splitlines()]
for row in rows:
    if len(row) != 8:
        sys.exit(f"bench.sh: a goal row has {len(row)} columns, not 8: {row}")


def load(program):
    """Per benchmark run name: a list of per-repetition dicts (counters,
    real_time in ns); aggregates only when the benchmark reports no repetition."""
    path = os.path.join(out, program + ".json")
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        return None, f"no readable results ({e.__class__.__name__})"
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    runs, medians, errors = {}, {}, {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
            continue
        values = {k: v for k, v in b.items() if isinstance(v, (int, float)) and not isinstance(v, bool)}
        if "real_time" in values:
            values["real_time"] = values["real_time"] * scale.get(b.get("time_unit", "ns"), 1)
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = values
        else:
            runs.setdefault(name, []).append(values)
    for name, values in medians.items():
        runs.setdefault(name, [values])
    return (runs, errors), None


def find(runs, pattern):
    return [name for name in runs if re.search(pattern, name)]


results = {}
for program in programs:
    status_path = os.path.join(out, program + ".status")
    status = open(status_path).read().strip() if os.path.exists(status_path) else "did not run"
    if os.path.exists(os.path.join(out, program + ".json")):
        loaded, why = load(program)  # a program that failed late may still have results
        if loaded is None and status != "ok":
            why = status
    else:
        loaded, why = None, status
    results[program] = (status, loaded, why)


def median(values):
    return statistics.median(values) if values else float("nan")


def cell_number(x):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return "-"
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def goal_cell(goal, source):
    text = goal if goal == "-" else goal.replace("<=", "<= ").replace(">=", ">= ")
    return text + (f" ({source})" if source.startswith("kept") else "")


table = []
failures = []
for program, pattern, path, baseline, now_format, expression, goal, source in rows:
    if program == "-":
        if selection == "all":
            table.append([path, baseline, now_format, "-", "back under 2x idle within a minute", "not measured"])
        continue
    if program not in results:
        continue  # not selected
    status, loaded, why = results[program]
    if loaded is None:
        table.append([path, baseline, "-", "-", goal_cell(goal, source), f"FAILED: {why}"])
        continue
    (runs, errors) = loaded
    names = find(runs, pattern)
    failed = [errors[n] for n in errors if re.search(pattern, n)]
    if not names:
        reason = failed[0] if failed else (status if status != "ok" else "no such benchmark in the results")
        table.append([path, baseline, "-", "-", goal_cell(goal, source), f"FAILED: {reason}"])
        continue
    name = names[0]
    repetitions = runs[name]

    def c_for(index):
        def c(counter, other=None):
            source_runs = repetitions
            if other is not None:
                others = find(runs, other)
                if not others:
                    raise KeyError(f"no benchmark {other}")
                source_runs = runs[others[0]]
            chosen = source_runs[min(index, len(source_runs) - 1)]
            if counter not in chosen:
                raise KeyError(f"no counter {counter}")
            return float(chosen[counter])
        return c

    computed = expression.startswith("*")
    expr = expression.lstrip("*")
    ratios = []
    try:
        if expr != "-":
            for index in range(len(repetitions)):
                ratios.append(eval(expr, {"__builtins__": {}}, {"c": c_for(index)}))
        medians = {k: median([r[k] for r in repetitions if k in r]) for k in repetitions[0]}

        def other_median(match):
            other, counter, spec = match.group(1).split("|")
            others = find(runs, other)
            if not others:
                raise KeyError(f"no benchmark {other}")
            return format(median([r[counter] for r in runs[others[0]] if counter in r]), spec)

        now = re.sub(r"\[\[(.*?)\]\]", other_median, now_format).format(**medians)
    except (KeyError, ZeroDivisionError, ValueError) as e:
        table.append([path, baseline, "-", "-", goal_cell(goal, source), f"FAILED: {e}"])
        continue
    ratio = median(ratios) if ratios else None
    ratio_text = cell_number(ratio)
    if len(ratios) > 1:
        ratio_text += f" ({cell_number(min(ratios))}-{cell_number(max(ratios))})"
    if computed:
        ratio_text += " *"
    if failed:
        verdict = f"FAILED in {len(failed)} repetition(s): {failed[0]}"
    elif goal == "-" or ratio is None:
        verdict = "-"
    else:
        bound = float(goal[2:])
        ok = ratio <= bound if goal.startswith("<=") else ratio >= bound
        verdict = "met" if ok else "MISSED"
    table.append([path, baseline, now, ratio_text, goal_cell(goal, source), verdict])

for program in programs:
    status, loaded, why = results[program]
    if status != "ok":
        failures.append(f"{program}: {status}")
    elif loaded is None:
        failures.append(f"{program}: {why}")
    else:
        for name, message in loaded[1].items():
            failures.append(f"{program} {name}: {message}")

header = ["path", "baseline (same run)", "now (ours vs baseline, median)", "ratio (range)", "goal", "met"]
print()
print(f"rix benchmarks, commit {commit}, {started}; {machine}")
print(f"load average before {load_before}, after {load_after}; {reps} repetition(s) each")
print()
print("| " + " | ".join(header) + " |")
print("|" + "|".join("---" for _ in header) + "|")
for line in table:
    print("| " + " | ".join(line) + " |")
print()
print("* computed by bench.sh from the benchmark's counters or times: the program reports no such ratio.")
print("Kept paths: the goal is the recorded figure plus 15 % (the run-to-run spread on a shared machine),")
print("or the component's documented limit where that is tighter.")
print(f"JSON and logs: {out}")
if failures:
    print()
    print("Failures:")
    for f in failures:
        print("  " + f)
    sys.exit(1)
PYTHON
