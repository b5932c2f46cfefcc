#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build side by side and fails when any of
# them finds a crash, a leak, undefined behaviour, a timeout or an allocation over
# the bounds below.
#   run.sh BUILD [TARGET|all] [SECONDS]
# Seeds: the committed UNIT/tests/fuzz/seeds/TARGET/ files and whatever
# UNIT/tests/fuzz/seeds.sh makes from real tools; a target's dictionary of the
# words its input is made of, UNIT/tests/fuzz/TARGET.dict, is passed with -dict.
# Each target's grown corpus is kept in BUILD/corpus/TARGET and its findings in
# BUILD/findings/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:?usage: run.sh BUILD [TARGET|all] [SECONDS]}
only=${2:-all}
secs=${3:-30}

mapfile -t binaries < <(find "$build" -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort)
[ ${#binaries[@]} -gt 0 ] || { echo "fuzz: no targets in $build" >&2; exit 1; }

seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds" "$build/findings"
for dir in "$root"/*/tests/fuzz/seeds; do
  [ -d "$dir" ] && cp -r "$dir"/. "$seeds"/
done
for script in "$root"/*/tests/fuzz/seeds.sh; do
  [ -x "$script" ] && "$script" "$seeds" "$build"
done

# A few kilobytes of input never need more than a few megabytes; anything past
# these bounds is a runaway allocation. The timeout is generous because a busy
# machine can stall a run for seconds; a real hang still trips it.
limits=(-rss_limit_mb=2048 -malloc_limit_mb=64 -timeout=30)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v "$s")
    break
  fi
done

# Everything is made ready before the first target starts: a command run
# between two starts waits for the CPU with every target already running, which
# on two cores spread the starts over half a minute.
chosen=() names=() dirs=() dicts=()
for bin in "${binaries[@]}"; do
  name=${bin##*/fuzz_}
  [ "$only" = all ] || [ "$only" = "$name" ] || continue
  dict=
  for d in "$root"/*/tests/fuzz/"$name".dict; do
    [ -f "$d" ] && dict=-dict=$d
  done
  chosen+=("$bin") names+=("$name") dirs+=("$build/corpus/$name" "$seeds/$name") dicts+=("$dict")
done
[ ${#chosen[@]} -gt 0 ] || { echo "fuzz: no target named $only" >&2; exit 1; }
mkdir -p "${dirs[@]}"
pids=()
for i in "${!chosen[@]}"; do
  name=${names[$i]}
  "${chosen[$i]}" "${limits[@]}" ${dicts[$i]:+"${dicts[$i]}"} -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name-" "$build/corpus/$name" "$seeds/$name" >"$build/findings/$name.log" 2>&1 &
  pids+=($!)
done
echo "fuzz: ${names[*]} for ${secs}s each" >&2

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  log=$build/findings/$name.log
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    last=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+' || true)
    echo "fuzz: $name ok, ${runs:-?} runs, $last" >&2
  else
    failed=1
    echo "fuzz: $name FAILED (log $log):" >&2
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written|==[0-9]+==' "$log" | head -20 >&2 || tail -30 "$log" >&2
  fi
done
exit $failed
