#!/usr/bin/env bash
# Installs, builds and runs every test headless (offscreen Qt platform), then the reliability
# stages (README, "Reliability"):
#   tests   the build in build/ and every test (the fault matrix and a 30-run load among them)
#   asan    every test under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer
#   tsan    every test but the window's under ThreadSanitizer
#   fuzz    each libFuzzer target for 60 s from its seed corpus
#   windows the sources with Windows-only code compiled for 64-bit Windows (MinGW-w64)
# A finding in any stage fails it. Each stage's time is printed at the end.
#
#   tools/test.sh                  every stage (what CI runs)
#   tools/test.sh tests tsan       only the stages named
set -uo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
((${#stages[@]})) || stages=(tests asan tsan fuzz windows)

# The tests run on every processor the machine gives this command (nproc follows taskset);
# KESTO_TEST_JOBS sets another number.
jobs=${KESTO_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}
export KESTO_TEST_JOBS=$jobs
stage_tests() {
  tools/setup.sh build &&
    QT_QPA_PLATFORM=offscreen ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
}
stage_asan() { tools/sanitize.sh address; }
stage_tsan() { tools/sanitize.sh thread; }
stage_fuzz() { tools/fuzz.sh 60; }
stage_windows() { tools/windows-check.sh; }

# Every package any stage needs, in one step before the first stage (nothing asks for a
# password half-way through).
tools/deps.sh all || exit 1

passed=0
failed=0
summary=()
for s in "${stages[@]}"; do
  if ! declare -F "stage_$s" >/dev/null; then
    echo "unknown stage: $s (tests asan tsan fuzz windows)" >&2
    exit 2
  fi
  echo "==== stage $s"
  start=$(date +%s)
  if "stage_$s"; then
    result=passed
    passed=$((passed + 1))
  else
    result=FAILED
    failed=$((failed + 1))
  fi
  summary+=("$(printf '%-6s %-7s %4d s' "$s" "$result" $(($(date +%s) - start)))")
done

echo "==== stages"
printf '%s\n' "${summary[@]}"
if ((failed == 0)); then echo "every stage passed ($passed)"; else echo "$failed of $((passed + failed)) stages FAILED"; fi
((failed == 0))
