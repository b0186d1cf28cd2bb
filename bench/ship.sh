#!/usr/bin/env bash
# What shipping the helper costs, before and after in the same run: the
# libraries it loads at start (ldd, and what a recording has mapped), the
# time from start to its first `level` event of `record` and to the end of
# `inspect`, the stripped program's size and the bundle's size.
#   bash bench/ship.sh [BEFORE] [AFTER]
# BEFORE and AFTER are git revisions (default: main and the work tree as it
# is), each built in Release in a folder of its own (a revision is checked
# out into a temporary worktree), or programs already built. Needs a started sound server
# (scripts/pulse-server.sh or scripts/pipewire-server.sh). TAVLO_BENCH_RUNS
# sets the timed runs of each (default 7), alternated between the two.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
before_ref=${1:-refs/heads/main}
after_ref=${2:-}
runs=${TAVLO_BENCH_RUNS:-7}
work=$(mktemp -d)
cleanup() {
  [ -d "$work/src-before" ] && git worktree remove --force "$work/src-before"
  [ -d "$work/src-after" ] && git worktree remove --force "$work/src-after"
  rm -rf "$work"
}
trap cleanup EXIT

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# build NAME REF: the Release build of REF (the work tree when empty) in
# build-bench-NAME; prints the program's path.
build() {
  if [ -n "$2" ] && [ -x "$2" ] && [ -f "$2" ]; then
    realpath "$2"  # a program built before
    return
  fi
  local src=$root
  if [ -n "$2" ]; then
    src=$work/src-$1
    git worktree add --detach -q "$src" "$2"
  fi
  local dir=$root/build-bench-$1
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
  nice cmake --build "$dir" -j"$(nproc)" --target tavlo-audio >&2
  # A worktree goes with the run; its build folder stays for the next.
  echo "$dir/tavlo-audio"
}
before=$(build before "$before_ref")
after=$(build after "$after_ref")

source "$root/scripts/system-libraries.sh"

# The sound servers' client libraries and what they load: the system's.
server_libs=" libpulse.so.0 libpipewire-0.3.so.0 $(for l in libpulse.so.0 libpipewire-0.3.so.0; do
  ldd "$(ldconfig -p | awk -v l="$l" '$1 == l {print $NF; exit}')" | awk '{printf "%s ", $1}'
done)"

# The program (stripped) and its modules, and what a bundle must carry
# beside them: the libraries it loads that the system does not provide.
sizes() {
  local bin=$1 stripped=0 bundled=0 f
  for f in "$bin" "$(dirname "$bin")"/tavlo-audio-*.so; do
    [ -f "$f" ] || continue
    strip -o "$work/stripped" "$f"
    stripped=$((stripped + $(stat -c %s "$work/stripped")))
  done
  while read -r name _ path _; do
    system_library "$name" && continue
    [[ $server_libs == *" $name "* ]] && continue
    bundled=$((bundled + $(stat -L -c %s "$path")))
  done < <(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\//')
  echo "$stripped $((stripped + bundled))"
}

# A short recording to inspect.
dir=$work/rec
mkdir -p "$dir"
sleep 2 | "$after" record --dir "$dir" >/dev/null 2>&1

python3 - "$before" "$after" "$dir" "$runs" <<'EOF'
import json, os, statistics, subprocess, sys, tempfile, time

before, after, rec, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def first_level(bin):
    """Seconds from spawn to the first level event, and the shared objects
    the recording has mapped then."""
    with tempfile.TemporaryDirectory() as d:
        t0 = time.monotonic()
        p = subprocess.Popen([bin, "record", "--dir", d], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        got = None
        buf = b""
        while got is None:
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                break
            buf += chunk
            if b'"t":"level"' in buf:
                got = time.monotonic() - t0
        maps = set()
        with open(f"/proc/{p.pid}/maps") as m:
            for line in m:
                path = line.split()[-1]
                if ".so" in path:
                    maps.add(path)
        p.stdin.close()
        while os.read(p.stdout.fileno(), 65536):
            pass
        p.wait()
        return got, len(maps)

def inspect(bin):
    t0 = time.monotonic()
    subprocess.run([bin, "inspect", "--dir", rec], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - t0

def ldd(bin):
    out = subprocess.run(["ldd", bin], capture_output=True, text=True).stdout
    return sum(1 for l in out.splitlines() if "=>" in l or "ld-linux" in l)

res = {}
for name, bin in (("before", before), ("after", after)):
    res[name] = {"ldd": ldd(bin), "level": [], "inspect": [], "mapped": 0}
for _ in range(runs):
    for name, bin in (("before", before), ("after", after)):
        lv, mapped = first_level(bin)
        res[name]["level"].append(lv)
        res[name]["mapped"] = mapped
        res[name]["inspect"].append(inspect(bin))
for name in ("before", "after"):
    r = res[name]
    print(f"{name}: ldd {r['ldd']} libraries, {r['mapped']} shared objects mapped while recording; "
          f"first level event {statistics.median(r['level'])*1000:.0f} ms "
          f"(min {min(r['level'])*1000:.0f}, max {max(r['level'])*1000:.0f}); "
          f"inspect {statistics.median(r['inspect'])*1000:.1f} ms "
          f"(min {min(r['inspect'])*1000:.1f}, max {max(r['inspect'])*1000:.1f}); median of {runs}")
EOF

for name in before after; do
  bin=$before
  [ $name = after ] && bin=$after
  read -r stripped bundle < <(sizes "$bin")
  echo "$name: stripped program and modules $((stripped / 1024)) KiB; with the libraries a bundle carries $((bundle / 1024 / 1024)) MiB"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# The packages, when scripts/package.sh made them from the work tree.
for f in dist/tavlo-audio-*-linux-x86_64.tar.gz dist/tavlo-audio_*_amd64.deb dist/tavlo-audio-linux-x64-*.tgz; do
  [ -f "$f" ] && echo "$(basename "$f"): $(($(stat -c %s "$f") / 1024)) KiB"
done
for f in dist/tavlo-audio-*-linux-x86_64.tar.gz; do
  [ -f "$f" ] || continue
  mkdir -p "$work/bundle" && tar -C "$work/bundle" -xzf "$f"
  echo "unpacked bundle: $(du -sm "$work/bundle" | cut -f1) MiB, of which lib/ $(du -sm "$work"/bundle/*/lib | cut -f1) MiB, share/ $(du -sm "$work"/bundle/*/share | cut -f1) MiB"
done
true
