#!/usr/bin/env bash
# Fuzzing with libFuzzer (README, "Reliability"): every reader of outside input, each for a
# bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
#
#   tools/fuzz.sh [SECONDS] [TARGET...]     SECONDS per target (default 60); targets:
#                                            rom_loader settings bench link workers (default all)
#
# Builds with clang (Debian's clang and its runtime, installed when missing by tools/deps.sh) into build-fuzz/,
# with the whole core instrumented for coverage, AddressSanitizer and UBSan. The corpus grows
# in build-fuzz/corpus/<target>/ (the repository's seeds are not touched); a crash, a hang
# past 10 s, or a broken promise of the code ("finding: ...") stops that target, leaves the
# input in build-fuzz/findings/<target>/ and makes the exit status 1. Replay an input with
#   build-fuzz/fuzz/fuzz_<target> FILE
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(rom_loader settings bench link workers)

# Largest input per target: a ROM image up to past the first generation's limit, text files
# of a few kilobytes, bridge answers for a few dozen calls.
declare -A max_len=([rom_loader]=66000 [settings]=4096 [bench]=4096 [link]=2048 [workers]=2048)

tools/deps.sh all

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKESTO_FUZZ=ON -DKESTO_BUILD_TESTS=OFF -DKESTO_WIDGETS=OFF >/dev/null
cmake --build build-fuzz --target fuzzers

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The targets run side by side, as many at once as the machine has processors (each is one
# process), so the stage takes SECONDS per round of targets rather than per target.
jobs=$(nproc 2>/dev/null || echo 1)
run_target() {
  local t=$1
  local corpus="build-fuzz/corpus/$t"
  local findings="build-fuzz/findings/$t"
  mkdir -p "$corpus" "$findings"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  build-fuzz/fuzz/fuzz_"$t" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${max_len[$t]:-4096}" -artifact_prefix="$findings/" -print_final_stats=1 \
    >"build-fuzz/fuzz_$t.log" 2>&1
}
report_target() {
  local t=$1 result=$2
  echo "== fuzz_$t: ${seconds} s"
  if ((result == 0)); then
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "build-fuzz/fuzz_$t.log" | tr '\n' ' '
    echo
  else
    echo "fuzz_$t: FINDING (input in build-fuzz/findings/$t/)"
    grep -E "finding:|ERROR:|SUMMARY:|^    #[0-9]" "build-fuzz/fuzz_$t.log" | head -30
  fi
}
status=0
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  round=("${targets[@]:i:jobs}")
  pids=()
  for t in "${round[@]}"; do
    run_target "$t" &
    pids+=($!)
  done
  for k in "${!round[@]}"; do
    result=0
    wait "${pids[$k]}" || result=$?
    report_target "${round[$k]}" "$result"
    ((result == 0)) || status=1
  done
done
exit "$status"
