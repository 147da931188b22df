#!/usr/bin/env bash
# Hunts views, spans and references that outlive what they point at, with clang 16, and
# shows that the tree still compiles with clang. Configures build/clang (clang-16, Debug,
# compile_commands.json), then, in parallel over the translation units:
#   - default: clang-tidy over src/ with bugprone-dangling-handle (string views and
#     spans) and bugprone-use-after-move, and clang's -Wdangling, -Wreturn-stack-address
#     and -Wdangling-gsl as errors (clang-tidy reports the compiler's own diagnostics, so
#     one parse per file does both);
#   - --ci: the cheaper check for CI: the same warnings as errors from a syntax-only
#     compile of src/ and fuzz/ (no clang-tidy);
#   - --all: the default, plus the syntax-only compile of tests/, bench/ and fuzz/: the
#     whole tree compiles with clang.
# Prints each finding once (file:line: message, with clang's context), the CPU time it
# took, and exits non-zero on any finding or compile error. QV_JOBS sets the parallel
# jobs (default: the number of CPUs).
#
#   scripts/check-dangling.sh [--ci | --all] [path...]   # paths: files or folders to limit it to
#
# A false positive gets a minimal local change or a NOLINT(<check>) with the reason.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=full
paths=()
for a in "$@"; do
  case "$a" in
    --ci) mode=ci ;;
    --all) mode=all ;;
    -*) echo "usage: $0 [--ci | --all] [path...]" >&2; exit 2 ;;
    *) paths+=("$(realpath -m "$a")") ;;
  esac
done
"$root/scripts/setup.sh" --fuzz
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
build="$root/build/clang"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=ON >/dev/null
# Headers written at build time (protoc's) must exist before anything includes them.
mapfile -t generated < <(ninja -C "$build" -t targets all | sed -n 's/^\(generated\/[^:]*\.\(h\|hpp\)\): .*/\1/p')
if [ ${#generated[@]} -gt 0 ]; then ninja -C "$build" "${generated[@]}" >/dev/null; fi

case "$mode" in
  full) tidy="src"; syntax="" ;;
  ci) tidy=""; syntax="src fuzz" ;;
  all) tidy="src"; syntax="tests bench fuzz" ;;
esac
exec python3 - "$root" "$build" "${QV_JOBS:-$(nproc)}" "$tidy" "$syntax" "${paths[*]:-}" <<'EOF'
import json, os, re, resource, shlex, subprocess, sys, time
from concurrent.futures import ThreadPoolExecutor

root, build, jobs, tidy_dirs, syntax_dirs, only = sys.argv[1:7]
jobs = max(1, int(jobs))
# The compiler's lifetime warnings, as errors; everything else it would say is left to
# the ordinary build.
warnings = ["-Wdangling", "-Wreturn-stack-address", "-Wdangling-gsl"]
as_errors = ["-Wno-everything"] + [w.replace("-W", "-Werror=", 1) for w in warnings]
tidy_checks = ("bugprone-dangling-handle,bugprone-use-after-move,"
               "clang-diagnostic-dangling*,clang-diagnostic-return-stack-address")
tidy_config = json.dumps({
    "Checks": "-*," + tidy_checks,
    # Only these: clang-tidy also shows command-line warnings (a redefined macro).
    "WarningsAsErrors": tidy_checks,
    "CheckOptions": {
        "bugprone-dangling-handle.HandleClasses":
            "std::basic_string_view;std::experimental::basic_string_view;std::span",
    },
})

entries = json.load(open(os.path.join(build, "compile_commands.json")))

def under(path, dirs):
    if only and not any(path == p or path.startswith(p.rstrip(os.sep) + os.sep) for p in only.split()):
        return False
    return any(path.startswith(os.path.join(root, d) + os.sep) for d in dirs.split())

def tidy(e):
    cmd = ["clang-tidy-16", "-p", build, "--quiet", "--config=" + tidy_config,
           "--header-filter=^" + re.escape(os.path.join(root, "src")) + "/",
           "--extra-arg=-Wno-error"] + ["--extra-arg=" + w for w in warnings] + [e["file"]]
    return e["file"], subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

# The syntax-only compile reads the standard, fmt and JSON headers from one precompiled
# header per set of flags (a third of its time otherwise).
pch_dir = os.path.join(build, "check-dangling")
pch_source = os.path.join(pch_dir, "common.hpp")
pch_headers = ["algorithm", "chrono", "condition_variable", "deque", "expected", "filesystem",
               "functional", "map", "memory", "mutex", "optional", "set", "string", "string_view",
               "unordered_map", "variant", "vector", "fmt/format.h", "nlohmann/json.hpp"]

def syntax_command(e):
    args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
    cmd, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif a not in ("-c", "-MD", "-MMD") and a != e["file"]:
            cmd.append(a)
    return cmd + ["-Wno-error"] + as_errors

def pch_flags(flags):
    # Include paths and the project's own macros differ between targets but change
    # nothing in these headers (clang accepts macros added after the precompiled header).
    out, skip = [], False
    for a in flags:
        if skip:
            skip = False
        elif a in ("-I", "-isystem", "-iquote"):
            skip = True
        elif not (a.startswith(("-I", "-isystem", "-iquote", "-DQV_")) or
                  re.match(r"^-D\w+_EXPORTS$", a)):
            out.append(a)
    return tuple(out)

pchs = {}

def precompile(n, group):
    flags, directory = group
    out = os.path.join(pch_dir, f"common-{n}.pch")
    r = subprocess.run(list(flags) + ["-x", "c++-header", pch_source, "-o", out], cwd=directory,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return flags, (out if r.returncode == 0 else None)

def syntax(e):
    flags = syntax_command(e)
    pch = pchs.get(pch_flags(flags))
    cmd = flags + (["-include-pch", pch] if pch else []) + ["-fsyntax-only", e["file"]]
    return e["file"], subprocess.run(cmd, cwd=e["directory"], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)

tasks = []
seen = set()
for e in entries:
    f = e["file"]
    if (f, "tidy") not in seen and tidy_dirs and under(f, tidy_dirs):
        seen.add((f, "tidy"))
        tasks.append((tidy, e))
    if (f, "syntax") not in seen and syntax_dirs and under(f, syntax_dirs):
        seen.add((f, "syntax"))
        tasks.append((syntax, e))

start = time.time()
if any(t[0] is syntax for t in tasks):
    os.makedirs(pch_dir, exist_ok=True)
    with open(pch_source, "w") as f:
        f.write("".join(f"#include <{h}>\n" for h in pch_headers))
    groups = {}
    for _, e in (t for t in tasks if t[0] is syntax):
        groups.setdefault(pch_flags(syntax_command(e)), e["directory"])
    with ThreadPoolExecutor(jobs) as pool:
        pchs = dict(pool.map(lambda g: precompile(*g), enumerate(groups.items())))
print(f"check-dangling: {len(tasks)} translation units ({'clang-tidy: ' + tidy_dirs if tidy_dirs else ''}"
      f"{'; ' if tidy_dirs and syntax_dirs else ''}{'syntax only: ' + syntax_dirs if syntax_dirs else ''}), "
      f"{jobs} jobs", file=sys.stderr, flush=True)
with ThreadPoolExecutor(jobs) as pool:
    results = list(pool.map(lambda t: t[0](t[1]), tasks))

# One finding per location and message, however many files include its header.
head = re.compile(r"^(/[^:\s]+):(\d+):(\d+): (warning|error): (.*)$")
findings = {}
failed_files = []
for f, r in results:
    current = None
    for line in r.stdout.splitlines():
        m = head.match(line)
        if m:
            key = (m.group(1), int(m.group(2)), int(m.group(3)), m.group(5))
            current = findings.setdefault(key, []) if key not in findings else None
            if current is not None:
                current.append(line)
        elif current is not None and not re.match(r"^\d+ (warning|error)s? generated\.$", line):
            current.append(line)
    if r.returncode != 0:
        failed_files.append(f)

for key in sorted(findings):
    print("\n".join(findings[key]).replace(root + "/", ""))
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = usage.ru_utime + usage.ru_stime
print(f"check-dangling: {len(findings)} findings, {len(failed_files)} files failed; "
      f"{time.time() - start:.0f} s wall, {cpu:.0f} CPU-seconds", file=sys.stderr)
if failed_files and not findings:
    for f in failed_files:
        print(f"check-dangling: failed without a diagnostic: {f}", file=sys.stderr)
sys.exit(1 if findings or failed_files else 0)
EOF
