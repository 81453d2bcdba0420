#!/usr/bin/env bash
# bench.sh: every benchmark pair of the project in one table. Builds the bench preset (host,
# optimised) and the two lane benchmarks of the win32 preset, then runs each pair side by side
# in one run of its program, pinned to one core (taskset), and prints one row per pair: our
# median, the reference's median from the same run, their ratio. Google Benchmark programs run
# every benchmark of a pair ZIVO_BENCH_REPS times (5) and give the median; the two lane programs
# take their own medians (20 traces, 10 reports). The machine's load is printed before and after.
#   ZIVO_BENCH_CORE   the core to pin to (default: the last one)
#   ZIVO_BENCH_REPS   repetitions of each Google Benchmark (default 5, at least 3)
#   ZIVO_SKIP_SETUP=1 skip scripts/setup.sh (packages and lane already there)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
[ "${ZIVO_SKIP_SETUP:-0}" = 1 ] || "$ROOT/scripts/setup.sh"

core=${ZIVO_BENCH_CORE:-$(($(nproc) - 1))}
reps=${ZIVO_BENCH_REPS:-5}
[ "$reps" -ge 3 ] || { echo "ZIVO_BENCH_REPS must be at least 3" >&2; exit 2; }
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))

echo "== building the bench preset and the lane benchmarks" >&2
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$jobs" >/dev/null
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs" --target crashreport_stacktrace_bench qelexceptreport_lanebench >/dev/null

out="$ROOT/build/bench/results"
rm -rf "$out"
mkdir -p "$out"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# gbench NAME PROGRAM FILTER: one run of the pair's benchmarks, medians as JSON.
# Repetitions of the pair's sides interleave, so that both see the same spells
# of whatever else the machine is doing.
gbench() {
  echo "== $1" >&2
  taskset -c "$core" "$2" --benchmark_filter="$3" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$out/$1.json" 2>"$out/$1.err" || true
}
B="$ROOT/build/bench"
gbench decoder "$B/crashsupport/disasm/qeldisasm_bench" '^(QelLengthOnly|ZydisDecodeOnly|QelText|CapstoneText|ZydisText)$'
gbench gif "$B/pictures/pictures_giflzw_bench" '^(DecodeOurs|DecodeGiflib|EncodeOurs|EncodeGiflib)/'
gbench png "$B/crashreport/report/qelscreenshot_bench" '^(BM_BuildPng|BM_LibpngPalette)$'
gbench zip "$B/crashsupport/core/crashsupport_zip_bench" '^(BM_PackBuffer|BM_ZlibDeflate|BM_UnpackBuffer|BM_ZlibInflate)$'
gbench map "$B/crashreport/maps/crashreport_mapfile_bench" '^(BM_ParseTextMap|BM_ParseTextMapPlain|BM_SplitLinesOnly)$'

# The lane programs, each in a Wine session of its own, pinned as a whole.
lane() {
  echo "== $1 (lane)" >&2
  taskset -c "$core" "$ROOT/scripts/wine-session.sh" "$ROOT/scripts/wine32.sh" "$2" >"$out/$1.txt" 2>"$out/$1.err" ||
    echo "exit $?" >>"$out/$1.txt"
}
lane trace "$ROOT/build/win32/tests/crashreport_stacktrace_bench.exe"
lane report "$ROOT/build/win32/bin/qelexceptreport_lanebench.exe"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$out" "$core" "$reps" "$load_before" "$load_after" <<'EOF'
import json, os, re, sys, datetime
out, core, reps, before, after = sys.argv[1:6]

def medians(name):
    try:
        data = json.load(open(os.path.join(out, name + ".json")))
    except Exception:
        return {}
    return {b["run_name"]: b["cpu_time"] for b in data.get("benchmarks", []) if b.get("aggregate_name") == "median"}

def summed(m, prefix):
    v = [t for k, t in m.items() if k.startswith(prefix + "/")]
    return sum(v) if v else None

rows = []  # (what, ours ms, reference name, reference ms, goal)
d, g, p, z, mp = (medians(n) for n in ("decoder", "gif", "png", "zip", "map"))
rows.append(("decoder, length only (libstdc++ code)", d.get("QelLengthOnly"), "Zydis, no operands", d.get("ZydisDecodeOnly"), ""))
rows.append(("decoder, Intel text", d.get("QelText"), "capstone", d.get("CapstoneText"), ""))
rows.append(("decoder, Intel text", d.get("QelText"), "Zydis + formatter", d.get("ZydisText"), ""))
rows.append(("GIF LZW decode, 3 pictures 1024x768", summed(g, "DecodeOurs"), "giflib", summed(g, "DecodeGiflib"), ""))
rows.append(("GIF LZW encode, 3 pictures 1024x768", summed(g, "EncodeOurs"), "giflib", summed(g, "EncodeGiflib"), ""))
rows.append(("PNG 1280x1024 palette, decoded back", p.get("BM_BuildPng"), "libpng", p.get("BM_LibpngPalette"), ""))
rows.append(("deflate (pack)", z.get("BM_PackBuffer"), "zlib deflate", z.get("BM_ZlibDeflate"), ""))
rows.append(("inflate (unpack)", z.get("BM_UnpackBuffer"), "zlib inflate", z.get("BM_ZlibInflate"), ""))
# The programs read line numbers with SSE2 where the processor has it, else with the plain reader.
rows.append(("text map parse, 10 MB, SSE2 path", mp.get("BM_ParseTextMap"), "memchr line split",
             mp.get("BM_SplitLinesOnly"), ("speed", 0.23)))
rows.append(("text map parse, 10 MB, plain path (no SSE2)", mp.get("BM_ParseTextMapPlain"), "memchr line split",
             mp.get("BM_SplitLinesOnly"), ""))

def text(name):
    try:
        return open(os.path.join(out, name + ".txt"), errors="replace").read()
    except Exception:
        return ""

t = text("trace")
ours = re.search(r"TraceStack: .*median ([0-9.]+) ms", t)
theirs = re.search(r"dbghelp: .*median ([0-9.]+) ms", t)
note = "" if "FAILED" not in t and "exit " not in t else "FAILED"
rows.append(("one trace, 31 frames (lane)", float(ours.group(1)) if ours else None, "dbghelp walk + names + lines",
             float(theirs.group(1)) if theirs else None, note))
r = text("report")
m = re.search(r"report vs dbghelp, 8 threads: ours ([0-9.]+) ms, dbghelp ([0-9.]+) ms", r)
rows.append(("8-thread report, whole (lane)", float(m.group(1)) if m else None, "dbghelp walk of the 8 threads",
             float(m.group(2)) if m else None,
             ("time", 0.5) if "FAILED" not in r and "exit " not in r else "FAILED"))

print(f"bench.sh {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, pinned to core {core}, "
      f"medians of {reps} repetitions (lane: 20 traces, 10 reports); load before {before}, after {after}")
print()
print("| pair | ours ms | reference | reference ms | time ours/ref | speed ours/ref | goal |")
print("|---|---:|---|---:|---:|---:|---|")
def goal_text(goal, o, rt):
    # A goal is (kind, bound): speed ours/ref at least the bound, or time ours/ref at most it.
    if not isinstance(goal, tuple):
        return goal
    kind, bound = goal
    met = rt / o >= bound if kind == "speed" else o / rt <= bound
    return f"{kind} {'>=' if kind == 'speed' else '<='} {bound}x: {'met' if met else 'NOT met'}"

missing = 0
for what, o, ref, rt, goal in rows:
    if o is None or rt is None or o <= 0 or rt <= 0:
        print(f"| {what} | - | {ref} | - | - | - | MISSING |")
        missing += 1
        continue
    print(f"| {what} | {o:.3f} | {ref} | {rt:.3f} | {o / rt:.2f} | {rt / o:.2f}x | {goal_text(goal, o, rt)} |")
for line in r.splitlines():
    if line.startswith("report vs dbghelp"):
        print()
        print(line)
# A row that did not run is a broken benchmark, not a figure: the script fails.
sys.exit(1 if missing else 0)
EOF
