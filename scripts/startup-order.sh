#!/usr/bin/env bash
# Writes cmake/startup_code.ld, the list of functions the lean link places together at
# the start of the program's code: those that the short commands run (`version`, help,
# `daemon status` against a daemon, the settings commands), found by running each once
# under callgrind (valgrind must be installed).
#
#   scripts/bench.sh cmd              # a lean build in build/perf
#   scripts/startup-order.sh          # or: scripts/startup-order.sh <program>
#
# The kernel maps a program's code in blocks of 64 KB at the first touch of each; the
# code a start runs, spread over the whole text, costs a page fault for nearly every
# block it touches. Grouped, it takes a few. Run it again when the start-up path has
# changed much: a name the list holds and the program no longer has is skipped, and a
# function the list misses still runs, from its ordinary place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$root/build/perf/src/cmd/quorvane}")
[ -x "$program" ] || { echo "startup-order: no program at $program (build it with scripts/bench.sh cmd)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "startup-order: valgrind is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-order.XXXXXX")
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"
export HOME=$work/home QUORVANE_DISABLE_OPENROUTER_MODEL_SYNC=1

run() {  # name, then the program's arguments
  local name=$1
  shift
  valgrind --tool=callgrind --demangle=no --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$work/$name.out" "$program" "$@" >/dev/null 2>&1 || true
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$program" --port "$port" daemon start >/dev/null 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

# The order of the runs is the order of the list: the commonest start first.
run version version
run status daemon status -s "127.0.0.1:$port"
run unreachable daemon status -s 127.0.0.1:1
run help --help
run config config get theme
run models models current
run providers providers list

python3 - "$program" "$root/cmake/startup_code.ld" "$work"/{version,status,unreachable,help,config,models,providers}.out <<'PY'
import re, subprocess, sys

program, out_path, runs = sys.argv[1], sys.argv[2], sys.argv[3:]

# Every name of every address (a constructor's C1 and C2 names share their code), so a
# function is found under the name its section carries.
names_at, address_of = {}, {}
nm = subprocess.run(["nm", "--defined-only", program], capture_output=True, text=True, check=True).stdout
for line in nm.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[1] in "tTwW":
        addr = int(parts[0], 16)
        names_at.setdefault(addr, []).append(parts[2])
        address_of.setdefault(parts[2], addr)

order, seen = [], set()
for path in runs:
    try:
        text = open(path).read()
    except OSError:
        sys.exit(f"startup-order: no profile {path}: the run failed")
    in_program, found = False, 0
    for line in text.splitlines():
        if line.startswith("ob="):
            in_program = line[3:].strip() == program
        elif line.startswith("fn=") and in_program:
            name = line[3:].strip()
            if name not in address_of:
                continue
            found += 1
            for n in sorted(names_at[address_of[name]]):
                if n not in seen:
                    seen.add(n)
                    order.append(n)
    if found == 0:
        sys.exit(f"startup-order: {path} names no function of the program")

# main and the static initialisers are in .text.startup.*, kept whole at the start;
# cold parts of functions stay in .text.unlikely.*.
keep = re.compile(r"^[A-Za-z_][A-Za-z0-9_.$]*$")
sections = [".text." + n for n in order
            if keep.match(n) and not n.endswith(".cold") and n != "main" and not n.startswith("_GLOBAL__sub_I_")]
with open(out_path, "w") as f:
    f.write("/* Written by scripts/startup-order.sh: the code short commands run, placed together\n"
            "   at the head of the text (see the script and cmake/Quorvane.cmake). */\n")
    f.write("*(.text.startup .text.startup.*)\n")
    # libcrypto's archive has no section per function; the few members the program
    # takes (the digests, and the CPU probe every start runs) go whole.
    f.write("*libcrypto.a:*(.text .text.*)\n")
    for s in sections:
        f.write(f"*({s})\n")
print(f"startup-order: {len(sections)} functions in {out_path}", file=sys.stderr)
PY
