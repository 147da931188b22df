#!/usr/bin/env bash
# The quick benchmarks of every package, built as the product ships (Release, the lean
# link of the default configuration), each figure printed beside its anchor: the same
# work done by a familiar program or a plain loop in the same run, or the goal when the
# benchmark has no anchor. A build or link change that costs speed shows at once as a
# ratio that moved.
#
#   scripts/bench.sh                 # the quick rows (a few minutes)
#   scripts/bench.sh --all           # also the large workspaces (GBs of disk, much longer)
#   scripts/bench.sh tokenizer cmd   # only programs whose name contains a word
#
# QV_BENCH_BUILD names the build folder (default build/perf), QV_BENCH_JOBS the build
# jobs (default 4). Extra cmake flags go in QV_BENCH_CMAKE_FLAGS (for a comparison with
# -DQV_LEAN_LINK=OFF, in a folder of its own).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BENCH_BUILD:-$root/build/perf}
jobs=${QV_BENCH_JOBS:-4}

all=0
words=()
for a in "$@"; do
  case $a in
    --all) all=1 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) words+=("$a") ;;
  esac
done

# program | benchmark | figure | anchor benchmark, or "goal <value> <unit>", or "-" | anchor figure | better | quick
# figure: "time" (the real time per iteration), "rate" (bytes or items per second), or
# the name of a counter. better: which way is good ("lower" or "higher").
read -r -d '' TABLE <<'EOF' || true
cmd_bench|BM_QuorvaneVersion|time|BM_GitVersion|time|lower|quick
cmd_bench|BM_QuorvaneDaemonStatus|time|BM_GitVersion|time|lower|quick
config_startup_bench|BM_OpenSettingsAndListProviders|time|BM_GitConfigGetUserName|time|lower|quick
context_tokenizer_bench|BM_Cl100kCorpus|MBps|BM_NpmTiktokenCorpus|npm_MBps|higher|quick
context_tokenizer_bench|BM_WorstCaseRepeatedA|time|goal 50 ms|-|lower|quick
context_tokenizer_bench|BM_WorstCaseRepeatedX512KiB|time|goal 50 ms|-|lower|quick
context_tokenizer_bench|BM_EstimateConversation|time|-|-|lower|quick
provider_stream_bench|BM_ChatStreamThroughput|chunks_per_s|BM_CurlReadsSameStream|chunks_per_s|higher|quick
provider_stream_bench|BM_ChatStreamAddedLatency|p99_us|goal 2 ms|-|lower|quick
rpc_bench|BM_DecodeEnvelope/4096|time|-|-|lower|quick
rpc_bench|BM_LinesThroughPipe/4096|rate|-|-|higher|quick
safeguard_bench|BM_CheckFileAccessDefaults|time|-|-|lower|quick
safeguard_bench|BM_IgnoreIsIgnored|time|-|-|lower|quick
safeguard_history_bench|BM_HistoryFirstRead|time|BM_GitRevListObjects|time|lower|quick
safeguard_history_bench|BM_HistoryKeptRead|time|BM_GitRevListObjects|time|lower|quick
safeguard_bench|BM_FindToolchainsUnchanged|time|goal 1 ms|-|lower|quick
safeguard_bench|BM_AuditLineFullStore|time|BM_AuditFileWriteOnly|time|lower|quick
skills_bench|BM_LoadSkills|time|BM_ListAndReadAnchor|time|lower|quick
skills_bench|BM_FindApplicableSkills|time|BM_CompilePerCallAnchor|time|lower|quick
tools_bench|BM_ExecuteRegisteredTool|time|BM_CallToolDirectly|time|lower|quick
tools_bench|BM_GetDefinitions|time|BM_CopyPreparedList|time|lower|quick
tools_file_edit_bench|BM_ReplaceOneLineIn50MB|time|BM_WriteSame50MB|time|lower|quick
tools_file_edit_bench|BM_BatchEdit1000Files|time|BM_WriteSame1000Files|time|lower|quick
usage_bench|BM_CalculateCostFromCatalogue|time|-|-|lower|quick
usage_bench|BM_Track|time|-|-|lower|quick
prompts_bench|BM_BuildSystemPrompt|time|-|-|lower|quick
prompts_bench|BM_RulesForTurn|time|-|-|lower|quick
session_bench|BM_SaveSession|time|BM_Python3Save|time|lower|quick
session_bench|BM_LoadSession|time|BM_Python3Load|time|lower|quick
turn_bench|TurnLoopRun/0|per_turn|ClientAlone/0|per_turn|lower|quick
daemon_bench|BM_HealthCheckDaemon|round_trip_us|BM_HealthCheckEcho|round_trip_us|lower|quick
daemon_bench|BM_IdleRss|rss_mb|goal 8 MiB|-|lower|quick
subagent_bench|SubagentsInFolders/1|time|ClientAlone/1|time|lower|quick
subagent_bench|SubagentsInFolders/8|time|ClientAlone/8|time|lower|quick
subagent_bench|SubagentsInFolders/32|time|ClientAlone/32|time|lower|quick
host_command_bench|BM_OrchestratorForeground|time|BM_ShellToFile|time|lower|quick
tools_sandbox_bench|BM_Confined/0/1000/0|ratio|goal 1.3 x|-|lower|quick
tools_sandbox_bench|BM_Confined/0/1000/1|ratio|goal 1.3 x|-|lower|quick
tools_sandbox_bench|BM_Confined/1/1000/0|extra_ms|goal 3 ms|-|lower|quick
tools_sandbox_bench|BM_Confined/1/1000/1|extra_ms|goal 10 ms|-|lower|quick
tools_sandbox_bench|BM_Confined/0/1000/2|ratio|goal 2 x|-|lower|quick
tools_sandbox_bench|BM_Confined/1/1000/2|ratio|goal 2 x|-|lower|quick
tools_sandbox_bench|BM_Confined/0/10000/0|ratio|goal 1.3 x|-|lower|quick
tools_sandbox_bench|BM_Confined/0/10000/1|ratio|goal 1.3 x|-|lower|quick
tools_sandbox_bench|BM_Confined/1/10000/0|extra_ms|goal 3 ms|-|lower|quick
tools_sandbox_bench|BM_Confined/1/10000/1|extra_ms|goal 10 ms|-|lower|quick
tools_sandbox_bench|BM_Confined/0/10000/2|ratio|goal 2 x|-|lower|quick
tools_sandbox_bench|BM_Confined/1/10000/2|ratio|goal 2 x|-|lower|quick
tools_sandbox_bench|BM_Confined/0/100000/0|ratio|goal 1.3 x|-|lower|all
tools_sandbox_bench|BM_Confined/0/100000/1|ratio|goal 1.3 x|-|lower|all
tools_sandbox_bench|BM_Confined/1/100000/0|extra_ms|goal 3 ms|-|lower|all
tools_sandbox_bench|BM_Confined/1/100000/1|extra_ms|goal 10 ms|-|lower|all
tools_sandbox_bench|BM_Confined/0/100000/2|ratio|goal 2 x|-|lower|all
tools_sandbox_bench|BM_Confined/1/100000/2|ratio|goal 2 x|-|lower|all
tools_sandbox_bench|BM_Confined/0/20000/3|ratio|goal 2 x|-|lower|all
tools_sandbox_bench|BM_Confined/1/20000/3|ratio|goal 2 x|-|lower|all
qc_go_check_bench|BM_GoCheckConfined|time|BM_GoCheckPlain|time|lower|quick
agent_git_context_bench|BM_GitContextUnchanged/1000|time|BM_GitStatus/1000|time|lower|quick
agent_git_context_bench|BM_GitContextAfterEdit/1000|time|BM_GitStatus/1000|time|lower|quick
agent_git_context_bench|BM_GitContextUnchanged/10000|time|BM_GitStatus/10000|time|lower|quick
agent_git_context_bench|BM_GitContextAfterEdit/10000|time|BM_GitStatus/10000|time|lower|quick
mcp_bench|BM_ConnectTen/1|time|BM_ConnectTen/0|time|lower|quick
browser_bench|BM_BrowserReady|time|BM_ChromiumReady|time|lower|quick
browser_bench|BM_BrowserReady|time|BM_ChromiumTabReady|time|lower|quick
browser_bench|BM_ScreenshotTool|time|BM_ChromiumScreenshotCli|time|lower|quick
browser_bench|BM_PageLoadThroughDoor|time|BM_PageLoadDirect|time|lower|quick
controller_bench|Footprint/0|rss_growth_mib|goal 10 MiB|-|lower|all
turn_bench|TurnLoopRun/1000|per_turn|ClientAlone/1000|per_turn|lower|all
daemon_bench|BM_ChatFanOut/24/50/100|daemon_cpu_s|-|-|lower|all
tools_document_bench|BM_DocumentParse1GiB|time|BM_Sha1sum1GiB|time|lower|all
checkpoints_bench|BM_Init_Service|time|BM_Init_Git|time|lower|all
checkpoints_bench|BM_Save_Service|time|BM_Save_Git|time|lower|all
checkpoints_bench|BM_Restore_Service|time|BM_Restore_Git|time|lower|all
codegraph_bench|BM_AnalyzeFiles|time|BM_BareTreeSitterParse|time|lower|all
codegraph_bench|BM_ColdRebuildAndRank/1|time|BM_CtagsGo|time|lower|all
index_bench|BM_LoadStore10k|time|BM_PythonJsonLoad10k|time|lower|all
index_bench|BM_Search100k|time|BM_SumSameFloats100k|time|lower|all
index_bench|BM_WorkspaceRebuildHeaders|time|BM_Sha1sumRecordedFiles|time|lower|all
index_bench|BM_WorkspaceRebuildAfterTouch|time|BM_FindNewer|time|lower|all
swarm_bench|BM_WorkerWorktrees|time|BM_WorktreeAddAndCp|time|lower|all
swarm_bench|BM_WorkspaceSnapshot|time|BM_RsyncExclude|time|lower|all
agent_git_context_bench|BM_GitContextUnchanged/100000|time|BM_GitStatus/100000|time|lower|all
agent_git_context_bench|BM_GitContextAfterEdit/100000|time|BM_GitStatus/100000|time|lower|all
watcher_bench|BM_WatcherBesideInotifywait|extra_cpu_s|goal 0.5 s|-|lower|all
watcher_bench|BM_WatcherBesideInotifywait|extra_rss_mib|goal 16 MiB|-|lower|all
watcher_bench|BM_WatcherBesideInotifywait|latency_max_ms|goal 250 ms|-|lower|all
EOF

wanted() {  # program name
  [ ${#words[@]} -eq 0 ] && return 0
  for w in "${words[@]}"; do [[ $1 == *"$w"* ]] && return 0; done
  return 1
}

# The rows to run, and the benchmark programs they need.
rows=()
programs=()
while IFS= read -r line; do
  [ -z "$line" ] && continue
  IFS='|' read -r prog _ _ _ _ _ when <<<"$line"
  [ "$when" = all ] && [ $all -eq 0 ] && continue
  wanted "$prog" || continue
  rows+=("$line")
  [[ " ${programs[*]-} " == *" $prog "* ]] || programs+=("$prog")
done <<<"$TABLE"
if [ ${#rows[@]} -eq 0 ]; then
  echo "bench: no benchmark matches ${words[*]-}" >&2
  exit 1
fi

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF \
  ${QV_BENCH_CMAKE_FLAGS:-} >/dev/null
cmake --build "$build" -j "$jobs" --target "${programs[@]}" >&2

# The last core this script may run on.
one_core() {
  python3 -c 'import os; print(max(os.sched_getaffinity(0)))'
}

out=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench.XXXXXX")
trap 'rm -rf "$out"' EXIT

for prog in "${programs[@]}"; do
  names=()
  for line in "${rows[@]}"; do
    IFS='|' read -r p bm _ anchor _ _ _ <<<"$line"
    [ "$p" = "$prog" ] || continue
    names+=("$bm")
    [ "$anchor" != - ] && [[ $anchor != goal* ]] && names+=("$anchor")
  done
  # Each name whole (a "/argument" tail of the run's own name may follow); the names
  # hold letters, digits, "_" and "/" only.
  filter=$(printf '%s\n' "${names[@]}" | sort -u | sed 's|^|^|; s|$|(/.*)?$|' | paste -sd'|')
  # The start-up rows time one short process and its anchor: both run on one core the
  # script may use, so a row is the program's own work and not where the scheduler put
  # it (`taskset -c <cores> scripts/bench.sh` chooses the cores).
  pin=()
  case $prog in
    cmd_bench) pin=(taskset -c "$(one_core)") ;;
  esac
  echo "bench: running $prog${pin[*]:+ (${pin[*]})}" >&2
  if ! "${pin[@]}" "$build/bench/$prog" --benchmark_filter="$filter" --benchmark_format=json \
      --benchmark_out="$out/$prog.json" --benchmark_out_format=json >/dev/null 2>"$out/$prog.err"; then
    echo "bench: $prog failed (see its error output below)" >&2
    tail -n 20 "$out/$prog.err" >&2
  fi
done

printf '%s\n' "${rows[@]}" >"$out/rows"
python3 - "$out" <<'PY'
import json, os, sys

out = sys.argv[1]
with open(os.path.join(out, "rows")) as f:
    rows = [line.split("|") for line in f.read().splitlines() if line]
results = {}

def runs(prog):
    if prog not in results:
        path = os.path.join(out, prog + ".json")
        try:
            with open(path) as f:
                results[prog] = json.load(f).get("benchmarks", [])
        except (OSError, ValueError):
            results[prog] = []
    return results[prog]

def find(prog, name):
    for b in runs(prog):
        run = b.get("run_name", b.get("name", ""))
        if run == name or run.startswith(name + "/"):
            return b
    return None

SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
# The counters' units; times among them are compared in seconds.
COUNTER_UNITS = {"MBps": ("MB/s", 1.0), "npm_MBps": ("MB/s", 1.0), "chunks_per_s": ("/s", 1.0),
                 "per_turn": ("s", 1.0), "p99_us": ("us", 1e-6), "round_trip_us": ("us", 1e-6),
                 "daemon_cpu_s": ("s", 1.0), "rss_growth_mib": ("MiB", 1.0), "rss_mb": ("MiB", 1.0),
                 "extra_cpu_s": ("s", 1.0), "extra_rss_mib": ("MiB", 1.0), "latency_max_ms": ("ms", 1e-3),
                 "extra_ms": ("ms", 1e-3), "ratio": ("x", 1.0)}

def figure(b, what):
    """(value, unit text, value in base units) or an error text."""
    if b is None:
        return "not run"
    if b.get("error_occurred"):
        return "skipped: " + b.get("error_message", "")[:40]
    if what == "time":
        unit = b.get("time_unit", "ns")
        return (b["real_time"], unit, b["real_time"] * SCALE.get(unit, 1.0))
    if what == "rate":
        for key, unit in (("bytes_per_second", "B/s"), ("items_per_second", "/s")):
            if key in b:
                return (b[key], unit, b[key])
        return "no rate"
    if what in b:
        unit, scale = COUNTER_UNITS.get(what, (what, 1.0))
        return (b[what], unit, b[what] * scale)
    return "no counter " + what

def text(f):
    if isinstance(f, str):
        return f
    v, unit, base = f
    if unit in SCALE:  # a time: in the unit that reads best
        for name in ("s", "ms", "us", "ns"):
            if base >= SCALE[name] or name == "ns":
                return f"{base / SCALE[name]:.4g} {name}"
    for big, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if unit in ("B/s", "/s", "chunks_per_s") and v >= big:
            return f"{v / big:.3g} {suffix}{unit}"
    return f"{v:.4g} {unit}"

lines = [("program", "benchmark", "figure", "anchor", "anchor figure", "ratio")]
for prog, bm, what, anchor, anchor_what, better, _ in rows:
    ours = figure(find(prog, bm), what)
    if anchor == "-":
        theirs, anchor_name = None, "-"
    elif anchor.startswith("goal "):
        _, value, unit = anchor.split()
        theirs = (float(value), unit, float(value) * SCALE.get(unit, 1.0))
        anchor_name = "goal"
    else:
        theirs, anchor_name = figure(find(prog, anchor), anchor_what), anchor
    ratio = ""
    if not isinstance(ours, str) and theirs is not None and not isinstance(theirs, str) and theirs[2]:
        r = ours[2] / theirs[2]
        ratio = f"{r:.2f}x " + ("(lower is better)" if better == "lower" else "(higher is better)")
    lines.append((prog, bm, text(ours), anchor_name, "" if theirs is None else text(theirs), ratio))

widths = [max(len(l[i]) for l in lines) for i in range(6)]
for l in lines:
    print("  ".join(c.ljust(w) for c, w in zip(l, widths)).rstrip())
PY
